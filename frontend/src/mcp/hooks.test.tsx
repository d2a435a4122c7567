// The hub's queries and the tool call against a scripted hub: the health gate
// of the tool list, the account in the key, the 30 s probe, and the account
// taken at call time.
import { act, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { devSettings } from "../test/devSettings";
import { until } from "../test/harness";
import { installNative } from "../test/native";
import { ScriptedService, storedSession, type Recorded } from "../test/scripted";

type Hooks = typeof import("./hooks");
type AppArea = typeof import("../shared");

const USER = { id: "0b0b0b0b-0000-4000-8000-000000000001", email: "demo@heathstall.test" };
const A = "aaaaaaaa-0000-4000-8000-000000000001";
const B = "bbbbbbbb-0000-4000-8000-000000000002";

let hub: ScriptedService;
let hooks: Hooks;
let app: AppArea;

beforeAll(async () => {
  hub = await ScriptedService.start();
});
afterAll(() => hub.stop());
beforeEach(async () => {
  hub.reset();
  vi.resetModules();
  window.__heathstall_settings = Object.freeze({ ...devSettings(), mcpHubUrl: hub.origin });
  const native = installNative();
  native.keychain.set("heathstall_oauth_tokens", storedSession(USER));
  await (await import("../auth")).init();
  app = await import("../shared");
  hooks = await import("./hooks");
  hub.on("POST /mcp", (r: Recorded) => {
    const account = String(r.headers["x-account-id"]);
    const method = (r.body as { method: string }).method;
    if (method === "tools/list")
      return { json: { jsonrpc: "2.0", id: 1, result: { tools: [{ name: `tool-of-${account.slice(0, 1)}` }] } } };
    return {
      json: {
        jsonrpc: "2.0",
        id: 1,
        result: { content: [{ type: "text", text: account }], _meta: { taint_verdict: "PASS" } },
      },
    };
  });
});
afterEach(() => vi.useRealTimers());

const wrapper = ({ children }: { children: ReactNode }) => <app.QueryProvider>{children}</app.QueryProvider>;
const listsFor = () => hub.to("POST /mcp").map((r) => r.headers["x-account-id"]);

describe("the tool list", () => {
  it("is fetched once the hub is healthy, for the active account, and again on an account switch", async () => {
    hub.on("GET /health", { json: { status: "ok" } });
    app.useUiStore.getState().setActiveAccount(A);
    const { result } = renderHook(() => hooks.useMcpTools(), { wrapper });
    await waitFor(() => expect(result.current.data?.map((t) => t.name)).toEqual(["tool-of-a"]));
    act(() => {
      app.useUiStore.getState().setActiveAccount(B);
    });
    await waitFor(() => expect(result.current.data?.map((t) => t.name)).toEqual(["tool-of-b"]));
    expect(listsFor()).toEqual([A, B]);
  });

  it.each([
    { name: "the hub is down", health: 503, account: A },
    { name: "no account is active", health: 200, account: null },
  ])("is not fetched while $name", async ({ health, account }) => {
    hub.on("GET /health", { status: health, text: "" });
    app.useUiStore.getState().setActiveAccount(account);
    const { result } = renderHook(() => ({ tools: hooks.useMcpTools(), health: hooks.useMcpHubHealth() }), { wrapper });
    await waitFor(() => expect(result.current.health.isSuccess).toBe(true));
    expect(result.current.health.data).toBe(health === 200);
    expect(result.current.tools.fetchStatus).toBe("idle");
    expect(listsFor()).toEqual([]);
  });
});

describe("the health query", () => {
  it("probes again every 30 s and never enters the error state", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    hub.on("GET /health", { status: 503, text: "" });
    const { result } = renderHook(() => hooks.useMcpHubHealth(), { wrapper });
    await until(() => result.current?.data === false);
    expect(hub.to("GET /health")).toHaveLength(1);
    hub.on("GET /health", { json: { status: "ok" } });
    await act(() => vi.advanceTimersByTimeAsync(29_999));
    expect(hub.to("GET /health")).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(1));
    await until(() => result.current.data === true);
    expect(hub.to("GET /health")).toHaveLength(2);
    expect(result.current.isError).toBe(false);
  });
});

describe("a tool call", () => {
  it("fails with 'No account selected' before any request", async () => {
    app.useUiStore.getState().setActiveAccount(null);
    const { result } = renderHook(() => hooks.useMcpToolCall(), { wrapper });
    await expect(result.current.mutateAsync({ toolName: "read_record", args: {} })).rejects.toThrow(
      /^No account selected$/,
    );
    expect(hub.requests).toEqual([]);
  });

  it("runs as a mutation of the query cache without drawing its caller again for the call's states", async () => {
    app.useUiStore.getState().setActiveAccount(A);
    let draws = 0;
    const { result } = renderHook(
      () => {
        draws += 1;
        return hooks.useMcpToolCall();
      },
      { wrapper },
    );
    const answer = await act(() => result.current.mutateAsync({ toolName: "read_record", args: {} }));
    expect(answer.taintVerdict).toBe("PASS");
    expect(
      app.queryClient
        .getMutationCache()
        .getAll()
        .map((m) => m.state.status),
    ).toEqual(["success"]);
    expect(draws).toBe(1);
  });

  it("goes to the account active when it is made", async () => {
    app.useUiStore.getState().setActiveAccount(A);
    const { result } = renderHook(() => hooks.useMcpToolCall(), { wrapper });
    app.useUiStore.getState().setActiveAccount(B);
    const answer = await result.current.mutateAsync({ toolName: "read_record", args: { record_id: "r1" } });
    expect(answer.content).toEqual([{ type: "text", text: B }]);
    expect((hub.to("POST /mcp")[0].body as { params: unknown }).params).toEqual({
      name: "read_record",
      arguments: { record_id: "r1" },
    });
  });
});
