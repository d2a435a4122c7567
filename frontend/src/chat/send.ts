// Sending a message of the AI chat. The provider, model and system prompt
// come from the active skill, the pickers and the chat's project; then the
// AI channel's state decides: up, the reply is streamed through
// send_message_stream (with retries) and both rows are written here; down,
// the request goes to the outbox's channel "ai", which delivers it when the
// service answers and writes the reply into the chat itself.
//
// Every request carries the conversation so far (the chat's earlier
// messages, oldest dropped first to fit the model's window or the outbox's
// payload limit), so that a follow-up question is answered in context.
//
// A send never waits on the network to be kept: what it reads (the chat's
// row, the skill's provider, the project's prompt, the mode and keys of an
// encrypted chat) is read fail-fast and falls back to what this session last
// read (auth's known reads); a queued send takes the history the query cache
// holds. The question shows at once as a pending row of the chat (the outbox
// area's pending rows) under the id its stored row gets; a queued question
// travels in the queued request's metadata, so it is kept across a restart:
// the outbox's write-back stores it before the reply, and the page as soon as
// the service answers (with that id, so it is never stored twice).
//
// The chat's own row decides what a send is: its account's mode and its team
// flag decide the encryption (never a chat list, which may be empty). A
// streamed send none of whose attempts reached the service (nothing was sent:
// the question's insert or the stream could not connect) is queued like one
// made offline; an encrypted team chat never queues.
import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { queryClient as sharedQueryClient, useUiStore } from "../shared";
import {
  checkSession,
  failFast,
  FIRST_READ_LIMIT_MS,
  FRESH_READ_BOUND_MS,
  getAccessToken,
  getUserFromToken,
  readFreshOrKnown,
  readKnownList,
  sessionGeneration,
  supabase,
  TABLES,
} from "../auth";
import {
  Channel,
  errorMessage,
  send_message_stream,
  vdk_connection_state,
  vdk_outbox_enqueue,
  type ChatMessage,
  type StreamEvent,
} from "../bridge";
import {
  addPending,
  chatThread,
  pendingEntries,
  removePending,
  storeQuestion,
  updatePending,
  type PendingEntry,
  type QuestionRow,
} from "../outbox";
import { providerEntry, type ProviderEntry } from "../providers";
import { activeSkillOf, useSkills, type Skill } from "../skills";
import { contextLimitOf, estimateTokens } from "./context";
import { filePieces, PROJECT_CONTEXT_MAX_CHARS, buildProjectContext, type DigestFile } from "./digest";
import { chatKeys, fetchChatMessages } from "./data";
import { encryptChatContent, getEncryptionMode, PLACEHOLDER_TEXTS, readAheadForChat } from "./e2ee";
import { markBlocked } from "./blocked";
import { preselection } from "./startChat";
import { readableText } from "./readable";
import type { Chat, Message } from "./types";

// ---- constants ----

export const STREAM_MAX_RETRIES = 3;
export const STREAM_RETRY_DELAYS_MS = [1000, 2000, 4000] as const;
export const DEFAULT_MAX_TOKENS = 4096;
// Room kept in the model's window for the reply.
export const REPLY_RESERVE_TOKENS = 4096;
// The outbox refuses a payload larger than this (its JSON, in bytes).
export const OUTBOX_PAYLOAD_LIMIT = 262_144;
export const CONTENT_BLOCKED_TEXT = "Message blocked by HeathStall compliance policy.";
export const ENCRYPTED_OFFLINE_TEXT = "This encrypted chat cannot queue AI requests while offline";
export const ENCRYPTED_UNREACHABLE_TEXT =
  "The service cannot be reached, and an AI question of this encrypted chat cannot wait to be sent later: its reply would be stored unencrypted. Ask again when the service answers.";
export const SAVE_FAILED_PREFIX = "Message could not be saved: ";
export const NOT_REACHED_TEXT = "the service could not be reached";
export const STREAM_BROKEN_PREFIX = "The connection to the AI service broke off before the reply was complete: ";
export const STREAM_NOT_REACHED_PREFIX = "The AI service could not be reached: ";
export const CHAT_UNREADABLE_TEXT = "Cannot send: this chat could not be read";
export const CHAT_NOT_FOUND_TEXT = "Cannot send: the service has no such chat for you";
export const OLD_REPLY_KEPT_PREFIX = "The earlier reply could not be removed: ";
export const UNREADABLE_QUESTION_TEXT = "This question cannot be read on this device, so it cannot be asked again.";
export const NOTHING_TO_REGENERATE_TEXT = "There is no reply to regenerate.";
export const CONVERSATION_UNREADABLE_PREFIX = "The conversation could not be read: ";
export const FORK_OTHERS_TEXT =
  "This conversation holds messages of other members up to that point: a fork can copy only your own messages and the AI's replies.";
export const FORK_FAILED_PREFIX = "The fork could not be made: ";
export const ATTACHMENTS_HEADER = "Attached files:";
export const SUMMARISE_INSTRUCTION =
  "Summarise the following conversation concisely, preserving key decisions, questions, and context needed to continue the discussion. Output ONLY the summary, no preamble.";

// ---- types ----

export interface SendAttachment {
  filename: string;
  mimeType: string;
  storagePath: string;
  sizeBytes: number;
}

export interface SendMessageRequest {
  chatId: string;
  accountId: string;
  content: string;
  // the view's word for the chat; the send decides from the chat's own row
  isTeamChat?: boolean;
  // files already checked and stored; their text goes with the request
  attachments?: SendAttachment[];
}

export interface SendOptions {
  // a re-run of a user message that stays in the chat: it is not written again,
  // and the history is what came before it
  rerunOf?: string;
  // false: the request carries no earlier messages (a summary request)
  withHistory?: boolean;
  // the reply a re-run replaces: removed once the new reply is stored, kept
  // when the re-run fails (and by a queued re-run, whose reply comes later)
  replaces?: string;
}

export interface StreamCallbacks {
  onDelta: (text: string) => void;
  onMessageStart?: (model: string) => void;
  onMessageStop: () => void;
  onError: (code: string, message: string, requestId: string | null) => void;
  onWarning?: (text: string) => void;
  // an attempt begins (0 for the first)
  onAttempt?: (attempt: number) => void;
  // an attempt failed with this rejection (before any wait for the next)
  onAttemptFailed?: (error: unknown, attempt: number) => void;
}

export interface StreamOptions {
  messages: ChatMessage[];
  model: string;
  maxTokens?: number;
  callbacks: StreamCallbacks;
  // an attempt that did not reach the service, with none reached before it,
  // ends the retries at once (the caller keeps the request some other way)
  stopWhenNotReached?: boolean;
}

export interface StreamOutcome {
  requestId: string | null;
  rateLimitRemaining: string | null;
  rateLimitTotal: string | null;
}

export interface RateLimitInfo {
  remaining: string | null;
  total: string | null;
}

// ---- one attempt, retries ----

function dispatch(event: StreamEvent, callbacks: StreamCallbacks): void {
  const e = event as Partial<Record<string, unknown>> & { type?: unknown };
  switch (e.type) {
    case "delta":
      if (typeof e.text === "string" && e.text !== "") callbacks.onDelta(e.text);
      break;
    case "message_start":
      if (typeof e.model === "string" && e.model !== "") callbacks.onMessageStart?.(e.model);
      break;
    case "message_stop":
      callbacks.onMessageStop();
      break;
    case "error":
      callbacks.onError(
        typeof e.code === "string" && e.code ? e.code : "UNKNOWN",
        typeof e.message === "string" && e.message ? e.message : "Unknown error",
        typeof e.request_id === "string" ? e.request_id : null,
      );
      break;
    case "warning":
      if (typeof e.text === "string" && e.text !== "") callbacks.onWarning?.(e.text);
      break;
  }
}

export async function streamOnce(
  accessToken: string,
  provider: ProviderEntry,
  { messages, model, maxTokens, callbacks }: StreamOptions,
  accountId: string | null,
): Promise<StreamOutcome> {
  // Every event of the call is handed over before the call settles.
  const channel = new Channel<StreamEvent>((event) => dispatch(event, callbacks));
  const result = await send_message_stream(
    {
      apiKey: accessToken,
      messages,
      model,
      maxTokens: maxTokens ?? DEFAULT_MAX_TOKENS,
      anthropicToken: null,
      provider: provider.id,
      accountId: accountId ?? null,
    },
    channel,
  );
  return {
    requestId: result?.request_id ?? null,
    rateLimitRemaining: result?.rate_limit_remaining ?? null,
    rateLimitTotal: result?.rate_limit_total ?? null,
  };
}

export function isRetryableStreamError(error: unknown): boolean {
  if (error !== null && typeof error === "object") {
    const e = error as { kind?: unknown; code?: unknown; status?: unknown };
    if (e.kind === "network") return true;
    if (e.code === "CONTENT_BLOCKED" || e.code === "MISSING_API_KEY" || e.code === "RATE_LIMIT_EXCEEDED") return false;
    if (typeof e.status === "number" && e.status >= 400 && e.status <= 499) return false;
  }
  return true;
}

// A network failure of the stream command in which nothing of the request
// was sent (the name not resolved, the connection refused, no route, a
// connect time-out). A failure that does not say is taken as reached.
export function isNotReachedError(error: unknown): boolean {
  if (error === null || typeof error !== "object") return false;
  const e = error as { kind?: unknown; reached?: unknown };
  return e.kind === "network" && e.reached === false;
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export async function streamWithRetry(
  accessToken: string,
  provider: ProviderEntry,
  options: StreamOptions,
  accountId: string | null,
): Promise<StreamOutcome> {
  let reached = false;
  for (let attempt = 0; ; attempt++) {
    options.callbacks.onAttempt?.(attempt);
    try {
      return await streamOnce(accessToken, provider, options, accountId);
    } catch (err) {
      options.callbacks.onAttemptFailed?.(err, attempt);
      const notReached = isNotReachedError(err);
      if (notReached && !reached && options.stopWhenNotReached) throw err;
      if (!notReached) reached = true;
      if (attempt >= STREAM_MAX_RETRIES || !isRetryableStreamError(err)) throw err;
      await wait(STREAM_RETRY_DELAYS_MS[attempt] ?? 4000);
    }
  }
}

// The banner's text for a send that failed: a network failure of the stream
// in plain words before the transport's own text.
export function sendFailureText(error: unknown): string {
  const text = errorMessage(error);
  if (error !== null && typeof error === "object" && (error as { kind?: unknown }).kind === "network")
    return (isNotReachedError(error) ? STREAM_NOT_REACHED_PREFIX : STREAM_BROKEN_PREFIX) + text;
  return text;
}

// A send the compliance policy blocked: its question is stored already, and
// asking again would be blocked the same way.
export function isBlockedSend(error: unknown): boolean {
  return error !== null && typeof error === "object" && (error as { code?: unknown }).code === "CONTENT_BLOCKED";
}

// ---- the skill's provider ----

export async function checkSkillProvider(
  accountId: string,
  provider: string | null,
  _model: string | null,
): Promise<{ valid: boolean; reason?: string }> {
  if (!provider) return { valid: true };
  let enabled: boolean;
  try {
    enabled = await readFreshOrKnown(`skill-provider\u0000${accountId}\u0000${provider}`, async (signal) => {
      const { data, error } = await failFast(
        supabase
          .from(TABLES.accountProviders)
          .select("id, providers!inner(slug)")
          .eq("account_id", accountId)
          .eq("enabled", true)
          .eq("providers.slug", provider),
        signal,
      ).maybeSingle();
      if (error) throw new Error(error.message);
      return data !== null;
    });
  } catch {
    return { valid: false, reason: `Unable to verify provider "${provider}" availability.` };
  }
  if (!enabled)
    return { valid: false, reason: `Provider "${provider}" is not enabled in your tenant's gateway configuration` };
  return { valid: true };
}

// ---- what a request carries ----

export interface ChatRow {
  account_id: string;
  project_id: string | null;
  is_team_chat: boolean;
}

// The chat's row as this session last read it: read fail-fast, else the
// row last read, else the chat lists' rows (those the page holds, then the
// list kept for a start without the network). Null when the service answers
// that there is no such row for the user; a read that fails with nothing
// known throws, never taken for a chat of the active account.
async function readChatRow(chatId: string): Promise<ChatRow | null> {
  const rowOf = (chat: Chat): ChatRow => ({
    account_id: chat.account_id,
    project_id: chat.project_id,
    is_team_chat: chat.is_team_chat === true,
  });
  const listed = (): ChatRow | undefined => {
    for (const [, chats] of sharedQueryClient.getQueriesData<Chat[]>({ queryKey: ["desktop-chats"] })) {
      const chat = chats?.find((c) => c.id === chatId);
      if (chat) return rowOf(chat);
    }
    const kept = readKnownList<Chat>("chats")?.find((c) => c?.id === chatId && typeof c.account_id === "string");
    return kept ? rowOf(kept) : undefined;
  };
  try {
    return await readFreshOrKnown(
      `chat-row\u0000${chatId}`,
      async (signal) => {
        const { data, error } = await failFast(
          supabase.from(TABLES.desktopChats).select("account_id, project_id, is_team_chat").eq("id", chatId),
          signal,
        ).maybeSingle();
        if (error) throw new Error(error.message);
        return (data as ChatRow | null) ?? null;
      },
      { seed: listed },
    );
  } catch {
    throw new Error(CHAT_UNREADABLE_TEXT);
  }
}

// What a send in the chat reads, read when the chat opens: its row and, for a
// team chat, the mode and group key of the row's account. The row, or null
// when it could not be had.
export async function readAheadForSend(chatId: string): Promise<ChatRow | null> {
  try {
    const row = await readChatRow(chatId);
    if (row?.is_team_chat) await readAheadForChat(row.account_id, chatId);
    return row;
  } catch {
    return null;
  }
}

// The active skill's prompt, else the project's own prompt, else the
// project's digest. Each read is fail-fast and falls back to the value last
// read; one that cannot be read counts as no value.
export async function systemPromptFor(
  skill: Skill | null,
  projectId: string | null | undefined,
): Promise<string | null> {
  if (skill?.system_prompt) return skill.system_prompt;
  if (!projectId) return null;
  try {
    const prompt = await readFreshOrKnown(`project-prompt\u0000${projectId}`, async (signal) => {
      const { data, error } = await failFast(
        supabase.from(TABLES.desktopProjects).select("system_prompt").eq("id", projectId),
        signal,
      ).maybeSingle();
      if (error) throw new Error(error.message);
      const value = (data as { system_prompt?: unknown } | null)?.system_prompt;
      return typeof value === "string" ? value : null;
    });
    if (prompt) return prompt;
  } catch {
    // no value
  }
  try {
    return await readFreshOrKnown(`project-digest\u0000${projectId}`, (signal) =>
      buildProjectContext(projectId, signal),
    );
  } catch {
    return null;
  }
}

type HistoryRow = Pick<Message, "id" | "content" | "role" | "created_at">;

// The chat's rows for a request's history: for a streamed send read
// fail-fast, else (slow, failed, or a queued send, which reads nothing) the
// rows the query cache holds; none when it holds none.
async function historyRows(chatId: string, read: boolean): Promise<HistoryRow[]> {
  const cached = () => sharedQueryClient.getQueryData<Message[]>(chatKeys.messages(chatId));
  if (!read) return cached() ?? [];
  try {
    return await readFreshOrKnown(
      `history\u0000${chatId}`,
      (signal) => fetchChatMessages<HistoryRow>(chatId, "id, content, role, created_at", undefined, signal),
      { seed: cached, keep: false },
    );
  } catch {
    return [];
  }
}

// The chat's messages as the AI sees them, oldest first: readable texts of
// user and assistant rows only, without empty texts or placeholders of
// content this device cannot read; for a re-run, what came before the kept
// message. `read` false: only what the query cache holds.
export async function readHistory(chatId: string, rerunOf?: string, read = true): Promise<ChatMessage[]> {
  let rows = await historyRows(chatId, read);
  if (rerunOf !== undefined) {
    const at = rows.findIndex((r) => r.id === rerunOf);
    rows = at >= 0 ? rows.slice(0, at) : rows;
  }
  rows = rows.filter((r) => r.role === "user" || r.role === "assistant");
  const texts = await Promise.all(rows.map((r) => readableText(r, chatId)));
  const out: ChatMessage[] = [];
  rows.forEach((r, i) => {
    const text = texts[i];
    if (text.trim() === "" || PLACEHOLDER_TEXTS.has(text)) return;
    out.push({ role: r.role, content: text });
  });
  return out;
}

// The user message's text with the ready attachments' pieces after it.
export async function withAttachments(
  text: string,
  attachments: readonly SendAttachment[] | undefined,
): Promise<string> {
  if (!attachments || attachments.length === 0) return text;
  const files: DigestFile[] = attachments.map((a) => ({
    filename: a.filename,
    mime_type: a.mimeType,
    storage_path: a.storagePath,
    size_bytes: a.sizeBytes,
  }));
  // an attachment that cannot be read fails the send, naming the file
  const pieces = await filePieces(files, PROJECT_CONTEXT_MAX_CHARS, true);
  return `${text}\n\n${[`${ATTACHMENTS_HEADER}\n`, ...pieces].join("\n")}`;
}

const utf8Length = (text: string) => new TextEncoder().encode(text).length;

// The message list: the system entry, as much history as fits (the oldest
// dropped first), the new user message. It fits when the estimate plus the
// reply's reserve stays within the model's window and, for a queued request,
// when the payload's JSON stays within the outbox's limit.
export function fitMessages(
  prompt: string | null,
  history: readonly ChatMessage[],
  user: ChatMessage,
  model: string,
  queuedPayload?: (messages: ChatMessage[]) => Record<string, unknown>,
): ChatMessage[] {
  const head: ChatMessage[] = prompt ? [{ role: "system", content: prompt }] : [];
  const limit = contextLimitOf(model);
  const tokens = history.map((m) => estimateTokens(m.content));
  let total = [...head, user].reduce((n, m) => n + estimateTokens(m.content), 0) + tokens.reduce((a, b) => a + b, 0);
  // Payload bytes: the payload without messages, each message's JSON, the commas between them.
  let bytes = 0;
  let sizes: number[] = [];
  if (queuedPayload) {
    const empty = utf8Length(JSON.stringify(queuedPayload([])));
    sizes = history.map((m) => utf8Length(JSON.stringify(m)));
    const fixed = [...head, user].reduce((n, m) => n + utf8Length(JSON.stringify(m)), 0);
    const count = head.length + 1 + history.length;
    bytes = empty + fixed + sizes.reduce((a, b) => a + b, 0) + (count - 1);
  }
  let drop = 0;
  while (
    drop < history.length &&
    (total + REPLY_RESERVE_TOKENS > limit || (queuedPayload && bytes > OUTBOX_PAYLOAD_LIMIT))
  ) {
    total -= tokens[drop];
    if (queuedPayload) bytes -= sizes[drop] + 1;
    drop++;
  }
  return [...head, ...history.slice(drop), user];
}

// A queued request's question shows as queued: the question of a new send
// (waiting to be stored, or stored already) or the kept question of a
// re-run, whose note stays until the outbox has written the reply back.
function showQueued(
  row: QuestionRow,
  text: string,
  askedAt: string,
  outboxId: string,
  state: "waiting" | "stored",
): void {
  const question = { row, askedAt, state, attempts: 0 };
  if (pendingEntries().some((e) => e.id === row.id)) {
    updatePending(row.id, (e) => ({ ...e, outboxId, row: { ...e.row, content: row.content }, question }));
    return;
  }
  const entry: PendingEntry = {
    id: row.id,
    thread: chatThread(row.chat_id),
    channel: "ai",
    outboxId,
    text,
    row: {
      id: row.id,
      chat_id: row.chat_id,
      sender_id: row.sender_id,
      content: row.content,
      role: "user",
      created_at: askedAt,
    } as PendingEntry["row"],
    question,
  };
  addPending(entry);
}

// ---- the hook ----

export interface SendMessageApi {
  sendMessage: (request: SendMessageRequest, options?: SendOptions) => Promise<void>;
  isSending: boolean;
  streamingText: string;
  rateLimitInfo: RateLimitInfo | null;
  warningText: string | null;
}

interface Inputs {
  selectedProviderId: string | null;
  selectedModelId: string | null;
  skill: Skill | null;
}

export function useSendMessage(): SendMessageApi {
  const queryClient = useQueryClient();
  const selectedProviderId = useUiStore((s) => s.selectedProviderId);
  const selectedModelId = useUiStore((s) => s.selectedModelId);
  const activeSkillId = useUiStore((s) => s.activeSkillId);
  const activeAccountId = useUiStore((s) => s.activeAccountId);
  const skills = useSkills(activeAccountId);
  const skill = activeSkillOf(skills.data, activeSkillId);

  const inputs = useRef<Inputs>({ selectedProviderId, selectedModelId, skill });
  inputs.current = { selectedProviderId, selectedModelId, skill };

  const [isSending, setIsSending] = useState(false);
  const [streamingText, setStreamingText] = useState("");
  const [rateLimitInfo, setRateLimitInfo] = useState<RateLimitInfo | null>(null);
  const [warningText, setWarningText] = useState<string | null>(null);

  // The streamed text reaches the view at most once per frame, drawn within
  // that frame's callbacks so the frame paints it.
  const frame = useRef<{ id: number | null; text: string }>({ id: null, text: "" });
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      if (frame.current.id !== null) cancelAnimationFrame(frame.current.id);
    };
  }, []);
  const showStreamed = useCallback((text: string) => {
    frame.current.text = text;
    if (frame.current.id !== null) return;
    frame.current.id = requestAnimationFrame(() => {
      frame.current.id = null;
      if (live.current) flushSync(() => setStreamingText(frame.current.text));
    });
  }, []);
  const endStreamed = useCallback(() => {
    if (frame.current.id !== null) cancelAnimationFrame(frame.current.id);
    frame.current = { id: null, text: "" };
    setStreamingText("");
  }, []);

  const sendMessage = useCallback(
    async (request: SendMessageRequest, options: SendOptions = {}): Promise<void> => {
      const { chatId, accountId, content } = request;
      const { skill: activeSkill } = inputs.current;
      let { selectedProviderId: pickedProvider, selectedModelId: pickedModel } = inputs.current;
      const rerun = options.rerunOf !== undefined;
      const session = sessionGeneration();
      setIsSending(true);
      endStreamed();
      setWarningText(null);
      let warned = false;
      const warn = (text: string) => {
        warned = true;
        if (live.current) setWarningText(text);
      };
      // A row's insert, within the time limit of a first read: stored, refused
      // (the warning says why), or no answer at all (the request may not have
      // reached the service; `quiet`: the caller says what happens then).
      const insertRow = async (
        row: Record<string, unknown>,
        quiet = false,
      ): Promise<"stored" | "refused" | "no-answer"> => {
        const controller = new AbortController();
        const limit = setTimeout(() => controller.abort(), FIRST_READ_LIMIT_MS);
        try {
          const { error, status } = await supabase
            .from(TABLES.desktopMessages)
            .insert(row)
            .abortSignal(controller.signal);
          if (!error) return "stored";
          if (status === 0) {
            if (!quiet)
              warn(SAVE_FAILED_PREFIX + (controller.signal.aborted ? "the service did not answer" : NOT_REACHED_TEXT));
            return "no-answer";
          }
          warn(SAVE_FAILED_PREFIX + error.message);
          return "refused";
        } catch (err) {
          if (!quiet) warn(SAVE_FAILED_PREFIX + errorMessage(err));
          return "no-answer";
        } finally {
          clearTimeout(limit);
        }
      };

      const user = getUserFromToken();
      // The question shows at once, under the id its stored row gets (a
      // re-run's question is in the chat already). Until the row is stored or
      // the outbox holds the request, a failure takes it away again.
      const askedAt = new Date().toISOString();
      const questionId = rerun ? null : crypto.randomUUID();
      let kept = false;
      if (questionId) {
        addPending({
          id: questionId,
          thread: chatThread(chatId),
          channel: "ai",
          outboxId: null,
          text: content,
          row: {
            id: questionId,
            chat_id: chatId,
            sender_id: user?.id ?? null,
            content: { plaintext: content },
            role: "user",
            created_at: askedAt,
          } as never,
        });
      }

      try {
        // A text this device could not open stands for the question; it is never asked.
        if (rerun && PLACEHOLDER_TEXTS.has(content)) throw new Error(UNREADABLE_QUESTION_TEXT);
        if (activeSkill && (activeSkill.provider || activeSkill.model)) {
          const check = await checkSkillProvider(accountId, activeSkill.provider ?? null, activeSkill.model ?? null);
          if (!check.valid) throw new Error(check.reason || "Skill provider/model not available");
        }

        const skillProvider =
          activeSkill?.provider && providerEntry(activeSkill.provider) ? activeSkill.provider : null;
        const selecting = preselection();
        if (!skillProvider && pickedProvider === null && selecting) {
          // No provider chosen yet, while the pickers of a chat just made or
          // opened are being set: the send goes with what they are set to.
          await selecting;
          ({ selectedProviderId: pickedProvider, selectedModelId: pickedModel } = useUiStore.getState());
        }
        const providerId = skillProvider ?? pickedProvider;
        const chosenModel = activeSkill?.model ? activeSkill.model : pickedModel;
        const entry = providerEntry(providerId);
        if (!entry) throw new Error(`Provider ${providerId ?? "null"} not configured`);
        const model = chosenModel || entry.defaultModel;

        // The chat's own row: its account and team flag decide the
        // encryption, its project the prompt. A list may be empty or stale.
        const chat = await readChatRow(chatId);
        if (!chat) throw new Error(CHAT_NOT_FOUND_TEXT);
        const isTeamChat = chat.is_team_chat;
        const contentAccount = chat.account_id;

        let state: string | null = null;
        try {
          state = (await vdk_connection_state()).ai;
        } catch {
          state = null;
        }
        let streamed = state === null || state === "online" || state === "degraded";
        // The outbox writes replies back in plain text: an encrypted chat never queues.
        const encrypted = isTeamChat && (await getEncryptionMode(contentAccount)) !== "rls_only";
        if (encrypted) {
          if (state === "offline") throw new Error(ENCRYPTED_OFFLINE_TEXT);
          streamed = true;
        }

        const stored = isTeamChat ? await encryptChatContent(content, contentAccount, chatId) : { plaintext: content };
        const prompt = await systemPromptFor(activeSkill, chat.project_id);
        const history = options.withHistory === false ? [] : await readHistory(chatId, options.rerunOf, streamed);
        const userMessage: ChatMessage = { role: "user", content: await withAttachments(content, request.attachments) };
        const userRow: QuestionRow | null = questionId
          ? {
              id: questionId,
              chat_id: chatId,
              sender_id: user?.id ?? null,
              content: stored,
              role: "user",
              provider: pickedProvider ?? null,
              model: pickedModel ?? null,
            }
          : null;

        // The request handed to the outbox's channel "ai", whose write-back
        // stores the question (when it is not in already) and then the reply,
        // and removes the reply a re-run replaces.
        const queue = async (questionStored: boolean): Promise<void> => {
          // nothing of a session that ended meanwhile goes out under the next one
          checkSession(session);
          const payloadOf = (messages: ChatMessage[]) => ({
            model,
            max_tokens: DEFAULT_MAX_TOKENS,
            stream: false,
            messages,
          });
          const messages = fitMessages(prompt, history, userMessage, model, payloadOf);
          const { id: outboxId } = await vdk_outbox_enqueue({
            channel: "ai",
            conversation_id: chatId,
            account_id: accountId,
            payload: payloadOf(messages),
            metadata: {
              chat_id: chatId,
              account_id: accountId,
              provider: entry.id,
              model,
              sender_id: user?.id ?? null,
              is_team_chat: isTeamChat,
              // the question's row, stored by its id before the reply
              ...(userRow ? { question: { ...userRow, asked_at: askedAt } } : {}),
              ...(options.replaces !== undefined ? { replaces: options.replaces } : {}),
            },
          });
          kept = true;
          const question = userRow ?? {
            // a re-run: the kept question carries the request's note
            id: options.rerunOf!,
            chat_id: chatId,
            sender_id: user?.id ?? null,
            content: stored,
            role: "user" as const,
            provider: pickedProvider ?? null,
            model: pickedModel ?? null,
          };
          showQueued(question, content, askedAt, outboxId, userRow && !questionStored ? "waiting" : "stored");
          if (userRow && !questionStored) {
            // Stored at once when the service answers in time; else when it answers again.
            const first = await Promise.race([storeQuestion(userRow.id), wait(FRESH_READ_BOUND_MS).then(() => null)]);
            if (first && !first.stored && first.error !== null) warn(SAVE_FAILED_PREFIX + first.error);
          }
        };

        if (!streamed) {
          await queue(false);
          return;
        }
        checkSession(session);

        const messages = fitMessages(prompt, history, userMessage, model);
        // nothing of the send reached the service: kept like an offline send
        let notReached = false;
        let questionStored = false;
        if (userRow) {
          const outcome = await insertRow({ ...userRow }, true);
          if (outcome === "stored") {
            kept = questionStored = true;
          } else if (outcome === "no-answer") {
            notReached = true;
          } else {
            // not stored: the question is not in the chat (the warning says so)
            removePending([userRow.id]);
          }
        }
        let reply = "";
        let blocked = false;
        let outcome: StreamOutcome | null = null;
        if (!notReached) {
          const token = await getAccessToken();
          if (!token) throw new Error("Not authenticated");
          let reachedOnce = false;
          try {
            outcome = await streamWithRetry(
              token,
              entry,
              {
                messages,
                model,
                stopWhenNotReached: true,
                callbacks: {
                  onAttempt: () => {
                    reply = "";
                    blocked = false;
                    showStreamed("");
                  },
                  onDelta: (piece) => {
                    reply += piece;
                    showStreamed(reply);
                  },
                  onError: (code, message) => {
                    if (code === "CONTENT_BLOCKED") blocked = true;
                    warn(code === "CONTENT_BLOCKED" ? CONTENT_BLOCKED_TEXT : `${code}: ${message}`);
                  },
                  onWarning: (text) => warn(text),
                  onMessageStop: () => undefined,
                  onAttemptFailed: (err) => {
                    if (!isNotReachedError(err)) reachedOnce = true;
                  },
                },
              },
              accountId,
            );
          } catch (err) {
            if (!isNotReachedError(err) || reachedOnce) throw err;
            notReached = true;
          }
        }
        if (notReached || !outcome) {
          if (encrypted) throw new Error(ENCRYPTED_UNREACHABLE_TEXT);
          await queue(questionStored);
          return;
        }
        if (live.current) setRateLimitInfo({ remaining: outcome.rateLimitRemaining, total: outcome.rateLimitTotal });
        // A reply the policy blocked on the way is not the question's answer.
        if (blocked) throw Object.assign(new Error(CONTENT_BLOCKED_TEXT), { code: "CONTENT_BLOCKED" });
        const storedReply = isTeamChat ? await encryptChatContent(reply, contentAccount, chatId) : { plaintext: reply };
        const saved = await insertRow({
          chat_id: chatId,
          sender_id: null,
          content: storedReply,
          role: "assistant",
          provider: entry.id,
          model,
        });
        if (saved === "stored" && options.replaces !== undefined) await removeReply(options.replaces, warn);
      } catch (err) {
        if (questionId && !kept) removePending([questionId]);
        if (isBlockedSend(err)) {
          // the question stays in the chat, marked: it was not answered
          const blockedId = questionId ?? options.rerunOf;
          if (blockedId) markBlocked(blockedId);
          if (!warned) warn(CONTENT_BLOCKED_TEXT);
        }
        if (!warned && live.current) setWarningText(sendFailureText(err));
        throw err;
      } finally {
        void queryClient.invalidateQueries({ queryKey: chatKeys.messages(chatId) });
        if (live.current) {
          setIsSending(false);
          endStreamed();
        }
      }
    },
    [queryClient, showStreamed, endStreamed],
  );

  return { sendMessage, isSending, streamingText, rateLimitInfo, warningText };
}

// ---- reshaping a conversation ----

interface TailRow {
  id: string;
  content: unknown;
  role: string;
}

export interface LastExchange {
  // the question's readable text, and its row
  userContent: string;
  userMessageId: string;
  // the reply a re-run replaces
  replyMessageId: string;
}

// The chat's last question and its reply, to ask the question again. Nothing
// is removed here: the re-run replaces the reply once its own is stored, so a
// re-run that fails leaves the chat as it was. The two newest rows are read
// fail-fast; when the service does not answer in time they are the newest of
// the chat the page holds, so a regenerate can be queued while the service is
// gone. Null when the newest message is not a reply to a question; fails with
// the reason when the conversation cannot be read or this device cannot read
// the question.
export async function popLastExchange(chatId: string): Promise<LastExchange | null> {
  const held = (): TailRow[] | undefined => {
    const rows = sharedQueryClient.getQueryData<Message[]>(chatKeys.messages(chatId));
    return rows?.slice(-2).reverse();
  };
  let rows: TailRow[];
  try {
    rows = await readFreshOrKnown(
      `tail\u0000${chatId}`,
      async (signal) => {
        const { data, error, status } = await failFast(
          supabase
            .from(TABLES.desktopMessages)
            .select("id, content, role")
            .eq("chat_id", chatId)
            .order("created_at", { ascending: false })
            .order("id", { ascending: false })
            .limit(2),
          signal,
        );
        if (error) throw new Error(status === 0 ? NOT_REACHED_TEXT : error.message);
        return (data ?? []) as TailRow[];
      },
      { seed: held, keep: false },
    );
  } catch (err) {
    throw new Error(CONVERSATION_UNREADABLE_PREFIX + errorMessage(err));
  }
  if (rows.length < 2) return null;
  const [newest, before] = rows;
  if (newest.role !== "assistant" || before.role !== "user") return null;
  const userContent = await readableText(before, chatId);
  if (PLACEHOLDER_TEXTS.has(userContent)) throw new Error(UNREADABLE_QUESTION_TEXT);
  return { userContent, userMessageId: before.id, replyMessageId: newest.id };
}

// Removes the reply a re-run has replaced; a failure leaves both in the chat and says so.
async function removeReply(id: string, warn: (text: string) => void): Promise<void> {
  try {
    const { error, status } = await supabase.from(TABLES.desktopMessages).delete().eq("id", id);
    if (error) warn(OLD_REPLY_KEPT_PREFIX + (status === 0 ? NOT_REACHED_TEXT : error.message));
  } catch (err) {
    warn(OLD_REPLY_KEPT_PREFIX + errorMessage(err));
  }
}

// Overwrites a message and removes every later one, so it can be asked
// again. Null when the message (or the chat) is not found.
export async function editAndTruncate(
  chatId: string,
  messageId: string,
  newText: string,
): Promise<{ editedContent: string; deletedCount: number } | null> {
  // The chat decides the edit's stored form: when neither the service nor
  // this session can say whether it is a team chat, nothing is changed and
  // the edit fails with why.
  const chat = await readChatRow(chatId);
  if (!chat) return null;
  const { data: edited } = await supabase
    .from(TABLES.desktopMessages)
    .select("created_at")
    .eq("id", messageId)
    .maybeSingle();
  const createdAt = (edited as { created_at?: string } | null)?.created_at;
  if (!createdAt) return null;
  const { data: later } = await supabase
    .from(TABLES.desktopMessages)
    .select("id")
    .eq("chat_id", chatId)
    .gt("created_at", createdAt);
  const ids = ((later ?? []) as { id: string }[]).map((r) => r.id);
  if (ids.length > 0) await supabase.from(TABLES.desktopMessages).delete().in("id", ids);
  try {
    const content = chat.is_team_chat
      ? await encryptChatContent(newText, chat.account_id, chatId)
      : { plaintext: newText };
    await supabase.from(TABLES.desktopMessages).update({ content }).eq("id", messageId);
  } catch {
    // the message keeps its old text; the re-run sends the new one
  }
  return { editedContent: newText, deletedCount: ids.length };
}

type ForkRow = Pick<Message, "sender_id" | "content" | "role" | "provider" | "model" | "created_at">;

// A new chat of the user's own holding the messages up to and including the
// chosen one, as rows the user may write: the user's own messages and the
// AI's replies. A range that holds other members' messages is not forked
// (their rows cannot be written under their names), and a fork whose copies
// cannot be stored is removed again: it either holds the messages or fails
// with the reason.
export async function forkChat(chatId: string, messageId: string, accountId: string): Promise<string> {
  const user = getUserFromToken();
  if (!user) throw new Error("Not authenticated");
  const fail = (reason: string) => new Error(FORK_FAILED_PREFIX + reason);
  const { data: source, error: sourceError } = await supabase
    .from(TABLES.desktopChats)
    .select("title, is_team_chat")
    .eq("id", chatId)
    .maybeSingle();
  if (sourceError) throw fail(sourceError.message);
  const chat = source as { title: string; is_team_chat: boolean } | null;
  if (!chat) throw fail("the chat was not found");
  const { data: message, error: messageError } = await supabase
    .from(TABLES.desktopMessages)
    .select("created_at")
    .eq("id", messageId)
    .maybeSingle();
  if (messageError) throw fail(messageError.message);
  const createdAt = (message as { created_at?: string } | null)?.created_at;
  if (!createdAt) throw fail("the message was not found");
  let rows: ForkRow[];
  try {
    rows = await fetchChatMessages<ForkRow>(chatId, "sender_id, content, role, provider, model, created_at", createdAt);
  } catch (err) {
    throw fail(errorMessage(err));
  }
  const writable = (r: ForkRow) => r.sender_id === user.id || (r.sender_id === null && r.role === "assistant");
  if (!rows.every(writable)) throw new Error(FORK_OTHERS_TEXT);

  const { data: created, error } = await supabase
    .from(TABLES.desktopChats)
    .insert({
      account_id: accountId,
      owner_id: user.id,
      title: `${chat.title} (fork)`,
      is_team_chat: chat.is_team_chat,
    })
    .select("id")
    .single();
  const forkId = (created as { id?: string } | null)?.id;
  if (error || !forkId) throw fail(error?.message ?? "no chat was made");
  if (rows.length > 0) {
    // The copies keep their times: rows written in one request would all
    // get the same time and lose their order.
    const copied = await supabase.from(TABLES.desktopMessages).insert(
      rows.map((r) => ({
        chat_id: forkId,
        sender_id: r.sender_id,
        content: r.content,
        role: r.role,
        provider: r.provider,
        model: r.model,
        created_at: r.created_at,
      })),
    );
    if (copied.error) {
      const removed = await supabase.from(TABLES.desktopChats).delete().eq("id", forkId).select("id");
      const kept = !!removed.error || (removed.data ?? []).length === 0;
      if (kept) void sharedQueryClient.invalidateQueries({ queryKey: ["desktop-chats"] });
      throw fail(copied.error.message + (kept ? `; the empty chat "${chat.title} (fork)" is left` : ""));
    }
  }
  void sharedQueryClient.invalidateQueries({ queryKey: ["desktop-chats"] });
  return forkId;
}

export function buildSummarisePrompt(messages: ReadonlyArray<{ role: string; content: string }>): string {
  return `${SUMMARISE_INSTRUCTION}\n\n${messages.map((m) => `${m.role}: ${m.content}`).join("\n\n")}`;
}
