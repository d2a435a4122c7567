// The open conversation of the AI chat: its header, banners, bubbles, the
// reply still arriving, tool runs, attachment chips, the active skill and the
// composer. Files dropped anywhere on the conversation are attached.
import { Check, Paperclip, Plug, ShieldAlert, Sparkles, TriangleAlert, X } from "lucide-react";
import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type DragEvent,
  type KeyboardEvent,
  type WheelEvent,
} from "react";
import { useTranslation } from "react-i18next";
import { useUiStore } from "../shared";
import { FIRST_READ_LIMIT_MS, getUserFromToken, useAuth } from "../auth";
import { copyWithRetention, useAttachments, usePlatformDefaults, type ChatAttachment } from "../files";
import { ToolCallCard, useMcpToolCall, useMcpTools, type McpTool, type ToolCallResult } from "../mcp";
import {
  chatThread,
  clearDraftError,
  dismissKeptRefusal,
  draftSession,
  giveBack,
  ReturnedTexts,
  useAnswersOnTheirWay,
  useDraft,
  useKeptRefusal,
  usePendingThread,
} from "../outbox";
import { errorMessage } from "../bridge";
import { PROVIDERS_UNREADABLE_TEXT, useTenantProviders } from "../providers";
import { activeSkillOf, useSkills } from "../skills";
import { cn } from "../ui";
import { Composer, type ComposerHandle } from "./Composer";
import { contextUsage, tokenUsage } from "./context";
import { isPinned, togglePin, useChats, useMessages, useMessagesRealtime } from "./data";
import { MessageBubble, StreamingBubble, type BubbleActions } from "./MessageBubble";
import { toDisplayMessages, type ShownRow } from "./readable";
import { unansweredQuestions } from "./unanswered";
import {
  buildSummarisePrompt,
  editAndTruncate,
  forkChat,
  isBlockedSend,
  NOTHING_TO_REGENERATE_TEXT,
  popLastExchange,
  readAheadForSend,
  sendFailureText,
  UNREADABLE_QUESTION_TEXT,
  useSendMessage,
  type SendAttachment,
} from "./send";
import { preselectProvider } from "./startChat";
import { PLACEHOLDER_TEXTS } from "./e2ee";
import { parseToolCommand } from "./toolCommand";
import type { DisplayMessage } from "./types";

export interface ToolCallEntry {
  id: string;
  toolName: string;
  args: Record<string, unknown>;
  isLoading: boolean;
  result?: ToolCallResult;
}

const UNSENT_NOTE_ID = "conversation-unsent-attachments";
// the keys that scroll the conversation up
const UP_KEYS = new Set(["ArrowUp", "PageUp", "Home"]);
export const HISTORY_MISSING_TEXT = "This chat's history could not be loaded. It shows once the service answers again.";

const TOOL_FAILED: ToolCallResult = {
  content: [{ type: "text", text: "Tool invocation failed" }],
  isError: true,
  checkpointPending: false,
};

// Bubbles shown at first; scrolling up to the top shows the earlier ones in steps.
const SHOWN_AT_FIRST = 60;
const SHOWN_STEP = 150;
// Of those, the newest drawn at once, then this many earlier ones a frame.
const DRAWN_AT_FIRST = 16;
const DRAW_STEP = 4;

// The rows of the open chat as readable texts; empty while none or when any row fails.
// A message that is the same as in the last list keeps its object, and an
// unchanged list keeps its array, so a list read again (after each realtime
// insert) draws only the bubbles of new or changed rows.
function useDisplayMessages(chatId: string | null, rows: Parameters<typeof toDisplayMessages>[0] | undefined) {
  const [list, setList] = useState<{ chatId: string | null; messages: DisplayMessage[] }>({
    chatId: null,
    messages: [],
  });
  useEffect(() => {
    if (!chatId || !rows || rows.length === 0) {
      setList({ chatId, messages: [] });
      return;
    }
    let current = true;
    toDisplayMessages(rows, chatId).then(
      (messages) =>
        current &&
        setList((last) => {
          if (last.chatId !== chatId) return { chatId, messages };
          const kept = keepUnchanged(last.messages, messages);
          return kept === last.messages ? last : { chatId, messages: kept };
        }),
      () => current && setList({ chatId, messages: [] }),
    );
    return () => {
      current = false;
    };
  }, [chatId, rows]);
  return list.chatId === chatId ? list.messages : [];
}

const sameMessage = (a: DisplayMessage, b: DisplayMessage) =>
  a.id === b.id &&
  a.content === b.content &&
  a.role === b.role &&
  a.createdAt === b.createdAt &&
  a.senderId === b.senderId &&
  a.pending === b.pending &&
  a.outboxId === b.outboxId &&
  a.listedError === b.listedError &&
  a.unsaved === b.unsaved;

function keepUnchanged(last: DisplayMessage[], next: DisplayMessage[]): DisplayMessage[] {
  const byId = new Map(last.map((m) => [m.id, m]));
  let changed = last.length !== next.length;
  const kept = next.map((m, i) => {
    const before = byId.get(m.id);
    const keep = before !== undefined && sameMessage(before, m) ? before : m;
    if (keep !== last[i]) changed = true;
    return keep;
  });
  return changed ? kept : last;
}

function attachmentOf(a: ChatAttachment): SendAttachment | null {
  if (!a.storagePath) return null;
  return {
    filename: a.file.name,
    mimeType: a.storedType ?? a.file.type,
    storagePath: a.storagePath,
    sizeBytes: a.sizeBytes ?? a.file.size,
  };
}

const CHIP_STATE: Record<ChatAttachment["status"], string> = {
  scanning: "Scanning…",
  ready: "Ready",
  sanitised: "Sanitised",
  blocked: "Blocked",
  error: "Not attached",
};

// Why an attachment is not sent: the gateway's rule, the size or type refusal, or the failure.
function attachmentProblem(a: ChatAttachment): string | null {
  if (a.status === "blocked") return a.blockReason ?? a.error ?? "Content policy violation";
  if (a.status === "error") return a.error ?? "Upload failed";
  return null;
}

function AttachmentChip({ attachment, onRemove }: { attachment: ChatAttachment; onRemove: () => void }) {
  const { status, file } = attachment;
  const problem = attachmentProblem(attachment);
  const failed = status === "blocked" || status === "error";
  return (
    <li
      data-status={status}
      className={cn(
        "flex max-w-full items-center gap-1.5 rounded-full border px-2.5 py-1 text-xs",
        failed
          ? "border-hs-danger bg-hs-danger-light text-hs-danger"
          : status === "sanitised"
            ? "border-hs-warning bg-hs-warning-light text-hs-warning"
            : "border-hs-border bg-hs-surface-alt text-hs-text",
      )}
    >
      {status === "blocked" && <ShieldAlert aria-hidden="true" className="size-3.5 shrink-0" />}
      {(status === "sanitised" || status === "error") && (
        <TriangleAlert aria-hidden="true" className="size-3.5 shrink-0" />
      )}
      {status === "ready" && <Check aria-hidden="true" className="size-3.5 shrink-0 text-hs-accent" />}
      <span className="max-w-[100px] shrink-0 truncate" title={file.name}>
        {file.name}
      </span>
      <span
        className={cn(
          "shrink-0",
          status === "scanning" && "animate-pulse text-hs-text-muted",
          status === "ready" && "text-hs-text-muted",
        )}
      >
        {problem ? `${CHIP_STATE[status]}:` : CHIP_STATE[status]}
      </span>
      {problem && (
        <span className="min-w-0 truncate" title={problem}>
          {problem}
        </span>
      )}
      <button
        type="button"
        aria-label={`Remove ${file.name}`}
        onClick={onRemove}
        className="shrink-0 rounded-full p-0.5 hover:bg-hs-surface-hover"
      >
        <X className="size-3" />
      </button>
    </li>
  );
}

function ToolsPanel({
  tools,
  onClose,
  onChoose,
}: {
  tools: McpTool[];
  onClose: () => void;
  onChoose: (tool: McpTool) => void;
}) {
  const [filter, setFilter] = useState("");
  const needle = filter.toLowerCase();
  const shown = tools.filter(
    (tool) => tool.name.toLowerCase().includes(needle) || tool.description.toLowerCase().includes(needle),
  );
  return (
    <section
      className="mx-4 mb-2 flex max-h-64 flex-col rounded-lg border border-hs-border bg-hs-surface shadow-sm"
      aria-label="MCP Tools"
    >
      <header className="flex items-center justify-between border-b border-hs-border-light px-3 py-2">
        <h2 className="text-sm font-semibold text-hs-text">MCP Tools</h2>
        <button
          type="button"
          aria-label="Close"
          onClick={onClose}
          className="rounded p-1 text-hs-text-muted hover:bg-hs-surface-hover"
        >
          <X className="size-3.5" />
        </button>
      </header>
      <input
        autoFocus
        aria-label="Filter tools"
        placeholder="Filter tools…"
        value={filter}
        onChange={(e) => setFilter(e.target.value)}
        className="mx-3 my-2 h-8 rounded-lg border border-hs-border bg-transparent px-2 text-sm text-hs-text outline-none placeholder:text-hs-text-muted"
      />
      <ul className="min-h-0 flex-1 overflow-y-auto px-1 pb-1">
        {shown.map((tool) => {
          const role = tool.requiredRole;
          const refused = !!role && role !== "member" && role !== "user";
          return (
            <li key={`${tool.namespace}/${tool.name}`}>
              <button
                type="button"
                disabled={refused}
                title={refused ? `Requires ${role} role` : undefined}
                onClick={() => {
                  setFilter("");
                  onChoose(tool);
                }}
                className="flex w-full items-start gap-2 rounded-md px-2 py-1.5 text-left hover:bg-hs-surface-hover disabled:opacity-50"
              >
                <Plug aria-hidden="true" className="mt-0.5 size-3.5 shrink-0 text-hs-accent" />
                <span className="flex min-w-0 flex-1 flex-col">
                  <span className="truncate text-sm font-medium text-hs-text">{tool.name}</span>
                  <span className="truncate text-xs text-hs-text-muted">{tool.description}</span>
                </span>
                <span className="shrink-0 text-[10px] text-hs-text-muted">{tool.namespace}</span>
              </button>
            </li>
          );
        })}
      </ul>
    </section>
  );
}

// The bubbles shown. Its own component: a streamed piece, a tool run or a
// banner draws the conversation again, not this list.
const MessageList = memo(function MessageList({
  chatId,
  messages,
  hidden,
  actions,
  pinVersion,
  senderName,
  unanswered,
}: {
  chatId: string;
  messages: DisplayMessage[];
  hidden: number;
  actions: BubbleActions;
  // a pin toggled: the list draws again to show it
  pinVersion: number;
  senderName: SenderName;
  // the user's questions stored without an answer
  unanswered: ReadonlySet<string>;
}) {
  void pinVersion;
  const me = getUserFromToken()?.id ?? null;
  // A question written by another member of a shared chat is theirs: it
  // stands on the other side, under their name.
  const nameOf = (m: DisplayMessage) =>
    m.role === "user" && m.senderId && m.senderId !== me ? senderName(m.senderId) : null;
  return messages
    .slice(hidden)
    .map((m, i, shown) => (
      <MessageBubble
        key={m.id}
        message={m}
        senderName={nameOf(m)}
        pinned={isPinned(chatId, m.id)}
        isLast={i === shown.length - 1}
        unanswered={unanswered.has(m.id)}
        actions={actions}
      />
    ));
});

export type SenderName = (userId: string) => string;
// Without the members' names: the first 8 characters of the id, as the team screen shows them.
export const shortSenderName: SenderName = (userId) => `${userId.slice(0, 8)}…`;

export type ToolCalls = [ToolCallEntry[], React.Dispatch<React.SetStateAction<ToolCallEntry[]>>];

export default function Conversation({
  chatId,
  toolRuns,
  senderName = shortSenderName,
}: {
  chatId: string;
  toolRuns: ToolCalls;
  senderName?: SenderName;
}) {
  const { t } = useTranslation();
  const accountId = useUiStore((s) => s.activeAccountId);
  const selectedProviderId = useUiStore((s) => s.selectedProviderId);
  const selectedModelId = useUiStore((s) => s.selectedModelId);
  const setSelectedProvider = useUiStore((s) => s.setSelectedProvider);
  const setSelectedModel = useUiStore((s) => s.setSelectedModel);
  const setActiveChat = useUiStore((s) => s.setActiveChat);
  const activeSkillId = useUiStore((s) => s.activeSkillId);
  const setActiveSkill = useUiStore((s) => s.setActiveSkill);

  const chats = useChats(accountId);
  const chat = chats.data?.find((c) => c.id === chatId) ?? null;
  // The chat's own row, read when it opens with what a send in it reads (a
  // send decides from it, never from the list, which may have nothing yet).
  const [row, setRow] = useState<{ chatId: string; isTeamChat: boolean } | null>(null);
  useEffect(() => {
    let current = true;
    void readAheadForSend(chatId, useUiStore.getState().activeAccountId).then((r) => {
      if (current && r) setRow({ chatId, isTeamChat: r.is_team_chat });
    });
    return () => {
      current = false;
    };
  }, [chatId]);
  const isTeamChat = chat?.is_team_chat ?? (row?.chatId === chatId ? row.isTeamChat : false);
  // A chat opened with no provider chosen gets the pickers a new chat gets.
  useEffect(() => {
    if (accountId && useUiStore.getState().selectedProviderId === null) void preselectProvider(accountId);
  }, [chatId, accountId]);
  const providers = useTenantProviders(accountId);
  const skills = useSkills(accountId);
  const skill = activeSkillOf(skills.data, activeSkillId);
  const messagesQuery = useMessages(chatId);
  useMessagesRealtime(chatId);
  // the stored rows with the questions not stored yet (or whose queued request waits)
  const shownRows = usePendingThread(chatThread(chatId), messagesQuery.data, messagesQuery.dataUpdatedAt) as
    ShownRow[] | undefined;
  const messages = useDisplayMessages(chatId, shownRows);
  const draftKey = `ai:${chatId}`;
  const draft = useDraft(draftKey);
  const { sendMessage, isSending, streamingText, rateLimitInfo, warningText, asking } = useSendMessage();
  const onTheirWay = useAnswersOnTheirWay();
  const unanswered = useMemo(
    () =>
      unansweredQuestions(messages, {
        me: getUserFromToken()?.id ?? null,
        asking,
        onTheirWay,
        isTeamChat,
      }),
    [messages, asking, onTheirWay, isTeamChat],
  );
  // an answer (or question) of this chat the outbox kept and the service refused
  const keptRefusal = useKeptRefusal(chatId);
  // The chat's history, read when it opens: while the service does not
  // answer (known at start, the read failed, or it is still running past the
  // time limit of a first read) the view says so instead of "Loading…".
  const { serviceUnreachable } = useAuth();
  const [slowHistory, setSlowHistory] = useState(false);
  const loadingHistory = messagesQuery.data === undefined && messagesQuery.fetchStatus === "fetching";
  useEffect(() => {
    setSlowHistory(false);
    if (!loadingHistory) return;
    const timer = setTimeout(() => setSlowHistory(true), FIRST_READ_LIMIT_MS);
    return () => clearTimeout(timer);
  }, [loadingHistory, chatId]);
  const historyMissing =
    messagesQuery.data === undefined &&
    (messagesQuery.isError || messagesQuery.failureCount > 0 || serviceUnreachable === true || slowHistory);
  const {
    attachments,
    readyAttachments,
    hasBlockedAttachment,
    attachFile,
    removeAttachment,
    clearAttachments,
    restoreAttachments,
  } = useAttachments(accountId);
  const scanning = attachments.some((a) => a.status === "scanning");
  // attachments that could not be checked or stored: a send goes without them, and says so
  const unsent = attachments.filter((a) => a.status === "error");
  const unsentNote =
    unsent.length > 0
      ? `Will not be sent: ${unsent.map((a) => `${a.file.name} (${attachmentProblem(a)})`).join(", ")}`
      : null;
  const defaults = usePlatformDefaults();
  const tools = useMcpTools();
  const toolList = tools.data ?? [];
  const toolCall = useMcpToolCall();
  const [toolCalls, setToolCalls] = toolRuns;
  const [toolsOpen, setToolsOpen] = useState(false);
  const [bannerHidden, setBannerHidden] = useState(false);
  // why an action of the view itself (fork, regenerate) did not happen
  const [notice, setNotice] = useState<string | null>(null);
  const [pinVersion, setPinVersion] = useState(0);
  const [shownCount, setShownCount] = useState(SHOWN_AT_FIRST);
  const [drawnCount, setDrawnCount] = useState(DRAWN_AT_FIRST);
  const [dragDepth, setDragDepth] = useState(0);
  const composer = useRef<ComposerHandle>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const end = useRef<HTMLDivElement>(null);
  // the reader is at the end of the conversation: what comes is followed
  const stick = useRef(true);

  useEffect(() => {
    setShownCount(SHOWN_AT_FIRST);
    setDrawnCount(DRAWN_AT_FIRST);
  }, [chatId]);

  // A conversation opened (or just made) is ready to be typed into.
  useEffect(() => composer.current?.focus(), [chatId]);

  // Keep what the handlers read in a ref, so the bubbles' actions stay the same objects.
  const latest = useRef({ chatId, accountId, isTeamChat, messages, sendMessage });
  latest.current = { chatId, accountId, isTeamChat, messages, sendMessage };

  // A send the view does not wait for: a failure is in the banner, and the
  // typed text comes back into the draft of the chat it was written in
  // (with the failure's text, for when that chat is no longer open).
  // A question the compliance policy blocked is stored already: its text is
  // not given back (asking again would be blocked the same way).
  const sendInBackground = useCallback(
    (
      content: string,
      options?: Parameters<typeof sendMessage>[1],
      attachments?: SendAttachment[],
      typed?: string,
      chips?: ChatAttachment[],
    ) => {
      const { chatId: id, accountId: account, isTeamChat: team, sendMessage: send } = latest.current;
      if (!account) return;
      // a new send shows the banner again, also one that fails before it is drawn as sending
      setBannerHidden(false);
      setNotice(null);
      clearDraftError(`ai:${id}`);
      dismissKeptRefusal(id);
      const session = draftSession();
      send({ chatId: id, accountId: account, content, isTeamChat: team, attachments }, options).catch(
        (err: unknown) => {
          if (typed === undefined || isBlockedSend(err)) return;
          // nothing of an ended session comes back: its text and files were that person's
          if (session !== draftSession()) return;
          giveBack(`ai:${id}`, typed, sendFailureText(err), session);
          // the files come back with the text (while this chat is still open)
          if (chips && chips.length > 0) restoreRef.current(chips);
        },
      );
    },
    [],
  );
  const restoreRef = useRef(restoreAttachments);
  restoreRef.current = restoreAttachments;

  const showNotice = useCallback((text: string) => {
    setNotice(text);
    setBannerHidden(false);
  }, []);

  const actions = useMemo<BubbleActions>(
    () => ({
      copy: (m) => copyWithRetention(m.content, latestRetention.current),
      pin: (m) => {
        togglePin(latest.current.chatId, m.id);
        setPinVersion((v) => v + 1);
      },
      fork: (m) => {
        const { chatId: id, accountId: account } = latest.current;
        if (!account) return;
        forkChat(id, m.id, account).then(setActiveChat, (err: unknown) => showNotice(errorMessage(err)));
      },
      rerunEdited: async (m, text) => {
        // the placeholder of a text this device cannot read would replace the
        // stored message and remove every later one
        if (PLACEHOLDER_TEXTS.has(text)) {
          showNotice(UNREADABLE_QUESTION_TEXT);
          return false;
        }
        // refused (the chat could not be read): the editor keeps the text, the banner says why
        const result = await editAndTruncate(latest.current.chatId, m.id, text).catch((err: unknown) => {
          showNotice(errorMessage(err));
          return null;
        });
        if (!result) return false;
        sendInBackground(result.editedContent, { rerunOf: m.id });
        return true;
      },
      // A question stored without an answer, asked again as it stands.
      askAgain: (m) => sendInBackground(m.content, { rerunOf: m.id }),
      // The old reply stays until the new one is stored.
      regenerate: () => {
        popLastExchange(latest.current.chatId).then(
          (last) =>
            last
              ? sendInBackground(last.userContent, { rerunOf: last.userMessageId, replaces: last.replyMessageId })
              : showNotice(NOTHING_TO_REGENERATE_TEXT),
          (err: unknown) => showNotice(errorMessage(err)),
        );
      },
    }),
    [sendInBackground, setActiveChat, showNotice],
  );
  const latestRetention = useRef(defaults.clipboardPiiRetentionSeconds);
  latestRetention.current = defaults.clipboardPiiRetentionSeconds;

  const onSend = useCallback(
    (text: string): boolean => {
      const trimmed = text.trim();
      if (!trimmed || !latest.current.accountId) return false;
      const command = parseToolCommand(trimmed);
      if (command) {
        const id = crypto.randomUUID();
        setToolCalls((list) => [...list, { id, toolName: command.toolName, args: command.args, isLoading: true }]);
        const done = (result: ToolCallResult) =>
          setToolCalls((list) => list.map((e) => (e.id === id ? { ...e, isLoading: false, result } : e)));
        toolCallRef.current.mutateAsync(command).then(done, () => done(TOOL_FAILED));
        return true;
      }
      const files = readyRef.current.map(attachmentOf).filter((a): a is SendAttachment => a !== null);
      // the question asked comes into view, and what follows it
      stick.current = true;
      sendInBackground(trimmed, undefined, files, text, chipsRef.current);
      clearAttachments();
      return true;
    },
    [setToolCalls, sendInBackground, clearAttachments],
  );
  const readyRef = useRef(readyAttachments);
  readyRef.current = readyAttachments;
  const chipsRef = useRef(attachments);
  chipsRef.current = attachments;
  // the mutation's handle is a new object on every render: read through a
  // ref, so the composer's props stay the same while a reply streams
  const toolCallRef = useRef(toolCall);
  toolCallRef.current = toolCall;

  const onAttach = useCallback((file: File) => void attachFile(file), [attachFile]);
  const toggleTools = useCallback(() => setToolsOpen((open) => !open), []);

  const usage = useMemo(() => tokenUsage(messages), [messages]);
  const context = contextUsage(usage.total, selectedModelId);
  const summarise = () => {
    if (!accountId || messages.length < 4) return;
    sendInBackground(buildSummarisePrompt(messages.slice(0, -2)), { withHistory: false });
  };

  // The end of the conversation in view after each change, at most once a
  // frame, while the reader is at the end (or has just opened the chat or
  // asked): a reader who scrolled up stays where they are, also while a reply
  // streams, until they return to the end.
  const scrollFrame = useRef<number | null>(null);
  // a smooth scroll to the end was asked for and has not reached it yet
  const following = useRef(false);
  useLayoutEffect(() => {
    if (!stick.current || scrollFrame.current !== null) return;
    scrollFrame.current = requestAnimationFrame(() => {
      scrollFrame.current = null;
      // (the reader may have moved up since)
      if (!stick.current) return;
      following.current = true;
      end.current?.scrollIntoView({ behavior: "smooth", block: "end" });
    });
  }, [messages, streamingText, toolCalls]);
  useEffect(() => () => void (scrollFrame.current !== null && cancelAnimationFrame(scrollFrame.current)), []);

  // While a reply streams into a conversation that already scrolls, the
  // scrolled content keeps its height for many pieces: a reserve below the
  // end takes what the reply has not yet filled of the current step (one
  // view's height). WebKit rebuilds the scrolled layer's tiles whenever the
  // content's height changes, and on every piece that cost more than half of
  // each streamed frame. The reserve is out of view: the scroll to the end
  // stops above it.
  const reserve = useRef<HTMLDivElement>(null);
  const reserved = useRef(0);
  useLayoutEffect(() => {
    const el = scroller.current;
    const box = reserve.current;
    if (!el || !box) return;
    let next = 0;
    const content = el.scrollHeight - reserved.current;
    if (streamingText !== "" && content > el.clientHeight) {
      const step = Math.max(el.clientHeight, 256);
      next = Math.ceil(content / step) * step - content;
    }
    if (next === reserved.current) return;
    reserved.current = next;
    box.style.height = `${next}px`;
  }, [streamingText]);

  // Earlier bubbles are drawn a few at a time, one step a frame, so the newest
  // ones show at once and no frame waits for all of them. Each step keeps the
  // bubbles in view where they are (or the scroll to the end going on).
  const drawn = Math.min(drawnCount, shownCount, messages.length);
  const hidden = messages.length - drawn;
  const bottomGap = useRef<number | null>(null);
  useEffect(() => {
    if (drawnCount >= shownCount || messages.length === 0) return;
    if (drawnCount >= messages.length) {
      // all of them drawn: later rows show at once
      setDrawnCount(shownCount);
      return;
    }
    const id = requestAnimationFrame(() => {
      const el = scroller.current;
      if (el) bottomGap.current = el.scrollHeight - el.scrollTop;
      setDrawnCount((n) => Math.min(n + DRAW_STEP, shownCount));
    });
    return () => cancelAnimationFrame(id);
  }, [drawnCount, shownCount, messages.length]);
  useLayoutEffect(() => {
    const el = scroller.current;
    const gap = bottomGap.current;
    bottomGap.current = null;
    if (!el || gap === null) return;
    el.scrollTop = el.scrollHeight - gap;
    if (following.current) end.current?.scrollIntoView({ behavior: "smooth", block: "end" });
  }, [drawn]);

  const lastTop = useRef(0);
  const padding = useRef<number | null>(null);
  // the end of the conversation in view at the last scroll
  const showsEnd = useRef(true);
  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    // At the end, or moved up by the reader: no longer following. (A scroll
    // to the end of ours moves up only out of the reserve below the end; the
    // reader's own wheel, pointer or keys end it first.)
    // (the end shows above the pane's bottom padding, where a scroll to it stops)
    padding.current ??= parseFloat(getComputedStyle(el).paddingBottom) || 0;
    const atEnd = el.scrollHeight - reserved.current - padding.current - el.scrollTop - el.clientHeight < 2;
    const movedUp = el.scrollTop < lastTop.current && !following.current;
    showsEnd.current = atEnd;
    if (atEnd || movedUp) following.current = false;
    // back at the end: what comes is followed again; moved up: the reader stays where they are
    if (atEnd) stick.current = true;
    else if (movedUp) stick.current = false;
    lastTop.current = el.scrollTop;
    // scrolled up to the top: draw the next earlier bubbles
    if (following.current || hidden === 0 || drawnCount < shownCount || el.scrollTop > 200) return;
    setShownCount((n) => n + SHOWN_STEP);
  };
  // A view that showed the end keeps it in view when its height changes (the
  // window made smaller keeps the scroll position, which would hide the end).
  useEffect(() => {
    const el = scroller.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    let height = el.clientHeight;
    const observer = new ResizeObserver(() => {
      if (el.clientHeight === height) return;
      height = el.clientHeight;
      if (showsEnd.current || following.current) el.scrollTop = el.scrollHeight - reserved.current - el.clientHeight;
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  // The user's own scrolling ends a scroll to the end that is still going on;
  // a move up (a wheel turned up, a key that goes up) stops following at
  // once: the next piece of a streaming reply would otherwise scroll to the
  // end again before the move shows in a scroll.
  const userScroll = () => void (following.current = false);
  const wheel = (e: WheelEvent<HTMLDivElement>) => {
    following.current = false;
    if (e.deltaY < 0) stick.current = false;
  };
  const key = (e: KeyboardEvent<HTMLDivElement>) => {
    following.current = false;
    if (UP_KEYS.has(e.key)) stick.current = false;
  };

  const hasFiles = (e: DragEvent) => [...(e.dataTransfer?.types ?? [])].includes("Files");
  const drag = {
    onDragEnter: (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      setDragDepth((d) => d + 1);
    },
    onDragOver: (e: DragEvent) => {
      if (hasFiles(e)) e.preventDefault();
    },
    onDragLeave: (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      setDragDepth((d) => Math.max(0, d - 1));
    },
    onDrop: (e: DragEvent) => {
      e.preventDefault();
      setDragDepth(0);
      for (const file of [...(e.dataTransfer?.files ?? [])]) void attachFile(file);
    },
  };

  const provider = providers.data?.find((p) => p.id === selectedProviderId) ?? null;
  // (a refusal the outbox tells of comes later than what was dismissed)
  const bannerText = bannerHidden ? keptRefusal : (notice ?? warningText ?? keptRefusal ?? draft.error);

  return (
    <section className="relative flex min-w-0 flex-1 flex-col bg-hs-surface" aria-label="Conversation" {...drag}>
      {/* wraps in a narrow window: the pickers go under the title */}
      <header className="flex flex-wrap items-center gap-x-3 gap-y-1.5 border-b border-hs-border px-4 py-2.5">
        <h2 className="min-w-0 truncate text-base font-semibold text-hs-text">{chat?.title ?? t("chat.newChat")}</h2>
        {isTeamChat && (
          <span className="rounded-full bg-hs-accent-light px-2 py-0.5 text-[11px] font-medium text-hs-accent">
            Team
          </span>
        )}
        {providers.data && providers.data.length > 0 ? (
          <div className="flex min-w-0 items-center gap-2">
            <select
              aria-label="Provider"
              value={selectedProviderId ?? ""}
              onChange={(e) => {
                setSelectedProvider(e.target.value || null);
                setSelectedModel(null);
              }}
              className="h-8 rounded-lg border border-hs-border bg-hs-surface px-2 text-sm text-hs-text"
            >
              <option value="">Provider</option>
              {providers.data.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.displayName}
                </option>
              ))}
            </select>
            {provider && (
              <select
                aria-label="Model"
                value={selectedModelId ?? ""}
                onChange={(e) => setSelectedModel(e.target.value || null)}
                className="h-8 min-w-0 max-w-56 rounded-lg border border-hs-border bg-hs-surface px-2 text-sm text-hs-text"
              >
                <option value="">Model</option>
                {provider.models.map((m) => (
                  <option key={m.id} value={m.id}>
                    {m.displayName}
                  </option>
                ))}
              </select>
            )}
          </div>
        ) : providers.data ? (
          <span className="text-xs text-hs-text-muted">No providers configured</span>
        ) : providers.isError ? (
          <span className="text-xs text-hs-text-muted">{PROVIDERS_UNREADABLE_TEXT}</span>
        ) : null}
        <div className="ml-auto flex items-center gap-2 text-xs text-hs-text-muted">
          <span>
            ~{usage.total.toLocaleString()} tokens
            {rateLimitInfo?.remaining ? ` · ${rateLimitInfo.remaining}/${rateLimitInfo.total ?? ""} remaining` : ""}
          </span>
          {context.warn && (
            <button
              type="button"
              title="Summarise conversation to free context"
              onClick={summarise}
              className="rounded-md border border-hs-warning px-2 py-0.5 text-hs-warning hover:bg-hs-warning-light"
            >
              Summarise
            </button>
          )}
        </div>
      </header>
      {context.warn && (
        <div
          role="status"
          className="flex items-center gap-2 border-b border-hs-warning bg-hs-warning-light px-4 py-2 text-sm text-hs-warning"
        >
          <TriangleAlert aria-hidden="true" className="size-4 shrink-0" />
          {t("chat.contextWarning")}
        </div>
      )}
      {bannerText && (
        <div
          role="alert"
          className="flex items-center gap-2 border-b border-hs-danger bg-hs-danger-light px-4 py-2 text-sm text-hs-danger"
        >
          <ShieldAlert aria-hidden="true" className="size-4 shrink-0" />
          <span className="min-w-0 flex-1">{bannerText}</span>
          <button
            type="button"
            aria-label="Dismiss"
            onClick={() => {
              setBannerHidden(true);
              draft.clearError();
              dismissKeptRefusal(chatId);
            }}
            className="rounded p-1 hover:bg-hs-surface-hover"
          >
            <X className="size-3.5" />
          </button>
        </div>
      )}
      {/* The message area takes its size from the column, never from its
          content: with size and layout containment a growing reply is laid
          out inside it alone. Without it every streamed piece reached the
          window's layout, and each frame drew the page again from the left
          rail to the status bar. */}
      <div
        ref={scroller}
        onScroll={onScroll}
        onWheel={wheel}
        onPointerDown={userScroll}
        onKeyDown={key}
        className="min-h-0 flex-1 overflow-y-auto px-6 py-4 [contain:size_layout]"
      >
        {historyMissing && (
          <p role="status" className="mb-3 text-sm text-hs-text-muted">
            {HISTORY_MISSING_TEXT}
          </p>
        )}
        {messagesQuery.isLoading && messages.length === 0 && !historyMissing ? (
          <p className="text-sm text-hs-text-muted">{t("common.loading")}</p>
        ) : (
          <ol className="flex flex-col gap-1.5" aria-label="Messages">
            <MessageList
              chatId={chatId}
              messages={messages}
              hidden={hidden}
              actions={actions}
              pinVersion={pinVersion}
              senderName={senderName}
              unanswered={unanswered}
            />
            {streamingText !== "" && <StreamingBubble text={streamingText} />}
            {toolCalls.map((entry) => (
              <li key={entry.id}>
                <ToolCallCard
                  toolName={entry.toolName}
                  inputArgs={entry.args}
                  result={entry.result}
                  taintVerdict={entry.result?.taintVerdict}
                  taintCategory={entry.result?.taintCategory}
                  taintMessage={entry.result?.taintMessage}
                  checkpointPending={entry.result?.checkpointPending}
                  isLoading={entry.isLoading}
                />
              </li>
            ))}
          </ol>
        )}
        <div ref={end} />
        <div ref={reserve} aria-hidden="true" />
      </div>
      {attachments.length > 0 && (
        <ul className="flex flex-wrap gap-2 px-4 pt-2" aria-label="Attachments">
          {attachments.map((a) => (
            <AttachmentChip key={a.file.name} attachment={a} onRemove={() => removeAttachment(a.file)} />
          ))}
        </ul>
      )}
      {unsentNote && (
        <p id={UNSENT_NOTE_ID} role="status" className="px-4 pt-1.5 text-xs text-hs-danger">
          {unsentNote}
        </p>
      )}
      {skill && (
        <div className="mx-4 mt-2 flex items-center gap-2 rounded-lg bg-hs-accent-light px-3 py-1.5 text-xs text-hs-accent">
          <Sparkles aria-hidden="true" className="size-3.5" />
          <span className="font-medium">{skill.name}</span>
          {skill.provider && (
            <span>
              ({skill.provider}
              {skill.model ? ` / ${skill.model}` : ""})
            </span>
          )}
          <button
            type="button"
            title="Remove active skill"
            aria-label="Remove active skill"
            onClick={() => setActiveSkill(null)}
            className="ml-auto rounded p-0.5 hover:bg-hs-surface-hover"
          >
            <X className="size-3" />
          </button>
        </div>
      )}
      {toolsOpen && toolList.length > 0 && (
        <ToolsPanel
          tools={toolList}
          onClose={() => setToolsOpen(false)}
          onChoose={(tool) => {
            composer.current?.setText(`/tool ${tool.name} `);
            composer.current?.focus();
            setToolsOpen(false);
          }}
        />
      )}
      <ReturnedTexts draftKey={draftKey} className="px-4 pt-2" />
      <Composer
        ref={composer}
        draftKey={draftKey}
        isSending={isSending}
        isScanning={scanning}
        hasBlocked={hasBlockedAttachment}
        hasTools={toolList.length > 0}
        onToggleTools={toggleTools}
        onAttach={onAttach}
        onSend={onSend}
        unsentNoteId={unsentNote ? UNSENT_NOTE_ID : undefined}
        sendTitle={unsent.length > 0 ? `Send without ${unsent.map((a) => a.file.name).join(", ")}` : undefined}
      />
      {dragDepth > 0 && (
        <div className="pointer-events-none absolute inset-0 z-10 flex flex-col items-center justify-center gap-2 border-2 border-dashed border-hs-accent bg-hs-surface/80 text-hs-accent">
          <Paperclip aria-hidden="true" className="size-8" />
          <p className="text-sm font-medium">{t("chat.dropFiles", { defaultValue: "Drop files to attach" })}</p>
        </div>
      )}
    </section>
  );
}
