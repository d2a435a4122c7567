import { lazy } from "react";

export {
  OutboxEventsProvider,
  useOutboxEvents,
  useOutboxEventState,
  OUTBOX_EVENT_TABLE,
  type OutboxEventsValue,
  type OutboxStatusEntry,
  type ConnectionInfo,
  type ImGap,
} from "./OutboxEventsProvider";
export type { OutboxQueuePanelProps } from "./OutboxQueuePanel";

// Loaded when first opened.
export const OutboxQueuePanel = lazy(() => import("./OutboxQueuePanel"));
