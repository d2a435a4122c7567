// The outbox's delivery state as the page learns it from the outbox events:
// the last known state of every queued row, the channels' connection states
// and the known message gaps, from sign-in to sign-out.
import { createContext, useContext, useEffect, useState, type ReactNode } from "react";
import {
  listenNative,
  type ConnectionStateText,
  type NativeEventName,
  type NativeEvents,
  type OutboxChannel,
  type UnlistenFn,
} from "../bridge";

export interface OutboxStatusEntry {
  id: string;
  channel: OutboxChannel;
  state: "enqueued" | "retrying" | "failed" | "expired";
  attempt?: number;
  nextAtMs?: number;
  lastError?: string;
  reason?: string;
}

export interface ImGap {
  gapStart: number;
  gapEnd: number;
  detectedAt: number;
}

export interface ConnectionInfo {
  state: ConnectionStateText;
  at: number;
}

export interface OutboxEventsValue {
  statusMap: Map<string, OutboxStatusEntry>;
  aiConnection: ConnectionInfo | null;
  imConnection: ConnectionInfo | null;
  gaps: Map<string, ImGap[]>;
}

const INITIAL: OutboxEventsValue = {
  statusMap: new Map(),
  aiConnection: null,
  imConnection: null,
  gaps: new Map(),
};

type Update = (value: OutboxEventsValue) => OutboxEventsValue;

function withEntry(value: OutboxEventsValue, entry: OutboxStatusEntry): OutboxEventsValue {
  const statusMap = new Map(value.statusMap);
  statusMap.set(entry.id, entry);
  return { ...value, statusMap };
}

// What each event does to the state.
export const OUTBOX_EVENT_TABLE: { [K in NativeEventName]?: (payload: NativeEvents[K], now: number) => Update } = {
  "outbox://enqueued": (p) => (v) => withEntry(v, { id: p.id, channel: p.channel, state: "enqueued" }),
  "outbox://delivered": (p) => (v) => {
    if (!v.statusMap.has(p.id)) return v;
    const statusMap = new Map(v.statusMap);
    statusMap.delete(p.id);
    return { ...v, statusMap };
  },
  "outbox://retrying": (p) => (v) =>
    withEntry(v, {
      id: p.id,
      channel: p.channel,
      state: "retrying",
      attempt: p.attempt,
      nextAtMs: p.next_at_ms,
      lastError: p.last_error,
    }),
  "outbox://failed": (p) => (v) =>
    withEntry(v, { id: p.id, channel: p.channel, state: "failed", reason: p.reason, lastError: p.last_error }),
  "outbox://expired": (p) => (v) => withEntry(v, { id: p.id, channel: p.channel, state: "expired" }),
  "outbox://connection": (p, now) => (v) =>
    p.channel === "ai"
      ? { ...v, aiConnection: { state: p.state, at: now } }
      : { ...v, imConnection: { state: p.state, at: now } },
  "im://gap_detected": (p, now) => (v) => {
    const gaps = new Map(v.gaps);
    gaps.set(p.conversation_id, [
      ...(v.gaps.get(p.conversation_id) ?? []),
      { gapStart: p.gap_start, gapEnd: p.gap_end, detectedAt: now },
    ]);
    return { ...v, gaps };
  },
  "im://gap_filled": (p) => (v) => {
    const list = v.gaps.get(p.conversation_id);
    if (!list) return v;
    const kept = list.filter((g) => g.gapStart < p.from_seq || g.gapEnd > p.to_seq);
    const gaps = new Map(v.gaps);
    if (kept.length === 0) gaps.delete(p.conversation_id);
    else gaps.set(p.conversation_id, kept);
    return { ...v, gaps };
  },
};

const EVENT_NAMES = Object.keys(OUTBOX_EVENT_TABLE) as NativeEventName[];

export function useOutboxEventState(): OutboxEventsValue {
  const [value, setValue] = useState<OutboxEventsValue>(INITIAL);

  useEffect(() => {
    let live = true;
    let stops: UnlistenFn[] | null = null;
    const requests = EVENT_NAMES.map((name) => {
      const handle = OUTBOX_EVENT_TABLE[name] as (payload: unknown, now: number) => Update;
      return listenNative(name, (payload) => {
        if (live) setValue(handle(payload, Date.now()));
      });
    });
    Promise.all(requests).then(
      (fns) => {
        if (live) stops = fns;
        else for (const stop of fns) stop();
      },
      () => undefined,
    );
    return () => {
      live = false;
      if (stops) for (const stop of stops) stop();
    };
  }, []);

  return value;
}

const OutboxEventsContext = createContext<OutboxEventsValue | null>(null);

export function OutboxEventsProvider({ children }: { children: ReactNode }) {
  const value = useOutboxEventState();
  return <OutboxEventsContext.Provider value={value}>{children}</OutboxEventsContext.Provider>;
}

export function useOutboxEvents(): OutboxEventsValue {
  const value = useContext(OutboxEventsContext);
  if (!value) {
    throw new Error(
      "useOutboxEvents must be called inside an <OutboxEventsProvider>. Mount the provider in the authenticated app shell.",
    );
  }
  return value;
}
