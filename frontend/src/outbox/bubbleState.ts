// What a message bubble shows of its outbox row: nothing for a stored row (it
// has no outbox id), "sent" once delivered, "queued" until the outbox reports
// more, the retry note, the failure with its Retry, or the expiry.
import type { OutboxEventState } from "./OutboxEventsProvider";

export type BubbleOutboxState =
  | { kind: "sent" }
  | { kind: "queued" }
  | { kind: "retrying"; attempt: number; nextAtMs: number }
  | { kind: "failed"; id: string; lastError: string }
  | { kind: "expired" }
  // cancelled from this page: the optimistic row is not shown
  | { kind: "cancelled" };

export function bubbleOutboxState(
  outboxId: string | undefined,
  pending: boolean,
  outbox: Pick<OutboxEventState, "statusMap" | "delivered" | "cancelled">,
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
      return { kind: "retrying", attempt: entry.attempt ?? 1, nextAtMs: entry.nextAtMs ?? 0 };
    default:
      return { kind: pending ? "queued" : "sent" };
  }
}
