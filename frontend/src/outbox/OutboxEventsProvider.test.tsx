import { act, render, renderHook } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { listenerCount } from "../bridge/ipc";
import { deferred, installNative, settle } from "../test/native";
import { OUTBOX_EVENT_TABLE } from "./OutboxEventsProvider";
import { OutboxEventsProvider, useOutboxEvents, useOutboxEventState, type OutboxEventsValue } from ".";

// The state with its listing at start taken in (an empty outbox).
async function follow() {
  const native = installNative({ vdk_outbox_list: () => ({ rows: [], total: 0 }) });
  const { result, unmount } = renderHook(() => useOutboxEventState());
  await act(() => settle());
  const emit = (name: string, payload: unknown) => act(() => native.emit(name, payload));
  return { native, emit, value: () => result.current as OutboxEventsValue, unmount };
}

describe("the outbox events", () => {
  it("an enqueued row followed by its delivery leaves no entry; an unknown delivery changes nothing", async () => {
    const { emit, value } = await follow();
    emit("outbox://enqueued", { id: "a", channel: "im" });
    expect([...value().statusMap.values()]).toEqual([{ id: "a", channel: "im", state: "enqueued" }]);
    const before = value();
    emit("outbox://delivered", { id: "zzz", channel: "im" });
    expect(value()).toBe(before);
    emit("outbox://delivered", { id: "a", channel: "im" });
    expect(value().statusMap.size).toBe(0);
    expect(value().delivered.has("a")).toBe(true);
  });

  it("each event replaces its row's whole entry", async () => {
    const { emit, value } = await follow();
    emit("outbox://enqueued", { id: "a", channel: "chat" });
    emit("outbox://failed", { id: "a", channel: "chat", reason: "rejected", last_error: "400" });
    expect(value().statusMap.get("a")).toEqual({
      id: "a",
      channel: "chat",
      state: "failed",
      reason: "rejected",
      lastError: "400",
    });
    emit("outbox://retrying", {
      id: "a",
      channel: "chat",
      attempt: 2,
      next_at_ms: 99,
      last_error: "retryable upstream failure",
    });
    expect(value().statusMap.get("a")).toEqual({
      id: "a",
      channel: "chat",
      state: "retrying",
      attempt: 2,
      nextAtMs: 99,
      lastError: "retryable upstream failure",
    });
    emit("outbox://expired", { id: "a", channel: "chat", conversation_id: "c" });
    expect(value().statusMap.get("a")).toEqual({ id: "a", channel: "chat", state: "expired" });
  });

  it("a connection event for im leaves the ai channel as it was", async () => {
    const { emit, value } = await follow();
    emit("outbox://connection", { channel: "ai", state: "online" });
    const ai = value().aiConnection;
    emit("outbox://connection", { channel: "im", state: "degraded" });
    expect(value().aiConnection).toBe(ai);
    expect(value().imConnection?.state).toBe("degraded");
    expect(typeof value().imConnection?.at).toBe("number");
  });

  it("a filled range clears the gaps it covers and drops an empty list", async () => {
    const { emit, value } = await follow();
    for (const [s, e] of [
      [5, 11],
      [12, 15],
      [18, 25],
    ])
      emit("im://gap_detected", { conversation_id: "c", gap_start: s, gap_end: e });
    emit("im://gap_filled", { conversation_id: "c", from_seq: 10, to_seq: 20, gaps_cleared: 1 });
    expect(
      value()
        .gaps.get("c")
        ?.map((g) => [g.gapStart, g.gapEnd]),
    ).toEqual([
      [5, 11],
      [18, 25],
    ]);
    emit("im://gap_filled", { conversation_id: "c", from_seq: 0, to_seq: 100, gaps_cleared: 2 });
    expect(value().gaps.has("c")).toBe(false);
  });

  it.each([
    { label: "after its subscriptions are in place", wait: true },
    { label: "before its subscriptions are in place", wait: false },
  ])("stops listening when unmounted $label", async ({ wait }) => {
    const names = Object.keys(OUTBOX_EVENT_TABLE);
    const before = names.map(listenerCount);
    installNative();
    const { unmount } = renderHook(() => useOutboxEventState());
    if (wait) {
      await act(() => settle());
      expect(names.map(listenerCount)).toEqual(before.map((n) => n + 1));
    }
    unmount();
    await settle();
    expect(names.map(listenerCount)).toEqual(before);
  });

  it("outside the provider the hook says where to mount it", () => {
    installNative();
    const Reader = () => {
      useOutboxEvents();
      return null;
    };
    expect(() => render(<Reader />)).toThrow(
      "useOutboxEvents must be called inside an <OutboxEventsProvider>. Mount the provider in the authenticated app shell.",
    );
    expect(() =>
      render(
        <OutboxEventsProvider>
          <Reader />
        </OutboxEventsProvider>,
      ),
    ).not.toThrow();
  });
});

describe("a token the service refused", () => {
  it("holds the rows from the refusal until a context with another token lands, or the session ends", async () => {
    const native = installNative({ vdk_outbox_list: () => ({ rows: [], total: 0 }) });
    const auth = await import("../auth");
    auth.pushSessionContext("acc", "token-1");
    const { result } = renderHook(() => useOutboxEventState());
    await act(() => settle());
    const emit = (name: string, payload: unknown) => act(() => native.emit(name, payload));
    const push = async (account: string, token: string) => {
      act(() => auth.pushSessionContext(account, token));
      await act(() => settle());
    };
    expect(result.current.waitingForToken).toBe(false);
    emit("outbox://token_refused", { channel: "ai" });
    expect(result.current.waitingForToken).toBe(true);
    // a second refusal, a delivery of a row sent before, the same token again: still waiting
    emit("outbox://token_refused", { channel: "im" });
    emit("outbox://enqueued", { id: "a", channel: "im" });
    emit("outbox://delivered", { id: "a", channel: "im" });
    await push("acc-2", "token-1");
    expect(result.current.waitingForToken).toBe(true);
    await push("acc-2", "token-2");
    expect(result.current.waitingForToken).toBe(false);
    // refused again, then the session ends: the next person's rows wait for nothing
    emit("outbox://token_refused", { channel: "chat" });
    expect(result.current.waitingForToken).toBe(true);
    act(() => auth.endSession());
    expect(result.current.waitingForToken).toBe(false);
    await push("acc", "token-of-b");
    expect(result.current.waitingForToken).toBe(false);
  });
});

describe("the listing at start", () => {
  const row = (id: string, state: string, attempts = 0, extra: Record<string, unknown> = {}) => ({
    id,
    channel: "im",
    conversation_id: "u1:u2",
    account_id: "acc",
    state,
    attempts,
    enqueued_at: 1,
    not_before: 5000,
    expires_at: 9,
    last_error: null,
    ...extra,
  });

  it("rows queued or failed before the start count with their states; events since the start win", async () => {
    const native = installNative();
    const listing = deferred<unknown>();
    native.on("vdk_outbox_list", () => listing.promise);
    const { result } = renderHook(() => useOutboxEventState());
    await act(() => settle());
    expect(native.callsOf("vdk_outbox_list").map((c) => c.args)).toEqual([{ args: { limit: 500 } }]);
    expect(result.current.listed).toBe(false);
    // while the listing is under way, one row is delivered and another retried
    act(() => native.emit("outbox://delivered", { id: "gone", channel: "im" }));
    act(() =>
      native.emit("outbox://retrying", { id: "newer", channel: "im", attempt: 4, next_at_ms: 7, last_error: "503" }),
    );
    listing.resolve({
      rows: [
        row("failed", "failed_terminal", 12, { last_error: "attempts exhausted" }),
        row("waiting", "pending"),
        row("retried", "pending", 3, { last_error: "timeout" }),
        row("sending", "in_flight", 1),
        row("gone", "pending"),
        row("newer", "pending", 2),
      ],
      total: 6,
    });
    await act(() => settle());
    expect(result.current.listed).toBe(true);
    expect(Object.fromEntries(result.current.statusMap)).toEqual({
      newer: { id: "newer", channel: "im", state: "retrying", attempt: 4, nextAtMs: 7, lastError: "503" },
      failed: { id: "failed", channel: "im", state: "failed", lastError: "attempts exhausted" },
      waiting: { id: "waiting", channel: "im", state: "enqueued" },
      retried: { id: "retried", channel: "im", state: "retrying", attempt: 3, nextAtMs: 5000, lastError: "timeout" },
      sending: { id: "sending", channel: "im", state: "enqueued" },
    });
  });

  it("an event of a row neither enqueued here nor listed changes nothing; one that came before the listing waits for it", async () => {
    const native = installNative();
    const listing = deferred<unknown>();
    native.on("vdk_outbox_list", () => listing.promise);
    const { result } = renderHook(() => useOutboxEventState());
    await act(() => settle());
    // before the listing answers: this person's row retried, another person's row expired
    act(() =>
      native.emit("outbox://retrying", { id: "mine", channel: "im", attempt: 1, next_at_ms: 7, last_error: "503" }),
    );
    act(() => native.emit("outbox://expired", { id: "theirs", channel: "im", conversation_id: "u3:u4" }));
    expect(result.current.statusMap.size).toBe(0);
    listing.resolve({ rows: [row("mine", "pending")], total: 1 });
    await act(() => settle());
    expect(Object.fromEntries(result.current.statusMap)).toEqual({
      mine: { id: "mine", channel: "im", state: "retrying", attempt: 1, nextAtMs: 7, lastError: "503" },
    });
    // afterwards: another person's rows change nothing at all
    const before = result.current;
    for (const [name, payload] of [
      ["outbox://expired", { id: "theirs", channel: "im", conversation_id: "u3:u4" }],
      ["outbox://failed", { id: "theirs", channel: "im", reason: "client_error", last_error: "http_403" }],
      ["outbox://retrying", { id: "theirs", channel: "im", attempt: 2, next_at_ms: 9, last_error: "503" }],
      ["outbox://delivered", { id: "theirs", channel: "im" }],
    ] as const)
      act(() => native.emit(name, payload));
    expect(result.current).toBe(before);
    // a row enqueued from this page is this person's
    act(() => native.emit("outbox://enqueued", { id: "new", channel: "chat" }));
    act(() => native.emit("outbox://failed", { id: "new", channel: "chat", reason: "client_error", last_error: "x" }));
    expect(result.current.statusMap.get("new")?.state).toBe("failed");
  });

  it("the end of a session empties the state; the next person's rows are listed once their session context is in place", async () => {
    const native = installNative();
    const auth = await import("../auth");
    let listed: ReturnType<typeof row>[] = [row("a1", "pending"), row("a2", "failed_terminal", 12)];
    native.on("vdk_outbox_list", () => ({ rows: listed, total: listed.length }));
    auth.pushSessionContext("acc", "token-of-a");
    const { result } = renderHook(() => useOutboxEventState());
    await act(() => settle());
    expect([...result.current.statusMap.keys()]).toEqual(["a1", "a2"]);
    // a listing still on its way when the session ends adds nothing
    const late = deferred<unknown>();
    native.on("vdk_outbox_list", () => late.promise);
    act(() => native.emit("outbox://connection", { channel: "ai", state: "online" }));
    act(() => auth.pushSessionContext("acc", "token-of-a-refreshed"));
    await act(() => settle());
    const lists = native.callsOf("vdk_outbox_list").length;

    act(() => auth.endSession());
    expect(result.current.statusMap.size).toBe(0);
    expect(result.current.aiConnection).toBeNull();
    expect(result.current.listed).toBe(false);
    late.resolve({ rows: listed, total: listed.length });
    await act(() => settle());
    expect(result.current.statusMap.size).toBe(0);
    // nothing is listed while no one's context is held
    expect(native.callsOf("vdk_outbox_list")).toHaveLength(lists);
    act(() => native.emit("outbox://expired", { id: "a1", channel: "im", conversation_id: "u1:u2" }));
    expect(result.current.statusMap.size).toBe(0);

    listed = [row("b1", "pending")];
    native.on("vdk_outbox_list", () => ({ rows: listed, total: listed.length }));
    act(() => auth.pushSessionContext("acc", "token-of-b"));
    await act(() => settle());
    expect([...result.current.statusMap.keys()]).toEqual(["b1"]);
    expect(result.current.listed).toBe(true);
  });

  it("a failed listing leaves the map to the events", async () => {
    const native = installNative();
    native.on("vdk_outbox_list", () => {
      throw { kind: "Disabled", detail: "database unavailable" };
    });
    const { result } = renderHook(() => useOutboxEventState());
    await act(() => settle());
    expect(result.current.listed).toBe(true);
    expect(result.current.statusMap.size).toBe(0);
  });
});
