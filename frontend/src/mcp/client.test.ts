// The hub client against a scripted hub on 127.0.0.1: what it sends, how each
// answer maps, every failure text, the time limits and the health probe.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { devSettings } from "../test/devSettings";
import { installNative, type FakeNative } from "../test/native";
import { ScriptedService, held, storedSession, type Answer } from "../test/scripted";

type Client = typeof import("./client");

const USER = { id: "0b0b0b0b-0000-4000-8000-000000000001", email: "demo@heathstall.test" };
const ACCOUNT = "aaaaaaaa-0000-4000-8000-000000000001";

let hub: ScriptedService;
let native: FakeNative;
let client: Client;

async function load(signedIn = true): Promise<void> {
  vi.resetModules();
  window.__heathstall_settings = Object.freeze({ ...devSettings(), mcpHubUrl: hub.origin });
  native = installNative();
  if (signedIn) native.keychain.set("heathstall_oauth_tokens", storedSession(USER));
  const auth = await import("../auth");
  await auth.init();
  client = await import("./client");
}

beforeAll(async () => {
  hub = await ScriptedService.start();
});
afterAll(() => hub.stop());
beforeEach(async () => {
  hub.reset();
  await load();
});
afterEach(() => vi.useRealTimers());

const rpcAnswer = (extra: Record<string, unknown>): Answer => ({ json: { jsonrpc: "2.0", id: 1, ...extra } });

describe("requests", () => {
  it("POSTs one JSON-RPC object with the bearer and the account; ids rise across both methods", async () => {
    hub.on("POST /mcp", rpcAnswer({ result: { tools: [], content: [] } }));
    await client.mcpListTools(ACCOUNT);
    await client.mcpCallTool("read_record", { record_id: "r1" }, ACCOUNT);
    await client.mcpListTools("bbbbbbbb-0000-4000-8000-000000000002");
    const sent = hub.to("POST /mcp");
    expect(sent.map((r) => r.text)).toEqual([
      '{"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}}',
      '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"read_record","arguments":{"record_id":"r1"}}}',
      '{"jsonrpc":"2.0","id":3,"method":"tools/list","params":{}}',
    ]);
    const token = (JSON.parse(native.keychain.get("heathstall_oauth_tokens")!) as { access_token: string })
      .access_token;
    expect(sent[0].headers).toMatchObject({
      "content-type": "application/json",
      authorization: `Bearer ${token}`,
      accept: "application/json",
      "x-account-id": ACCOUNT,
    });
    expect(sent[2].headers["x-account-id"]).toBe("bbbbbbbb-0000-4000-8000-000000000002");
    expect(Object.keys(client.mcpHeaders("t", ACCOUNT))).toEqual([
      "Content-Type",
      "Authorization",
      "Accept",
      "X-Account-Id",
    ]);
  });

  it("without an access token every call fails with 'Not authenticated' and nothing reaches the hub", async () => {
    await load(false);
    hub.on("POST /mcp", rpcAnswer({ result: {} }));
    await expect(client.mcpListTools(ACCOUNT)).rejects.toThrow(/^Not authenticated$/);
    await expect(client.mcpCallTool("read_record", {}, ACCOUNT)).rejects.toThrow(/^Not authenticated$/);
    expect(hub.requests).toEqual([]);
    // no request spent an id
    hub.reset();
    await load();
    expect(client.nextRpcId()).toBe(1);
  });
});

describe("failures", () => {
  const cases: Array<{ name: string; answer: Answer | "cut"; list: string | RegExp; call: string | RegExp }> = [
    {
      name: "a non-2xx answer with a JSON-RPC error body",
      answer: { status: 500, json: { jsonrpc: "2.0", id: 1, error: { code: -32000, message: "inner" } } },
      list: "MCP Hub returned 500",
      call: "MCP Hub returned 500",
    },
    { name: "401", answer: { status: 401, text: "no" }, list: "MCP Hub returned 401", call: "MCP Hub returned 401" },
    {
      name: "an error with a message",
      answer: rpcAnswer({ error: { code: -32000, message: "The server is down" } }),
      list: "The server is down",
      call: "The server is down",
    },
    {
      name: "an error with a code only",
      answer: rpcAnswer({ error: { code: -32000 } }),
      list: "tools/list failed",
      call: "tools/call failed",
    },
    {
      name: "an error with an empty message",
      answer: rpcAnswer({ error: { code: 1, message: "" } }),
      list: "tools/list failed",
      call: "tools/call failed",
    },
    {
      name: "an error whose message is no text",
      answer: rpcAnswer({ error: { message: 42 } }),
      list: "tools/list failed",
      call: "tools/call failed",
    },
    {
      name: "an error that is a text",
      answer: rpcAnswer({ error: "oops" }),
      list: "tools/list failed",
      call: "tools/call failed",
    },
    {
      name: "an error that is false",
      answer: rpcAnswer({ error: false, result: {} }),
      list: "tools/list failed",
      call: "tools/call failed",
    },
    {
      name: "JSON that is a list",
      answer: { json: [{ result: {} }] },
      list: "tools/list failed",
      call: "tools/call failed",
    },
    {
      name: "JSON that is null",
      answer: { text: "null", headers: { "content-type": "application/json" } },
      list: "tools/list failed",
      call: "tools/call failed",
    },
    { name: "JSON that is a number", answer: { text: "7" }, list: "tools/list failed", call: "tools/call failed" },
  ];
  it.each(cases)("$name", async ({ answer, list, call }) => {
    hub.on("POST /mcp", () => answer);
    await expect(client.mcpListTools(ACCOUNT)).rejects.toThrow(
      typeof list === "string" ? new RegExp(`^${list}$`) : list,
    );
    await expect(client.mcpCallTool("t", {}, ACCOUNT)).rejects.toThrow(
      typeof call === "string" ? new RegExp(`^${call}$`) : call,
    );
  });

  it("a body that is not JSON fails with the parser's error", async () => {
    hub.on("POST /mcp", { text: "<html>gateway</html>", headers: { "content-type": "text/html" } });
    const err = await client.mcpCallTool("t", {}, ACCOUNT).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(Error);
    expect((err as Error).message).not.toMatch(/tools\/call failed|MCP Hub returned/);
  });

  it.each([
    { name: "absent", extra: { result: { content: [] } } },
    { name: "null", extra: { error: null, result: { content: [] } } },
    { name: "{}", extra: { error: {}, result: { content: [] } } },
  ])("an error member that is $name is no failure", async ({ extra }) => {
    hub.on("POST /mcp", rpcAnswer(extra));
    await expect(client.mcpCallTool("t", {}, ACCOUNT)).resolves.toMatchObject({ content: [] });
  });

  it("a cut connection fails the call", async () => {
    hub.on("POST /mcp", () => "cut");
    await expect(client.mcpListTools(ACCOUNT)).rejects.toThrow();
  });
});

describe("time limits", () => {
  it.each([
    { method: "tools/list", limit: 15_000, run: (c: Client) => c.mcpListTools(ACCOUNT) },
    { method: "tools/call", limit: 60_000, run: (c: Client) => c.mcpCallTool("slow", {}, ACCOUNT) },
  ])("$method is aborted when $limit ms have passed, the body's reading included", async ({ limit, run }) => {
    const answer = held<Answer>();
    hub.on("POST /mcp", () => answer.promise);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    let outcome: unknown = "pending";
    const call = run(client).then(
      (v) => (outcome = v),
      (e: unknown) => (outcome = e),
    );
    while (hub.to("POST /mcp").length === 0) await new Promise<void>((r) => setImmediate(r));
    await vi.advanceTimersByTimeAsync(limit - 1);
    expect(outcome).toBe("pending");
    await vi.advanceTimersByTimeAsync(1);
    await call;
    expect(outcome).toBeInstanceOf(Error);
    expect((outcome as Error).name).toMatch(/AbortError/);
    answer.release({ json: { result: {} } });
  });
});

describe("answers", () => {
  it("maps the tool list in the order sent, with defaults for what is missing", async () => {
    hub.on(
      "POST /mcp",
      rpcAnswer({
        result: {
          tools: [
            {
              name: "read_record",
              description: "Reads",
              inputSchema: { type: "object" },
              namespace: "clinical-records",
            },
            { name: "audit_report", requiredRole: "admin", namespace: "document-store" },
            { name: "bare", requiredRole: "", inputSchema: ["not", "an", "object"] },
            "not an entry",
          ],
        },
      }),
    );
    expect(await client.mcpListTools(ACCOUNT)).toEqual([
      { name: "read_record", description: "Reads", inputSchema: { type: "object" }, namespace: "clinical-records" },
      { name: "audit_report", description: "", inputSchema: {}, namespace: "document-store", requiredRole: "admin" },
      { name: "bare", description: "", inputSchema: {}, namespace: "" },
      { name: "", description: "", inputSchema: {}, namespace: "" },
    ]);
  });

  it.each([{ result: {} }, { result: { tools: "x" } }, {}, { result: null }])(
    "a list answer %j has no tools",
    async (extra) => {
      hub.on("POST /mcp", rpcAnswer(extra));
      expect(await client.mcpListTools(ACCOUNT)).toEqual([]);
    },
  );

  it.each([
    {
      name: "every member",
      result: {
        content: [{ type: "text", text: "ok" }],
        isError: false,
        _meta: {
          taint_verdict: "WARN",
          taint_category: "PII",
          taint_message: "Personal data",
          checkpoint_id: "cp-1",
          checkpoint_pending: true,
        },
      },
      expected: {
        content: [{ type: "text", text: "ok" }],
        isError: false,
        taintVerdict: "WARN",
        taintCategory: "PII",
        taintMessage: "Personal data",
        checkpointId: "cp-1",
        checkpointPending: true,
      },
    },
    { name: "no _meta", result: { content: [] }, expected: { content: [], isError: false, checkpointPending: false } },
    {
      name: "flags sent as text",
      result: { content: [], isError: "true", _meta: { checkpoint_pending: "true", taint_verdict: "PASS" } },
      expected: { content: [], isError: false, checkpointPending: false, taintVerdict: "PASS" },
    },
    {
      name: "a lower-case verdict",
      result: { _meta: { taint_verdict: "block" } },
      expected: { content: [], isError: false, checkpointPending: false },
    },
    {
      name: "an unknown verdict",
      result: { _meta: { taint_verdict: "DENY" } },
      expected: { content: [], isError: false, checkpointPending: false },
    },
    {
      name: "empty texts",
      result: { content: "text", isError: true, _meta: { taint_category: "", taint_message: null, checkpoint_id: "" } },
      expected: { content: [], isError: true, checkpointPending: false },
    },
    {
      name: "_meta beside the result is not read",
      result: { content: [] },
      top: { _meta: { taint_verdict: "BLOCK" } },
      expected: { content: [], isError: false, checkpointPending: false },
    },
    { name: "no result", result: undefined, expected: { content: [], isError: false, checkpointPending: false } },
  ])("a call answer with $name", async ({ result, expected, top }) => {
    hub.on("POST /mcp", rpcAnswer({ ...(result === undefined ? {} : { result }), ...(top ?? {}) }));
    expect(await client.mcpCallTool("t", {}, ACCOUNT)).toEqual(expected);
  });
});

describe("the health probe", () => {
  const warnings = () => native.logs.filter((l) => l.level === "warn").map((l) => l.message);

  it.each([
    { name: "200", answer: { json: { status: "ok" } } as Answer, healthy: true, warning: undefined },
    { name: "204", answer: { status: 204 } as Answer, healthy: true, warning: undefined },
    {
      name: "503",
      answer: { status: 503, text: "down" } as Answer,
      healthy: false,
      warning: "[mcp-health] Probe returned non-OK status: 503",
    },
  ])("answers $name: healthy $healthy", async ({ answer, healthy, warning }) => {
    hub.on("GET /health", answer);
    expect(await client.probeMcpHubHealth()).toBe(healthy);
    const sent = hub.to("GET /health");
    expect(sent).toHaveLength(1);
    expect(sent[0].headers.authorization).toBeUndefined();
    await vi.waitFor(() => expect(warnings()).toEqual(warning ? [warning] : []));
  });

  it("a cut connection is a failure: false and a warning", async () => {
    hub.on("GET /health", () => "cut");
    expect(await client.probeMcpHubHealth()).toBe(false);
    await vi.waitFor(() => expect(warnings()).toEqual([expect.stringMatching(/^\[mcp-health\] Probe failed: .+/)]));
  });

  it("a hub that does not answer within 5 s is a failure", async () => {
    const answer = held<Answer>();
    hub.on("GET /health", () => answer.promise);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const probe = client.probeMcpHubHealth();
    while (hub.to("GET /health").length === 0) await new Promise<void>((r) => setImmediate(r));
    await vi.advanceTimersByTimeAsync(5_000);
    expect(await probe).toBe(false);
    vi.useRealTimers();
    await vi.waitFor(() => expect(warnings()).toEqual([expect.stringMatching(/^\[mcp-health\] Probe failed: /)]));
    answer.release({ json: {} });
  });
});
