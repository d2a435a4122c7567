// @vitest-environment node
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
// The bridge posts each call as JSON text.
const decode = (m: unknown): Posted => {
  expect(typeof m).toBe("string");
  return JSON.parse(m as string) as Posted;
};

// A handler with reply: each call's promise waits until the test settles it
// through the returned list, in the order the calls were posted.
const answerThroughReplies = (): Array<(answer: unknown) => void> => {
  const replies: Array<(answer: unknown) => void> = [];
  const win = globalThis as unknown as Window;
  win.webkit = {
    messageHandlers: {
      ipc: {
        postMessage: (m: unknown) => {
          posted.push(decode(m));
          return new Promise((resolve) => replies.push(resolve));
        },
      },
    },
  };
  return replies;
};

beforeEach(async () => {
  posted = [];
  const win = globalThis as unknown as Window;
  (globalThis as { window?: unknown }).window = globalThis;
  win.webkit = { messageHandlers: { ipc: { postMessage: (m: unknown) => void posted.push(decode(m)) } } };
  vi.resetModules();
  bridge = await import("./index");
});

describe("invoke", () => {
  it("settles from the reply of the handler, also out of order", async () => {
    const replies = answerThroughReplies();
    const a = bridge.invoke("plugin:app|version");
    const b = bridge.invoke("vdk_connection_state");
    const c = bridge.invoke("late");
    expect(posted.map((m) => m.kind)).toEqual(["call", "call", "call"]);
    // the answer's JSON text (or the object itself)
    replies[1](JSON.stringify({ err: { kind: "network", message: "down" } }));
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
    const refusing = () => {
      throw new Error("gone");
    };
    (globalThis as unknown as Window).webkit = { messageHandlers: { ipc: { postMessage: refusing } } };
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
      [() => bridge.keychain_get_item("id_token"), "keychain_get_item", { key: "id_token" }],
      [() => bridge.keychain_set_item("id_token", "v"), "keychain_set_item", { key: "id_token", value: "v" }],
      [() => bridge.keychain_remove_item("id_token"), "keychain_remove_item", { key: "id_token" }],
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
    await bridge.listen("e", () => {
      throw new Error("boom");
    });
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
    // The request goes over the wire as given.
    void bridge.send_message_stream({ model: "m" } as never, ch).catch(() => undefined);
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

  it("leaves the table when its call ends, after the messages sent before the answer", async () => {
    const ipc = await import("./ipc");
    const before = ipc.openChannelCount();
    const got: string[] = [];
    const streamed = new bridge.Channel<string>((m) => got.push(m));
    const failed = new bridge.Channel<string>();
    const idle = new bridge.Channel<string>();
    expect(ipc.openChannelCount()).toBe(before + 3);

    const a = bridge.invoke("send_message_stream", { request: { model: "m" }, onEvent: streamed });
    const b = bridge.invoke("nested", { deep: { list: [failed, failed] } });
    native().channel(streamed.id, "first");
    native().channel(failed.id, "kept");
    native().channel(streamed.id, "last");
    native().resolve(posted[0].id, { request_id: null });
    native().reject(posted[1].id, "refused");
    await expect(a).resolves.toEqual({ request_id: null });
    await expect(b).rejects.toBe("refused");
    expect(got).toEqual(["first", "last"]);
    // Ended calls leave only the channel that was never passed to a call.
    expect(ipc.openChannelCount()).toBe(before + 1);
    native().channel(streamed.id, "after the end");
    expect(got).toEqual(["first", "last"]);
    // A message queued before onmessage was set is still handed over.
    const seen: string[] = [];
    failed.onmessage = (m) => seen.push(m);
    expect(seen).toEqual(["kept"]);
    void idle;
  });

  it("stays open while another call that carries it runs, and when answered through the reply", async () => {
    const ipc = await import("./ipc");
    const replies = answerThroughReplies();
    const before = ipc.openChannelCount();
    const got: number[] = [];
    const shared = new bridge.Channel<number>((m) => got.push(m));
    const first = bridge.invoke("one", { onEvent: shared });
    const second = bridge.invoke("two", { onEvent: shared });
    native().channel(shared.id, 1);
    replies[0](JSON.stringify({ ok: "done" }));
    await expect(first).resolves.toBe("done");
    native().channel(shared.id, 2);
    expect(ipc.openChannelCount()).toBe(before + 1);
    replies[1](JSON.stringify({ err: "failed" }));
    await expect(second).rejects.toBe("failed");
    expect(ipc.openChannelCount()).toBe(before);
    native().channel(shared.id, 3);
    expect(got).toEqual([1, 2]);

    // A call that cannot be sent does not keep its channel either.
    const unsent = new bridge.Channel<number>();
    const refusing = () => {
      throw new Error("gone");
    };
    (globalThis as unknown as Window).webkit = { messageHandlers: { ipc: { postMessage: refusing } } };
    await expect(bridge.invoke("three", { onEvent: unsent })).rejects.toMatch(/gone/);
    expect(ipc.openChannelCount()).toBe(before);
  });
});

describe("a global shortcut's handler", () => {
  const SHORTCUT = "CmdOrCtrl+Shift+Space";
  const press = (id: number, state: "Pressed" | "Released") =>
    native().channel(id, { shortcut: SHORTCUT, id: 1, state });

  it("receives the presses that come after the register call has settled, until it is unregistered", async () => {
    const ipc = await import("./ipc");
    const replies = answerThroughReplies();
    const before = ipc.openChannelCount();
    const got: string[] = [];
    const handler = new bridge.Channel<import("./plugins").ShortcutEvent>((e) => got.push(e.state));
    const registered = bridge.registerGlobalShortcut(SHORTCUT, handler);
    expect(posted[0]).toEqual({
      kind: "call",
      id: posted[0].id,
      cmd: "plugin:global-shortcut|register",
      args: { shortcuts: [SHORTCUT], handler: { __channel: handler.id } },
    });
    replies[0](JSON.stringify({ ok: null }));
    await expect(registered).resolves.toBeNull();

    // The key is pressed later, after the call has ended.
    press(handler.id, "Pressed");
    press(handler.id, "Released");
    expect(got).toEqual(["Pressed", "Released"]);
    expect(ipc.openChannelCount()).toBe(before + 1);

    const unregistered = bridge.unregisterGlobalShortcut(SHORTCUT);
    expect(posted[1].cmd).toBe("plugin:global-shortcut|unregister");
    replies[1](JSON.stringify({ ok: null }));
    await expect(unregistered).resolves.toBeNull();
    press(handler.id, "Pressed");
    expect(got).toEqual(["Pressed", "Released"]);
    expect(ipc.openChannelCount()).toBe(before);
  });

  it("a refused registration, or a later handler for the same shortcut, ends the earlier one", async () => {
    const ipc = await import("./ipc");
    const replies = answerThroughReplies();
    const before = ipc.openChannelCount();
    const got: string[] = [];
    const refused = new bridge.Channel<import("./plugins").ShortcutEvent>(() => got.push("refused"));
    const attempt = bridge.registerGlobalShortcut(SHORTCUT, refused);
    replies[0](JSON.stringify({ err: "cannot register the shortcut: another program holds it" }));
    await expect(attempt).rejects.toMatch(/another program/);
    press(refused.id, "Pressed");
    expect(ipc.openChannelCount()).toBe(before);

    // A remounted shell registers again with a new handler: the native side
    // hands the presses to that one, and the first one closes.
    const first = new bridge.Channel<import("./plugins").ShortcutEvent>(() => got.push("first"));
    const second = new bridge.Channel<import("./plugins").ShortcutEvent>(() => got.push("second"));
    const a = bridge.registerGlobalShortcut(SHORTCUT, first);
    const b = bridge.registerGlobalShortcut(SHORTCUT, second);
    replies[1](JSON.stringify({ ok: null }));
    replies[2](JSON.stringify({ ok: null }));
    await Promise.all([a, b]);
    press(first.id, "Pressed");
    press(second.id, "Pressed");
    expect(got).toEqual(["second"]);
    expect(ipc.openChannelCount()).toBe(before + 1);
  });
});
