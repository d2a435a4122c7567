// What both threads share: display names, the presence dot, the message
// bubble with its outbox note, the composer, and the display texts of rows.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { SendHorizontal } from "lucide-react";
import { errorMessage } from "../bridge";
import { readableNow, readableWith } from "../chat";
import {
  FailedMessageActions,
  draftSession,
  giveBack,
  markRetried,
  pendingBubbleState,
  QueuedNote,
  RetryingBadge,
  ReturnedTexts,
  takeDraft,
  useDraft,
  useOutboxEvents,
  useRetried,
  type PendingRowFields,
} from "../outbox";
import type { PresenceEntry } from "../presence";
import { Button, cn } from "../ui";
import type { AccountMember } from "./members";

export type DisplayName = (userId: string) => string;

// A member's name; else the first 8 characters of the id and "…".
export function displayNameOf(members: ReadonlyMap<string, AccountMember>): DisplayName {
  return (userId) => {
    const name = members.get(userId)?.name;
    return name ? name : `${userId.slice(0, 8)}…`;
  };
}

// In the pickers and the members panel the fallback is the 8 characters alone.
export function pickerName(member: AccountMember | undefined, userId: string): string {
  return member?.name ? member.name : userId.slice(0, 8);
}

export type PresenceWord = "Online" | "Away" | "Offline";

export function presenceOf(map: ReadonlyMap<string, PresenceEntry>, userId: string): PresenceWord {
  const status = map.get(userId)?.status;
  return status === "online" ? "Online" : status === "away" ? "Away" : "Offline";
}

const DOT: Record<PresenceWord, string> = {
  Online: "bg-hs-accent",
  Away: "bg-hs-warning",
  Offline: "bg-neutral-400 dark:bg-neutral-500",
};

export function PresenceDot({ word, className }: { word: PresenceWord; className?: string }) {
  return (
    <span
      role="img"
      aria-label={word}
      data-presence={word.toLowerCase()}
      className={cn("inline-block size-2 shrink-0 rounded-full", DOT[word], className)}
    />
  );
}

export function initialsOf(name: string): string {
  const parts = name.replace(/…$/, "").trim().split(/\s+/).filter(Boolean);
  return (parts.length > 1 ? parts[0][0] + parts[parts.length - 1][0] : (parts[0] ?? "?").slice(0, 2)).toUpperCase();
}

export function Avatar({ name, presence }: { name: string; presence?: PresenceWord }) {
  return (
    <span className="relative inline-flex size-8 shrink-0 items-center justify-center rounded-full bg-hs-accent-light text-[11px] font-semibold text-hs-accent">
      {initialsOf(name)}
      {presence && (
        <PresenceDot word={presence} className="absolute -right-0.5 -bottom-0.5 size-2.5 ring-2 ring-hs-surface" />
      )}
    </span>
  );
}

// ---- rows and their texts ----

export interface ThreadRow extends PendingRowFields {
  id: string;
  sender_id: string | null;
  content: unknown;
  created_at: string;
}

// A thread's row: a stored row, or a pending entry's (with its outbox note).
export type ThreadRowOf<R> = R & PendingRowFields;

const openingKey = (row: ThreadRow) => `${row.id}\u0000${JSON.stringify(row.content)}`;

// The texts of the rows, by row id. Each row's text is opened once (kept by
// row id and content in the chat area's readable texts), so a change of the
// rows opens only new or changed rows; texts known without opening (plain
// rows, the user's own pending messages, rows opened before) are there at
// once, and each opened text shows as soon as it is ready. A row whose text
// is not known yet maps to nothing.
export function useDisplayTexts<R extends ThreadRow>(
  rows: readonly R[],
  textOf: (row: R) => Promise<string>,
  mark?: string,
): Map<string, string> {
  // texts this thread opened, by row id and content (placeholders too, which
  // the shared cache does not keep: they are asked again when the thread is
  // shown anew); a row read again (its read mark set) is the same row
  const opened = useRef(new Map<string, string>());
  const opening = useRef(new Set<string>());
  const [version, setVersion] = useState(0);
  const textRef = useRef(textOf);
  textRef.current = textOf;
  const texts = useMemo(() => {
    void version;
    const map = new Map<string, string>();
    for (const r of rows) {
      const text = r._text ?? readableNow(r) ?? opened.current.get(openingKey(r));
      if (text !== undefined) map.set(r.id, text);
    }
    return map;
  }, [rows, version]);
  // An opening outlives a change of the rows (it is not started again): its
  // text is drawn whenever it is ready, while the thread is shown.
  const shown = useRef(true);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);
  useEffect(() => {
    for (const r of rows) {
      if (r._text !== undefined || readableNow(r) !== undefined) continue;
      const key = openingKey(r);
      if (opening.current.has(key)) continue;
      opening.current.add(key);
      void readableWith(r, () => textRef.current(r)).then((text) => {
        opened.current.set(key, text);
        if (shown.current) setVersion((v) => v + 1);
      });
    }
  }, [rows]);
  const ready = texts.size === rows.length;
  useEffect(() => {
    if (mark && ready && rows.length > 0) performance.mark(mark, { detail: { rows: rows.length } });
  }, [mark, ready, rows.length]);
  return texts;
}

const TIME = new Intl.DateTimeFormat("en-GB", { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
const DAY = new Intl.DateTimeFormat("en-GB", { day: "2-digit", month: "2-digit", year: "numeric" });

// The time of day for a message of today; the date before it for any other day.
export function messageTime(iso: string, now: Date = new Date()): string {
  const at = new Date(iso);
  if (Number.isNaN(at.getTime())) return iso;
  const today =
    at.getFullYear() === now.getFullYear() && at.getMonth() === now.getMonth() && at.getDate() === now.getDate();
  return today ? TIME.format(at) : `${DAY.format(at)} ${TIME.format(at)}`;
}

// ---- the bubble ----

export interface MessageBubbleProps {
  row: ThreadRow;
  text: string | undefined;
  own: boolean;
  senderName: string | null;
  mentioned: boolean;
}

export function MessageBubble({ row, text, own, senderName, mentioned }: MessageBubbleProps) {
  const outbox = useOutboxEvents();
  const retried = useRetried();
  const state = pendingBubbleState(row, outbox, retried);
  if (state.kind === "cancelled") return null;
  const failed = state.kind === "failed" || state.kind === "expired";
  const pending = row._pending === true && state.kind !== "sent";
  let note: ReactNode = null;
  if (state.kind === "retrying") note = <RetryingBadge attempt={state.attempt} nextAtMs={state.nextAtMs} />;
  else if (state.kind === "queued") note = <QueuedNote waitingForToken={state.waitingForToken} />;
  else if (state.kind === "failed")
    note = (
      <FailedMessageActions
        id={state.id}
        lastError={state.lastError}
        onRetried={() => markRetried(state.id, outbox.statusMap.get(state.id))}
      />
    );
  else if (state.kind === "expired")
    note = <FailedMessageActions id={row._outbox_id!} lastError="expired" actions={false} />;

  return (
    <li
      data-message-id={row.id}
      data-outbox={state.kind}
      className={cn("flex flex-col gap-1", own ? "items-end" : "items-start")}
    >
      {senderName && <span className="px-1 text-[11px] font-medium text-hs-text-muted">{senderName}</span>}
      <div
        className={cn(
          "max-w-[75%] px-3.5 py-2 text-sm leading-relaxed break-words whitespace-pre-wrap shadow-xs",
          own ? "rounded-[16px_16px_4px_16px]" : "rounded-[16px_16px_16px_4px]",
          failed
            ? "bg-hs-danger-light text-hs-danger ring-1 ring-hs-danger/30"
            : own && pending
              ? "bg-hs-accent/60 text-hs-accent-fg"
              : own
                ? "bg-hs-accent text-hs-accent-fg"
                : "bg-hs-surface-alt text-hs-text",
          mentioned && "border-l-[3px] border-l-hs-accent",
        )}
      >
        {text ?? <span className="opacity-60">…</span>}
      </div>
      <span className="flex items-center gap-2 px-1">
        {note}
        {!note && (
          <time dateTime={row.created_at} className="text-[10px] text-hs-text-muted tabular-nums">
            {messageTime(row.created_at)}
          </time>
        )}
      </span>
    </li>
  );
}

// ---- the composer ----

export interface MessageComposerProps {
  value: string;
  onChange: (value: string) => void;
  onSend: () => void;
  disabled: boolean;
}

export function MessageComposer({ value, onChange, onSend, disabled }: MessageComposerProps) {
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      onSend();
    }
  };
  return (
    <div className="flex items-center gap-2 rounded-xl border border-hs-border bg-hs-surface px-3 py-1.5 shadow-xs focus-within:border-hs-accent focus-within:ring-2 focus-within:ring-hs-accent/20">
      <input
        className="min-w-0 flex-1 bg-transparent py-1 text-sm text-hs-text outline-none placeholder:text-hs-text-muted"
        placeholder="Type a message…"
        aria-label="Message"
        value={value}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={onKeyDown}
      />
      <Button
        size="icon-sm"
        aria-label="Send message"
        className="bg-hs-accent text-hs-accent-fg hover:bg-hs-accent-hover"
        disabled={disabled}
        onClick={onSend}
      >
        <SendHorizontal aria-hidden />
      </Button>
    </div>
  );
}

// The composer of a thread. Each conversation has its own draft (the outbox
// area's drafts), so text typed for one is never sent to another. Sending
// takes the text at once (the thread shows it as a pending message); a send
// the page or the outbox refuses puts its text back, as it was typed, into
// the draft of the conversation it was written in (beside the composer when
// it holds text), with the refusal's text beneath.
export const NO_ACTIVE_ACCOUNT_TEXT = "Cannot send: no account is active";

export function ThreadComposer({
  draftKey,
  send,
}: {
  // the conversation's draft
  draftKey: string;
  send: (text: string) => Promise<unknown>;
}) {
  const draft = useDraft(draftKey);
  const onSend = () => {
    const text = draft.text.trim();
    if (!text) return;
    const key = draftKey;
    const session = draftSession();
    takeDraft(key);
    send(text).catch((err: unknown) => giveBack(key, text, errorMessage(err), session));
  };
  return (
    <div className="border-t border-hs-border bg-hs-surface px-4 pt-3 pb-3">
      <ReturnedTexts draftKey={draftKey} className="mb-2" />
      <MessageComposer
        value={draft.text}
        onChange={draft.setText}
        onSend={onSend}
        disabled={draft.text.trim() === ""}
      />
      {draft.error && (
        <p role="alert" className="mt-1.5 px-1 text-xs text-hs-danger">
          {draft.error}
        </p>
      )}
    </div>
  );
}

// How near the end (in pixels) still counts as at the end.
const AT_END_SLACK = 24;

// A scrolling thread. A user at its end (and a thread just opened) keeps the
// newest row in view as rows arrive and texts open; one who scrolled up to
// read stays where they are.
export function ThreadList({ children, count, thread }: { children: ReactNode; count: number; thread: string }) {
  const scroller = useRef<HTMLDivElement | null>(null);
  const list = useRef<HTMLUListElement | null>(null);
  const end = useRef<HTMLDivElement | null>(null);
  const atEnd = useRef(true);
  // the reader's place when it was last known: scrolled offset and the content's height
  const seen = useRef<{ top: number; height: number } | null>(null);
  const toEnd = () => end.current?.scrollIntoView?.({ block: "end" });
  const note = (el: HTMLDivElement | null) => {
    seen.current = el ? { top: el.scrollTop, height: el.scrollHeight } : null;
  };
  // Follows the new content only while the reader is at the end. A scroll up
  // the browser has not reported yet (its event comes with the next frame,
  // after rows that arrived in between) counts too: the view moved up and is
  // away from the end of the content as it was before it grew. (A window made
  // smaller or larger moves the view without the reader leaving the end.)
  const follow = () => {
    const el = scroller.current;
    const before = seen.current;
    if (
      el &&
      before &&
      el.scrollTop < before.top - AT_END_SLACK &&
      before.height - el.scrollTop - el.clientHeight > AT_END_SLACK
    ) {
      atEnd.current = false;
    }
    if (atEnd.current) toEnd();
    note(el);
  };
  // another thread opens at its end
  useLayoutEffect(() => {
    atEnd.current = true;
    seen.current = null;
  }, [thread]);
  useLayoutEffect(follow, [count, thread]);
  // texts opened later make rows taller: still at the end
  useEffect(() => {
    const el = list.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => follow());
    observer.observe(el);
    return () => observer.disconnect();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- follow reads only refs: the observer is made once
  }, []);
  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    atEnd.current = el.scrollHeight - el.scrollTop - el.clientHeight <= AT_END_SLACK;
    note(el);
  };
  return (
    <div ref={scroller} onScroll={onScroll} className="min-h-0 flex-1 overflow-y-auto px-5 py-4">
      <ul ref={list} aria-label="Messages" className="flex flex-col gap-3">
        {children}
      </ul>
      <div ref={end} />
    </div>
  );
}

// Members whose name holds the search text, in any case.
export function filterMembers(
  members: readonly AccountMember[],
  search: string,
  exclude: (m: AccountMember) => boolean,
) {
  const needle = search.toLowerCase();
  return members.filter((m) => !exclude(m) && m.name.toLowerCase().includes(needle));
}

export function EmptyPane({ icon, text }: { icon: ReactNode; text: string }) {
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-3 text-center text-sm text-hs-text-muted">
      <span className="flex size-12 items-center justify-center rounded-full bg-hs-surface-alt text-hs-text-muted">
        {icon}
      </span>
      {text}
    </div>
  );
}
