// Sending a message of the AI chat. What the send does is decided step by
// step by `planSend` (sendPlan.ts) from what is known: the active skill, the
// pickers, the chat's own row, the AI channel's state and the chat's mode;
// this hook gathers that, each read within its time limit, and carries the
// plan out. Up, the reply is streamed through send_message_stream (with
// retries) and both rows are written here; down, the request goes to the
// outbox's channel "ai", which delivers it when the service answers and
// writes the reply into the chat itself.
//
// Every request carries the conversation so far (request.ts: the chat's
// earlier messages, oldest dropped first to fit the model's window or the
// outbox's payload limit), so that a follow-up question is answered in
// context.
//
// A send never waits on the network to be kept: what it reads is read
// fail-fast and falls back to what was last read (auth's known reads and
// kept lists); a queued send takes the history the query cache holds. The
// question shows at once as a pending row of the chat (the outbox area's
// pending rows) under the id its stored row gets; a queued question travels
// in the queued request's metadata, so it is kept across a restart: the
// outbox's write-back stores it before the reply, and the page as soon as the
// service answers (with that id, so it is never stored twice). A streamed
// reply whose insert gets no answer (or a passing failure) is handed to the
// outbox too, which keeps it and writes it back (`vdk_outbox_keep_reply`,
// under the id the page gave it, so it is stored once); the chat shows it as
// not saved yet until then.
//
// Work of a session that has ended meanwhile writes nothing and shows
// nothing: every write, enqueue and keeping is checked against the session
// the send began in.
import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { readAgain, useUiStore, within } from "../shared";
import {
  checkSession,
  FIRST_READ_LIMIT_MS,
  FRESH_READ_BOUND_MS,
  getAccessToken,
  getUserFromToken,
  heldSession,
  sessionGeneration,
  supabase,
  TABLES,
} from "../auth";
import {
  errorMessage,
  vdk_connection_state,
  vdk_outbox_enqueue,
  vdk_outbox_keep_reply,
  type ChatMessage,
} from "../bridge";
import {
  addPending,
  chatThread,
  keepAnswers,
  pendingEntries,
  removePending,
  storeQuestion,
  updatePending,
  type PendingEntry,
  type QuestionRow,
} from "../outbox";
import { knownTenantProviders } from "../providers";
import { activeSkillOf, knownSkills, useSkills, type Skill } from "../skills";
import { chatKeys } from "./data";
import { encryptChatContent, getEncryptionMode, PLACEHOLDER_TEXTS } from "./e2ee";
import { markBlocked } from "./blocked";
import { preselection } from "./startChat";
import {
  checkSkillProvider,
  fitMessages,
  NOT_REACHED_TEXT,
  readChatRow,
  readHistory,
  systemPromptFor,
  withAttachments,
  type SendAttachment,
} from "./request";
import { removeReply } from "./reshape";
import { afterReplySave, planSend, type SaveOutcome, type SendKnown, type SendRead } from "./sendPlan";
import {
  CONTENT_BLOCKED_TEXT,
  DEFAULT_MAX_TOKENS,
  isBlockedSend,
  isNotReachedError,
  sendFailureText,
  streamWithRetry,
  type RateLimitInfo,
  type StreamOutcome,
} from "./stream";

export * from "./stream";
export * from "./request";
export * from "./reshape";
export * from "./sendPlan";

export const SAVE_FAILED_PREFIX = "Message could not be saved: ";
const NO_ANSWER_TEXT = "the service did not answer";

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

const LATE = Symbol("late");

// A row's insert into desktop_messages within the time limit of a first read:
// how it ended, and the reason when it was not stored.
async function insertMessage(row: Record<string, unknown>): Promise<{ outcome: SaveOutcome; reason: string }> {
  const controller = new AbortController();
  const limit = setTimeout(() => controller.abort(), FIRST_READ_LIMIT_MS);
  try {
    const { error, status } = await supabase.from(TABLES.desktopMessages).insert(row).abortSignal(controller.signal);
    if (!error) return { outcome: "stored", reason: "" };
    if (status === 0)
      return { outcome: "no-answer", reason: controller.signal.aborted ? NO_ANSWER_TEXT : NOT_REACHED_TEXT };
    const passing = status === 408 || status === 429 || status >= 500;
    return { outcome: passing ? "passing" : "refused", reason: error.message };
  } catch (err) {
    return { outcome: "no-answer", reason: errorMessage(err) };
  } finally {
    clearTimeout(limit);
  }
}

// The access token for the stream: a refresh that does not answer in time
// leaves the token held while it has not expired.
async function streamToken(): Promise<string | null> {
  const token = await within(
    getAccessToken().catch(() => null),
    FIRST_READ_LIMIT_MS,
    LATE,
  );
  if (token !== LATE) return token;
  const held = heldSession();
  return held && !held.expired ? held.accessToken : null;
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

// A streamed reply the outbox keeps shows until the service stores its row.
function showUnsaved(id: string, chatId: string, text: string, content: unknown): void {
  addPending({
    id,
    thread: chatThread(chatId),
    channel: "ai",
    outboxId: null,
    text,
    row: {
      id,
      chat_id: chatId,
      sender_id: null,
      content,
      role: "assistant",
      created_at: new Date().toISOString(),
    } as PendingEntry["row"],
    unsaved: true,
  });
}

// ---- the hook ----

export interface SendMessageApi {
  sendMessage: (request: SendMessageRequest, options?: SendOptions) => Promise<void>;
  isSending: boolean;
  streamingText: string;
  rateLimitInfo: RateLimitInfo | null;
  warningText: string | null;
  // the questions being asked now (their sends under way)
  asking: ReadonlySet<string>;
}

interface Inputs {
  selectedProviderId: string | null;
  selectedModelId: string | null;
  skill: Skill | null;
}

const NOBODY: ReadonlySet<string> = new Set();

export function useSendMessage(): SendMessageApi {
  const queryClient = useQueryClient();
  const selectedProviderId = useUiStore((s) => s.selectedProviderId);
  const selectedModelId = useUiStore((s) => s.selectedModelId);
  const activeSkillId = useUiStore((s) => s.activeSkillId);
  const activeAccountId = useUiStore((s) => s.activeAccountId);
  const skills = useSkills(activeAccountId);
  // the skills last read stand in while the list's first read runs: a send
  // made meanwhile still carries the chosen skill
  const skill = activeSkillOf(skills.data ?? knownSkills(activeAccountId), activeSkillId);

  const inputs = useRef<Inputs>({ selectedProviderId, selectedModelId, skill });
  inputs.current = { selectedProviderId, selectedModelId, skill };

  const [isSending, setIsSending] = useState(false);
  const [streamingText, setStreamingText] = useState("");
  const [rateLimitInfo, setRateLimitInfo] = useState<RateLimitInfo | null>(null);
  const [warningText, setWarningText] = useState<string | null>(null);
  const [asking, setAsking] = useState<ReadonlySet<string>>(NOBODY);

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
  const markAsking = useCallback((id: string | null | undefined, on: boolean) => {
    if (!id || !live.current) return;
    setAsking((set) => {
      if (set.has(id) === on) return set;
      const next = new Set(set);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });
  }, []);

  const sendMessage = useCallback(
    async (request: SendMessageRequest, options: SendOptions = {}): Promise<void> => {
      const { chatId, accountId, content } = request;
      const { skill: activeSkill } = inputs.current;
      const rerun = options.rerunOf !== undefined;
      const session = sessionGeneration();
      // the session the send began in has ended: it writes and shows nothing more
      const ended = () => session !== sessionGeneration();
      const shows = () => live.current && !ended();
      setIsSending(true);
      endStreamed();
      setWarningText(null);
      let warned = false;
      const warn = (text: string) => {
        warned = true;
        if (shows()) setWarningText(text);
      };

      const user = getUserFromToken();
      // The question shows at once, under the id its stored row gets (a
      // re-run's question is in the chat already). Until the row is stored or
      // the outbox holds the request, a failure takes it away again.
      const askedAt = new Date().toISOString();
      const questionId = rerun ? null : crypto.randomUUID();
      const askingId = questionId ?? options.rerunOf;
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
      markAsking(askingId, true);

      try {
        // ---- what the send is: read what the plan asks for, each within its limit ----
        const known: SendKnown = {
          sessionEnded: false,
          // a text this device could not open stands for the question; it is never asked
          unreadableRerun: rerun && PLACEHOLDER_TEXTS.has(content),
          skill: activeSkill ? { provider: activeSkill.provider ?? null, model: activeSkill.model ?? null } : null,
          picked: { provider: inputs.current.selectedProviderId, model: inputs.current.selectedModelId },
          pickersSetting: preselection() !== null,
          providers: knownTenantProviders(accountId),
        };
        const reads: Record<SendRead, () => Promise<void>> = {
          "skill-check": async () => {
            known.skillCheck = await checkSkillProvider(accountId, known.skill!.provider, known.skill!.model);
          },
          pickers: async () => {
            await within(preselection() ?? Promise.resolve(), FIRST_READ_LIMIT_MS, LATE);
            const { selectedProviderId: provider, selectedModelId: model } = useUiStore.getState();
            known.picked = { provider, model };
            known.pickersSetting = false;
            known.providers = knownTenantProviders(accountId);
          },
          chat: async () => {
            known.chat = await readChatRow(chatId).catch(() => "unreadable" as const);
          },
          channel: async () => {
            const state = await within(
              vdk_connection_state().then(
                (s) => s.ai,
                () => null,
              ),
              FRESH_READ_BOUND_MS,
              null,
            );
            known.channel = state;
          },
          // a mode that cannot be read refuses the send with what could not be read
          mode: async () => {
            const account = (known.chat as { account_id: string }).account_id;
            known.encrypts = (await getEncryptionMode(account)) !== "rls_only";
          },
        };
        let step = planSend(known);
        while (step.do === "read") {
          await reads[step.what]();
          known.sessionEnded = ended();
          step = planSend(known);
        }
        if (step.do === "refuse") throw new Error(step.reason);
        const { provider: entry, model, chat, encrypted } = step;
        const isTeamChat = chat.is_team_chat;
        const contentAccount = chat.account_id;
        const pickedProvider = known.picked.provider;
        const pickedModel = known.picked.model;

        // ---- what the request carries ----
        const stored = isTeamChat ? await encryptChatContent(content, contentAccount, chatId) : { plaintext: content };
        const prompt = await systemPromptFor(activeSkill, chat.project_id);
        // a streamed send reads the history afresh (leaving out the question, stored meanwhile)
        const historyRead: Promise<ChatMessage[]> =
          options.withHistory === false
            ? Promise.resolve([])
            : readHistory(chatId, options.rerunOf, step.do === "stream", questionId ?? undefined);
        let history: ChatMessage[] = [];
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
        const metadata = {
          chat_id: chatId,
          account_id: accountId,
          provider: entry.id,
          model,
          sender_id: user?.id ?? null,
          is_team_chat: isTeamChat,
        };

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
              ...metadata,
              // the question's row, stored by its id before the reply
              ...(userRow ? { question: { ...userRow, asked_at: askedAt } } : {}),
              ...(options.replaces !== undefined ? { replaces: options.replaces } : {}),
            },
          });
          kept = true;
          // kept, under the person of its session: the next person's page shows nothing of it
          if (ended()) return;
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
            const first = await within(storeQuestion(userRow.id), FRESH_READ_BOUND_MS, null);
            if (first && !first.stored && first.error !== null) warn(SAVE_FAILED_PREFIX + first.error);
          }
        };

        if (step.do === "queue") {
          history = await historyRead;
          await queue(false);
          return;
        }
        checkSession(session);

        // ---- streamed ----
        // The question's insert goes with the history's read: a service that
        // does not answer holds the send for one time limit, not two.
        const [read, questionSave] = await Promise.all([historyRead, userRow ? insertMessage({ ...userRow }) : null]);
        history = read;
        const messages = fitMessages(prompt, history, userMessage, model);
        // nothing of the send reached the service: kept like an offline send
        let notReached = false;
        let questionStored = false;
        if (userRow && questionSave) {
          if (questionSave.outcome === "stored") {
            kept = questionStored = true;
          } else if (questionSave.outcome === "no-answer") {
            notReached = true;
          } else {
            // not stored: the question is not in the chat (the warning says so)
            warn(SAVE_FAILED_PREFIX + questionSave.reason);
            removePending([userRow.id]);
          }
        }
        let reply = "";
        let blocked = false;
        let outcome: StreamOutcome | null = null;
        if (!notReached) {
          const token = await streamToken();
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
          known.notReached = true;
          known.sessionEnded = ended();
          const fallback = planSend(known);
          if (fallback.do === "refuse") throw new Error(fallback.reason);
          await queue(questionStored);
          return;
        }
        if (shows()) setRateLimitInfo({ remaining: outcome.rateLimitRemaining, total: outcome.rateLimitTotal });
        // A reply the policy blocked on the way is not the question's answer.
        if (blocked) throw Object.assign(new Error(CONTENT_BLOCKED_TEXT), { code: "CONTENT_BLOCKED" });

        // ---- the reply's row ----
        // nothing of an ended session is written under the next person's token
        if (ended()) return;
        const replyId = crypto.randomUUID();
        const storedReply = isTeamChat ? await encryptChatContent(reply, contentAccount, chatId) : { plaintext: reply };
        if (ended()) return;
        const saved = await insertMessage({
          id: replyId,
          chat_id: chatId,
          sender_id: null,
          content: storedReply,
          role: "assistant",
          provider: entry.id,
          model,
        });
        if (ended()) return;
        const next = afterReplySave(saved.outcome, encrypted);
        if (next === "done") {
          if (options.replaces !== undefined) await removeReply(options.replaces, warn);
          return;
        }
        if (next === "keep") {
          try {
            const { id: keptId } = await vdk_outbox_keep_reply({
              conversation_id: chatId,
              account_id: accountId,
              reply_id: replyId,
              reply_text: reply,
              metadata: {
                ...metadata,
                // stored already, unless its insert got no answer either: stored again by its id
                ...(userRow && questionStored ? { question: { ...userRow, asked_at: askedAt } } : {}),
                ...(options.replaces !== undefined ? { replaces: options.replaces } : {}),
              },
            });
            if (!ended()) {
              showUnsaved(replyId, chatId, reply, storedReply);
              keepAnswers([{ id: keptId, chatId, questionId: askingId ?? null, hasReply: true }]);
            }
            return;
          } catch {
            // not kept: said as before
          }
        }
        warn(SAVE_FAILED_PREFIX + saved.reason);
      } catch (err) {
        if (questionId && !kept) removePending([questionId]);
        if (ended()) throw err;
        if (isBlockedSend(err)) {
          // the question stays in the chat, marked: it was not answered
          const blockedId = questionId ?? options.rerunOf;
          if (blockedId) markBlocked(blockedId);
          if (!warned) warn(CONTENT_BLOCKED_TEXT);
        }
        if (!warned && shows()) setWarningText(sendFailureText(err));
        throw err;
      } finally {
        // the question counts as asked until the chat is read again with its reply, and drawn
        void readAgain(chatKeys.messages(chatId), queryClient).finally(() => markAsking(askingId, false));
        if (live.current) {
          setIsSending(false);
          endStreamed();
        }
      }
    },
    [queryClient, showStreamed, endStreamed, markAsking],
  );

  return { sendMessage, isSending, streamingText, rateLimitInfo, warningText, asking };
}
