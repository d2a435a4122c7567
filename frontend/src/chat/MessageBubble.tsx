// One message of the conversation and the reply that is still arriving.
// A bubble is memoised on its message, its pin and whether it is the last:
// a streamed piece or a keystroke in the composer does not draw it again.
import { Check, CircleAlert, Clock, Copy, GitBranch, Pencil, Pin, RefreshCw } from "lucide-react";
import { memo, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import {
  FailedMessageActions,
  markRetried,
  pendingBubbleState,
  QUEUED_FOR_TOKEN_NOTE,
  RetryingBadge,
  useOutboxEvents,
  useRetried,
} from "../outbox";
import { Button, cn, Textarea } from "../ui";
import { useBlockedQuestion } from "./blocked";
import { Markdown, StreamingMarkdown } from "./Markdown";
import type { DisplayMessage } from "./types";

export interface BubbleActions {
  copy: (message: DisplayMessage) => Promise<boolean>;
  pin: (message: DisplayMessage) => void;
  fork: (message: DisplayMessage) => void;
  rerunEdited: (message: DisplayMessage, text: string) => Promise<boolean>;
  regenerate: () => void;
  // a question stored without an answer, asked again
  askAgain: (message: DisplayMessage) => void;
}

export interface MessageBubbleProps {
  message: DisplayMessage;
  // another member's question in a shared chat: their name; null for the user's own and the AI's
  senderName?: string | null;
  pinned: boolean;
  // the last message of the list, offered regenerate when it is a reply
  isLast: boolean;
  // the user's question, stored without an answer (offered to be asked again when it is the last)
  unanswered?: boolean;
  actions: BubbleActions;
}

const COPIED_MS = 2000;
export const BLOCKED_NOTE = "Not answered: blocked by HeathStall compliance policy";
export const UNANSWERED_NOTE = "Answer not received";
export const ASK_AGAIN_LABEL = "Ask again";
export const UNSAVED_NOTE = "Not saved yet: kept on this computer until the service stores it";

// No shadow: a reply that grows on every streamed piece would have its whole
// blurred shadow drawn again each time, about a third of each streamed frame.
const BUBBLE = "max-w-[75%] px-4 py-2.5 text-sm";
const USER_BUBBLE = "rounded-[16px_16px_4px_16px] bg-hs-accent text-hs-accent-fg";
const OTHER_COLOURS = "bg-hs-surface-alt text-hs-text";
const OTHER_BUBBLE = cn("rounded-[16px_16px_16px_4px]", OTHER_COLOURS);

function ActionButton({
  label,
  onClick,
  active,
  children,
}: {
  label: string;
  onClick: () => void;
  active?: boolean;
  children: React.ReactNode;
}) {
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      aria-pressed={active}
      onClick={onClick}
      className={cn(
        "rounded p-1 text-hs-text-muted transition-colors hover:bg-hs-surface-hover hover:text-hs-text",
        active && "text-hs-accent",
      )}
    >
      {children}
    </button>
  );
}

// Under a question whose queued request waits: queued, retrying, or failed with Retry.
function OutboxNote({ message }: { message: DisplayMessage }) {
  const outbox = useOutboxEvents();
  const retried = useRetried();
  const state = pendingBubbleState(
    { _pending: message.pending ? true : undefined, _outbox_id: message.outboxId, _listed_error: message.listedError },
    outbox,
    retried,
  );
  switch (state.kind) {
    case "queued":
      return (
        <span className="inline-flex items-center gap-1 px-1 text-[11px] text-hs-text-muted">
          <Clock aria-hidden className="size-3" />
          {state.waitingForToken ? QUEUED_FOR_TOKEN_NOTE : "Queued"}
        </span>
      );
    case "retrying":
      return <RetryingBadge attempt={state.attempt} nextAtMs={state.nextAtMs} />;
    case "failed":
      return (
        <FailedMessageActions
          id={state.id}
          lastError={state.lastError}
          onRetried={() => markRetried(state.id, outbox.statusMap.get(state.id))}
        />
      );
    case "expired":
      return <FailedMessageActions id={message.outboxId!} lastError="expired" actions={false} />;
    default:
      return null;
  }
}

export const MessageBubble = memo(function MessageBubble({
  message,
  senderName = null,
  pinned,
  isLast,
  unanswered = false,
  actions,
}: MessageBubbleProps) {
  const { t } = useTranslation();
  // the user's own question (another member's stands with the replies)
  const isUser = message.role === "user" && senderName === null;
  const blocked = useBlockedQuestion(message.id);
  const [copied, setCopied] = useState(false);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState("");
  const copiedTimer = useRef<number | null>(null);
  const editor = useRef<HTMLTextAreaElement>(null);

  useEffect(() => () => void (copiedTimer.current !== null && window.clearTimeout(copiedTimer.current)), []);
  useEffect(() => {
    if (editing) editor.current?.focus();
  }, [editing]);

  const copy = async () => {
    if (!(await actions.copy(message))) return;
    setCopied(true);
    if (copiedTimer.current !== null) window.clearTimeout(copiedTimer.current);
    copiedTimer.current = window.setTimeout(() => setCopied(false), COPIED_MS);
  };

  const rerun = async () => {
    if (await actions.rerunEdited(message, draft.trim())) setEditing(false);
  };

  return (
    <li
      className={cn("group flex flex-col gap-0.5", isUser ? "items-end" : "items-start")}
      data-role={message.role}
      data-message-id={message.id}
      data-own={isUser ? "true" : undefined}
    >
      {senderName !== null && <span className="px-1 text-[11px] font-medium text-hs-text-muted">{senderName}</span>}
      {editing ? (
        <div className="flex w-full max-w-[75%] flex-col gap-2">
          <Textarea
            ref={editor}
            aria-label="Edit message"
            className="min-h-[60px]"
            value={draft}
            onChange={(e) => setDraft(e.target.value)}
          />
          <div className="flex justify-end gap-2">
            <Button variant="outline" size="sm" onClick={() => setEditing(false)}>
              {t("common.cancel")}
            </Button>
            <Button size="sm" disabled={draft.trim() === ""} onClick={() => void rerun()}>
              Re-run
            </Button>
          </div>
        </div>
      ) : (
        <div className={cn("relative", BUBBLE, isUser ? USER_BUBBLE : OTHER_BUBBLE)}>
          {pinned && (
            <Pin
              aria-label="Pinned"
              className="absolute -top-2 -right-2 size-4 rotate-45 rounded-full bg-hs-surface p-0.5 text-hs-accent shadow-xs"
            />
          )}
          {message.role === "assistant" ? (
            <Markdown text={message.content} />
          ) : (
            <div className="whitespace-pre-wrap break-words">{message.content}</div>
          )}
        </div>
      )}
      {message.outboxId && <OutboxNote message={message} />}
      {blocked && <span className="px-1 text-[11px] text-hs-danger">{BLOCKED_NOTE}</span>}
      {unanswered && !blocked && !editing && (
        <span className="inline-flex items-center gap-1 px-1 text-[11px] text-hs-danger">
          <CircleAlert aria-hidden className="size-3" />
          {UNANSWERED_NOTE}
          {isLast && (
            <button
              type="button"
              onClick={() => actions.askAgain(message)}
              className="ml-1 inline-flex items-center gap-1 rounded px-1 font-medium text-hs-accent underline-offset-2 hover:underline"
            >
              <RefreshCw aria-hidden className="size-3" />
              {ASK_AGAIN_LABEL}
            </button>
          )}
        </span>
      )}
      {message.unsaved && (
        <span className="inline-flex items-center gap-1 px-1 text-[11px] text-hs-text-muted">
          <Clock aria-hidden className="size-3" />
          {UNSAVED_NOTE}
        </span>
      )}
      {!editing && message.pending && (
        <div className="flex h-6 items-center gap-0.5 opacity-0 transition-opacity group-focus-within:opacity-100 group-hover:opacity-100">
          <ActionButton label={t("chat.copy")} onClick={() => void copy()} active={copied}>
            {copied ? <Check className="size-3.5" /> : <Copy className="size-3.5" />}
          </ActionButton>
        </div>
      )}
      {!editing && !message.pending && (
        <div className="flex h-6 items-center gap-0.5 opacity-0 transition-opacity group-focus-within:opacity-100 group-hover:opacity-100">
          <ActionButton label={t("chat.copy")} onClick={() => void copy()} active={copied}>
            {copied ? <Check className="size-3.5" /> : <Copy className="size-3.5" />}
          </ActionButton>
          <ActionButton label={t("chat.pin")} onClick={() => actions.pin(message)} active={pinned}>
            <Pin className="size-3.5" />
          </ActionButton>
          <ActionButton label="Fork" onClick={() => actions.fork(message)}>
            <GitBranch className="size-3.5" />
          </ActionButton>
          {isUser && (
            <ActionButton
              label="Edit"
              onClick={() => {
                setDraft(message.content);
                setEditing(true);
              }}
            >
              <Pencil className="size-3.5" />
            </ActionButton>
          )}
          {isLast && message.role === "assistant" && (
            <ActionButton label={t("chat.regenerate")} onClick={actions.regenerate}>
              <RefreshCw className="size-3.5" />
            </ActionButton>
          )}
        </div>
      )}
    </li>
  );
});

// A reply still streaming is open at the bottom: only its top corners are
// round. A box whose bottom corners are round is drawn whole again whenever
// its height changes, and this one grows on every frame; with square bottom
// corners only the new text is drawn.
const STREAMING_BUBBLE = cn("rounded-t-[16px]", OTHER_COLOURS);

// The reply of the running streamed send, as Markdown with a cursor after it.
export const StreamingBubble = memo(function StreamingBubble({ text }: { text: string }) {
  return (
    <li className="flex flex-col items-start" data-role="assistant" data-streaming="true" data-length={text.length}>
      <div className={cn(BUBBLE, STREAMING_BUBBLE)}>
        <StreamingMarkdown text={text} />
        <span aria-hidden="true" className="animate-pulse text-hs-accent">
          ▊
        </span>
      </div>
    </li>
  );
});
