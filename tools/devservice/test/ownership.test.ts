// Row ownership: every table and view of the data API read without a filter
// by each seeded user gives only the rows that user may see; forged writes
// and other accounts' storage paths are refused.
/* eslint-disable @typescript-eslint/no-explicit-any -- the rows and logs of the service's answers are read as they come */
import type { SupabaseClient } from "@supabase/supabase-js";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type Harness } from "./support/devservice.js";

let h: Harness;

beforeAll(async () => {
  h = await startHarness();
}, 60_000);

afterAll(async () => {
  await h?.stop();
});

type UserKey = keyof Harness["ids"]["users"];
const USERS: UserKey[] = ["demo", "teammate", "viewer", "ownerB", "outsider"];

interface Scope {
  me: string;
  accounts: Set<string>;
  adminPanel: Set<string>; // accounts where the user holds desktop.admin.panel
  mcp: Set<string>;
  coMembers: Set<string>;
  chats: Set<string>; // filled from the user's own chat read
  projects: Set<string>;
}

function scopeOf(user: UserKey): Scope {
  const ids = h.ids;
  const me = ids.users[user].id;
  const accounts = new Set<string>();
  const adminPanel = new Set<string>();
  const mcp = new Set<string>();
  for (const [acc, members] of Object.entries(ids.memberships)) {
    const role = (members as Record<string, string>)[user];
    if (!role) continue;
    const id = ids.accounts[acc as "A"].id;
    accounts.add(id);
    const perms = (ids.permissions as Record<string, Record<string, string[]>>)[acc]?.[user] ?? [];
    if (role === "owner" || role === "manager" || perms.includes("desktop.admin.panel")) adminPanel.add(id);
    if (role === "owner" || role === "manager" || perms.includes("desktop.mcp.view")) mcp.add(id);
  }
  const coMembers = new Set<string>([me]);
  for (const [acc, members] of Object.entries(ids.memberships)) {
    if (!accounts.has(ids.accounts[acc as "A"].id)) continue;
    for (const u of Object.keys(members)) coMembers.add(ids.users[u as UserKey].id);
  }
  return { me, accounts, adminPanel, mcp, coMembers, chats: new Set(), projects: new Set() };
}

type Row = Record<string, any>;
// Every table and view of the data API, with what each of its rows must satisfy.
const RULES: Record<string, (r: Row, s: Scope) => boolean> = {
  accounts: (r, s) => s.accounts.has(r.id),
  accounts_memberships: (r, s) => s.accounts.has(r.account_id),
  desktop_user_permissions: (r, s) => r.user_id === s.me || s.adminPanel.has(r.account_id),
  providers: () => true,
  account_providers: (r, s) => s.accounts.has(r.account_id),
  account_scim_configs: (r, s) => s.adminPanel.has(r.account_id),
  desktop_projects: (r, s) => s.accounts.has(r.account_id),
  desktop_project_members: (r, s) => s.projects.has(r.project_id),
  desktop_project_files: (r, s) => s.projects.has(r.project_id),
  desktop_chats: (r, s) => s.accounts.has(r.account_id),
  desktop_chat_members: (r, s) => s.chats.has(r.chat_id),
  desktop_messages: (r, s) => s.chats.has(r.chat_id),
  desktop_direct_messages: (r, s) => r.sender_id === s.me || r.recipient_id === s.me,
  desktop_im_range: (r, s) => String(r.conversation_id).split(":").includes(s.me),
  desktop_dm_audit_metadata: (r, s) => s.adminPanel.has(r.account_id),
  desktop_chat_settings: (r, s) => s.accounts.has(r.account_id),
  desktop_user_device_keys: (r, s) => s.coMembers.has(r.user_id) || s.adminPanel.has(r.account_id),
  desktop_account_compliance_keys: (r, s) => s.accounts.has(r.account_id),
  desktop_chat_group_keys: (r, s) => s.chats.has(r.chat_id),
  desktop_device_sessions: (r, s) => r.user_id === s.me,
  desktop_session_revocations: (r, s) => r.user_id === s.me,
  desktop_skills: (r, s) => r.is_builtin || r.owner_id === s.me || (r.is_tenant_wide && s.accounts.has(r.account_id)),
  desktop_platform_defaults: () => true,
  desktop_onboarding_status: (r, s) => r.user_id === s.me,
  desktop_notification_prefs: (r, s) => r.user_id === s.me,
  notifications: (r, s) => s.accounts.has(r.account_id),
  inspection_rules: (r, s) => s.accounts.has(r.account_id),
  audit_logs: (r, s) => s.adminPanel.has(r.account_id) || (r.user_id === s.me && s.accounts.has(r.account_id)),
  gateway_alerts: (r, s) => s.adminPanel.has(r.account_id),
  desktop_update_policy: (r, s) => s.accounts.has(r.account_id),
  desktop_release_approvals: (r, s) => s.adminPanel.has(r.account_id),
  heathstall_mgmt_usage_daily: (r, s) => s.adminPanel.has(r.account_id),
  heathstall_mgmt_usage_daily_scoped: (r, s) => s.adminPanel.has(r.account_id),
  desktop_invitations: (r, s) => s.adminPanel.has(r.account_id),
  mcp_namespaces: (r, s) => s.mcp.has(r.account_id),
  mcp_checkpoints: (r, s) => s.mcp.has(r.account_id),
};

describe("unfiltered reads give only the reader's rows", () => {
  it("the rules above cover every table and view of the data API", async () => {
    const names = await h.svc.db.asService(async (c) =>
      (
        await c.query<{ name: string }>(
          `select table_name as name from information_schema.tables where table_schema = 'public' order by 1`,
        )
      ).rows.map((r) => r.name),
    );
    expect(names.sort()).toEqual(Object.keys(RULES).sort());
  });

  // The other helpers' rows some user should see at least once, so an empty answer cannot pass.
  const MUST_SEE: [UserKey, string][] = [
    ["demo", "desktop_messages"],
    ["demo", "desktop_direct_messages"],
    ["viewer", "desktop_chats"],
    ["viewer", "audit_logs"],
    ["teammate", "desktop_notification_prefs"],
    ["teammate", "desktop_project_files"],
    ["outsider", "gateway_alerts"],
    ["ownerB", "desktop_chat_group_keys"],
  ];

  for (const user of USERS) {
    it(`as ${user}`, async () => {
      const client = await h.client(user);
      const scope = scopeOf(user);
      const read = async (table: string) => {
        const q = client.from(table).select("*");
        const { data, error } = await (table === "audit_logs"
          ? q.order("created_at", { ascending: false }).limit(2000)
          : q);
        expect(error, table).toBeNull();
        return data as Row[];
      };
      // chats and projects first: the tables that hang off them are judged by them
      for (const r of await read("desktop_chats")) scope.chats.add(r.id);
      for (const r of await read("desktop_projects")) scope.projects.add(r.id);
      for (const [table, rule] of Object.entries(RULES)) {
        const rows = await read(table);
        const foreign = rows.filter((r) => !rule(r, scope));
        expect(foreign, `${user} read rows of ${table} that are not theirs`).toEqual([]);
        if (MUST_SEE.some(([u, t]) => u === user && t === table))
          expect(rows.length, `${user} ${table}`).toBeGreaterThan(0);
      }
      // what lies beyond the rules' account test
      const ids = h.ids;
      const chats = [...scope.chats];
      if (user === "demo") expect(chats).not.toContain(ids.chats.teammatePrivate);
      if (user === "viewer") expect(chats.sort()).toEqual([ids.chats.teamA]);
      if (user === "viewer") expect([...scope.projects]).toEqual([]);
    });
  }

  it("anon reads nothing protected", async () => {
    const anon = await h.client(null);
    for (const table of Object.keys(RULES)) {
      const { data, error, status } = await anon.from(table).select("*").limit(5);
      if (error) {
        expect(status, table).toBe(401);
        expect(error.code, table).toBe("42501");
      } else expect(data, table).toEqual([]);
    }
    const rpc = await anon.rpc("get_my_desktop_sessions");
    expect(rpc.status).toBe(401);
  });
});

describe("writes in another user's name or place are refused", () => {
  const ids = () => h.ids;
  const U = (k: UserKey) => h.ids.users[k].id;
  const A = (k: "A" | "B" | "C") => h.ids.accounts[k].id;
  const cases: { name: string; user: UserKey; table: string; row: () => Row }[] = [
    {
      name: "a chat with a forged owner_id",
      user: "demo",
      table: "desktop_chats",
      row: () => ({ account_id: A("A"), owner_id: U("teammate"), title: "x" }),
    },
    {
      name: "a chat in an account the user is not in",
      user: "demo",
      table: "desktop_chats",
      row: () => ({ account_id: A("C"), owner_id: U("demo"), title: "x" }),
    },
    {
      name: "a chat in a project the user may not write to",
      user: "viewer",
      table: "desktop_chats",
      row: () => ({ account_id: A("A"), owner_id: U("viewer"), project_id: ids().projects.alpha!.id }),
    },
    {
      name: "a message with a forged sender_id",
      user: "demo",
      table: "desktop_messages",
      row: () => ({ chat_id: ids().chats.teamA, sender_id: U("teammate"), content: { plaintext: "x" }, role: "user" }),
    },
    {
      name: "a message in another user's chat",
      user: "demo",
      table: "desktop_messages",
      row: () => ({
        chat_id: ids().chats.teammatePrivate,
        sender_id: U("demo"),
        content: { plaintext: "x" },
        role: "user",
      }),
    },
    {
      name: "a user message without a sender",
      user: "demo",
      table: "desktop_messages",
      row: () => ({ chat_id: ids().chats.demoAi, sender_id: null, content: { plaintext: "x" }, role: "user" }),
    },
    {
      name: "a direct message with a forged sender_id",
      user: "demo",
      table: "desktop_direct_messages",
      row: () => ({ sender_id: U("teammate"), recipient_id: U("demo"), content: { plaintext: "x" } }),
    },
    {
      name: "a project with a forged owner_id",
      user: "demo",
      table: "desktop_projects",
      row: () => ({ account_id: A("A"), owner_id: U("teammate"), name: "x" }),
    },
    {
      name: "a project by a viewer of the account",
      user: "viewer",
      table: "desktop_projects",
      row: () => ({ account_id: A("A"), owner_id: U("viewer"), name: "x" }),
    },
    {
      name: "a project member added to someone else's project",
      user: "viewer",
      table: "desktop_project_members",
      row: () => ({
        project_id: ids().projects.alpha!.id,
        user_id: U("viewer"),
        role: "contributor",
        invited_by: U("viewer"),
      }),
    },
    {
      name: "a project member from outside the account",
      user: "demo",
      table: "desktop_project_members",
      row: () => ({
        project_id: ids().projects.alpha!.id,
        user_id: U("outsider"),
        role: "viewer",
        invited_by: U("demo"),
      }),
    },
    {
      name: "a project file with a forged uploader",
      user: "demo",
      table: "desktop_project_files",
      row: () => ({
        project_id: ids().projects.alpha!.id,
        uploader_id: U("teammate"),
        filename: "x",
        storage_path: "x",
      }),
    },
    {
      name: "a chat member added to another user's chat",
      user: "demo",
      table: "desktop_chat_members",
      row: () => ({ chat_id: ids().chats.teammatePrivate, user_id: U("demo"), role: "member", invited_by: U("demo") }),
    },
    {
      name: "a skill with a forged owner_id",
      user: "demo",
      table: "desktop_skills",
      row: () => ({ account_id: A("A"), owner_id: U("teammate"), name: "x", system_prompt: "x" }),
    },
    {
      name: "a built-in skill",
      user: "demo",
      table: "desktop_skills",
      row: () => ({ account_id: A("A"), owner_id: U("demo"), name: "x", system_prompt: "x", is_builtin: true }),
    },
    {
      name: "a tenant-wide skill by a plain member",
      user: "teammate",
      table: "desktop_skills",
      row: () => ({ account_id: A("A"), owner_id: U("teammate"), name: "x", system_prompt: "x", is_tenant_wide: true }),
    },
    {
      name: "notification preferences of another user",
      user: "demo",
      table: "desktop_notification_prefs",
      row: () => ({ user_id: U("teammate"), type: "mention", enabled: false }),
    },
    {
      name: "onboarding progress of another user",
      user: "demo",
      table: "desktop_onboarding_status",
      row: () => ({ user_id: U("teammate"), step_id: "review_audit", completed: true }),
    },
    {
      name: "a notification (written by the service only)",
      user: "demo",
      table: "notifications",
      row: () => ({ account_id: A("A"), type: "info", body: "x" }),
    },
    {
      name: "a revocation (written by the service only)",
      user: "demo",
      table: "desktop_session_revocations",
      row: () => ({ session_id: "x", user_id: U("demo") }),
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const client = await h.client(c.user);
      const { error, status } = await client.from(c.table).insert(c.row());
      expect(error?.code).toBe("42501");
      expect(status).toBe(403);
    });
  }

  it("updates and deletions of other users' rows change nothing", async () => {
    const demo = await h.client("demo");
    const outsider = await h.client("outsider");
    const chat = h.ids.chats.teammatePrivate!;
    expect((await demo.from("desktop_chats").update({ title: "taken" }).eq("id", chat).select()).data).toEqual([]);
    expect((await outsider.from("desktop_messages").delete().eq("chat_id", h.ids.chats.demoAi!).select()).data).toEqual(
      [],
    );
    expect(
      (await outsider.from("notifications").update({ dismissed: true }).eq("account_id", A("A")).select()).data,
    ).toEqual([]);
    // a direct message's text is not the recipient's to change
    const dm = await demo
      .from("desktop_direct_messages")
      .update({ content: { plaintext: "edited" } })
      .eq("id", h.ids.directMessages.teammateToDemo!);
    expect(dm.error?.code).toBe("42501");
    const rows = await h.svc.db.asService(
      async (c) =>
        (
          await c.query(
            `select (select title from desktop_chats where id = $1) as title, (select count(*)::int from desktop_messages where chat_id = $2) as n`,
            [chat, h.ids.chats.demoAi],
          )
        ).rows[0],
    );
    expect(rows).toMatchObject({ title: "Sam's private notes" });
    expect(rows!.n).toBeGreaterThan(0);
  });
});

// Updates are held to what an insert of the row would need, and a row's
// owner, account, chat or project does not move; team chats are their
// owner's to change and to staff; tenant-wide and required skills are for
// administrators. Each case names the rows it touches: they must be as they
// were afterwards.
describe("updates past the insert's rule are refused", () => {
  const U = (k: UserKey) => h.ids.users[k].id;
  const A = (k: "A" | "B" | "C" | "personal") => h.ids.accounts[k].id;
  const C = () => h.ids.chats as Record<string, string>;
  afterAll(async () => {
    expect((await h.dev("/reset", { method: "POST" })).status).toBe(200);
  });

  const cases: {
    name: string;
    user: UserKey;
    act: (db: SupabaseClient) => PromiseLike<{ error: { code?: string } | null }>[];
    rows: () => [string, unknown[]];
  }[] = [
    {
      name: "a chat member (not the owner) makes itself the owner of a team chat, then deletes it",
      user: "viewer",
      act: (db) => [
        db
          .from("desktop_chats")
          .update({ owner_id: U("viewer") })
          .eq("id", C().teamA!),
        db.from("desktop_chats").delete().eq("id", C().teamA!),
      ],
      rows: () => [
        "select owner_id, (select count(*)::int from desktop_messages m where m.chat_id = c.id) as messages from desktop_chats c where id = $1",
        [C().teamA],
      ],
    },
    {
      name: "a writer who is not the owner renames a team chat",
      user: "teammate",
      act: (db) => [db.from("desktop_chats").update({ title: "renamed by a member" }).eq("id", C().teamA!)],
      rows: () => ["select title from desktop_chats where id = $1", [C().teamA]],
    },
    {
      name: "a member of two accounts moves the other account's chat into its own",
      user: "demo",
      act: (db) => [
        db
          .from("desktop_chats")
          .update({ account_id: A("A") })
          .eq("id", C().teamB!),
      ],
      rows: () => ["select account_id from desktop_chats where id = $1", [C().teamB]],
    },
    {
      name: "an owner moves its chat into another of its accounts",
      user: "demo",
      act: (db) => [
        db
          .from("desktop_chats")
          .update({ account_id: A("personal") })
          .eq("id", C().demoAi!),
      ],
      rows: () => ["select account_id from desktop_chats where id = $1", [C().demoAi]],
    },
    {
      name: "a chat is moved into a project its writer cannot read",
      user: "viewer",
      act: (db) => [db.from("desktop_chats").update({ project_id: h.ids.projects.alpha!.id }).eq("id", C().teamA!)],
      rows: () => ["select project_id from desktop_chats where id = $1", [C().teamA]],
    },
    {
      name: "an owner moves its chat into another account's project",
      user: "teammate",
      act: (db) => [
        db.from("desktop_chats").update({ project_id: h.ids.projects.outsider!.id }).eq("id", C().teammatePrivate!),
      ],
      rows: () => ["select project_id from desktop_chats where id = $1", [C().teammatePrivate]],
    },
    {
      name: "a writer who is not the owner adds a member to a chat",
      user: "teammate",
      act: (db) => [
        db
          .from("desktop_chat_members")
          .insert({ chat_id: C().projectChat!, user_id: U("viewer"), role: "contributor", invited_by: U("teammate") }),
      ],
      rows: () => ["select user_id from desktop_chat_members where chat_id = $1 order by user_id", [C().projectChat]],
    },
    {
      name: "a member removes itself from a chat (only the owner removes)",
      user: "viewer",
      act: (db) => [db.from("desktop_chat_members").delete().eq("chat_id", C().teamA!).eq("user_id", U("viewer"))],
      rows: () => ["select user_id from desktop_chat_members where chat_id = $1 order by user_id", [C().teamA]],
    },
    {
      name: "an owner gives its message to another sender",
      user: "demo",
      act: (db) => [
        db
          .from("desktop_messages")
          .update({ sender_id: U("teammate") })
          .eq("id", h.ids.messages.teamAFromDemo!),
      ],
      rows: () => ["select sender_id from desktop_messages where id = $1", [h.ids.messages.teamAFromDemo]],
    },
    {
      name: "a writer moves its message into another chat it writes to",
      user: "teammate",
      act: (db) => [
        db
          .from("desktop_messages")
          .update({ chat_id: C().teammatePrivate! })
          .eq("id", h.ids.messages.teamAFromTeammate!),
      ],
      rows: () => ["select chat_id from desktop_messages where id = $1", [h.ids.messages.teamAFromTeammate]],
    },
    {
      name: "a plain member makes its own skill tenant-wide and required",
      user: "teammate",
      act: (db) => [
        db
          .from("desktop_skills")
          .update({ is_tenant_wide: true, is_required: true })
          .eq("id", h.ids.skills.teammatePersonal!),
      ],
      rows: () => [
        "select is_tenant_wide, is_required from desktop_skills where id = $1",
        [h.ids.skills.teammatePersonal],
      ],
    },
    {
      name: "a skill's owner hands it to another user",
      user: "teammate",
      act: (db) => [
        db
          .from("desktop_skills")
          .update({ owner_id: U("demo") })
          .eq("id", h.ids.skills.teammatePersonal!),
      ],
      rows: () => ["select owner_id from desktop_skills where id = $1", [h.ids.skills.teammatePersonal]],
    },
    {
      name: "a project's owner hands it to another user",
      user: "teammate",
      act: (db) => [
        db
          .from("desktop_projects")
          .update({ owner_id: U("demo") })
          .eq("id", h.ids.projects.teammateOnly!.id),
      ],
      rows: () => ["select owner_id from desktop_projects where id = $1", [h.ids.projects.teammateOnly!.id]],
    },
    {
      name: "an administrator moves a project into another of its accounts",
      user: "demo",
      act: (db) => [
        db
          .from("desktop_projects")
          .update({ account_id: A("personal") })
          .eq("id", h.ids.projects.teammateOnly!.id),
      ],
      rows: () => ["select account_id from desktop_projects where id = $1", [h.ids.projects.teammateOnly!.id]],
    },
    {
      name: "a project's manager turns a member into a user outside the account",
      user: "demo",
      act: (db) => [
        db
          .from("desktop_project_members")
          .update({ user_id: U("outsider") })
          .eq("project_id", h.ids.projects.alpha!.id)
          .eq("user_id", U("teammate")),
      ],
      rows: () => [
        "select user_id from desktop_project_members where project_id = $1 order by user_id",
        [h.ids.projects.alpha!.id],
      ],
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const db = await h.client(c.user);
      const [sql, params] = c.rows();
      const read = () => h.svc.db.asService(async (q) => (await q.query(sql, params)).rows);
      const before = await read();
      expect(before.length, "the case names existing rows").toBeGreaterThan(0);
      for (const step of c.act(db)) {
        const { error } = await step;
        if (error) expect(error.code).toBe("42501");
      }
      expect(await read()).toEqual(before);
    });
  }

  it("changes within the insert's rule still go through", async () => {
    const demo = await h.client("demo");
    const sam = await h.client("teammate");
    const done: [string, PromiseLike<{ error: unknown; data: unknown[] | null }>][] = [
      [
        "the owner renames its team chat",
        demo.from("desktop_chats").update({ title: "Care team (renamed)" }).eq("id", C().teamA!).select("id"),
      ],
      [
        "a writer edits its own message",
        sam
          .from("desktop_messages")
          .update({ content: { plaintext: "edited" } })
          .eq("id", h.ids.messages.teamAFromTeammate!)
          .select("id"),
      ],
      [
        "a member edits its own skill",
        sam
          .from("desktop_skills")
          .update({ system_prompt: "Sam, edited." })
          .eq("id", h.ids.skills.teammatePersonal!)
          .select("id"),
      ],
      [
        "an administrator edits a tenant-wide skill",
        demo.from("desktop_skills").update({ is_required: true }).eq("id", h.ids.skills.tenantA!).select("id"),
      ],
      [
        "an administrator archives a member's project",
        demo
          .from("desktop_projects")
          .update({ status: "archived" })
          .eq("id", h.ids.projects.teammateOnly!.id)
          .select("id"),
      ],
      [
        "a project's manager changes a member's role",
        demo
          .from("desktop_project_members")
          .update({ role: "viewer" })
          .eq("project_id", h.ids.projects.alpha!.id)
          .eq("user_id", U("teammate"))
          .select("project_id"),
      ],
    ];
    for (const [name, step] of done) {
      const { error, data } = await step;
      expect(error, name).toBeNull();
      expect(data, name).toHaveLength(1);
    }
    const members = await demo
      .from("desktop_chat_members")
      .insert({ chat_id: C().projectChat!, user_id: U("viewer"), role: "contributor", invited_by: U("demo") });
    expect(members.error).toBeNull();
    const removed = await demo
      .from("desktop_chat_members")
      .delete()
      .eq("chat_id", C().projectChat!)
      .eq("user_id", U("viewer"))
      .select("user_id");
    expect(removed.data).toHaveLength(1);
  });
});

describe("storage: paths of projects and accounts", () => {
  const file = (text: string) => new Blob([text], { type: "text/plain" });
  const A = (k: "A" | "C") => h.ids.accounts[k].id;
  let demo: SupabaseClient;
  beforeAll(async () => {
    demo = await h.client("demo");
  });

  it("uploads go where the user may write, once (no overwrite)", async () => {
    const bucket = demo.storage.from("desktop-files");
    const path = `ephemeral/${A("A")}/${Date.now()}-note.txt`;
    const first = await bucket.upload(path, file("hello"), { contentType: "text/plain", upsert: false });
    expect(first.error).toBeNull();
    expect(first.data!.fullPath).toBe(`desktop-files/${path}`);
    const again = await bucket.upload(path, file("again"), { contentType: "text/plain", upsert: false });
    expect((again.error as any)?.statusCode).toBe("409");
    const down = await bucket.download(path);
    expect(await down.data!.text()).toBe("hello");
    const removed = await bucket.remove([path]);
    expect(removed.data!.map((o: any) => o.name)).toEqual([path]);
    expect((await bucket.download(path)).error).not.toBeNull();
  });

  const refused: { name: string; user: UserKey; path: () => string }[] = [
    { name: "another account's ephemeral folder", user: "demo", path: () => `ephemeral/${A("C")}/1-x.txt` },
    { name: "another account's project", user: "demo", path: () => `projects/${h.ids.projects.outsider!.id}/1-x.txt` },
    {
      name: "a project the user only reads",
      user: "viewer",
      path: () => `projects/${h.ids.projects.alpha!.id}/1-x.txt`,
    },
    { name: "a folder outside the two", user: "demo", path: () => `public/${A("A")}/1-x.txt` },
    { name: "a folder without a file", user: "demo", path: () => `ephemeral/${A("A")}` },
  ];
  for (const c of refused) {
    it(`upload refused: ${c.name}`, async () => {
      const client = await h.client(c.user);
      const r = await client.storage.from("desktop-files").upload(c.path(), file("x"));
      expect(r.error).not.toBeNull();
      expect((r.error as any).statusCode).toBe("403");
    });
  }

  it("a project's file is read by its members only, and removed by none other", async () => {
    const path = h.ids.projects.alpha!.storagePath!;
    const sam = await h.client("teammate");
    expect(await (await sam.storage.from("desktop-files").download(path)).data!.text()).toContain("Care guidelines");
    const viewer = await h.client("viewer");
    const denied = await viewer.storage.from("desktop-files").download(path);
    expect(denied.data).toBeNull();
    const outsider = await h.client("outsider");
    expect((await outsider.storage.from("desktop-files").remove([path])).data).toEqual([]);
    expect((await demo.storage.from("desktop-files").download(path)).data).not.toBeNull();
  });
});
