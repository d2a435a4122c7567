// The outbox views' event listeners are made all or none: when one
// registration fails, the ones already made are removed, and the listing
// still goes ahead.
import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { listenerCount } from "../bridge/ipc";
import { installNative, settle } from "../test/native";

const failing = vi.hoisted(() => ({ name: null as string | null }));

vi.mock("../bridge", async (importOriginal) => {
  const bridge = await importOriginal<typeof import("../bridge")>();
  return {
    ...bridge,
    listenNative: ((name: string, cb: (payload: never) => void) =>
      name === failing.name
        ? Promise.reject(new Error("the event channel is closed"))
        : bridge.listenNative(name as never, cb)) as typeof bridge.listenNative,
  };
});

const { OUTBOX_EVENT_TABLE, useOutboxEventState } = await import("./OutboxEventsProvider");

describe("the outbox views' listeners", () => {
  const names = Object.keys(OUTBOX_EVENT_TABLE);
  it.each([names[0], names[Math.floor(names.length / 2)], names.at(-1)!])(
    "a failed registration of %s removes the others made",
    async (name) => {
      const before = names.map(listenerCount);
      failing.name = name;
      const native = installNative({ vdk_outbox_list: () => ({ rows: [], total: 0 }) });
      const { result, unmount } = renderHook(() => useOutboxEventState());
      await act(() => settle());
      expect(names.map(listenerCount)).toEqual(before);
      // the listing is still taken in
      expect(native.callsOf("vdk_outbox_list")).toHaveLength(1);
      expect(result.current.listed).toBe(true);
      unmount();
      await settle();
      expect(names.map(listenerCount)).toEqual(before);
      failing.name = null;
    },
  );
});
