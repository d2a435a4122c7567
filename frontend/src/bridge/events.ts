// The native events the page listens to, with their payloads, and a typed listen.
import { listen, type UnlistenFn } from "./ipc";
import type { ConnectionStateText, OutboxChannel } from "./commands";

export interface OutboxRowEvent {
  id: string;
  channel: OutboxChannel;
}

export interface NativeEvents {
  "outbox://enqueued": OutboxRowEvent;
  "outbox://delivered": OutboxRowEvent;
  "outbox://retrying": OutboxRowEvent & { attempt: number; next_at_ms: number; last_error: string };
  "outbox://failed": OutboxRowEvent & { reason: string; last_error: string };
  "outbox://expired": OutboxRowEvent & { conversation_id: string };
  "outbox://connection": { channel: "ai" | "im"; state: ConnectionStateText };
  "outbox://backpressure_warn": { channel: OutboxChannel; account_id: string; pending: number };
  // The service refused the access token in force (401) on this channel (the
  // AI write-back's is "ai"): every delivery waits for the next token.
  "outbox://token_refused": { channel: OutboxChannel };
  "im://gap_detected": { conversation_id: string; gap_start: number; gap_end: number };
  "im://gap_filled": { conversation_id: string; from_seq: number; to_seq: number; gaps_cleared: number };
  "scheduler://token-refresh-needed": null;
  "tray://new-chat": null;
  "tray://muted": { muted: boolean };
  // The URLs handed over by a later launch.
  "deep-link://new-url": string[];
}

export type NativeEventName = keyof NativeEvents;

export const OUTBOX_EVENTS = [
  "outbox://enqueued",
  "outbox://delivered",
  "outbox://retrying",
  "outbox://failed",
  "outbox://expired",
  "outbox://connection",
  "outbox://token_refused",
] as const satisfies readonly NativeEventName[];

export const IM_EVENTS = ["im://gap_detected", "im://gap_filled"] as const satisfies readonly NativeEventName[];

export function listenNative<K extends NativeEventName>(
  name: K,
  cb: (payload: NativeEvents[K]) => void,
): Promise<UnlistenFn> {
  return listen<NativeEvents[K]>(name, cb);
}
