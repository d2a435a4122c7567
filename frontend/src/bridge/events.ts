// The native events the page listens to, with their payloads, and a typed listen.
import { listen, type UnlistenFn } from "./ipc";
import type { ConnectionStateText, OutboxChannel } from "./commands";

export interface OutboxRowEvent {
  id: string;
  channel: OutboxChannel;
}

// What became of a delivered "ai" row's answer: a reply kept for the
// write-back; none received (the service had answered the request before);
// a success with no reply to keep.
export type DeliveredAnswer = "kept" | "not_received" | "none";

// A kept entry (an "ai" row's reply, a question whose reply was not received,
// an answer kept by `vdk_outbox_keep_reply`) has left the outbox through its
// write-back: `stored` false when the service refused it for good and it was
// dropped. Never sent for an entry removed at its expiry.
export interface ReplyWrittenEvent {
  // the kept entry's id: the row's, or the one vdk_outbox_keep_reply answered
  id: string;
  conversation_id: string;
  // the stored reply's id; null for a question kept alone
  reply_id: string | null;
  stored: boolean;
}

export interface NativeEvents {
  "outbox://enqueued": OutboxRowEvent;
  // `answer` on "ai" rows only
  "outbox://delivered": OutboxRowEvent & { answer?: DeliveredAnswer };
  "outbox://reply_written": ReplyWrittenEvent;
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
