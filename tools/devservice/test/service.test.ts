// The service around the handlers: bad input answered (and the service
// still serving), CORS for the page's origin, and the test controls
// (switches, request log, clock, inserts, reset, flags).
/* eslint-disable @typescript-eslint/no-explicit-any -- the rows and logs of the service's answers are read as they come */
import { request as httpRequest } from "node:http";
import { connect } from "node:net";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { ANON_KEY, startHarness, type Harness } from "./support/devservice.js";

let h: Harness;
let token: string;

beforeAll(async () => {
  h = await startHarness();
  token = await h.token("demo");
}, 60_000);

afterAll(async () => {
  await h?.stop();
});

async function stillServing(): Promise<void> {
  const r = await h.rest("/rest/v1/accounts?select=slug&order=slug", { token });
  expect(r.status).toBe(200);
  expect(((await r.json()) as { slug: string }[]).map((x) => x.slug)).toEqual([
    "acme-health",
    "brook-legal",
    "demo-user",
  ]);
}

function raw(origin: string, bytes: string): Promise<string> {
  const { hostname, port } = new URL(origin);
  return new Promise((resolve) => {
    const s = connect(Number(port), hostname, () => s.write(bytes));
    setTimeout(() => s.destroy(), 3000);
    let out = "";
    s.on("data", (d) => (out += d.toString()));
    s.on("close", () => resolve(out));
    s.on("error", () => resolve(out));
  });
}

describe("bad input gets its answer and the service keeps serving", () => {
  const big = "x".repeat(1024 * 1024 + 10);
  const cases: { name: string; path: string; init?: RequestInit; status: number; code?: string }[] = [
    { name: "unknown table", path: "/rest/v1/no_such_table", status: 404, code: "PGRST205" },
    { name: "unknown column in select", path: "/rest/v1/desktop_chats?select=id,nope", status: 400, code: "42703" },
    { name: "unknown column in a filter", path: "/rest/v1/desktop_chats?nope=eq.1", status: 400, code: "42703" },
    { name: "unknown column in order", path: "/rest/v1/desktop_chats?order=nope.desc", status: 400, code: "42703" },
    {
      name: "unknown embedded resource",
      path: "/rest/v1/desktop_chats?select=id,nothing(id)",
      status: 400,
      code: "PGRST200",
    },
    {
      name: "filter on an embed not selected",
      path: "/rest/v1/desktop_chats?select=id&desktop_messages.role=eq.user",
      status: 400,
      code: "PGRST108",
    },
    {
      name: "unknown function",
      path: "/rest/v1/rpc/no_such_function",
      init: { method: "POST", body: "{}" },
      status: 404,
      code: "PGRST202",
    },
    { name: "unknown operator", path: "/rest/v1/desktop_chats?title=zz.1", status: 400, code: "PGRST100" },
    { name: "filter without a value", path: "/rest/v1/desktop_chats?title=eq", status: 400, code: "PGRST100" },
    { name: "unbalanced or", path: "/rest/v1/desktop_chats?or=(title.eq.a,title.eq.b", status: 400, code: "PGRST100" },
    { name: "or without parentheses", path: "/rest/v1/desktop_chats?or=title.eq.a", status: 400, code: "PGRST100" },
    { name: "in without a list", path: "/rest/v1/desktop_chats?id=in.abc", status: 400, code: "PGRST100" },
    {
      name: "is with a value it does not take",
      path: "/rest/v1/desktop_chats?project_id=is.nothing",
      status: 400,
      code: "PGRST100",
    },
    { name: "limit that is not a number", path: "/rest/v1/desktop_chats?limit=ten", status: 400, code: "PGRST100" },
    { name: "malformed select", path: "/rest/v1/desktop_chats?select=id,(", status: 400, code: "PGRST100" },
    {
      name: "cast to a type not offered",
      path: "/rest/v1/desktop_chats?select=id::regclass",
      status: 400,
      code: "PGRST100",
    },
    { name: "a value of the wrong type", path: "/rest/v1/desktop_chats?id=eq.not-a-uuid", status: 400, code: "22P02" },
    {
      name: "a wrong order modifier",
      path: "/rest/v1/desktop_chats?order=title.sideways",
      status: 400,
      code: "PGRST100",
    },
    {
      name: "an insert of a column that does not exist",
      path: "/rest/v1/desktop_chats",
      init: { method: "POST", body: JSON.stringify({ nope: 1 }) },
      status: 400,
      code: "PGRST204",
    },
    {
      name: "non-JSON body",
      path: "/rest/v1/desktop_chats",
      init: { method: "POST", body: "{not json" },
      status: 400,
      code: "PGRST102",
    },
    {
      name: "empty body",
      path: "/rest/v1/desktop_chats",
      init: { method: "POST", body: "" },
      status: 400,
      code: "PGRST102",
    },
    {
      name: "a body of numbers",
      path: "/rest/v1/desktop_chats",
      init: { method: "POST", body: "[1,2]" },
      status: 400,
      code: "PGRST102",
    },
    {
      name: "procedure arguments that are not an object",
      path: "/rest/v1/rpc/get_my_desktop_sessions",
      init: { method: "POST", body: "[]" },
      status: 400,
      code: "PGRST102",
    },
    {
      name: "a body over 1 MiB",
      path: "/rest/v1/desktop_chats",
      init: { method: "POST", body: JSON.stringify({ title: big }) },
      status: 413,
    },
    {
      name: "a method the table does not take",
      path: "/rest/v1/desktop_chats",
      init: { method: "PUT", body: "{}" },
      status: 405,
    },
    { name: "a path below a table", path: "/rest/v1/desktop_chats/extra", status: 404, code: "PGRST125" },
    { name: "a malformed path", path: "/rest/v1/%E0%A4%A", status: 400, code: "PGRST100" },
    {
      name: "another schema",
      path: "/rest/v1/desktop_chats",
      init: { headers: { "Accept-Profile": "auth" } },
      status: 406,
      code: "PGRST106",
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const headers = new Headers(c.init?.headers);
      if (c.init?.body !== undefined) headers.set("content-type", "application/json");
      const r = await h.rest(c.path, { ...c.init, headers, token });
      expect(r.status).toBe(c.status);
      const text = await r.text();
      expect(text).not.toMatch(/\bat .*\.(ts|js):\d+/); // never a stack
      if (c.code) expect(JSON.parse(text).code).toBe(c.code);
    });
  }

  it("credentials: none, an unknown key, an invalid or expired token", async () => {
    const none = await fetch(`${h.auth}/rest/v1/accounts`);
    expect(none.status).toBe(401);
    const forged = token.slice(0, -4) + (token.endsWith("AAAA") ? "BBBB" : "AAAA");
    for (const [headers, code] of [
      [{ apikey: ANON_KEY, authorization: `Bearer ${forged}` }, "PGRST301"],
      [{ apikey: ANON_KEY, authorization: "Bearer not.a.token" }, "PGRST301"],
      [{ apikey: "some-other-key" }, "PGRST301"],
      [{ apikey: forged, authorization: `Bearer ${token}` }, "PGRST301"],
    ] as const) {
      const r = await fetch(`${h.auth}/rest/v1/accounts`, { headers });
      expect(r.status).toBe(401);
      expect(((await r.json()) as { code: string }).code).toBe(code);
    }
  });

  // A body without a declared length that passes the limit while the client
  // is still sending: the 413 arrives, the connection is not reset under it.
  it("a chunked body over the limit is read to its end and answered 413", async () => {
    const { hostname, port } = new URL(h.auth);
    const outcome = await new Promise<number | string>((resolve) => {
      const req = httpRequest(
        {
          hostname,
          port: Number(port),
          method: "POST",
          path: "/rest/v1/desktop_chats",
          headers: { apikey: ANON_KEY, authorization: `Bearer ${token}`, "content-type": "application/json" },
        },
        (res) => {
          res.resume();
          resolve(res.statusCode ?? 0);
        },
      );
      req.on("error", (err: NodeJS.ErrnoException) => resolve(err.code ?? err.message));
      const piece = Buffer.alloc(64 * 1024, 0x20);
      let sent = 0;
      const more = () => {
        if (sent === 48) return req.end();
        sent += 1;
        req.write(piece, () => setTimeout(more, 2));
      };
      more();
    });
    expect(outcome).toBe(413);
    await stillServing();
  });

  it("storage: over 10 MiB, a dot segment, an unknown bucket, a malformed multipart body", async () => {
    const headers = { apikey: ANON_KEY, authorization: `Bearer ${token}` };
    const account = h.ids.accounts.A.id;
    const large = new FormData();
    large.append("cacheControl", "3600");
    large.append("", new Blob([new Uint8Array(10 * 1024 * 1024 + 1)], { type: "application/pdf" }), "blob");
    const over = await fetch(`${h.auth}/storage/v1/object/desktop-files/ephemeral/${account}/1-big.pdf`, {
      method: "POST",
      headers,
      body: large,
    });
    expect(over.status).toBe(413);
    const exact = new FormData();
    exact.append("", new Blob([new Uint8Array(10 * 1024 * 1024)], { type: "application/pdf" }), "blob");
    expect(
      (
        await fetch(`${h.auth}/storage/v1/object/desktop-files/ephemeral/${account}/1-exact.pdf`, {
          method: "POST",
          headers,
          body: exact,
        })
      ).status,
    ).toBe(200);
    // ("/../" itself is resolved by URL parsing before any check; an encoded one is refused)
    expect(
      (
        await fetch(`${h.auth}/storage/v1/object/desktop-files/ephemeral/${account}/x%2F..%2F..%2Fy`, {
          method: "POST",
          headers,
          body: "x",
        })
      ).status,
    ).toBe(400);
    expect((await fetch(`${h.auth}/storage/v1/object/other-bucket/x/y`, { headers })).status).toBe(400);
    const broken = await fetch(`${h.auth}/storage/v1/object/desktop-files/ephemeral/${account}/1-x.txt`, {
      method: "POST",
      headers: { ...headers, "content-type": "multipart/form-data; boundary=zzz" },
      body: '--zzz\r\nContent-Disposition: form-data; name="x"\r\n\r\nno end',
    });
    expect(broken.status).toBe(400);
    await stillServing();
  });

  it("broken HTTP and cut connections do not stop the service", async () => {
    expect(await raw(h.auth, "GARBAGE\r\n\r\n")).toMatch(/^HTTP\/1.1 400/);
    // a body announced and never sent, then the connection cut
    await new Promise<void>((resolve) => {
      const req = httpRequest(`${h.auth}/rest/v1/desktop_chats`, {
        method: "POST",
        headers: {
          apikey: ANON_KEY,
          authorization: `Bearer ${token}`,
          "content-length": "1000",
          "content-type": "application/json",
        },
      });
      req.on("error", () => resolve());
      req.write('{"title":');
      setTimeout(() => {
        req.destroy();
        resolve();
      }, 50);
    });
    for (const host of ["api", "app", "mcp", "gateway", "packages"] as const) {
      expect((await fetch(`${h.svc.origins[host]}/no/such/path`)).status).toBe(404);
    }
    await stillServing();
  });
});

describe("CORS for the page's origin", () => {
  it("a preflight is answered with the clients' headers and methods", async () => {
    for (const origin of Object.values(h.svc.origins)) {
      const r = await fetch(`${origin}/rest/v1/desktop_chats`, {
        method: "OPTIONS",
        headers: {
          origin: "heathstall://localhost",
          "access-control-request-method": "PATCH",
          "access-control-request-headers": "authorization,apikey,prefer,x-account-id",
        },
      });
      expect(r.status).toBe(204);
      expect(r.headers.get("access-control-allow-origin")).toBe("heathstall://localhost");
      const allowed = r.headers.get("access-control-allow-headers")!.split(", ");
      for (const name of [
        "authorization",
        "apikey",
        "content-type",
        "prefer",
        "accept",
        "accept-profile",
        "content-profile",
        "x-client-info",
        "x-upsert",
        "x-account-id",
        "cache-control",
        "range",
      ]) {
        expect(allowed).toContain(name);
      }
      expect(r.headers.get("access-control-allow-methods")).toContain("DELETE");
    }
  });

  it("answers, errors and switched answers carry it; other origins get none", async () => {
    const page = { origin: "heathstall://localhost", apikey: ANON_KEY, authorization: `Bearer ${token}` };
    const ok = await fetch(`${h.auth}/rest/v1/accounts?select=id`, { headers: page });
    expect(ok.headers.get("access-control-allow-origin")).toBe("heathstall://localhost");
    expect(ok.headers.get("access-control-expose-headers")).toContain("Content-Range");
    const err = await fetch(`${h.auth}/rest/v1/nope`, { headers: page });
    expect(err.headers.get("access-control-allow-origin")).toBe("heathstall://localhost");
    await h.dev("/switches", { body: { host: "app", path: "/api/health", status: 503, times: 1 } });
    const switched = await fetch(`${h.svc.origins.app}/api/health`, { headers: { origin: "heathstall://localhost" } });
    expect(switched.status).toBe(503);
    expect(switched.headers.get("access-control-allow-origin")).toBe("heathstall://localhost");
    const other = await fetch(`${h.auth}/rest/v1/accounts?select=id`, {
      headers: { ...page, origin: "http://evil.example" },
    });
    expect(other.headers.get("access-control-allow-origin")).toBeNull();
  });
});

// How many messages of this text are stored, as the demo user reads them.
async function storedMessages(token: string, text: string): Promise<number> {
  const r = await h.rest(`/rest/v1/desktop_messages?select=id&content->>plaintext=eq.${encodeURIComponent(text)}`, {
    token,
  });
  return ((await r.json()) as unknown[]).length;
}

// A question of the demo user's into its AI chat, as the page stores one.
function postMessage(token: string, text: string, signal?: AbortSignal): Promise<Response> {
  return h.rest("/rest/v1/desktop_messages", {
    method: "POST",
    token,
    signal,
    headers: { "content-type": "application/json", prefer: "return=minimal" },
    body: JSON.stringify({
      chat_id: h.ids.chats.demoAi,
      sender_id: h.ids.users.demo.id,
      content: { plaintext: text },
      role: "user",
    }),
  });
}

describe("test controls", () => {
  it("a 503 with Retry-After for the next request only, by method and path prefix", async () => {
    const sw = await h.dev("/switches", {
      body: {
        host: "auth",
        method: "POST",
        path: "/rest/v1/desktop_messages",
        status: 503,
        headers: { "Retry-After": "2" },
        body: { message: "busy" },
        times: 1,
      },
    });
    expect(sw.status).toBe(201);
    const post = () =>
      h.rest("/rest/v1/desktop_messages", {
        method: "POST",
        token,
        headers: { "content-type": "application/json", prefer: "return=minimal" },
        body: JSON.stringify({
          chat_id: h.ids.chats.demoAi,
          sender_id: h.ids.users.demo.id,
          content: { plaintext: "retried" },
          role: "user",
        }),
      });
    const get = await h.rest("/rest/v1/desktop_messages?select=id&limit=1", { token });
    expect(get.status).toBe(200); // another method: not switched
    const first = await post();
    expect(first.status).toBe(503);
    expect(first.headers.get("retry-after")).toBe("2");
    expect(await first.json()).toEqual({ message: "busy" });
    expect((await post()).status).toBe(201);
    expect((await h.dev("/switches")).json.switches).toEqual([]);
  });

  it("a switch until cleared, a delay, a cut connection, one removed by id", async () => {
    const s = await h.dev("/switches", { body: { host: "api", path: "/ready", status: 500, body: "down" } });
    for (let i = 0; i < 3; i++) expect((await fetch(`${h.svc.origins.api}/ready`)).status).toBe(500);
    expect((await h.dev(`/switches/${s.json.id}`, { method: "DELETE" })).status).toBe(200);
    expect((await fetch(`${h.svc.origins.api}/ready`)).status).not.toBe(500);

    await h.dev("/switches", { body: { host: "mcp", path: "/health", delayMs: 300, times: 1 } });
    const t0 = Date.now();
    const delayed = await fetch(`${h.svc.origins.mcp}/health`);
    expect(Date.now() - t0).toBeGreaterThanOrEqual(280);
    expect(delayed.status).toBeLessThan(500); // the handler answered after the delay

    // a switched answer to a large upload comes once the whole body is in (no broken pipe for the client)
    await h.dev("/switches", {
      body: { host: "gateway", path: "/analyse", status: 200, body: { verdict: "BLOCK" }, times: 1 },
    });
    const order: string[] = [];
    const answered = new Promise<number>((resolve, reject) => {
      const req = httpRequest(`${h.svc.origins.gateway}/analyse`, { method: "POST" }, (res) => {
        order.push("answer");
        res.resume();
        resolve(res.statusCode ?? 0);
      });
      req.on("error", reject);
      req.write(Buffer.alloc(64 * 1024));
      setTimeout(() => {
        order.push("last part sent");
        req.end(Buffer.alloc(64 * 1024));
      }, 200);
    });
    expect(await answered).toBe(200);
    expect(order).toEqual(["last part sent", "answer"]);

    await h.dev("/switches", { body: { host: "gateway", path: "/analyse", cut: true } });
    await expect(fetch(`${h.svc.origins.gateway}/analyse`, { method: "POST", body: "x" })).rejects.toThrow();
    await h.dev("/switches", { method: "DELETE" });
    expect((await h.dev("/switches")).json.switches).toEqual([]);
  });

  it("a held answer: the handler's work is done at once, its answer comes later, and stands for a client gone meanwhile", async () => {
    const token = await h.token("demo");
    const stored = (text: string) => storedMessages(token, text);
    const post = (text: string, signal?: AbortSignal) => postMessage(token, text, signal);
    const sw = {
      host: "auth",
      method: "POST",
      path: "/rest/v1/desktop_messages",
      holdAnswerMs: 400,
      times: 1,
    };
    await h.dev("/switches", { body: sw });
    const t0 = Date.now();
    const answered = post("held a while");
    // stored before the answer comes
    await vi.waitFor(async () => expect(await stored("held a while")).toBe(1), { timeout: 5000, interval: 20 });
    expect(Date.now() - t0).toBeLessThan(400);
    expect((await answered).status).toBe(201);
    expect(Date.now() - t0).toBeGreaterThanOrEqual(380);

    // the client goes before the answer: what the handler did stands
    await h.dev("/switches", { body: { ...sw, holdAnswerMs: 60_000 } });
    await expect(post("nobody waits", AbortSignal.timeout(300))).rejects.toThrow();
    expect(await stored("nobody waits")).toBe(1);
    expect((await h.dev("/switches", { body: { ...sw, holdAnswerMs: -1 } })).status).toBe(400);
  });

  it("a holding switch: the request waits unhandled until the switch is removed, then goes on as the rest of the switch says", async () => {
    const token = await h.token("demo");
    const stored = (text: string) => storedMessages(token, text);
    const post = (text: string, signal?: AbortSignal) => postMessage(token, text, signal);
    const sw = { host: "auth", method: "POST", path: "/rest/v1/desktop_messages", hold: true };
    const held = (await h.dev("/switches", { body: sw })).json as { id: string };
    let answered = false;
    const first = post("held until let go").then((r) => ((answered = true), r));
    await vi.waitFor(
      async () => expect(((await h.dev("/switches")).json.switches as { hits: number }[])[0].hits).toBe(1),
      { timeout: 5000, interval: 20 },
    );
    // taken, neither handled nor answered while the switch stands
    expect(await stored("held until let go")).toBe(0);
    expect(answered).toBe(false);
    await h.dev(`/switches/${held.id}`, { method: "DELETE" });
    expect((await first).status).toBe(201);
    expect(await stored("held until let go")).toBe(1);

    // used up by `times`, it still holds what it took until removed; then its status answers
    const once = (await h.dev("/switches", { body: { ...sw, status: 503, times: 1 } })).json as { id: string };
    const second = post("held, then refused");
    await vi.waitFor(async () => expect((await h.dev("/switches")).json.switches).toEqual([]), {
      timeout: 5000,
      interval: 20,
    });
    await h.dev(`/switches/${once.id}`, { method: "DELETE" });
    expect((await second).status).toBe(503);
    expect(await stored("held, then refused")).toBe(0);

    // a client that goes meanwhile leaves nothing done; clearing the switches lets every held request go
    await h.dev("/switches", { body: sw });
    await expect(post("nobody waits for it", AbortSignal.timeout(300))).rejects.toThrow();
    const third = post("let go by a clear");
    await vi.waitFor(
      async () => expect(((await h.dev("/switches")).json.switches as { hits: number }[])[0].hits).toBe(2),
      { timeout: 5000, interval: 20 },
    );
    await h.dev("/switches", { method: "DELETE" });
    expect((await third).status).toBe(201);
    expect(await stored("nobody waits for it")).toBe(0);
    expect((await h.dev("/switches", { body: { ...sw, hold: "yes" } })).status).toBe(400);
  });

  it("the MCP hub's transport failures: non-2xx with a JSON-RPC body, non-JSON, slow answers, /health down or hanging", async () => {
    const page = {
      origin: "heathstall://localhost",
      authorization: `Bearer ${token}`,
      "x-account-id": h.ids.accounts.A.id,
      "content-type": "application/json",
    };
    const rpc = () =>
      fetch(`${h.svc.origins.mcp}/mcp`, {
        method: "POST",
        headers: page,
        body: JSON.stringify({ jsonrpc: "2.0", id: 7, method: "tools/list", params: {} }),
      });
    const rpcBody = { jsonrpc: "2.0", id: 7, error: { code: -32000, message: "upstream failed" } };
    await h.dev("/switches", {
      body: { host: "mcp", method: "POST", path: "/mcp", status: 502, body: rpcBody, times: 1 },
    });
    const failed = await rpc();
    expect(failed.status).toBe(502);
    expect(failed.headers.get("access-control-allow-origin")).toBe("heathstall://localhost");
    expect(await failed.json()).toEqual(rpcBody);

    await h.dev("/switches", {
      body: {
        host: "mcp",
        method: "POST",
        path: "/mcp",
        status: 200,
        body: "<html>proxy page</html>",
        headers: { "Content-Type": "application/json" },
        times: 1,
      },
    });
    const notJson = await rpc();
    expect(notJson.headers.get("content-type")).toBe("application/json");
    await expect(notJson.json()).rejects.toThrow(SyntaxError);

    // past the page's limits: the page gives up, the service keeps serving
    await h.dev("/switches", { body: { host: "mcp", method: "POST", path: "/mcp", delayMs: 60_500, times: 1 } });
    await expect(
      fetch(`${h.svc.origins.mcp}/mcp`, {
        method: "POST",
        headers: page,
        body: "{}",
        signal: AbortSignal.timeout(200),
      }),
    ).rejects.toThrow();
    await h.dev("/switches", { body: { host: "mcp", method: "GET", path: "/health", delayMs: 5_500, times: 1 } });
    await expect(fetch(`${h.svc.origins.mcp}/health`, { signal: AbortSignal.timeout(200) })).rejects.toThrow();
    await h.dev("/switches", {
      body: { host: "mcp", method: "GET", path: "/health", status: 503, body: { status: "down" } },
    });
    expect((await fetch(`${h.svc.origins.mcp}/health`)).status).toBe(503);
    expect((await fetch(`${h.svc.origins.mcp}/health`)).status).toBe(503);
    await h.dev("/switches", { method: "DELETE" });
    expect((await fetch(`${h.svc.origins.mcp}/health`)).status).toBe(200);
    const listed = (await (await rpc()).json()) as { result: { tools: unknown[] } };
    expect(listed.result.tools.length).toBeGreaterThan(0);
  });

  it("a switch's answer may be larger than a JSON request (up to 10 MiB)", async () => {
    const rows = Array.from({ length: 10_000 }, (_, i) => ({
      id: `e-${i}`,
      description: `entry ${i}`.padEnd(200, "."),
    }));
    expect(JSON.stringify(rows).length).toBeGreaterThan(2 * 1024 * 1024);
    await h.dev("/switches", { body: { host: "app", path: "/api/health", status: 200, body: rows, times: 1 } });
    const answered = await fetch(`${h.svc.origins.app}/api/health`);
    expect(((await answered.json()) as unknown[]).length).toBe(10_000);
    const over = await fetch(`${h.auth}/__dev/switches`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ host: "app", path: "/api/health", body: "x".repeat(10 * 1024 * 1024) }),
    });
    expect(over.status).toBe(413);
  });

  it("switches are checked", async () => {
    for (const body of [
      { host: "nowhere", path: "/x", status: 500 },
      { host: "api", path: "x", status: 500 },
      { host: "api", path: "/x" },
      { host: "api", path: "/x", status: 99 },
      { host: "api", path: "/x", status: 500, headers: { "Bad Header": "v" } },
    ]) {
      expect((await h.dev("/switches", { body })).status).toBe(400);
    }
  });

  it("the request log: method, path, query, chosen headers without credentials, the bearer's sub, status, and JSON bodies of the api host", async () => {
    const mark = (await h.dev("/log")).json.last;
    await h.rest("/rest/v1/desktop_chats?select=id&limit=1", {
      token,
      headers: { "x-client-info": "supabase-js/2.109.0" },
    });
    await h.rest("/rest/v1/accounts?select=slug&limit=1");
    const aiBody = {
      model: "claude-sonnet-4-5-20250929",
      max_tokens: 16,
      stream: false,
      messages: [{ role: "user", content: "logged question" }],
    };
    await fetch(`${h.svc.origins.api}/anthropic/v1/messages`, {
      method: "POST",
      headers: {
        "content-type": "application/json",
        authorization: `Bearer ${token}`,
        "x-account-id": h.ids.accounts.A.id,
      },
      body: JSON.stringify(aiBody),
    });
    const log = await h.dev(`/log?since=${mark}`);
    const rest = log.json.entries.find((e: any) => e.host === "auth" && e.path === "/rest/v1/desktop_chats");
    expect(rest).toMatchObject({ method: "GET", query: "select=id&limit=1", status: 200 });
    expect(rest.headers).toMatchObject({
      apikey: "(publishable key)",
      authorization: "Bearer (token)",
      "x-client-info": "supabase-js/2.109.0",
    });
    const ai = log.json.entries.find((e: any) => e.host === "api");
    expect(ai.body).toEqual(aiBody);
    // whose token each request carried, by its sub; none without a token
    expect([rest.sub, ai.sub]).toEqual([h.ids.users.demo.id, h.ids.users.demo.id]);
    const anon = log.json.entries.find((e: any) => e.path === "/rest/v1/accounts");
    expect(anon.headers.apikey).toBe("(publishable key)");
    expect(anon).not.toHaveProperty("sub");
    expect(ai.headers["x-account-id"]).toBe(h.ids.accounts.A.id);
    expect(JSON.stringify(log.json)).not.toContain(token);
    const filtered = await h.dev(`/log?since=${mark}&host=api`);
    expect(filtered.json.entries.every((e: any) => e.host === "api")).toBe(true);
    expect((await h.dev("/log", { method: "DELETE" })).status).toBe(200);
    expect((await h.dev("/log")).json.entries).toEqual([]);
  });

  it("inserts as the service, on the service clock; the clock moves", async () => {
    const before = (await h.dev("/clock")).json;
    const moved = await h.dev("/clock", { body: { advanceMs: 86_400_000 } });
    expect(moved.json.offsetMs).toBe(before.offsetMs + 86_400_000);
    const r = await h.dev("/insert", {
      body: {
        table: "notifications",
        rows: [{ account_id: h.ids.accounts.A.id, type: "warning", body: "from the controls" }],
      },
    });
    expect(r.status).toBe(201);
    const created = Date.parse(r.json.rows[0].created_at);
    expect(Math.abs(created - (Date.now() + 86_400_000))).toBeLessThan(60_000);
    await h.dev("/clock", { body: { offsetMs: 0 } });
    const demo = await h.client("demo");
    const seen = await demo.from("notifications").select("body").eq("body", "from the controls");
    expect(seen.data).toHaveLength(1);
    expect((await h.dev("/insert", { body: { table: "no_such_table", rows: {} } })).status).toBe(404);
    expect((await h.dev("/insert", { body: { table: "notifications", rows: { nope: 1 } } })).status).toBe(400);
    expect((await h.dev("/insert", { body: { table: "pg_catalog.pg_class", rows: { relname: "x" } } })).status).toBe(
      400,
    );
  });

  it("the 42703 switch for desktop_chats filtered by project_id", async () => {
    const demo = await h.client("demo");
    const byProject = () =>
      demo
        .from("desktop_chats")
        .select("id, title, is_team_chat, created_at, updated_at")
        .eq("project_id", h.ids.projects.alpha!.id)
        .order("updated_at", { ascending: false });
    expect((await byProject()).data).toHaveLength(1);
    expect((await h.dev("/flags", { body: { projectChatsUndefined: true } })).json.projectChatsUndefined).toBe(true);
    const r = await byProject();
    expect(r.error?.code).toBe("42703");
    expect(r.status).toBe(400);
    // the chat list (project_id selected, not filtered) still works
    expect((await demo.from("desktop_chats").select("id, project_id")).error).toBeNull();
    await h.dev("/flags", { body: { projectChatsUndefined: false } });
    expect((await h.dev("/flags", { body: { nope: true } })).status).toBe(400);
  });

  it("the row cap: every read answers at most maxRows rows, whatever limit it asks", async () => {
    const demo = await h.client("demo");
    const all = (await demo.from("desktop_skills").select("id").order("name")).data!;
    expect(all.length).toBeGreaterThan(2);
    expect((await h.dev("/flags", { body: { maxRows: 2 } })).json.maxRows).toBe(2);
    const capped = await demo.from("desktop_skills").select("id").order("name");
    expect(capped.data).toEqual(all.slice(0, 2));
    expect(capped.count).toBeNull();
    // a smaller limit stands; a page further on gives the rows there
    expect((await demo.from("desktop_skills").select("id").order("name").limit(1)).data).toEqual(all.slice(0, 1));
    expect((await demo.from("desktop_skills").select("id").order("name").range(2, 99)).data).toEqual(all.slice(2, 4));
    // with a count, the total names every row; a page past the end counts them too
    expect((await demo.from("desktop_skills").select("id", { count: "exact" }).order("name")).count).toBe(all.length);
    const past = await demo.from("desktop_skills").select("id", { count: "exact" }).order("name").range(500, 999);
    expect([past.status, past.data, past.count]).toEqual([200, [], all.length]);
    const none = await demo
      .from("desktop_skills")
      .select("id", { count: "exact", head: true })
      .eq("name", "no such skill")
      .range(0, 9);
    expect([none.status, none.count]).toEqual([200, 0]);
    for (const bad of [0, -1, 1.5, "2", true])
      expect((await h.dev("/flags", { body: { maxRows: bad } })).status).toBe(400);
    await h.dev("/flags", { body: { maxRows: 3 } });
    await h.dev("/reset", { method: "POST" });
    expect((await h.dev("/flags")).json.maxRows).toBeNull();
  });

  it("reset puts the seed back", async () => {
    const demo = await h.client("demo");
    await demo
      .from("desktop_chats")
      .insert({ account_id: h.ids.accounts.A.id, owner_id: h.ids.users.demo.id, title: "to be reset" });
    await demo.rpc("desktop_set_update_policy", {
      p_account_id: h.ids.accounts.A.id,
      p_new_mode: "disabled",
      p_attribution: { device_session_id: null, platform: "Linux" },
    });
    const r = await h.dev("/reset", { method: "POST" });
    expect(r.status).toBe(200);
    expect((await demo.from("desktop_chats").select("id").eq("title", "to be reset")).data).toEqual([]);
    expect(
      (await demo.from("desktop_update_policy").select("update_mode").eq("account_id", h.ids.accounts.A.id).single())
        .data,
    ).toEqual({ update_mode: "admin_gated" });
    const audit = await demo
      .from("audit_logs")
      .select("id", { count: "exact", head: true })
      .eq("account_id", h.ids.accounts.A.id);
    expect(audit.count).toBe(100_000 + h.ids.audit.dayEdges.rows.length);
    // the numbering of direct messages starts where the seed left it
    const token = await h.token("demo");
    const post = await h.rest("/rest/v1/desktop_direct_messages", {
      method: "POST",
      token,
      headers: { "content-type": "application/json", prefer: "return=representation" },
      body: JSON.stringify({
        sender_id: h.ids.users.demo.id,
        recipient_id: h.ids.users.teammate.id,
        content: { plaintext: "after reset" },
      }),
    });
    expect(((await post.json()) as { seq: number }[])[0]!.seq).toBe(4);
  }, 30_000);

  it("resets among data-API requests and procedures: every request answered, none a 500", async () => {
    const account = h.ids.accounts.A.id;
    const tokens = [token, await h.token("teammate"), await h.token("viewer")];
    const statuses: number[] = [];
    const requests = Array.from({ length: 150 }, (_, i) => {
      const bearer = tokens[i % 3]!;
      if (i % 10 === 0) return h.dev("/reset", { method: "POST" }).then((r) => statuses.push(r.status));
      const call =
        i % 4 === 0
          ? h.rest("/rest/v1/rpc/desktop_rotate_scim_token", {
              method: "POST",
              token: bearer,
              headers: { "content-type": "application/json" },
              body: JSON.stringify({ p_account_id: account }),
            })
          : h.rest(`/rest/v1/account_scim_configs?select=scim_endpoint_url,enabled&account_id=eq.${account}`, {
              token: bearer,
            });
      return call.then(async (r) => {
        await r.arrayBuffer();
        statuses.push(r.status);
      });
    });
    await Promise.all(requests);
    expect(statuses).toHaveLength(150);
    expect(statuses.filter((s) => s >= 500)).toEqual([]);
  }, 120_000);

  it("controls that do not exist", async () => {
    expect((await h.dev("/nothing")).status).toBe(404);
    expect((await h.dev("/clock", { body: { offsetMs: "soon" } })).status).toBe(400);
    expect((await fetch(`${h.auth}/__dev/switches`, { method: "POST", body: "{bad" })).status).toBe(400);
  });
});
