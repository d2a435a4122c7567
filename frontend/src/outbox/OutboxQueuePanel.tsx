// The queue side panel (its list, grouping and row actions come with the outbox views).
export interface OutboxQueuePanelProps {
  open: boolean;
  onClose: () => void;
}

export default function OutboxQueuePanel({ open, onClose }: OutboxQueuePanelProps) {
  if (!open) return null;
  return (
    <aside
      aria-label="Outbox queue"
      className="fixed inset-y-0 right-0 z-40 flex w-[360px] flex-col border-l border-hs-border bg-hs-surface shadow-lg"
    >
      <div className="flex items-center justify-between border-b border-hs-border px-4 py-3">
        <h2 className="text-sm font-semibold text-hs-text">Outbox queue</h2>
        <button
          type="button"
          aria-label="Close queue viewer"
          className="rounded px-2 text-hs-text-muted hover:bg-hs-surface-hover"
          onClick={onClose}
        >
          ✕
        </button>
      </div>
    </aside>
  );
}
