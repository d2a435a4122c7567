import { act, render, renderHook } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { listenerCount } from "../bridge/ipc";
import { deferred, installNative, settle } from "../test/native";
import { OUTBOX_EVENT_TABLE } from "./OutboxEventsProvider";
import { OutboxEventsProvider, useOutboxEvents, useOutboxEventState, type OutboxEventsValue } from ".";

function follow() {
  const native = installNative();
  const { result, unmount } = renderHook(() => useOutboxEventState());
  const emit = (name: string, payload: unknown) => act(() => native.emit(name, payload));
  return { native, emit, value: () => result.current as OutboxEventsValue, unmount };
}

describe("the outbox events", () => {
  it("an enqueued row followed by its delivery leaves no entry; an unknown delivery changes no entry", () => {
    const { emit, value } = follow();
    emit("outbox://enqueued", { id: "a", channel: "im" });
    expect([...value().statusMap.values()]).toEqual([{ id: "a", channel: "im", state: "enqueued" }]);
    const before = value();
    emit("outbox://delivered", { id: "zzz", channel: "im" });
    // the map is untouched; the id is only remembered as delivered
    expect(value().statusMap).toBe(before.statusMap);
    expect(value().delivered.has("zzz")).toBe(true);
    emit("outbox://delivered", { id: "a", channel: "im" });
    expect(value().statusMap.size).toBe(0);
  });

  it("each event replaces its row's whole entry", () => {
    const { emit, value } = follow();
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

  it("a connection event for im leaves the ai channel as it was", () => {
    const { emit, value } = follow();
    emit("outbox://connection", { channel: "ai", state: "online" });
    const ai = value().aiConnection;
    emit("outbox://connection", { channel: "im", state: "degraded" });
    expect(value().aiConnection).toBe(ai);
    expect(value().imConnection?.state).toBe("degraded");
    expect(typeof value().imConnection?.at).toBe("number");
  });

  it("a filled range clears the gaps it covers and drops an empty list", () => {
    const { emit, value } = follow();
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
    const { unmount } = follow();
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
