// The queue side panel: the outbox's rows (newest first) grouped by
// conversation, largest group first, with Retry for failed rows and Cancel
// for pending ones. The list is read while the panel is open, again each time
// the status map changes. While the service's refusal of the token holds the
// rows back, the panel says so and the waiting rows read so.
import { useEffect, useMemo, useRef, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { X } from "lucide-react";
import {
  vdk_outbox_cancel,
  vdk_outbox_list,
  vdk_outbox_retry_terminal,
  type OutboxList,
  type OutboxRow,
} from "../bridge";
import { Button, cn, useCloseOnEscape } from "../ui";
import { useOutboxEvents } from "./OutboxEventsProvider";
import { useAllPendingEntries } from "./pending";

export interface OutboxQueuePanelProps {
  open: boolean;
  onClose: () => void;
  // the conversation's name as the screens show it (a chat's title, a
  // partner's name), or null when the page does not know it
  conversationName?: (conversationId: string, channel: OutboxRow["channel"]) => string | null;
}

export const OUTBOX_LIST_KEY = ["vdk-outbox-list"] as const;
export const LIST_LIMIT = 500;

export interface QueueGroup {
  conversationId: string;
  rows: OutboxRow[];
}

// Groups in order of first appearance, then by size (largest first, stable).
export function groupQueueRows(rows: OutboxRow[]): QueueGroup[] {
  const groups = new Map<string, OutboxRow[]>();
  for (const row of rows) {
    const list = groups.get(row.conversation_id);
    if (list) list.push(row);
    else groups.set(row.conversation_id, [row]);
  }
  return [...groups.entries()]
    .map(([conversationId, list]) => ({ conversationId, rows: list }))
    .sort((a, b) => b.rows.length - a.rows.length);
}

const ENCRYPTED_TEXT = "Encrypted message";

function plainText(content: unknown): string | null {
  if (content === null || typeof content !== "object") return typeof content === "string" ? content : null;
  const plain = (content as { plaintext?: unknown }).plaintext;
  return typeof plain === "string" ? plain : ENCRYPTED_TEXT;
}

// What the row says: the text as typed on this page, else the plain text of
// its payload (the question of an AI request), "Encrypted message" for sealed
// content; null when the listing has no payload to read.
export function queueRowText(row: OutboxRow, typed?: ReadonlyMap<string, string>): string | null {
  const known = typed?.get(row.id);
  if (known !== undefined) return known;
  const payload = row.payload as { content?: unknown; messages?: unknown } | null | undefined;
  if (row.channel === "ai") {
    const question = (row.metadata as { question?: { content?: unknown } } | null | undefined)?.question;
    if (question?.content !== undefined) return plainText(question.content);
    const messages = Array.isArray(payload?.messages)
      ? (payload.messages as { role?: unknown; content?: unknown }[])
      : [];
    const asked = messages.filter((m) => m?.role === "user").at(-1)?.content;
    return typeof asked === "string" ? asked : null;
  }
  return payload && "content" in payload ? plainText(payload.content) : null;
}

export function shortConversationId(id: string): string {
  return id.length > 36 ? `${id.slice(0, 36)}…` : id;
}

const STATE_TEXT: Record<string, { text: string; className: string }> = {
  failed_terminal: { text: "failed", className: "text-hs-danger" },
  in_flight: { text: "in flight", className: "text-amber-600 dark:text-amber-400" },
};
const PENDING_TEXT = { text: "pending", className: "text-hs-text-muted" };
const WAITING_FOR_TOKEN_TEXT = { text: "waiting for sign-in", className: "text-amber-700 dark:text-amber-400" };
export const TOKEN_WAIT_BANNER = "Renewing your sign-in. Queued messages go once it is renewed.";

export interface OutboxQueueRowProps {
  row: OutboxRow;
  onChanged: () => void;
  text?: string | null;
}

export function OutboxQueueRow({ row, onChanged, text = null }: OutboxQueueRowProps) {
  const { markCancelled, waitingForToken } = useOutboxEvents();
  const [busy, setBusy] = useState(false);
  const state = STATE_TEXT[row.state] ?? (waitingForToken ? WAITING_FOR_TOKEN_TEXT : PENDING_TEXT);
  const age = Math.max(0, Math.floor((Date.now() - row.enqueued_at) / 1000));
  const failed = row.state === "failed_terminal";
  const run = (action: () => Promise<unknown>, done: () => void) => {
    setBusy(true);
    action().then(
      () => {
        setBusy(false);
        done();
      },
      () => setBusy(false),
    );
  };
  return (
    <li className="border-b border-hs-border-light px-4 py-2 last:border-b-0">
      <div className="flex items-center gap-2 text-xs">
        <span className="rounded bg-hs-surface-alt px-1.5 py-px text-[10px] font-semibold tracking-wide text-hs-text-muted uppercase">
          {row.channel}
        </span>
        <span className={cn("font-medium", state.className)}>{state.text}</span>
        <span className="ml-auto text-hs-text-muted tabular-nums">{`${age}s · ${row.attempts} attempts`}</span>
      </div>
      {text !== null && (
        <p className="mt-1 truncate text-sm text-hs-text" title={text}>
          {text}
        </p>
      )}
      {row.last_error && (
        <p className="mt-1 truncate text-xs text-hs-danger" title={row.last_error}>
          {row.last_error}
        </p>
      )}
      <div className="mt-1.5 flex gap-1.5">
        {failed && (
          <Button
            size="xs"
            variant="outline"
            disabled={busy}
            onClick={() => run(() => vdk_outbox_retry_terminal(row.id), onChanged)}
          >
            Retry
          </Button>
        )}
        {/* The outbox cancels only pending rows: a failed row offers Retry alone. */}
        {!failed && (
          <Button
            size="xs"
            variant="ghost"
            disabled={busy || row.state === "in_flight"}
            onClick={() =>
              run(
                () => vdk_outbox_cancel(row.id),
                () => {
                  markCancelled(row.id);
                  onChanged();
                },
              )
            }
          >
            Cancel
          </Button>
        )}
      </div>
    </li>
  );
}

async function readQueue(): Promise<OutboxList> {
  try {
    // with the payloads: the rows' texts are shown
    return await vdk_outbox_list({ limit: LIST_LIMIT, with_payload: true });
  } catch {
    return { rows: [], total: 0 };
  }
}

export default function OutboxQueuePanel({ open, onClose, conversationName }: OutboxQueuePanelProps) {
  const { statusMap, waitingForToken } = useOutboxEvents();
  const entries = useAllPendingEntries();
  // the texts this page wrote, by outbox row
  const typed = useMemo(
    () => new Map(entries.flatMap((e) => (e.outboxId && e.text !== null ? [[e.outboxId, e.text] as const] : []))),
    [entries],
  );
  const list = useQuery({
    queryKey: OUTBOX_LIST_KEY,
    queryFn: readQueue,
    // read again each time the panel opens
    enabled: open,
    staleTime: 0,
  });
  const { refetch } = list;
  useCloseOnEscape(open, onClose);

  const seen = useRef(statusMap);
  useEffect(() => {
    if (seen.current === statusMap) return;
    seen.current = statusMap;
    if (open) void refetch();
  }, [open, statusMap, refetch]);

  if (!open) return null;
  const rows = list.data?.rows ?? [];
  const groups = groupQueueRows(rows);
  const onChanged = () => void refetch();
  const held = waitingForToken && rows.some((r) => r.state === "pending");
  // Its own text colour: the panel is drawn from the status bar, whose light text it would take.
  // It lies between the title bar and the status bar, leaving the window's buttons free.
  return (
    <aside
      aria-label="Outbox queue"
      className="fixed top-9 bottom-[26px] right-0 z-40 flex w-[360px] flex-col border-l border-hs-border bg-hs-surface text-hs-text shadow-xl"
    >
      <header className="flex items-start justify-between border-b border-hs-border px-4 py-3">
        <div>
          <h2 className="text-sm font-semibold text-hs-text">Outbox queue</h2>
          <p className="text-xs text-hs-text-muted tabular-nums">{`${list.data?.total ?? 0} total · ${rows.length} shown`}</p>
        </div>
        <Button variant="ghost" size="icon-sm" aria-label="Close queue viewer" onClick={onClose}>
          <X aria-hidden />
        </Button>
      </header>
      {held && (
        <p role="status" className="border-b border-hs-border bg-hs-warning-light px-4 py-2 text-xs text-hs-text">
          {TOKEN_WAIT_BANNER}
        </p>
      )}
      <div className="flex-1 overflow-y-auto">
        {groups.length === 0 ? (
          <p className="px-4 py-8 text-center text-sm text-hs-text-muted">Queue is empty.</p>
        ) : (
          groups.map((group) => {
            const name = conversationName?.(group.conversationId, group.rows[0].channel) ?? null;
            return (
              <section key={group.conversationId} aria-label={name ?? group.conversationId}>
                <h3
                  title={name ?? undefined}
                  className={cn(
                    "truncate bg-hs-surface-alt px-4 py-1.5 text-hs-text-muted",
                    name ? "text-xs font-medium" : "font-mono text-[11px]",
                  )}
                >
                  {`${name ?? shortConversationId(group.conversationId)} · ${group.rows.length}`}
                </h3>
                <ul>
                  {group.rows.map((row) => (
                    <OutboxQueueRow key={row.id} row={row} onChanged={onChanged} text={queueRowText(row, typed)} />
                  ))}
                </ul>
              </section>
            );
          })
        )}
      </div>
    </aside>
  );
}
