import { lazy } from "react";

export {
  OutboxEventsProvider,
  useOutboxEvents,
  useOutboxEventState,
  OUTBOX_EVENT_TABLE,
  INITIAL_OUTBOX_STATE,
  entryOfRow,
  listedUpdate,
  type OutboxEventsValue,
  type OutboxEventState,
  type OutboxStatusEntry,
  type ConnectionInfo,
  type ImGap,
} from "./OutboxEventsProvider";
export { bubbleOutboxState, type BubbleOutboxState } from "./bubbleState";
export {
  dmThread,
  chatThread,
  threadQueryKey,
  addPending,
  updatePending,
  setPendingOutboxId,
  removePending,
  markRetried,
  pendingEntries,
  pendingBubbleState,
  mergePending,
  usePendingEntries,
  usePendingThread,
  useRetried,
  storeQuestion,
  rebuildPending,
  entryOfListed,
  forgetPending,
  useExpectedReplies,
  REBUILD_LIMIT,
  REPLY_EXPECTED_MS,
  type PendingEntry,
  type PendingRow,
  type PendingRowFields,
  type PendingQuestion,
  type QuestionRow,
  type StoreOutcome,
} from "./pending";
export {
  useDraft,
  draftOf,
  draftText,
  setDraftText,
  takeDraft,
  giveBack,
  draftSession,
  takeUpReturned,
  dropReturned,
  clearDraftError,
  forgetDrafts,
  type Draft,
  type DraftApi,
  type ReturnedText,
} from "./drafts";
export {
  ReturnedTexts,
  QueuedNote,
  QUEUED_FOR_TOKEN_NOTE,
  RetryingBadge,
  FailedMessageActions,
  ImGapBanner,
  type RetryingBadgeProps,
  type FailedMessageActionsProps,
  type ImGapBannerProps,
} from "./widgets";
export type { OutboxQueuePanelProps, OutboxQueueRowProps, QueueGroup } from "./OutboxQueuePanel";

// Loaded when first opened.
export const OutboxQueuePanel = lazy(() => import("./OutboxQueuePanel"));
