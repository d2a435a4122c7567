// The data API through the pinned supabase-js: every grammar form the app
// sends, as a table of calls and the rows they must give; the procedures'
// answer shapes; the outbox's own requests.
/* eslint-disable @typescript-eslint/no-explicit-any -- the rows and logs of the service's answers are read as they come */
import { randomUUID } from "node:crypto";
import type { SupabaseClient } from "@supabase/supabase-js";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type Harness } from "./support/devservice.js";

let h: Harness;
let demo: SupabaseClient;
let viewer: SupabaseClient;

beforeAll(async () => {
  h = await startHarness();
  demo = await h.client("demo");
  viewer = await h.client("viewer");
}, 60_000);

afterAll(async () => {
  await h?.stop();
});

const ids = () => h.ids;
const U = (k: keyof Harness["ids"]["users"]) => h.ids.users[k].id;
const A = (k: keyof Harness["ids"]["accounts"]) => h.ids.accounts[k].id;

interface ReadCase {
  name: string;
  call: () => PromiseLike<{ data: unknown; error: unknown; count?: number | null; status?: number }>;
  expect: (r: { data: any; error: any; count?: number | null; status?: number }) => void;
}

describe("reads: one row of the table per grammar form", () => {
  const cases: ReadCase[] = [
    {
      name: "to-one embed, no order (memberships with their accounts)",
      call: () =>
        demo
          .from("accounts_memberships")
          .select("account_id, account_role, accounts(id, name, slug, is_personal_account)")
          .eq("user_id", U("demo")),
      expect: ({ data, error }) => {
        expect(error).toBeNull();
        expect(data.map((r: any) => [r.account_id, r.account_role, r.accounts.slug]).sort()).toEqual(
          [
            [A("A"), "owner", "acme-health"],
            [A("B"), "member", "brook-legal"],
            [A("personal"), "owner", "demo-user"],
          ].sort(),
        );
        expect(data.find((r: any) => r.account_id === A("personal")).accounts.is_personal_account).toBe(true);
      },
    },
    {
      name: "!inner embed with the account's enabled providers",
      call: () =>
        demo
          .from("account_providers")
          .select("id, provider_id, enabled, providers!inner(slug, display_name)")
          .eq("account_id", A("A"))
          .eq("enabled", true),
      expect: ({ data, error }) => {
        expect(error).toBeNull();
        expect(data.map((r: any) => r.providers.slug).sort()).toEqual(["anthropic", "openai"]);
        expect(data.every((r: any) => r.enabled === true)).toBe(true);
      },
    },
    {
      name: "!inner embed filtered by providers.slug (maybeSingle: one row)",
      call: () =>
        demo
          .from("account_providers")
          .select("id, provider_id, enabled, providers!inner(slug, display_name)")
          .eq("account_id", A("A"))
          .eq("enabled", true)
          .eq("providers.slug", "openai")
          .maybeSingle(),
      expect: ({ data, error }) => {
        expect(error).toBeNull();
        expect(data.providers).toEqual({ slug: "openai", display_name: "OpenAI" });
      },
    },
    {
      name: "!inner embed filtered to nothing (maybeSingle: null)",
      call: () =>
        demo
          .from("account_providers")
          .select("id, providers!inner(slug)")
          .eq("account_id", A("A"))
          .eq("providers.slug", "mistral-x")
          .maybeSingle(),
      expect: ({ data, error }) => {
        expect(error).toBeNull();
        expect(data).toBeNull();
      },
    },
    {
      name: "left embed with an embedded filter nulls the embed and keeps the row",
      call: () =>
        demo
          .from("account_providers")
          .select("provider_id, providers(slug)")
          .eq("account_id", A("A"))
          .eq("providers.slug", "openai")
          .order("provider_id"),
      expect: ({ data }) => {
        expect(data.map((r: any) => [r.provider_id, r.providers?.slug ?? null])).toEqual([
          ["anthropic", null],
          ["mistral", null],
          ["openai", "openai"],
        ]);
      },
    },
    {
      name: "admin providers read without an account filter",
      call: () => demo.from("account_providers").select("provider_id, enabled, providers!inner(display_name)"),
      expect: ({ data }) => {
        // A (3), B (1), personal (1): never C's mistral row
        expect(data).toHaveLength(5);
      },
    },
    {
      name: "to-many embed",
      call: () =>
        demo.from("desktop_chats").select("id, desktop_messages(id, role)").eq("id", ids().chats.demoAi!).single(),
      expect: ({ data, error }) => {
        expect(error).toBeNull();
        expect(data.desktop_messages.map((m: any) => m.id).sort()).toEqual(
          [
            ids().messages.demoAiQuestion,
            ids().messages.demoAiAnswer,
            ids().messages.demoAiFollowUp,
            ids().messages.demoAiFollowUpAnswer,
          ].sort(),
        );
      },
    },
    {
      name: "search: ilike on content->>plaintext with %, !inner chat title, newest first",
      call: () =>
        demo
          .from("desktop_messages")
          .select("id, chat_id, content, role, created_at, desktop_chats!inner(title)")
          .ilike("content->>plaintext", "%HANDOVER%")
          .order("created_at", { ascending: false })
          .limit(50),
      expect: ({ data, error }) => {
        expect(error).toBeNull();
        expect(data.map((r: any) => r.id)).toEqual([ids().messages.demoAiFollowUp, ids().messages.teamAFromDemo]);
        expect(data[0].desktop_chats).toEqual({ title: "Welcome to HeathStall" });
      },
    },
    {
      name: "ilike: _ matches one character",
      call: () =>
        demo.from("desktop_messages").select("id").ilike("content->>plaintext", "%hand_ver notes%").order("created_at"),
      expect: ({ data }) => expect(data).toHaveLength(2),
    },
    {
      name: "ilike: _ never matches zero characters",
      call: () => demo.from("desktop_messages").select("id").ilike("content->>plaintext", "%handov_er%"),
      expect: ({ data }) => expect(data).toHaveLength(0),
    },
    {
      name: "JSON path in the select list answers under its last key",
      call: () =>
        demo
          .from("desktop_messages")
          .select("id, content->>plaintext")
          .eq("id", ids().messages.demoAiQuestion)
          .single(),
      expect: ({ data }) =>
        expect(data).toEqual({ id: ids().messages.demoAiQuestion, plaintext: "What can you help me with?" }),
    },
    {
      name: "or: messages with or to the user, newest first",
      call: () =>
        demo
          .from("desktop_direct_messages")
          .select("id, sender_id, recipient_id, read_at, created_at")
          .or(`sender_id.eq.${U("demo")},recipient_id.eq.${U("demo")}`)
          .order("created_at", { ascending: false })
          .limit(100),
      expect: ({ data }) => {
        expect(data.map((r: any) => r.id).sort()).toEqual(
          [
            ids().directMessages.demoToTeammate,
            ids().directMessages.teammateToDemo,
            ids().directMessages.teammateToDemoUnread,
            ids().directMessages.ownerBToDemoSealed,
          ].sort(),
        );
        const times = data.map((r: any) => r.created_at);
        expect([...times].sort().reverse()).toEqual(times);
      },
    },
    {
      name: "nested or of ands: one thread, oldest first",
      call: () =>
        demo
          .from("desktop_direct_messages")
          .select("id, sender_id, recipient_id, content, read_at, created_at, dm_audit_metadata")
          .or(
            `and(sender_id.eq.${U("demo")},recipient_id.eq.${U("teammate")}),and(sender_id.eq.${U("teammate")},recipient_id.eq.${U("demo")})`,
          )
          .order("created_at", { ascending: true }),
      expect: ({ data }) => {
        expect(data.map((r: any) => r.id)).toEqual([
          ids().directMessages.demoToTeammate,
          ids().directMessages.teammateToDemo,
          ids().directMessages.teammateToDemoUnread,
        ]);
      },
    },
    {
      name: "is.null",
      call: () =>
        demo
          .from("desktop_direct_messages")
          .select("id")
          .eq("sender_id", U("teammate"))
          .eq("recipient_id", U("demo"))
          .is("read_at", null),
      expect: ({ data }) => expect(data.map((r: any) => r.id)).toEqual([ids().directMessages.teammateToDemoUnread]),
    },
    {
      name: "in.() and is.null: the device keys of two users",
      call: () =>
        demo
          .from("desktop_user_device_keys")
          .select("device_id, public_key, user_id")
          .in("user_id", [U("demo"), U("teammate")])
          .is("revoked_at", null),
      expect: ({ data }) => {
        expect(data.map((r: any) => r.device_id).sort()).toEqual(["demo-laptop", "demo-workstation", "sam-laptop"]);
        expect(data[0].public_key).toMatchObject({ kty: "EC", crv: "P-256" });
      },
    },
    {
      name: "not.in and neq",
      call: () =>
        demo
          .from("notifications")
          .select("type")
          .eq("account_id", A("A"))
          .neq("type", "info")
          .not("type", "in", "(error)"),
      expect: ({ data }) => expect(data).toEqual([{ type: "warning" }]),
    },
    {
      name: "gt with an ISO time, newest first, at most 200",
      call: () =>
        demo
          .from("notifications")
          .select("id, type, body, link, dismissed, created_at, expires_at")
          .eq("account_id", A("A"))
          .eq("dismissed", false)
          .gt("expires_at", new Date().toISOString())
          .order("created_at", { ascending: false })
          .limit(200),
      expect: ({ data }) =>
        expect(data.map((r: any) => r.id)).toEqual([
          ids().notifications.errorA,
          ids().notifications.warningA,
          ids().notifications.infoA,
        ]),
    },
    {
      name: "gte and lte on one column (a day's bounds), eq on the event",
      call: () =>
        demo
          .from("audit_logs")
          .select("id, event_type, user_id, resource_type, description, created_at")
          .eq("account_id", A("A"))
          .eq("event_type", "day_edge_probe")
          .gte("created_at", "2025-03-14T00:00:00.000Z")
          .lte("created_at", "2025-03-14T23:59:59.999Z")
          .order("created_at", { ascending: false })
          .limit(200),
      expect: ({ data }) => {
        const rows = ids().audit.dayEdges.rows;
        expect(data.map((r: any) => r.id)).toEqual([rows[3]!.id, rows[2]!.id, rows[1]!.id]);
      },
    },
    {
      name: "lt",
      call: () =>
        demo
          .from("audit_logs")
          .select("id")
          .eq("account_id", A("A"))
          .eq("event_type", "day_edge_probe")
          .lt("created_at", "2025-03-14T00:00:00.000Z"),
      expect: ({ data }) => expect(data.map((r: any) => r.id)).toEqual([ids().audit.dayEdges.rows[0]!.id]),
    },
    {
      name: "range: offset and limit over 100,000 audit rows",
      call: () =>
        demo
          .from("audit_logs")
          .select("id, created_at")
          .eq("account_id", A("A"))
          .order("created_at", { ascending: false })
          .range(200, 399),
      expect: ({ data }) => {
        expect(data).toHaveLength(200);
        // newest bulk row is #1; the 201st newest is #201
        expect(data[0].id).toBe(`${ids().audit.bulk.A.idPrefix}${(201).toString(16).padStart(12, "0")}`);
      },
    },
    {
      name: "head with count=exact",
      call: () =>
        demo
          .from("gateway_alerts")
          .select("id", { count: "exact", head: true })
          .eq("account_id", A("A"))
          .eq("acknowledged", false),
      expect: ({ data, count, error }) => {
        expect(error).toBeNull();
        expect(data).toBeNull();
        expect(count).toBe(2);
      },
    },
    {
      name: "count=exact beside a page of rows (a plain member counts only their own audit rows)",
      call: () => demo.from("audit_logs").select("id", { count: "exact" }).eq("account_id", A("B")).limit(3),
      expect: ({ data, count }) => {
        expect(data).toHaveLength(3);
        expect(count).toBe(500);
      },
    },
    {
      name: "single with exactly one row",
      call: () => demo.from("accounts").select("slug").eq("id", A("A")).single(),
      expect: ({ data, error }) => {
        expect(error).toBeNull();
        expect(data).toEqual({ slug: "acme-health" });
      },
    },
    {
      name: "single with no row: 406 PGRST116 from the service",
      call: () => demo.from("accounts").select("slug").eq("id", A("C")).single(),
      expect: ({ data, error, status }) => {
        expect(data).toBeNull();
        expect(status).toBe(406);
        expect(error.code).toBe("PGRST116");
        expect(error.details).toContain("0 rows");
      },
    },
    {
      name: "single with two rows: 406 PGRST116",
      call: () => demo.from("desktop_chats").select("id").single(),
      expect: ({ error, status }) => {
        expect(status).toBe(406);
        expect(error.code).toBe("PGRST116");
      },
    },
    {
      name: "maybeSingle with no row: null, no error",
      call: () =>
        demo.from("desktop_account_compliance_keys").select("public_key").eq("account_id", A("personal")).maybeSingle(),
      expect: ({ data, error }) => {
        expect(error).toBeNull();
        expect(data).toBeNull();
      },
    },
    {
      name: "maybeSingle with two rows: PGRST116",
      call: () => demo.from("desktop_user_device_keys").select("id").eq("user_id", U("demo")).maybeSingle(),
      expect: ({ error }) => expect(error.code).toBe("PGRST116"),
    },
    {
      name: "order on two columns with nullslast",
      call: () =>
        demo
          .from("desktop_skills")
          .select("name, provider")
          .order("provider", { ascending: true, nullsFirst: false })
          .order("name"),
      expect: ({ data }) => {
        const providers = data.map((r: any) => r.provider);
        expect(providers.indexOf(null)).toBeGreaterThan(providers.lastIndexOf("openai"));
      },
    },
    {
      name: "values in PostgREST's JSON forms: text, number, boolean, null, json, ISO 8601 time with offset",
      call: () =>
        demo
          .from("audit_logs")
          .select("id, created_at, user_id")
          .eq("id", ids().audit.dayEdges.rows[0]!.id)
          .single()
          .then(async (edge) => ({
            data: {
              edge: edge.data,
              file: (
                await demo
                  .from("desktop_project_files")
                  .select("size_bytes, scan_status, mime_type")
                  .eq("id", ids().projects.alpha!.fileId!)
                  .single()
              ).data,
              message: (
                await demo
                  .from("desktop_messages")
                  .select("content, sender_id, tokens_used, role")
                  .eq("id", ids().messages.demoAiAnswer)
                  .single()
              ).data,
              provider: (
                await demo
                  .from("account_providers")
                  .select("enabled")
                  .eq("account_id", A("A"))
                  .eq("provider_id", "mistral")
                  .single()
              ).data,
              usage: (
                await demo
                  .from("heathstall_mgmt_usage_daily_scoped")
                  .select("usage_date, avg_latency_ms")
                  .order("usage_date")
                  .limit(1)
                  .single()
              ).data,
            },
            error: null,
          })),
      expect: ({ data }) => {
        expect(data.edge.created_at).toBe("2025-03-13T23:59:59.999+00:00");
        expect(data.file).toEqual({ size_bytes: expect.any(Number), scan_status: "pass", mime_type: "text/markdown" });
        expect(data.message).toEqual({
          content: { plaintext: "I can draft, summarise and check documents for your team." },
          sender_id: null,
          tokens_used: 96,
          role: "assistant",
        });
        expect(data.provider).toEqual({ enabled: false });
        expect(data.usage.usage_date).toMatch(/^\d{4}-\d{2}-\d{2}$/);
        expect(typeof data.usage.avg_latency_ms).toBe("number");
      },
    },
    {
      name: "the scoped usage view from 24 h ago",
      call: () =>
        demo
          .from("heathstall_mgmt_usage_daily_scoped")
          .select("usage_date, total_requests, blocked_requests, avg_latency_ms")
          .gte("usage_date", new Date(Date.now() - 24 * 3600_000).toISOString()),
      expect: ({ data }) => {
        expect(data.length).toBeGreaterThanOrEqual(1);
        expect(data.every((r: any) => r.total_requests >= 1200)).toBe(true);
      },
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      c.expect((await c.call()) as never);
    });
  }
});

describe("writes", () => {
  it("insert with representation and single answers the new row's columns", async () => {
    const { data, error, status } = await demo
      .from("desktop_chats")
      .insert({ account_id: A("A"), owner_id: U("demo"), title: "New Chat", is_team_chat: false, project_id: null })
      .select("id, title, created_at")
      .single();
    expect(error).toBeNull();
    expect(status).toBe(201);
    expect(Object.keys(data!).sort()).toEqual(["created_at", "id", "title"]);
    expect(data!.title).toBe("New Chat");

    const renamed = await demo.from("desktop_chats").update({ title: "Renamed" }).eq("id", data!.id);
    expect(renamed.status).toBe(204);
    expect(renamed.error).toBeNull();
    const read = await demo.from("desktop_chats").select("title, owner_id, is_team_chat").eq("id", data!.id).single();
    expect(read.data).toEqual({ title: "Renamed", owner_id: U("demo"), is_team_chat: false });

    const removed = await demo.from("desktop_chats").delete().eq("id", data!.id);
    expect(removed.status).toBe(204);
    const gone = await demo.from("desktop_chats").select("id").eq("id", data!.id);
    expect(gone.data).toEqual([]);
  });

  it("a single-object insert of two rows is refused with 406 and writes nothing", async () => {
    const rows = ["one", "two"].map((t) => ({ account_id: A("A"), owner_id: U("demo"), title: `single-${t}` }));
    const r = await demo.from("desktop_chats").insert(rows).select("id").single();
    expect(r.status).toBe(406);
    expect(r.error.code).toBe("PGRST116");
    expect((await demo.from("desktop_chats").select("id").like("title", "single-*")).data).toEqual([]);
  });

  it("bulk insert with missing keys: null by default, the column default with missing=default", async () => {
    const chat = ids().chats.demoAiSecond!;
    const rows = [
      { chat_id: chat, sender_id: U("demo"), content: { plaintext: "one" }, role: "user", model: "gpt-4o" },
      { chat_id: chat, sender_id: U("demo"), content: { plaintext: "two" } },
    ];
    // role is NOT NULL: an explicit null is refused (23502, 400) and nothing is written
    const asNull = await demo.from("desktop_messages").insert(rows);
    expect(asNull.error?.code).toBe("23502");
    expect(asNull.status).toBe(400);

    const withDefault = await demo
      .from("desktop_messages")
      .insert(rows, { defaultToNull: false })
      .select("content, role, model");
    expect(withDefault.error).toBeNull();
    expect(withDefault.data).toEqual([
      { content: { plaintext: "one" }, role: "user", model: "gpt-4o" },
      { content: { plaintext: "two" }, role: "user", model: null },
    ]);

    // the fork's form: the same five keys in every row (columns=), one request
    const fork = await demo.from("desktop_messages").insert([
      { chat_id: chat, sender_id: U("demo"), content: { plaintext: "a" }, role: "user", provider: null, model: null },
      {
        chat_id: chat,
        sender_id: null,
        content: { plaintext: "b" },
        role: "assistant",
        provider: "openai",
        model: "gpt-4o",
      },
    ]);
    expect(fork.error).toBeNull();
    expect(fork.status).toBe(201);
  });

  it("upsert on a conflict target merges instead of failing", async () => {
    const row = { user_id: U("demo"), step_id: "explore_settings", completed: false };
    expect(
      (await demo.from("desktop_onboarding_status").upsert(row, { onConflict: "user_id,step_id" })).error,
    ).toBeNull();
    expect(
      (
        await demo
          .from("desktop_onboarding_status")
          .upsert({ ...row, completed: true }, { onConflict: "user_id,step_id" })
      ).error,
    ).toBeNull();
    const read = await demo
      .from("desktop_onboarding_status")
      .select("step_id, completed")
      .eq("user_id", U("demo"))
      .eq("step_id", "explore_settings");
    expect(read.data).toEqual([{ step_id: "explore_settings", completed: true }]);

    const types = [
      "mention",
      "direct_message",
      "gateway_alert",
      "inspection_block",
      "taint_verdict",
      "admin_event",
      "app_update",
      "admin_update",
      "critical_update",
    ];
    const prefs = (silent: boolean) =>
      types.map((type) => ({ user_id: U("demo"), type, enabled: true, silent, dnd_start: "22:00", dnd_end: "07:00" }));
    expect(
      (await demo.from("desktop_notification_prefs").upsert(prefs(false), { onConflict: "user_id,type" })).error,
    ).toBeNull();
    expect(
      (await demo.from("desktop_notification_prefs").upsert(prefs(true), { onConflict: "user_id,type" })).error,
    ).toBeNull();
    const all = await demo.from("desktop_notification_prefs").select("type, silent");
    expect(all.data).toHaveLength(9);
    expect(all.data!.every((r) => r.silent)).toBe(true);
  });

  it("an update that returns the row; a refused update returns none", async () => {
    const alert = ids().alerts.mediumA!;
    const sam = await h.client("teammate");
    // the teammate reads alerts (admin panel permission) but may not change them
    const refused = await sam
      .from("gateway_alerts")
      .update({ acknowledged: true, acknowledged_by: U("teammate") })
      .eq("id", alert)
      .select();
    expect(refused.error).toBeNull();
    expect(refused.data).toEqual([]);
    const done = await demo
      .from("gateway_alerts")
      .update({ acknowledged: true, acknowledged_by: U("demo") })
      .eq("id", alert)
      .select("id, acknowledged, acknowledged_by");
    expect(done.data).toEqual([{ id: alert, acknowledged: true, acknowledged_by: U("demo") }]);
  });

  it("PATCH with a filter on the changed column returns the changed rows", async () => {
    const r = await demo
      .from("desktop_direct_messages")
      .update({ read_at: new Date().toISOString() })
      .eq("sender_id", U("teammate"))
      .eq("recipient_id", U("demo"))
      .is("read_at", null)
      .select("id");
    expect(r.data).toEqual([{ id: ids().directMessages.teammateToDemoUnread }]);
  });
});

describe("the outbox's requests (token as apikey)", () => {
  it("im and chat rows land with return=minimal; the range view numbers the conversation", async () => {
    const token = await h.token("demo");
    const headers = {
      "Content-Type": "application/json",
      Authorization: `Bearer ${token}`,
      apikey: token,
      Prefer: "return=minimal",
    };
    const dm = await fetch(`${h.auth}/rest/v1/desktop_direct_messages`, {
      method: "POST",
      headers,
      body: JSON.stringify({
        sender_id: U("demo"),
        recipient_id: U("teammate"),
        content: { plaintext: "from the outbox" },
      }),
    });
    expect(dm.status).toBe(201);
    expect(await dm.text()).toBe("");
    const chat = await fetch(`${h.auth}/rest/v1/desktop_messages`, {
      method: "POST",
      headers,
      body: JSON.stringify({
        chat_id: ids().chats.teamA,
        sender_id: U("demo"),
        content: { plaintext: "team line" },
        role: "user",
        provider: null,
        model: null,
      }),
    });
    expect(chat.status).toBe(201);
    // the AI reply write-back: no sender
    const writeBack = await fetch(`${h.auth}/rest/v1/desktop_messages`, {
      method: "POST",
      headers,
      body: JSON.stringify({
        chat_id: ids().chats.demoAi,
        content: { plaintext: "reply" },
        model: "claude-sonnet-4-5-20250929",
        provider: "anthropic",
        role: "assistant",
        sender_id: null,
      }),
    });
    expect(writeBack.status).toBe(201);

    const conversation = [U("demo"), U("teammate")].sort().join(":");
    const range = await fetch(
      `${h.auth}/rest/v1/desktop_im_range?conversation_id=eq.${conversation}&seq=gte.1&seq=lte.100&order=seq&limit=500`,
      {
        headers: { Authorization: `Bearer ${token}`, apikey: token },
      },
    );
    expect(range.status).toBe(200);
    const seqs = ((await range.json()) as { seq: number }[]).map((r) => r.seq);
    expect(seqs).toEqual([1, 2, 3, 4]);
    // the other party reads the same numbers; an outsider none
    const outsider = await h.token("outsider");
    const none = await fetch(
      `${h.auth}/rest/v1/desktop_im_range?conversation_id=eq.${conversation}&seq=gte.1&seq=lte.100&order=seq&limit=500`,
      {
        headers: { Authorization: `Bearer ${outsider}`, apikey: outsider },
      },
    );
    expect(await none.json()).toEqual([]);
  });

  // The page gives each message its id; the outbox may send the same row
  // again (an answer lost after the row was stored), which must not store it twice.
  it.each([
    {
      table: "desktop_direct_messages",
      row: (id: string, text: string) => ({
        id,
        sender_id: U("demo"),
        recipient_id: U("viewer"),
        content: { plaintext: text },
      }),
    },
    {
      table: "desktop_messages",
      row: (id: string, text: string) => ({
        id,
        chat_id: ids().chats.teamA,
        sender_id: U("demo"),
        content: { plaintext: text },
        role: "user",
        provider: null,
        model: null,
      }),
    },
  ])("$table: a row keeps the id it is sent with; that id again answers 409 23505 and stores nothing", async (c) => {
    const token = await h.token("demo");
    const post = (body: unknown) =>
      fetch(`${h.auth}/rest/v1/${c.table}`, {
        method: "POST",
        headers: {
          "Content-Type": "application/json",
          Authorization: `Bearer ${token}`,
          apikey: token,
          Prefer: "return=minimal",
        },
        body: JSON.stringify(body),
      });
    const id = randomUUID();
    expect((await post(c.row(id, "first"))).status).toBe(201);
    const again = await post(c.row(id, "second"));
    expect(again.status).toBe(409);
    expect(again.headers.get("content-type")).toMatch(/^application\/json/);
    // as PostgREST passes the engine's error on: the constraint named, the
    // table's primary key (the engine keeps the key's values of a table with
    // row rules to itself, so there are no details)
    expect(await again.json()).toEqual({
      code: "23505",
      message: `duplicate key value violates unique constraint "${c.table}_pkey"`,
      details: null,
      hint: null,
    });
    const { data } = await demo.from(c.table).select("id, content").eq("id", id);
    expect(data).toEqual([{ id, content: { plaintext: "first" } }]);
    // the refused copy took no number of the conversation: the next message has the next one
    if (c.table === "desktop_direct_messages") {
      const next = randomUUID();
      expect((await post(c.row(next, "next"))).status).toBe(201);
      const { data: seqs } = await demo.from(c.table).select("id, seq").in("id", [id, next]).order("seq");
      expect(seqs!.map((r: any) => r.id)).toEqual([id, next]);
      expect(seqs![1].seq - seqs![0].seq).toBe(1);
    }
  });
});

describe("procedures", () => {
  const cases: {
    name: string;
    user: "demo" | "viewer" | "teammate";
    fn: string;
    args: Record<string, unknown>;
    expect: (r: any) => void;
  }[] = [
    {
      name: "permissions: an owner holds all",
      user: "demo",
      fn: "get_current_user_desktop_permissions",
      args: { p_account_id: "A" },
      expect: ({ data }) => expect(data).toEqual(["desktop.admin.panel", "desktop.mcp.view"]),
    },
    {
      name: "permissions: a member with granted permissions",
      user: "teammate",
      fn: "get_current_user_desktop_permissions",
      args: { p_account_id: "A" },
      expect: ({ data }) => expect(data).toEqual(["desktop.admin.panel", "desktop.mcp.view"]),
    },
    {
      name: "permissions: a viewer without any; another account's: none",
      user: "viewer",
      fn: "get_current_user_desktop_permissions",
      args: { p_account_id: "C" },
      expect: ({ data, error }) => {
        expect(error).toBeNull();
        expect(data).toEqual([]);
      },
    },
    {
      name: "members: rows of the account by slug",
      user: "viewer",
      fn: "get_account_members",
      args: { account_slug: "acme-health" },
      expect: ({ data }) => {
        expect(data.map((r: any) => r.email).sort()).toEqual([
          "demo@heathstall.test",
          "riley.viewer@heathstall.test",
          "sam.taylor@heathstall.test",
        ]);
        expect(Object.keys(data[0]).sort()).toEqual(["email", "name", "picture_url", "role", "user_id"]);
      },
    },
    {
      name: "members of an account the caller is not in: none",
      user: "viewer",
      fn: "get_account_members",
      args: { account_slug: "outside-org" },
      expect: ({ data }) => expect(data).toEqual([]),
    },
    {
      name: "hub summary: one object",
      user: "teammate",
      fn: "mcp_hub_admin_summary",
      args: { p_account_id: "A" },
      expect: ({ data }) => {
        expect(data.namespaces.map((n: any) => n.namespace)).toEqual([
          "clinical-records",
          "document-store",
          "web-search",
        ]);
        expect(data.pending_checkpoints).toBe(1);
      },
    },
    {
      name: "hub summary without the permission: 42501 (403)",
      user: "viewer",
      fn: "mcp_hub_admin_summary",
      args: { p_account_id: "A" },
      expect: ({ error, status }) => {
        expect(status).toBe(403);
        expect(error.code).toBe("42501");
      },
    },
    {
      name: "pending checkpoints: rows, expired ones included",
      user: "demo",
      fn: "mcp_checkpoint_pending",
      args: { p_account_id: "A" },
      expect: ({ data }) => {
        expect(data.map((r: any) => r.id).sort()).toEqual(
          [ids().checkpoints.pending, ids().checkpoints.expired].sort(),
        );
        expect(Object.keys(data[0]).sort()).toEqual([
          "agent_id",
          "created_at",
          "expires_at",
          "id",
          "session_id",
          "status",
          "taint_context",
          "tool_namespace",
        ]);
      },
    },
    {
      name: "my sessions: rows, the current one marked",
      user: "demo",
      fn: "get_my_desktop_sessions",
      args: {},
      expect: ({ data }) => {
        const seeded = data.filter((r: any) => r.session_id.startsWith("sess"));
        expect(seeded.map((r: any) => r.session_id).sort()).toEqual(["sess-demo-laptop", "sess/demo/workstation"]);
        expect(data.filter((r: any) => r.is_current_device)).toHaveLength(1);
      },
    },
    {
      name: "invitations: rows for a holder of the admin panel",
      user: "teammate",
      fn: "desktop_invitation_status",
      args: { p_account_id: "A" },
      expect: ({ data }) => expect(data.map((r: any) => r.status).sort()).toEqual(["accepted", "expired", "pending"]),
    },
    {
      name: "onboarding progress",
      user: "demo",
      fn: "desktop_onboarding_progress",
      args: { p_account_id: "A" },
      expect: ({ data }) => {
        const sam = data.find((r: any) => r.user_id === U("teammate"));
        expect(sam).toMatchObject({ display_name: "Sam Taylor", completion_pct: 50 });
      },
    },
    {
      name: "a procedure without a result: 204, no data",
      user: "demo",
      fn: "desktop_refresh_cache",
      args: { p_account_id: "A", p_attribution: { device_session_id: null, platform: "Linux" } },
      expect: ({ data, error, status }) => {
        expect(error).toBeNull();
        expect(status).toBe(204);
        expect(data).toBeNull();
      },
    },
    {
      name: "a change refused to a member holding the admin panel: 42501 (403)",
      user: "teammate",
      fn: "desktop_set_update_policy",
      args: { p_account_id: "A", p_new_mode: "auto", p_attribution: { device_session_id: null, platform: "Linux" } },
      expect: ({ error, status }) => {
        expect(status).toBe(403);
        expect(error.code).toBe("42501");
        expect(error.message).toMatch(/owners and managers/);
      },
    },
    {
      name: "SCIM rotation answers {token} once",
      user: "demo",
      fn: "desktop_rotate_scim_token",
      args: { p_account_id: "A" },
      expect: ({ data }) => expect(data.token).toMatch(/^scim_[0-9a-f]{64}$/),
    },
    {
      name: "an unknown argument: 404 PGRST202",
      user: "demo",
      fn: "get_account_members",
      args: { slug: "acme-health" },
      expect: ({ error, status }) => {
        expect(status).toBe(404);
        expect(error.code).toBe("PGRST202");
      },
    },
  ];
  const resolveArgs = (args: Record<string, unknown>) =>
    Object.fromEntries(
      Object.entries(args).map(([k, v]) => [
        k,
        k === "p_account_id" && typeof v === "string" && v.length === 1 ? A(v as "A") : v,
      ]),
    );
  for (const c of cases) {
    it(c.name, async () => {
      const client = await h.client(c.user);
      c.expect(await client.rpc(c.fn, resolveArgs(c.args)));
    });
  }

  it("checkpoints: resolved once; expired, resolved and unknown ones refused", async () => {
    const cp = ids().checkpoints;
    const ok = await demo.rpc("resolve_checkpoint", { p_checkpoint_id: cp.pending, p_approved: true, p_reason: "ok" });
    expect(ok.error).toBeNull();
    for (const [id, message] of [
      [cp.pending, "Checkpoint already resolved"],
      [cp.expired, "Checkpoint expired"],
      [cp.resolved, "Checkpoint already resolved"],
      ["00000000-0000-4000-8000-000000000000", "Checkpoint not found"],
    ] as const) {
      const r = await demo.rpc("resolve_checkpoint", { p_checkpoint_id: id, p_approved: false, p_reason: "no" });
      expect(r.error?.message).toBe(message);
      expect(r.status).toBe(400);
    }
    // a member who may not see the hub is told what an unknown id is told
    const viewerTry = await viewer.rpc("resolve_checkpoint", {
      p_checkpoint_id: cp.expired,
      p_approved: true,
      p_reason: "",
    });
    expect(viewerTry.error?.message).toBe("Checkpoint not found");
  });

  // The answer to an id the caller may not read is the answer to an id that
  // does not exist, so it tells nothing of another account's rows; one who
  // may read the row but not change it is told why.
  it("another account's checkpoint, release or invitation is answered as an unknown id", async () => {
    const unknown = "00000000-0000-4000-8000-0000000000ff";
    const calls: { fn: string; args: (id: string) => Record<string, unknown>; id: () => string }[] = [
      {
        fn: "resolve_checkpoint",
        args: (id) => ({ p_checkpoint_id: id, p_approved: true, p_reason: "x" }),
        id: () => ids().checkpoints.expired!,
      },
      {
        fn: "approve_desktop_release",
        args: (id) => ({ p_release_id: id, p_attribution: null }),
        id: () => ids().releases.pending!,
      },
      {
        fn: "reject_desktop_release",
        args: (id) => ({ p_release_id: id, p_reason: "x", p_attribution: null }),
        id: () => ids().releases.pending!,
      },
      {
        fn: "desktop_resend_invitation",
        args: (id) => ({ p_invitation_id: id }),
        id: () => ids().invitations.expired!,
      },
      {
        fn: "desktop_cancel_invitation",
        args: (id) => ({ p_invitation_id: id }),
        id: () => ids().invitations.pending!,
      },
    ];
    const answer = async (client: SupabaseClient, c: (typeof calls)[number], id: string) => {
      const r = await client.rpc(c.fn, c.args(id));
      return { status: r.status, code: r.error?.code, message: r.error?.message };
    };
    for (const user of ["ownerB", "outsider", "viewer"] as const) {
      const client = await h.client(user);
      for (const c of calls) {
        const foreign = await answer(client, c, c.id());
        expect(foreign.status, `${user} ${c.fn}`).toBeGreaterThanOrEqual(400);
        expect(foreign, `${user} ${c.fn}`).toEqual(await answer(client, c, unknown));
      }
    }
    const teammate = await h.client("teammate");
    const reader = await answer(teammate, calls[1]!, calls[1]!.id());
    expect(reader).toMatchObject({ status: 403, code: "42501", message: expect.stringMatching(/owners and managers/) });
    expect(
      await h.svc.db.asService(
        async (q) =>
          (await q.query("select status from desktop_release_approvals where id = $1", [ids().releases.pending])).rows,
      ),
    ).toEqual([{ status: "pending" }]);
  });

  it("member changes: owners only by owners; suspension withdraws access and keeps the membership", async () => {
    const attribution = { device_session_id: null, platform: "Linux" };
    const r = await demo.rpc("desktop_suspend_member", {
      p_account_id: A("A"),
      p_target_user_id: U("viewer"),
      p_attribution: attribution,
    });
    expect(r.error).toBeNull();
    const members = await demo.from("accounts_memberships").select("user_id, account_role").eq("account_id", A("A"));
    expect(members.data!.map((m) => m.user_id)).toContain(U("viewer"));
    const suspended = await h.client("viewer");
    expect((await suspended.from("accounts").select("id")).data).toEqual([]);
    expect((await suspended.from("desktop_chats").select("id")).data).toEqual([]);
    // put it back for the other tests
    await h.dev("/insert", {
      body: {
        table: "accounts_memberships",
        rows: { user_id: U("viewer"), account_id: A("A"), account_role: "viewer", suspended_at: null },
        onConflict: "user_id,account_id",
      },
    });
    expect((await suspended.from("accounts").select("id")).data).toHaveLength(1);

    const self = await demo.rpc("desktop_change_member_role", {
      p_account_id: A("A"),
      p_target_user_id: U("demo"),
      p_new_role: "member",
      p_attribution: attribution,
    });
    expect(self.error?.code).toBe("42501");
    const badRole = await demo.rpc("desktop_change_member_role", {
      p_account_id: A("A"),
      p_target_user_id: U("viewer"),
      p_new_role: "emperor",
      p_attribution: attribution,
    });
    expect(badRole.error?.code).toBe("22023");
    expect(badRole.status).toBe(400);
  });

  it("encryption mode, device key revocation and releases change their rows and the audit trail", async () => {
    const attribution = { device_session_id: null, platform: "Linux" };
    expect(
      (
        await demo.rpc("set_desktop_encryption_mode", {
          p_account_id: A("A"),
          p_mode: "compliance_e2ee",
          p_attribution: attribution,
        })
      ).error,
    ).toBeNull();
    const mode = await demo
      .from("desktop_chat_settings")
      .select("encryption_mode, mode_set_by")
      .eq("account_id", A("A"))
      .single();
    expect(mode.data).toEqual({ encryption_mode: "compliance_e2ee", mode_set_by: U("demo") });
    expect(
      (
        await demo.rpc("set_desktop_encryption_mode", {
          p_account_id: A("A"),
          p_mode: "rls_only",
          p_attribution: attribution,
        })
      ).error,
    ).toBeNull();

    const key = ids().devices.viewerLaptop!.keyId;
    expect(
      (await demo.rpc("desktop_revoke_device_key", { p_account_id: A("A"), p_key_id: key, p_attribution: attribution }))
        .error,
    ).toBeNull();
    const revoked = await demo.from("desktop_user_device_keys").select("revoked_at").eq("id", key).single();
    expect(revoked.data!.revoked_at).not.toBeNull();

    const rel = ids().releases;
    expect(
      (await demo.rpc("approve_desktop_release", { p_release_id: rel.pending, p_attribution: attribution })).error,
    ).toBeNull();
    expect(
      (await demo.rpc("approve_desktop_release", { p_release_id: rel.pending, p_attribution: attribution })).error
        ?.message,
    ).toBe("Release already approved");
    expect(
      (
        await demo.rpc("reject_desktop_release", {
          p_release_id: rel.pendingCritical,
          p_reason: "  ",
          p_attribution: attribution,
        })
      ).error?.code,
    ).toBe("22023");
    expect(
      (
        await demo.rpc("reject_desktop_release", {
          p_release_id: rel.pendingCritical,
          p_reason: "Not yet",
          p_attribution: attribution,
        })
      ).error,
    ).toBeNull();

    const trail = await demo
      .from("audit_logs")
      .select("event_type, description")
      .eq("account_id", A("A"))
      .in("event_type", ["encryption_mode_changed", "device_key_revoked", "release_approved", "release_rejected"]);
    expect(trail.data!.map((r) => r.event_type).sort()).toEqual([
      "device_key_revoked",
      "encryption_mode_changed",
      "encryption_mode_changed",
      "release_approved",
      "release_rejected",
    ]);
    expect(trail.data!.every((r) => r.description.endsWith("(platform Linux)"))).toBe(true);
  });
});

describe("values from the engine's text in PostgREST's JSON forms", () => {
  const cases: [number, string | null, unknown][] = [
    [1184, "2025-03-14 00:00:00+00", "2025-03-14T00:00:00+00:00"],
    [1184, "2025-03-14 23:59:59.999+00", "2025-03-14T23:59:59.999+00:00"],
    [1184, "2025-03-14 05:30:00+05:30", "2025-03-14T05:30:00+05:30"],
    [1184, "infinity", "infinity"],
    [1114, "2025-03-14 01:02:03", "2025-03-14T01:02:03"],
    [1082, "2025-03-14", "2025-03-14"],
    [16, "t", true],
    [16, "f", false],
    [20, "9007199254740993", 9007199254740992],
    [1700, "10.50", 10.5],
    [1700, "NaN", "NaN"],
    [3802, '{"a": [1, "x"]}', { a: [1, "x"] }],
    [25, 'quote " back \\ line\nend', 'quote " back \\ line\nend'],
    [2950, null, null],
  ];
  it("each kind of value", async () => {
    const { rowsAsJson } = await import("../src/rest/render.js");
    const result = {
      fields: cases.map(([oid], i) => ({ name: `c${i}`, dataTypeID: oid })),
      rows: [cases.map(([, v]) => v)],
    } as never;
    const row = JSON.parse(rowsAsJson(result))[0];
    cases.forEach(([, , want], i) => expect(row[`c${i}`], String(cases[i]![1])).toEqual(want));
  });
});
