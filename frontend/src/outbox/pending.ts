// The rows a thread shows before the service has stored them: messages this
// page has handed (or is handing) to the outbox, and the questions of queued
// AI requests. They are their own state, not entries of the query cache, so a
// thread fetched again never drops them: each fetched page is merged with
// them by outbox id, and an entry leaves once its stored row is in a page or
// its row was cancelled.
//
// - A direct message or team-chat message (channels "im" and "chat") is shown
//   from the moment it is sent, under an id made by this page that the queued
//   row carries and the stored row gets: it gives way to that row once a page
//   holds it. A row queued by an earlier version of the program carries no
//   such id; once delivered, it gives way at the first page read afterwards.
// - The question of an AI request has the id its stored row gets (a client id,
//   so storing it again cannot make a second row): the outbox's write-back
//   stores it before the reply, and the page stores it as soon as the service
//   answers, to show it early; whichever is second finds it in already. It
//   keeps its outbox note until the request is delivered.
//
// - A streamed AI reply the page could not store, kept by the outbox to be
//   written back (`unsaved`): shown, marked so, until the stored row of its
//   id is in a page. The outbox's "outbox://reply_written" takes the mark
//   away (or, when the service refused it, the reply).
//
// What the outbox keeps to write back into a chat (its kept entries: a
// delivered request's reply, an answer this page could not store, a question
// whose answer never came) is known from what it says: a delivered "ai" row's
// `answer` ("kept"), the keep-reply command's answer, and the kept entries of
// its listing, until "outbox://reply_written". A question with a reply kept
// for it has its answer on the way (`useAnswersOnTheirWay`), so the chat does
// not call it unanswered; until the first listing of the session has
// answered, what the outbox keeps is not known, and no question is.
//
// From the first thread shown after sign-in (and so after a restart) the
// entries are rebuilt from the outbox's own listing with the rows' payloads,
// so queued and failed messages show again, and the replies it keeps: once
// the session context is in place, and again at each context that lands (the
// listing is the session account's: a switch lists the other's). Everything
// is dropped at the end of a session.
import { useEffect, useMemo, useRef, useSyncExternalStore } from "react";
import { queryClient, readAgain } from "../shared";
import {
  FIRST_READ_LIMIT_MS,
  getUserFromToken,
  onSessionEnd,
  sessionContextHeld,
  supabase,
  TABLES,
  watchSessionContext,
} from "../auth";
import {
  listenNative,
  vdk_outbox_list,
  type DeliveredAnswer,
  type NativeEvents,
  type OutboxChannel,
  type OutboxKeptEntry,
  type OutboxRow,
  type OutboxRowState,
  type ReplyWrittenEvent,
} from "../bridge";
import { bubbleOutboxState, waitingState, type BubbleOutbox, type BubbleOutboxState } from "./bubbleState";
import { useOutboxEvents, type OutboxEventState, type OutboxStatusEntry } from "./OutboxEventsProvider";

// ---- threads ----

// A direct-message thread is named by the partner, a chat thread (team chat
// or AI chat: both are rows of desktop_messages) by the chat.
export const dmThread = (partnerId: string) => `dm:${partnerId}`;
export const chatThread = (chatId: string) => `chat:${chatId}`;

// The query each thread's rows come from (team's and chat's thread queries).
export function threadQueryKey(thread: string): readonly unknown[] {
  const [kind, id] = [thread.slice(0, thread.indexOf(":")), thread.slice(thread.indexOf(":") + 1)];
  return kind === "dm" ? ["desktop-dm-messages", id] : ["desktop-messages", id];
}

// ---- entries ----

export interface PendingRowFields {
  _pending?: true;
  _outbox_id?: string;
  // the outbox's listing at start showed the row failed, with this error
  _listed_error?: string;
  // the text as typed (a message this page wrote): nothing to open
  _text?: string;
  // a reply kept until the service stores it
  _unsaved?: true;
}

// A row as a thread shows it (the members every thread reads; an entry's row
// has the other members of its table's rows too).
export interface PendingRow {
  id: string;
  sender_id: string | null;
  content: unknown;
  created_at: string;
}

// The row of desktop_messages a queued AI request's question is stored as.
export interface QuestionRow {
  id: string;
  chat_id: string;
  sender_id: string | null;
  content: unknown;
  role: "user";
  provider: string | null;
  model: string | null;
}

export interface PendingQuestion {
  row: QuestionRow;
  // when it was asked (ISO 8601): the bubble's time until the row is stored
  askedAt: string;
  // "waiting": not stored yet; "refused": the service refused it (not tried again)
  state: "waiting" | "stored" | "refused";
  attempts: number;
}

export interface PendingEntry {
  // the id of the row the thread shows
  id: string;
  thread: string;
  channel: OutboxChannel;
  // null while the send is still being kept (before the outbox answered)
  outboxId: string | null;
  row: PendingRow;
  // the text as typed, when this page wrote it
  text: string | null;
  question?: PendingQuestion;
  // what the listing said of a row rebuilt at start
  listed?: { state: OutboxRowState; lastError: string | null };
  // a listed message whose payload carries no id of the page (queued by an
  // earlier version): its stored row cannot be told from others
  unkeyed?: true;
  // a streamed reply the outbox keeps until the service stores it
  unsaved?: true;
}

interface Snapshot {
  entries: readonly PendingEntry[];
  // outbox ids retried from a failed bubble, with the status entry they had then
  retried: ReadonlyMap<string, OutboxStatusEntry | undefined>;
}

let snapshot: Snapshot = { entries: [], retried: new Map() };
const listeners = new Set<() => void>();
// ids delivered before their entry knew its outbox id, with what became of the answer
const deliveredEarly = new Map<string, DeliveredAnswer | undefined>();
const DELIVERED_EARLY_KEPT = 200;
// when this page heard of the delivery of an entry's row (its own clock)
const deliveredAt = new Map<string, number>();

function publish(next: Snapshot): void {
  snapshot = next;
  for (const listener of [...listeners]) listener();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function pendingEntries(): readonly PendingEntry[] {
  return snapshot.entries;
}

export function addPending(entry: PendingEntry): void {
  publish({ ...snapshot, entries: [...snapshot.entries, entry] });
  void listenForDeliveries();
}

export function updatePending(id: string, change: (entry: PendingEntry) => PendingEntry): void {
  let outboxId: string | null = null;
  const entries = snapshot.entries.map((e) => {
    if (e.id !== id) return e;
    const next = change(e);
    if (next.outboxId && !e.outboxId) outboxId = next.outboxId;
    return next;
  });
  publish({ ...snapshot, entries });
  // the row was delivered before the enqueue answered: the thread reads again
  if (outboxId) deliveredBefore(outboxId);
}

function deliveredBefore(outboxId: string): void {
  if (!deliveredEarly.has(outboxId)) return;
  const answer = deliveredEarly.get(outboxId);
  deliveredEarly.delete(outboxId);
  delivered(outboxId, answer);
}

// The entry's outbox id, once the outbox has kept the row.
export function setPendingOutboxId(id: string, outboxId: string): void {
  updatePending(id, (e) => ({ ...e, outboxId }));
}

export function removePending(ids: readonly string[]): void {
  if (ids.length === 0) return;
  const gone = new Set(ids);
  const entries = snapshot.entries.filter((e) => !gone.has(e.id));
  for (const e of snapshot.entries) if (gone.has(e.id) && e.outboxId) deliveredAt.delete(e.outboxId);
  if (entries.length !== snapshot.entries.length) publish({ ...snapshot, entries });
}

// A failed row the user retried: its bubble reads queued until a later event
// of the row replaces the status entry it had.
export function markRetried(outboxId: string, entry: OutboxStatusEntry | undefined): void {
  const retried = new Map(snapshot.retried);
  retried.set(outboxId, entry);
  const entries = snapshot.entries.map((e) => (e.outboxId === outboxId && e.listed ? { ...e, listed: undefined } : e));
  publish({ entries, retried });
}

// ---- the bubble's state ----

export function pendingBubbleState(
  row: PendingRowFields,
  outbox: BubbleOutbox,
  retried: ReadonlyMap<string, OutboxStatusEntry | undefined> = snapshot.retried,
): BubbleOutboxState {
  const id = row._outbox_id;
  if (id && !outbox.delivered.has(id) && !outbox.cancelled.has(id)) {
    if (retried.has(id) && outbox.statusMap.get(id) === retried.get(id)) {
      return waitingState({ kind: "queued" }, outbox);
    }
    if (!outbox.statusMap.has(id) && row._listed_error !== undefined) {
      return { kind: "failed", id, lastError: row._listed_error || "send failed" };
    }
  }
  return bubbleOutboxState(id, row._pending === true, outbox);
}

// ---- merging with a page ----

const entryRows = new WeakMap<PendingEntry, PendingRow & PendingRowFields>();

function rowOf(entry: PendingEntry): PendingRow & PendingRowFields {
  let row = entryRows.get(entry);
  if (!row) {
    row = { ...entry.row, _pending: true };
    if (entry.outboxId) row._outbox_id = entry.outboxId;
    if (entry.listed?.state === "failed_terminal") row._listed_error = entry.listed.lastError ?? "";
    if (entry.text !== null) row._text = entry.text;
    if (entry.unsaved) row._unsaved = true;
    entryRows.set(entry, row);
  }
  return row;
}

export interface Merged<R> {
  rows: (R | (PendingRow & PendingRowFields))[];
  // entries whose stored row is in the page, or whose row was cancelled
  settled: string[];
}

// The page's rows with the thread's entries. An entry's stored row is the row
// of its own id: a message's takes its place; a question's carries its outbox
// note while its request waits. The other entries follow the page in the
// order they were written. `fetchedAt` is when the page was read and
// `heardAt` when this page heard of each delivery (both by this machine's
// clock): an unkeyed message gives way at the first page read after its
// delivery.
export function mergePending<R extends PendingRow>(
  rows: readonly R[],
  entries: readonly PendingEntry[],
  outbox: Pick<OutboxEventState, "delivered" | "cancelled">,
  fetchedAt = 0,
  heardAt: ReadonlyMap<string, number> = deliveredAt,
): Merged<R> {
  if (entries.length === 0) return { rows: rows as R[], settled: [] };
  const out: (R | (PendingRow & PendingRowFields))[] = rows.slice();
  const at = new Map(rows.map((r, i) => [r.id, i]));
  const settled: string[] = [];
  const tail: (PendingRow & PendingRowFields)[] = [];
  for (const entry of entries) {
    const id = entry.outboxId;
    if (id && outbox.cancelled.has(id)) {
      settled.push(entry.id);
      continue;
    }
    const done = !id || outbox.delivered.has(id);
    // the entry's own row is stored, under the id this page gave it
    const i = at.get(entry.id);
    if (i !== undefined) {
      if (done || !entry.question) settled.push(entry.id);
      else out[i] = { ...rows[i], _pending: true, _outbox_id: id! };
      continue;
    }
    if (entry.question) {
      // never to be stored: gone with its request
      if (done && id && entry.question.state === "refused") settled.push(entry.id);
      else tail.push(rowOf(entry));
      continue;
    }
    if (entry.unkeyed && id && outbox.delivered.has(id) && fetchedAt > (heardAt.get(id) ?? Infinity)) {
      settled.push(entry.id);
      continue;
    }
    tail.push(rowOf(entry));
  }
  return { rows: [...out, ...tail], settled };
}

// ---- the thread hook ----

const NO_ENTRIES: readonly PendingEntry[] = [];
const byThread = new WeakMap<readonly PendingEntry[], Map<string, readonly PendingEntry[]>>();

function entriesOf(entries: readonly PendingEntry[], thread: string | null): readonly PendingEntry[] {
  if (!thread) return NO_ENTRIES;
  let cache = byThread.get(entries);
  if (!cache) byThread.set(entries, (cache = new Map()));
  let list = cache.get(thread);
  if (!list) {
    const found = entries.filter((e) => e.thread === thread);
    list = found.length === 0 ? NO_ENTRIES : found;
    cache.set(thread, list);
  }
  return list;
}

// Every thread's entries.
export function useAllPendingEntries(): readonly PendingEntry[] {
  return useSyncExternalStore(subscribe, () => snapshot.entries);
}

export function usePendingEntries(thread: string | null): readonly PendingEntry[] {
  const entries = useSyncExternalStore(subscribe, () => snapshot.entries);
  return entriesOf(entries, thread);
}

export function useRetried(): ReadonlyMap<string, OutboxStatusEntry | undefined> {
  return useSyncExternalStore(subscribe, () => snapshot.retried);
}

// The thread's rows as shown: the fetched page (undefined while none) merged
// with the thread's entries. Each page fetched (`fetchedAt`, the query's time
// of its last answer) has the service answering: a waiting question that is
// not in it is stored then.
export function usePendingThread<R extends PendingRow>(
  thread: string | null,
  rows: readonly R[] | undefined,
  fetchedAt = 0,
): (R | (PendingRow & PendingRowFields))[] | undefined {
  const entries = usePendingEntries(thread);
  const { delivered, cancelled } = useOutboxEvents();
  const merged = useMemo(
    () =>
      rows === undefined && entries.length === 0
        ? undefined
        : mergePending(rows ?? [], entries, { delivered, cancelled }, fetchedAt),
    [rows, entries, delivered, cancelled, fetchedAt],
  );

  useEffect(() => {
    void rebuildPending();
  }, []);
  useEffect(() => {
    if (merged && merged.settled.length > 0) removePending(merged.settled);
  }, [merged]);
  const page = useRef({ rows, entries });
  page.current = { rows, entries };
  useEffect(() => {
    const { rows: fetched, entries: waiting } = page.current;
    if (fetched === undefined || fetchedAt === 0) return;
    const present = new Set(fetched.map((r) => r.id));
    for (const entry of waiting) {
      if (entry.question?.state === "waiting" && !present.has(entry.id)) void storeQuestion(entry.id);
    }
  }, [fetchedAt]);

  return merged?.rows;
}

// ---- storing a question ----

export type StoreOutcome = { stored: true } | { stored: false; error: string | null };

const storing = new Map<string, Promise<StoreOutcome>>();

function transient(status: number): boolean {
  return status === 0 || status === 408 || status === 429 || status >= 500;
}

// Stores an entry's question (once at a time). An answer that refuses it
// for good ends the tries; no answer, or a passing failure of the service,
// leaves it waiting.
export function storeQuestion(id: string): Promise<StoreOutcome> {
  const running = storing.get(id);
  if (running) return running;
  const entry = snapshot.entries.find((e) => e.id === id);
  const question = entry?.question;
  // only the question of a request the outbox holds
  if (!entry?.outboxId || !question || question.state !== "waiting")
    return Promise.resolve({ stored: false, error: null });
  const attempt = (async (): Promise<StoreOutcome> => {
    // The row as the outbox's write-back stores it (by its id, before the
    // reply): the time is the service's own, never this machine's clock.
    const row = question.row;
    const controller = new AbortController();
    const limit = setTimeout(() => controller.abort(), FIRST_READ_LIMIT_MS);
    let status = 0;
    let error: { message: string; code?: string } | null = null;
    try {
      const answer = await supabase.from(TABLES.desktopMessages).insert(row).abortSignal(controller.signal);
      status = answer.status ?? 0;
      error = answer.error;
    } catch (err) {
      error = { message: err instanceof Error ? err.message : String(err) };
    } finally {
      clearTimeout(limit);
    }
    // "23505": a row of that id is in already (an earlier try got through)
    const stored = !error || error.code === "23505";
    const state: PendingQuestion["state"] = stored ? "stored" : transient(status) ? "waiting" : "refused";
    updatePending(id, (e) =>
      e.question ? { ...e, question: { ...e.question, state, attempts: e.question.attempts + 1 } } : e,
    );
    if (stored) void queryClient.invalidateQueries({ queryKey: threadQueryKey(entry.thread) });
    // no answer at all is no error of the row: it is stored when the service answers
    return stored ? { stored: true } : { stored: false, error: status === 0 ? null : error!.message };
  })().finally(() => storing.delete(id));
  storing.set(id, attempt);
  return attempt;
}

function storeWaiting(): void {
  for (const e of snapshot.entries) if (e.question?.state === "waiting") void storeQuestion(e.id);
}

// ---- the outbox's events ----

let listening: Promise<void> | null = null;

// A delivered row: its question (if any) is stored first, then its thread is
// read again, so the page holds the stored row (and an AI reply after its
// question). A request whose reply the outbox kept has its answer on the way
// until that reply is written back.
function delivered(outboxId: string, answer?: DeliveredAnswer): void {
  const entry = snapshot.entries.find((e) => e.outboxId === outboxId);
  if (!entry) {
    // most are rows no entry of this page holds: keep the newest few
    deliveredEarly.set(outboxId, answer);
    if (deliveredEarly.size > DELIVERED_EARLY_KEPT) deliveredEarly.delete(deliveredEarly.keys().next().value!);
    return;
  }
  deliveredAt.set(outboxId, Date.now());
  if (entry.question && answer === "kept") {
    keepAnswers([{ id: outboxId, chatId: chatOf(entry.thread), questionId: entry.id, hasReply: true }]);
  }
  const stored = entry.question?.state === "waiting" ? storeQuestion(entry.id) : Promise.resolve(null);
  void stored.then(() => {
    void queryClient.invalidateQueries({ queryKey: threadQueryKey(entry.thread) });
    if (entry.channel === "im") void queryClient.invalidateQueries({ queryKey: ["desktop-dm-conversations"] });
  });
}

function listenForDeliveries(): Promise<void> {
  if (!listening) {
    const onDelivered = (event: NativeEvents["outbox://delivered"]) => {
      if (event?.id) delivered(event.id, event.answer);
    };
    const onReplyWritten = (event: NativeEvents["outbox://reply_written"]) => {
      if (event?.id && event.conversation_id) replyWritten(event);
    };
    // the channel is back: the service may answer again
    const onConnection = (event: NativeEvents["outbox://connection"]) => {
      if (event?.state === "online" || event?.state === "degraded") storeWaiting();
    };
    listening = Promise.all([
      listenNative("outbox://delivered", onDelivered),
      listenNative("outbox://reply_written", onReplyWritten),
      listenNative("outbox://connection", onConnection),
    ]).then(
      () => undefined,
      () => {
        listening = null;
      },
    );
  }
  return listening;
}

// ---- what the outbox keeps to write back ----

// An entry the outbox keeps until its write-back into a chat is done: a
// delivered request's reply, an answer this page streamed and could not
// store, or a question whose answer never came (no reply with it).
export interface KeptAnswer {
  // the kept entry's id: the request's outbox row id, or the one the
  // keep-reply command answered
  id: string;
  chatId: string;
  // the question it answers, when known
  questionId: string | null;
  // a reply is kept with it (false: the question alone, its answer not received)
  hasReply: boolean;
}

interface KeptState {
  // by kept entry id
  entries: ReadonlyMap<string, KeptAnswer & { seq: number }>;
  // a listing of this session has answered (or found the outbox closed): what the outbox keeps is known
  known: boolean;
  // chats where the service refused an answer (or a question) the outbox kept, with what to say
  refused: ReadonlyMap<string, string>;
}

export const ANSWER_REFUSED_TEXT =
  "The service refused to save an answer the computer had kept for this chat, so it is not shown. Ask again to get a new one.";
export const QUESTION_REFUSED_TEXT =
  "The service refused to save a question the computer had kept for this chat, so it is not shown.";

const NO_KEPT: KeptState = { entries: new Map(), known: false, refused: new Map() };
let kept: KeptState = NO_KEPT;
// bumped at each entry kept: a listing keeps those kept after it was asked for
let keptSeq = 0;
// kept entries whose write-back has ended this session (a listing taken before may still name them)
const written = new Set<string>();
const keptListeners = new Set<() => void>();

function publishKept(next: KeptState): void {
  kept = next;
  for (const listener of [...keptListeners]) listener();
}

function subscribeKept(listener: () => void): () => void {
  keptListeners.add(listener);
  return () => keptListeners.delete(listener);
}

const chatOf = (thread: string) => thread.slice(thread.indexOf(":") + 1);

// Entries the outbox has said it keeps.
export function keepAnswers(answers: readonly KeptAnswer[]): void {
  const fresh = answers.filter((a) => !written.has(a.id) && !kept.entries.has(a.id));
  if (fresh.length === 0) return;
  const entries = new Map(kept.entries);
  for (const a of fresh) entries.set(a.id, { ...a, seq: ++keptSeq });
  publishKept({ ...kept, entries });
  void listenForDeliveries();
}

function dropKept(id: string): void {
  if (!kept.entries.has(id)) return;
  const entries = new Map(kept.entries);
  entries.delete(id);
  publishKept({ ...kept, entries });
}

// A kept entry's write-back has ended. Stored: the chat is read again (its
// realtime insert may have been missed), its reply's mark goes at once and
// the entry once the chat has been read, so its question is never without
// both. Refused for good: the reply shown as not saved goes, its question
// shows as not received, and the chat's banner says why.
function replyWritten({ id, conversation_id: chatId, reply_id: replyId, stored }: ReplyWrittenEvent): void {
  written.add(id);
  const thread = chatThread(chatId);
  const at = session;
  if (!stored) {
    const refused = new Map(kept.refused);
    refused.set(chatId, replyId === null ? QUESTION_REFUSED_TEXT : ANSWER_REFUSED_TEXT);
    publishKept({ ...kept, refused });
    dropKept(id);
    if (replyId !== null) removePending([replyId]);
    void queryClient.invalidateQueries({ queryKey: threadQueryKey(thread) });
    return;
  }
  if (replyId !== null && snapshot.entries.some((e) => e.id === replyId && e.unsaved)) {
    updatePending(replyId, (e) => ({ ...e, unsaved: undefined }));
  }
  void readAgain(threadQueryKey(thread))
    .catch(() => undefined)
    .finally(() => {
      if (at === session) dropKept(id);
    });
}

function useKeptState(): KeptState {
  return useSyncExternalStore(subscribeKept, () => kept);
}

const byKept = new WeakMap<ReadonlyMap<string, KeptAnswer>, ReadonlySet<string>>();

// The questions whose answer is on its way: a reply the outbox keeps for
// them. Null until what the outbox keeps is known (the session's first
// listing), when no question can be said to be unanswered.
export function useAnswersOnTheirWay(): ReadonlySet<string> | null {
  return answersOnTheirWayOf(useKeptState());
}

export function answersOnTheirWay(): ReadonlySet<string> | null {
  return answersOnTheirWayOf(kept);
}

function answersOnTheirWayOf({ entries, known }: KeptState): ReadonlySet<string> | null {
  let questions = byKept.get(entries);
  if (!questions) {
    questions = new Set([...entries.values()].flatMap((a) => (a.hasReply && a.questionId ? [a.questionId] : [])));
    byKept.set(entries, questions);
  }
  return known ? questions : null;
}

// What to say of an answer (or question) of the chat that the service refused.
export function useKeptRefusal(chatId: string | null): string | null {
  const { refused } = useKeptState();
  return chatId ? (refused.get(chatId) ?? null) : null;
}

export function keptRefusal(chatId: string): string | null {
  return kept.refused.get(chatId) ?? null;
}

export function dismissKeptRefusal(chatId: string): void {
  if (!kept.refused.has(chatId)) return;
  const refused = new Map(kept.refused);
  refused.delete(chatId);
  publishKept({ ...kept, refused });
}

// The listing's kept entries: what the outbox keeps now, with those it said
// it kept after the listing was asked for; a reply it keeps (an answer this
// page could not store, or a delivered one) shows in its chat, marked not
// saved yet, until the stored row of its id is in a page.
function takeListedKept(listed: readonly OutboxKeptEntry[], since: number): PendingEntry[] {
  const entries = new Map([...kept.entries].filter(([, a]) => a.seq > since));
  for (const k of listed) {
    if (written.has(k.id) || entries.has(k.id)) continue;
    entries.set(k.id, {
      id: k.id,
      chatId: k.conversation_id,
      questionId: k.question_id,
      hasReply: k.has_reply,
      seq: kept.entries.get(k.id)?.seq ?? since,
    });
  }
  publishKept({ ...kept, entries, known: true });
  return listed.flatMap((k): PendingEntry[] => {
    if (written.has(k.id) || !k.has_reply || k.reply_text === null || !text(k.reply_id)) return [];
    return [
      {
        id: k.reply_id,
        thread: chatThread(k.conversation_id),
        channel: "ai",
        outboxId: null,
        row: {
          id: k.reply_id,
          chat_id: k.conversation_id,
          sender_id: null,
          content: { plaintext: k.reply_text },
          role: "assistant",
          created_at: new Date(k.expires_at - KEPT_ANSWER_LIFE_MS).toISOString(),
        } as PendingRow,
        text: k.reply_text,
        unsaved: true,
      },
    ];
  });
}

// How long the outbox keeps an answer from its keeping (its kept entries'
// `expires_at` less this is when it was kept).
export const KEPT_ANSWER_LIFE_MS = 7 * 86_400_000;

// ---- the rebuild at start ----

// a thread has asked for the rebuild this session
let rebuildAsked = false;
// the contexts landed so far, and the one the last listing was taken under
let landings = 0;
let listedAt = -1;
let listing: Promise<void> | null = null;
let listAgain = false;
// bumped at the end of a session: a listing asked for before it adds nothing
let session = 0;

interface ImPayload {
  id?: unknown;
  sender_id?: unknown;
  recipient_id?: unknown;
  content?: unknown;
}
interface ChatPayload {
  chat_id?: unknown;
  sender_id?: unknown;
  content?: unknown;
  role?: unknown;
}

const text = (v: unknown): v is string => typeof v === "string" && v !== "";

// The entry of one listed row of the signed-in user, or null.
export function entryOfListed(row: OutboxRow, me: string): PendingEntry | null {
  const createdAt = new Date(row.enqueued_at).toISOString();
  const listed = { state: row.state, lastError: row.last_error };
  const payload = (row.payload ?? null) as (ImPayload & ChatPayload) | null;
  // the id the page gave the message (a row queued by an earlier version has none)
  const keyed = text(payload?.id) ? payload.id : null;
  const id = keyed ?? `pending-${row.id}`;
  const unkeyed = keyed === null ? { unkeyed: true as const } : {};
  if (row.channel === "im") {
    if (!payload || payload.sender_id !== me || !text(payload.recipient_id)) return null;
    return {
      id,
      thread: dmThread(payload.recipient_id),
      channel: "im",
      outboxId: row.id,
      row: {
        id,
        sender_id: me,
        recipient_id: payload.recipient_id,
        content: payload.content,
        read_at: null,
        created_at: createdAt,
      } as PendingRow,
      text: null,
      listed,
      ...unkeyed,
    };
  }
  if (row.channel === "chat") {
    if (!payload || payload.sender_id !== me || !text(payload.chat_id)) return null;
    return {
      id,
      thread: chatThread(payload.chat_id),
      channel: "chat",
      outboxId: row.id,
      row: {
        id,
        chat_id: payload.chat_id,
        sender_id: me,
        content: payload.content,
        role: "user",
        created_at: createdAt,
      } as PendingRow,
      text: null,
      listed,
      ...unkeyed,
    };
  }
  const question = (row.metadata as { question?: Partial<QuestionRow> & { asked_at?: unknown } } | null | undefined)
    ?.question;
  if (!question || !text(question.id) || !text(question.chat_id) || question.sender_id !== me) return null;
  const askedAt = text(question.asked_at) ? question.asked_at : createdAt;
  const stored: QuestionRow = {
    id: question.id,
    chat_id: question.chat_id,
    sender_id: me,
    content: question.content,
    role: "user",
    provider: question.provider ?? null,
    model: question.model ?? null,
  };
  return {
    id: question.id,
    thread: chatThread(question.chat_id),
    channel: "ai",
    outboxId: row.id,
    row: {
      id: question.id,
      chat_id: question.chat_id,
      sender_id: me,
      content: question.content,
      role: "user",
      created_at: askedAt,
    } as PendingRow,
    text: null,
    // tried at once: it may have been stored before the restart (then the service says so)
    question: { row: stored, askedAt, state: "waiting", attempts: 0 },
    listed,
  };
}

export const REBUILD_LIMIT = 500;

// The outbox's rows of this user that no entry holds yet, oldest first, once
// per context landed: nothing is listed before the session context is in
// place (the outbox lists nothing without it), and a failed listing is tried
// again at the next thread shown.
export function rebuildPending(): Promise<void> {
  rebuildAsked = true;
  if (listedAt === landings) return listing ?? Promise.resolve();
  return listPending();
}

function listPending(): Promise<void> {
  const me = getUserFromToken()?.id;
  if (!me || !sessionContextHeld()) return Promise.resolve();
  if (listing) {
    listAgain = true;
    return listing;
  }
  const started = session;
  const under = landings;
  const since = keptSeq;
  listedAt = under;
  // in place before the listing, so that no event falls between the two
  void listenForDeliveries();
  const attempt: Promise<void> = (async () => {
    const list = await vdk_outbox_list({ limit: REBUILD_LIMIT, with_payload: true });
    if (getUserFromToken()?.id !== me || started !== session) return;
    // by outbox id, and by the id this page gave (an entry still waiting for its enqueue's answer)
    const known = new Set(snapshot.entries.map((e) => e.outboxId));
    const shown = new Set(snapshot.entries.map((e) => e.id));
    const replies = takeListedKept(Array.isArray(list?.kept) ? list.kept : [], since).filter((e) => !shown.has(e.id));
    const found = [...(list?.rows ?? [])]
      .sort((a, b) => a.enqueued_at - b.enqueued_at)
      .filter((r) => !known.has(r.id))
      .map((r) => entryOfListed(r, me))
      .filter((e): e is PendingEntry => e !== null && !shown.has(e.id));
    if (found.length + replies.length === 0) return;
    publish({ ...snapshot, entries: [...snapshot.entries, ...replies, ...found] });
    // rows delivered while the listing was on its way
    for (const e of found) if (e.outboxId) deliveredBefore(e.outboxId);
  })()
    .catch((err: unknown) => {
      if (started !== session) return;
      if (listedAt === under) listedAt = -1;
      // an outbox that could not be opened keeps nothing
      if ((err as { kind?: unknown } | null)?.kind === "Disabled" && !kept.known) publishKept({ ...kept, known: true });
    })
    .finally(() => {
      if (listing === attempt) listing = null;
      if (listAgain && started === session) {
        listAgain = false;
        void listPending();
      }
    });
  listing = attempt;
  return attempt;
}

// Each context that lands: the rows as the outbox lists them under it.
watchSessionContext(() => {
  if (!sessionContextHeld()) return;
  landings++;
  if (rebuildAsked) void listPending();
});

export function forgetPending(): void {
  session++;
  rebuildAsked = false;
  listedAt = -1;
  listing = null;
  listAgain = false;
  deliveredEarly.clear();
  deliveredAt.clear();
  storing.clear();
  written.clear();
  publishKept(NO_KEPT);
  publish({ entries: [], retried: new Map() });
}

onSessionEnd(forgetPending);
