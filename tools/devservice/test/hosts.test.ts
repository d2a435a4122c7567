// The web application, the MCP hub and the gateway, as the desktop calls them.
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { CSV_LIMIT } from "../src/hosts/app.js";
import { SANITISED_LINE } from "../src/hosts/gateway.js";
import { ARCHIVE_MAX_BYTES, ARCHIVE_MAX_ITEMS, BLOCK_MARKER, MCP_CATALOGUE, PENDING_MARKER } from "../src/hosts/mcp.js";
import { startService, type RunningService } from "./support/service.js";
import { signIn, type Tokens } from "./support/signin.js";

vi.setConfig({ testTimeout: 30_000 });

let svc: RunningService;
let demo: Tokens; // owner of A, member of B
let teammate: Tokens; // member of A
let outsider: Tokens;
beforeAll(async () => {
  svc = await startService();
  [demo, teammate, outsider] = await Promise.all([
    signIn(svc, svc.ids.users.demo.email),
    signIn(svc, svc.ids.users.teammate.email),
    signIn(svc, svc.ids.users.outsider.email),
  ]);
}, 180_000);
afterAll(async () => svc?.stop());

const bearer = (t: Tokens | string) => ({ Authorization: `Bearer ${typeof t === "string" ? t : t.access_token}` });
const formWith = (name: string, bytes: Buffer | string, type = "text/csv", filename = "file.csv") => {
  const form = new FormData();
  form.append(name, new Blob([bytes], { type }), filename);
  return form;
};

describe("web application", () => {
  const app = (path: string) => `${svc.origins.app}${path}`;

  it("answers health without credentials and serves the dashboard page", async () => {
    expect((await fetch(app("/api/health"))).status).toBe(200);
    const page = await fetch(app("/dashboard"));
    expect(page.status).toBe(200);
    expect(page.headers.get("content-type")).toMatch(/text\/html/);
  });

  it("invites a member: owners only, valid input only, no second invitation", async () => {
    const A = svc.ids.accounts.A.id;
    const invite = (t: Tokens | null, body: unknown) =>
      fetch(app("/api/desktop/members/invite"), {
        method: "POST",
        headers: { "Content-Type": "application/json", ...(t ? bearer(t) : {}) },
        body: JSON.stringify(body),
      });
    const ok = await invite(demo, { account_id: A, email: "fresh.person@heathstall.test", role: "manager" });
    expect(ok.status).toBe(201);
    expect(await ok.json()).toMatchObject({
      email: "fresh.person@heathstall.test",
      role: "manager",
      status: "pending",
    });
    const rows = await svc.sql(
      "select role, invited_by::text from public.desktop_invitations where email = 'fresh.person@heathstall.test'",
    );
    expect(rows).toEqual([{ role: "manager", invited_by: svc.ids.users.demo.id }]);
    const cases: { t: Tokens | null; body: unknown; status: number }[] = [
      { t: null, body: { account_id: A, email: "x@heathstall.test", role: "member" }, status: 401 },
      { t: teammate, body: { account_id: A, email: "x@heathstall.test", role: "member" }, status: 403 },
      { t: outsider, body: { account_id: A, email: "x@heathstall.test", role: "member" }, status: 403 },
      { t: demo, body: { account_id: A, email: "not an address", role: "member" }, status: 400 },
      { t: demo, body: { account_id: A, email: "x@heathstall.test", role: "owner" }, status: 400 },
      { t: demo, body: { account_id: A, email: svc.ids.users.teammate.email, role: "member" }, status: 409 },
      { t: demo, body: { account_id: A, email: "fresh.person@heathstall.test", role: "member" }, status: 409 },
    ];
    for (const c of cases) {
      const r = await invite(c.t, c.body);
      expect(r.status, JSON.stringify(c.body)).toBe(c.status);
      expect(typeof ((await r.json()) as { error: unknown }).error).toBe("string");
    }
  });

  it("previews and sends a CSV of invitations, judging each row", async () => {
    const slug = svc.ids.accounts.A.slug;
    const csv = [
      "email,display_name,role",
      "ada@heathstall.test,Ada,member",
      '"bo@heathstall.test","Bo, Jr.",viewer',
      "ada@heathstall.test,Ada again,member",
      `${svc.ids.users.teammate.email},Sam,member`,
      "new.hire@heathstall.test,New Hire,member",
      "broken-address,Nobody,member",
      "cy@heathstall.test,Cy,emperor",
      "di@heathstall.test,Di,",
    ].join("\r\n");
    const send = (preview: boolean, t: Tokens = demo, body: FormData = formWith("file", csv)) =>
      fetch(
        app(
          `/api/desktop/members/bulk-invite?account_slug=${encodeURIComponent(slug)}${preview ? "&preview=true" : ""}`,
        ),
        { method: "POST", headers: bearer(t), body },
      );
    const preview = await send(true);
    expect(preview.status).toBe(200);
    expect(await preview.json()).toEqual([
      { email: "ada@heathstall.test", displayName: "Ada", role: "member", status: "valid" },
      { email: "bo@heathstall.test", displayName: "Bo, Jr.", role: "viewer", status: "valid" },
      {
        email: "ada@heathstall.test",
        displayName: "Ada again",
        role: "member",
        status: "duplicate",
        reason: expect.any(String),
      },
      {
        email: svc.ids.users.teammate.email,
        displayName: "Sam",
        role: "member",
        status: "member",
        reason: expect.any(String),
      },
      {
        email: "new.hire@heathstall.test",
        displayName: "New Hire",
        role: "member",
        status: "pending",
        reason: expect.any(String),
      },
      { email: "broken-address", displayName: "Nobody", role: "member", status: "invalid", reason: expect.any(String) },
      {
        email: "cy@heathstall.test",
        displayName: "Cy",
        role: "emperor",
        status: "invalid",
        reason: expect.any(String),
      },
      { email: "di@heathstall.test", displayName: "Di", role: "member", status: "valid" },
    ]);
    expect(await svc.sql("select 1 from public.desktop_invitations where email = 'ada@heathstall.test'")).toHaveLength(
      0,
    );
    const sent = await send(false);
    expect(await sent.json()).toEqual({ issued: 3, skipped: 3, failed: 2 });
    expect(
      await svc.sql(
        "select 1 from public.desktop_invitations where email in ('ada@heathstall.test', 'bo@heathstall.test', 'di@heathstall.test')",
      ),
    ).toHaveLength(3);
    expect((await send(true, teammate)).status).toBe(403);
    expect((await send(true, demo, formWith("other", csv))).status).toBe(400);
    const unknown = await fetch(app("/api/desktop/members/bulk-invite?account_slug=no-such-account&preview=true"), {
      method: "POST",
      headers: bearer(demo),
      body: formWith("file", csv),
    });
    expect(unknown.status).toBe(404);
    // another account's slug is answered as an unknown one
    const foreign = await send(true, outsider);
    expect(foreign.status).toBe(404);
    expect((await foreign.json()).error).toBe(`No account has the slug ${slug}`);
  });

  it("takes a CSV of exactly 1 MiB and refuses one byte more", async () => {
    const header = "email,display_name,role\n";
    const exact = header + "x".repeat(CSV_LIMIT - header.length);
    const send = (text: string) =>
      fetch(app(`/api/desktop/members/bulk-invite?account_slug=${svc.ids.accounts.A.slug}&preview=true`), {
        method: "POST",
        headers: bearer(demo),
        body: formWith("file", text),
      });
    expect((await send(exact)).status).toBe(200);
    const over = await send(`${exact}x`);
    expect(over.status).toBe(413);
    expect(await over.json()).toEqual({ error: "CSV file exceeds 1 MB limit" });
  });

  it("summarises the gateway configuration for members of the account", async () => {
    const get = (t: Tokens, account: string) =>
      fetch(app("/api/gateway/config"), { headers: { ...bearer(t), "X-Account-Id": account } });
    const r = await get(teammate, svc.ids.accounts.A.id);
    expect(r.status).toBe(200);
    const [{ rules }] = await svc.sql<{ rules: number }>(
      "select count(*)::int as rules from public.inspection_rules where account_id = $1 and enabled",
      [svc.ids.accounts.A.id],
    );
    expect(await r.json()).toEqual({
      proxy_url: `${svc.origins.api}/v1`,
      api_key_prefix: expect.any(String),
      active_rules_count: rules,
      provider_count: expect.any(Number),
    });
    expect((await get(outsider, svc.ids.accounts.A.id)).status).toBe(403);
  });

  it("lists the account's sessions and revokes one: the caller's own signs it out, another's is an admin's", async () => {
    const A = svc.ids.accounts.A.id;
    const mine = await signIn(svc, svc.ids.users.demo.email);
    const list = async (t: Tokens) => {
      const r = await fetch(app("/api/desktop/sessions"), { headers: { ...bearer(t), "X-Account-Id": A } });
      return {
        status: r.status,
        body: (await r.json()) as { sessions: { session_id: string; is_current_device: boolean }[] },
      };
    };
    const before = await list(mine);
    expect(before.status).toBe(200);
    const current = before.body.sessions.filter((s) => s.is_current_device).map((s) => s.session_id);
    expect(current).toEqual([mine.session_id]);
    expect(before.body.sessions.map((s) => s.session_id)).toEqual(
      expect.arrayContaining([svc.ids.sessions.demoWorkstation, svc.ids.sessions.teammateLaptop]),
    );
    expect((await list(teammate)).status).toBe(403);

    const revoke = (t: Tokens, id: string) =>
      fetch(app(`/api/desktop/sessions/${encodeURIComponent(id)}`), { method: "DELETE", headers: bearer(t) });
    // Another user's session: only an owner or manager of their account; to
    // anyone else it is answered as an unknown one.
    const unknownAnswer = async (t: Tokens) => {
      const r = await revoke(t, "no-such-session");
      return { status: r.status, body: await r.json() };
    };
    for (const t of [teammate, outsider]) {
      const r = await revoke(t, svc.ids.sessions.demoWorkstation);
      expect({ status: r.status, body: await r.json() }).toEqual(await unknownAnswer(t));
    }
    expect((await unknownAnswer(teammate)).status).toBe(404);
    const other = await revoke(mine, svc.ids.sessions.teammateLaptop);
    expect(await other.json()).toEqual({ signed_out: false });
    // A session id holding "/" travels encoded.
    expect(await (await revoke(mine, svc.ids.sessions.demoWorkstation)).json()).toEqual({ signed_out: false });
    const revocations = await svc.sql<{ session_id: string }>(
      "select session_id from public.desktop_session_revocations where session_id = any($1)",
      [[svc.ids.sessions.teammateLaptop, svc.ids.sessions.demoWorkstation]],
    );
    expect(revocations.map((r) => r.session_id).sort()).toEqual(
      [svc.ids.sessions.demoWorkstation, svc.ids.sessions.teammateLaptop].sort(),
    );
    expect((await revoke(mine, "no-such-session")).status).toBe(404);

    const own = await revoke(mine, mine.session_id);
    expect(await own.json()).toEqual({ signed_out: true });
    // The desktop's revocation probe through the data API now signs it out.
    const probe = await fetch(`${svc.origins.auth}/rest/v1/desktop_device_sessions?select=id&limit=1`, {
      headers: { apikey: svc.profile.supabaseAnonKey, ...bearer(mine) },
    });
    expect(probe.status).toBe(401);
    expect(await probe.json()).toMatchObject({ code: "PGRST301" });
    const after = await fetch(app("/api/gateway/config"), { headers: { ...bearer(mine), "X-Account-Id": A } });
    expect(after.status).toBe(401);
  });
});

describe("MCP hub", () => {
  let nextId = 1;
  const rpc = (t: Tokens | null, account: string | null, method: string, params: unknown = {}) =>
    fetch(`${svc.origins.mcp}/mcp`, {
      method: "POST",
      headers: {
        "Content-Type": "application/json",
        Accept: "application/json",
        ...(t ? bearer(t) : {}),
        ...(account ? { "X-Account-Id": account } : {}),
      },
      body: JSON.stringify({ jsonrpc: "2.0", id: nextId++, method, params }),
    });
  const call = async (name: string, args: Record<string, unknown> = {}, t: Tokens = demo) =>
    (await (await rpc(t, svc.ids.accounts.A.id, "tools/call", { name, arguments: args })).json()) as {
      result?: { content: { text?: string }[]; isError: boolean; _meta: Record<string, unknown> };
      error?: { code: number; message?: string };
    };

  it("lists each account's tools by namespace, as many as the seed says", async () => {
    const r = await rpc(demo, svc.ids.accounts.A.id, "tools/list");
    expect(r.status).toBe(200);
    const { result } = (await r.json()) as {
      result: { tools: { name: string; namespace: string; inputSchema: unknown; requiredRole?: string }[] };
    };
    const seeded = await svc.sql<{ account_id: string; namespace: string; tool_count: number }>(
      "select account_id::text, namespace, tool_count from public.mcp_namespaces",
    );
    for (const ns of seeded.filter((n) => n.account_id === svc.ids.accounts.A.id)) {
      expect(
        result.tools.filter((t) => t.namespace === ns.namespace),
        ns.namespace,
      ).toHaveLength(ns.tool_count);
    }
    for (const ns of seeded) expect(MCP_CATALOGUE[ns.namespace], ns.namespace).toHaveLength(ns.tool_count);
    expect(result.tools.filter((t) => t.requiredRole).map((t) => t.name)).toEqual(["audit_report"]);
    const b = (await (await rpc(demo, svc.ids.accounts.B.id, "tools/list")).json()) as {
      result: { tools: { namespace: string }[] };
    };
    expect(new Set(b.result.tools.map((t) => t.namespace))).toEqual(new Set(["case-files"]));
  });

  it("gives each tool's verdict, category and message in result._meta", async () => {
    const cases = [
      { tool: "read_record", args: { record_id: "r1" }, verdict: "PASS", isError: false },
      { tool: "lookup_patient", verdict: "WARN", category: "PII", isError: false },
      { tool: "fetch_policy", verdict: "SANITISE", category: "CREDENTIALS", isError: false },
      { tool: "export_records", verdict: "BLOCK", category: "DATA_EXFILTRATION", isError: false, marker: BLOCK_MARKER },
      { tool: "web_search", args: { query: "q" }, verdict: "PASS", isError: true },
    ];
    for (const c of cases) {
      const { result } = await call(c.tool, c.args);
      expect(result, c.tool).toBeDefined();
      expect(result!.isError, c.tool).toBe(c.isError);
      expect(result!._meta, c.tool).toMatchObject({
        taint_verdict: c.verdict,
        checkpoint_pending: false,
        ...(c.category ? { taint_category: c.category, taint_message: expect.any(String) } : {}),
      });
      if (c.marker) expect(result!.content[0]!.text).toContain(c.marker);
    }
  });

  it("holds a call: a pending checkpoint whose taint context carries a token", async () => {
    const { result } = await call("amend_record", { record_id: "r9", token: "arg-secret" });
    expect(result!._meta).toMatchObject({
      checkpoint_pending: true,
      checkpoint_id: expect.any(String),
      taint_verdict: "WARN",
    });
    expect(result!.content[0]!.text).toContain(PENDING_MARKER);
    const rows = await svc.sql<{
      account_id: string;
      status: string;
      taint_context: { token: string };
      tool_namespace: string;
    }>("select account_id::text, status, taint_context, tool_namespace from public.mcp_checkpoints where id = $1", [
      result!._meta.checkpoint_id,
    ]);
    expect(rows).toEqual([
      {
        account_id: svc.ids.accounts.A.id,
        status: "pending",
        tool_namespace: "clinical-records",
        taint_context: expect.objectContaining({ token: expect.stringMatching(/^hs_dev_tok_/) }),
      },
    ]);
  });

  it("answers read_archive with 1 MiB of text in 64 items, or the size asked for, and refuses sizes out of range", async () => {
    const cases = [
      { args: {}, items: 64, bytes: 1024 * 1024 },
      { args: { bytes: 1024 }, items: 64, bytes: 1024 },
      { args: { bytes: 1000, items: 3 }, items: 3, bytes: 1000 },
      {
        args: { bytes: ARCHIVE_MAX_BYTES, items: ARCHIVE_MAX_ITEMS },
        items: ARCHIVE_MAX_ITEMS,
        bytes: ARCHIVE_MAX_BYTES,
      },
    ];
    for (const c of cases) {
      const { result } = await call("read_archive", c.args);
      const label = JSON.stringify(c.args);
      expect(result!._meta, label).toEqual({ taint_verdict: "PASS", checkpoint_pending: false });
      expect(result!.isError, label).toBe(false);
      const texts = result!.content.map((item) => item.text ?? "");
      expect(
        result!.content.every((item) => (item as { type?: string }).type === "text"),
        label,
      ).toBe(true);
      expect(texts, label).toHaveLength(c.items);
      expect(Buffer.byteLength(texts.join(""), "utf8"), label).toBe(c.bytes);
      expect(
        Math.max(...texts.map((t) => t.length)) - Math.min(...texts.map((t) => t.length)),
        label,
      ).toBeLessThanOrEqual(1);
    }
    const refused = [
      { bytes: 0 },
      { bytes: 10, items: 11 },
      { items: 0 },
      { bytes: ARCHIVE_MAX_BYTES + 1 },
      { items: ARCHIVE_MAX_ITEMS + 1 },
      { bytes: "1024" },
      { items: 2.5 },
    ];
    for (const args of refused)
      expect((await call("read_archive", args)).error, JSON.stringify(args)).toMatchObject({
        code: -32602,
        message: expect.any(String),
      });
  });

  it("answers JSON-RPC errors with and without a message, and for the admin tool by role", async () => {
    expect((await call("fetch_page", { url: "https://example.invalid" })).error).toEqual({
      code: -32000,
      message: expect.any(String),
    });
    expect((await call("archive_document")).error).toEqual({ code: -32000 });
    expect((await call("no_such_tool")).error).toMatchObject({ code: -32602 });
    expect((await call("audit_report", {}, teammate)).error).toMatchObject({ code: -32003 });
    expect((await call("audit_report")).result!.content[0]).not.toHaveProperty("text");
    expect(
      ((await (await rpc(demo, svc.ids.accounts.A.id, "initialize")).json()) as { error: { code: number } }).error.code,
    ).toBe(-32601);
  });

  it("enforces the bearer and the account, and refuses what is not JSON-RPC", async () => {
    const cases: { t: Tokens | null; account: string | null; status: number }[] = [
      { t: null, account: svc.ids.accounts.A.id, status: 401 },
      { t: demo, account: null, status: 400 },
      { t: outsider, account: svc.ids.accounts.A.id, status: 403 },
    ];
    for (const c of cases) {
      const r = await rpc(c.t, c.account, "tools/list");
      expect(r.status).toBe(c.status);
      expect(await r.json()).toMatchObject({
        jsonrpc: "2.0",
        error: { code: expect.any(Number), message: expect.any(String) },
      });
    }
    const raw = (body: string) =>
      fetch(`${svc.origins.mcp}/mcp`, {
        method: "POST",
        headers: { ...bearer(demo), "X-Account-Id": svc.ids.accounts.A.id },
        body,
      });
    expect(((await (await raw("{")).json()) as { error: { code: number } }).error.code).toBe(-32700);
    expect(
      ((await (await raw('{"id":1,"method":"tools/list"}')).json()) as { error: { code: number } }).error.code,
    ).toBe(-32600);
    expect((await fetch(`${svc.origins.mcp}/health`)).status).toBe(200);
  });
});

describe("gateway", () => {
  const analyse = (body: FormData, t: Tokens | null = demo) =>
    fetch(`${svc.origins.gateway}/analyse`, { method: "POST", headers: t ? bearer(t) : {}, body });

  it("answers PASS, or the verdict a marker line names", async () => {
    const cases = [
      { text: "plain notes\n", expected: { verdict: "PASS" } },
      { text: "notes\nHS-VERDICT: WARN\n", expected: { verdict: "WARN", rule: expect.any(String) } },
      {
        text: "keep\nHS-VERDICT: SANITISE\nkeep too\n",
        expected: {
          verdict: "SANITISE",
          rule: expect.any(String),
          sanitised_content: `keep\n${SANITISED_LINE}\nkeep too\n`,
        },
      },
      { text: "HS-VERDICT: BLOCK\r\nsecret\r\n", expected: { verdict: "BLOCK", rule: expect.any(String) } },
      { text: "mentions HS-VERDICT: BLOCK inside a line\n", expected: { verdict: "PASS" } },
    ];
    for (const c of cases) {
      const r = await analyse(formWith("file", c.text, "text/plain", "notes.txt"));
      expect(r.status, c.text).toBe(200);
      expect(await r.json(), c.text).toEqual(c.expected);
    }
  });

  it("needs a bearer and a file part, and takes at most 10 MiB", async () => {
    expect((await analyse(formWith("file", "x"), null)).status).toBe(401);
    expect((await analyse(formWith("other", "x"))).status).toBe(400);
    expect((await analyse(formWith("file", Buffer.alloc(10 * 1024 * 1024, 0x61), "text/plain"))).status).toBe(200);
    expect((await analyse(formWith("file", Buffer.alloc(10 * 1024 * 1024 + 1, 0x61), "text/plain"))).status).toBe(413);
  });
});
