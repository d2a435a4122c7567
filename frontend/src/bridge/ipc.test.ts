import { beforeEach, describe, expect, it, vi } from "vitest";

type Bridge = typeof import("./index");
interface Posted {
  kind: string;
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

let posted: Posted[];
let bridge: Bridge;

const native = () => (globalThis as unknown as Window).__heathstall_ipc!;

beforeEach(async () => {
  posted = [];
  const win = globalThis as unknown as Window;
  (globalThis as { window?: unknown }).window = globalThis;
  win.webkit = { messageHandlers: { ipc: { postMessage: (m: unknown) => void posted.push(m as Posted) } } };
  vi.resetModules();
  bridge = await import("./index");
});

describe("invoke", () => {
  it("settles from the reply of the handler, also out of order", async () => {
    const replies: Array<(answer: unknown) => void> = [];
    const win = globalThis as unknown as Window;
    win.webkit = {
      messageHandlers: {
        ipc: {
          postMessage: (m: unknown) => {
            posted.push(m as Posted);
            return new Promise((resolve) => replies.push(resolve));
          },
        },
      },
    };
    const a = bridge.invoke("plugin:app|version");
    const b = bridge.invoke("vdk_connection_state");
    const c = bridge.invoke("late");
    expect(posted.map((m) => m.kind)).toEqual(["call", "call", "call"]);
    replies[1]({ err: { kind: "network", message: "down" } });
    replies[0]({ ok: "1.9.7" });
    // a reply without a value: the answer comes by id
    replies[2](undefined);
    await Promise.resolve();
    native().resolve(posted[2].id, null);
    await expect(a).resolves.toBe("1.9.7");
    await expect(b).rejects.toEqual({ kind: "network", message: "down" });
    await expect(c).resolves.toBeNull();
  });


  it("posts the call with a fresh id and settles by that id", async () => {
    const a = bridge.invoke("first", { x: 1 });
    const b = bridge.invoke("second");
    expect(posted).toEqual([
      { kind: "call", id: posted[0].id, cmd: "first", args: { x: 1 } },
      { kind: "call", id: posted[1].id, cmd: "second", args: {} },
    ]);
    expect(posted[0].id).not.toBe(posted[1].id);

    // answered out of order
    native().reject(posted[1].id, { kind: "network", message: "down" });
    native().resolve(posted[0].id, { ok: true });
    await expect(a).resolves.toEqual({ ok: true });
    await expect(b).rejects.toEqual({ kind: "network", message: "down" });
  });

  it("ignores answers for unknown or already settled ids", async () => {
    const a = bridge.invoke<number>("once");
    const id = posted[0].id;
    native().resolve(id + 100, 7);
    native().resolve(id, 1);
    native().resolve(id, 2);
    native().reject(id, "late");
    await expect(a).resolves.toBe(1);
  });

  it("rejects when there is no bridge or it throws", async () => {
    const win = globalThis as unknown as Window;
    win.webkit = { messageHandlers: { ipc: { postMessage: () => { throw new Error("gone"); } } } };
    await expect(bridge.invoke("x")).rejects.toMatch(/gone/);
    win.webkit = undefined;
    await expect(bridge.invoke("x")).rejects.toMatch(/not available/);
  });

  it("typed wrappers use the command names and argument keys", async () => {
    const calls: Array<[() => Promise<unknown>, string, Record<string, unknown>]> = [
      [() => bridge.vdk_connection_state(), "vdk_connection_state", {}],
      [
        () => bridge.vdk_set_session_context({ accountId: "a", accessToken: "t", dataPlaneUrl: "d", supabaseUrl: "s" }),
        "vdk_set_session_context",
        { accountId: "a", accessToken: "t", dataPlaneUrl: "d", supabaseUrl: "s" },
      ],
      [() => bridge.vdk_clear_session_context(), "vdk_clear_session_context", {}],
      [
        () => bridge.vdk_outbox_enqueue({ channel: "im", conversation_id: "c", account_id: "a", payload: { p: 1 } }),
        "vdk_outbox_enqueue",
        { args: { channel: "im", conversation_id: "c", account_id: "a", payload: { p: 1 } } },
      ],
      [() => bridge.vdk_outbox_list({ limit: 5 }), "vdk_outbox_list", { args: { limit: 5 } }],
      [() => bridge.vdk_outbox_status(), "vdk_outbox_status", { args: {} }],
      [() => bridge.vdk_outbox_cancel("r1"), "vdk_outbox_cancel", { args: { id: "r1" } }],
      [() => bridge.vdk_outbox_retry_terminal("r2"), "vdk_outbox_retry_terminal", { args: { id: "r2" } }],
      [() => bridge.keychain_get_item("k"), "keychain_get_item", { key: "k" }],
      [() => bridge.keychain_set_item("k", "v"), "keychain_set_item", { key: "k", value: "v" }],
      [() => bridge.keychain_remove_item("k"), "keychain_remove_item", { key: "k" }],
      [() => bridge.check_connection("key"), "check_connection", { apiKey: "key" }],
      [
        () => bridge.list_models({ apiKey: "key", anthropicToken: null, provider: "openai" }),
        "list_models",
        { apiKey: "key", anthropicToken: null, provider: "openai" },
      ],
    ];
    for (const [call, cmd, args] of calls) {
      posted = [];
      void call().catch(() => undefined);
      expect(posted).toHaveLength(1);
      expect(posted[0].cmd).toBe(cmd);
      expect(posted[0].args).toEqual(args);
    }
  });
});

describe("listen", () => {
  it("delivers events to each subscription until it is ended", async () => {
    const seen: string[] = [];
    const stopA = await bridge.listen<number>("outbox://connection", (p) => seen.push(`a${p}`));
    const stopB = await bridge.listen<number>("outbox://connection", (p) => seen.push(`b${p}`));
    await bridge.listen("other", () => seen.push("other"));
    native().emit("outbox://connection", 1);
    bridge.unlisten(stopA);
    native().emit("outbox://connection", 2);
    stopB();
    native().emit("outbox://connection", 3);
    native().emit("nobody", 4);
    expect(seen).toEqual(["a1", "b1", "b2"]);
  });

  it("a failing listener does not stop the others", async () => {
    const seen: unknown[] = [];
    const spy = vi.spyOn(console, "error").mockImplementation(() => undefined);
    await bridge.listen("e", () => { throw new Error("boom"); });
    await bridge.listen("e", (p) => seen.push(p));
    native().emit("e", "x");
    expect(seen).toEqual(["x"]);
    spy.mockRestore();
  });
});

describe("Channel", () => {
  it("goes over the wire as {__channel: id}", () => {
    const ch = new bridge.Channel<import("./commands").StreamEvent>();
    const other = new bridge.Channel();
    expect(other.id).not.toBe(ch.id);
    void bridge.send_message_stream({ model: "m" }, ch).catch(() => undefined);
    expect(posted[0]).toEqual({
      kind: "call",
      id: posted[0].id,
      cmd: "send_message_stream",
      args: { request: { model: "m" }, onEvent: { __channel: ch.id } },
    });
    expect(JSON.parse(JSON.stringify(ch))).toEqual({ __channel: ch.id });
  });

  it("delivers messages in order, also those sent before onmessage is set", () => {
    const got: number[] = [];
    const ch = new bridge.Channel<number>();
    const other = new bridge.Channel<number>(() => got.push(-1));
    native().channel(ch.id, 1);
    native().channel(ch.id, 2);
    ch.onmessage = (m) => got.push(m);
    native().channel(ch.id, 3);
    native().channel(9999, 4);
    expect(got).toEqual([1, 2, 3]);
    native().channel(other.id, 0);
    expect(got).toEqual([1, 2, 3, -1]);
  });
});
