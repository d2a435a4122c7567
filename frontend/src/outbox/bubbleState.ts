// What a message bubble shows of its outbox row: nothing for a stored row (it
// has no outbox id), "sent" once delivered, "queued" until the outbox reports
// more, the retry note, the failure with its Retry, or the expiry. While the
// service's refusal of the token holds every row back, a waiting row reads
// queued for the token whatever its back-off.
import type { OutboxEventState } from "./OutboxEventsProvider";

export type BubbleOutboxState =
  | { kind: "sent" }
  | { kind: "queued"; waitingForToken?: true }
  | { kind: "retrying"; attempt: number; nextAtMs: number }
  | { kind: "failed"; id: string; lastError: string }
  | { kind: "expired" }
  // cancelled from this page: the optimistic row is not shown
  | { kind: "cancelled" };

export type BubbleOutbox = Pick<OutboxEventState, "statusMap" | "delivered" | "cancelled"> &
  Partial<Pick<OutboxEventState, "waitingForToken">>;

// A row that waits (queued or in its back-off) waits for the next token too.
export function waitingState(state: BubbleOutboxState, outbox: BubbleOutbox): BubbleOutboxState {
  if (!outbox.waitingForToken || (state.kind !== "queued" && state.kind !== "retrying")) return state;
  return { kind: "queued", waitingForToken: true };
}

export function bubbleOutboxState(
  outboxId: string | undefined,
  pending: boolean,
  outbox: BubbleOutbox,
): BubbleOutboxState {
  if (!outboxId) return { kind: pending ? "queued" : "sent" };
  if (outbox.cancelled.has(outboxId)) return { kind: "cancelled" };
  if (outbox.delivered.has(outboxId)) return { kind: "sent" };
  const entry = outbox.statusMap.get(outboxId);
  switch (entry?.state) {
    case "failed":
      return { kind: "failed", id: outboxId, lastError: entry.lastError || entry.reason || "send failed" };
    case "expired":
      return { kind: "expired" };
    case "retrying":
      return waitingState({ kind: "retrying", attempt: entry.attempt ?? 1, nextAtMs: entry.nextAtMs ?? 0 }, outbox);
    default:
      return pending ? waitingState({ kind: "queued" }, outbox) : { kind: "sent" };
  }
}
