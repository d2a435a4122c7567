// Readable texts of stored message content. Content with a `plaintext`
// member gives that text; any other object is encrypted content, opened by
// the encryption layer; any other stored value gives its text form.
//
// Opened texts are kept by row id and content, so a list read again (after
// each realtime insert) opens only the rows it has not seen. The team threads
// keep theirs here too, each with its own opener (the direct messages' device
// envelopes, a team chat's group key).
import { onSessionEnd, subscribe } from "../auth";
import { decryptChatContent, PLACEHOLDER_TEXTS } from "./e2ee";
import type { DisplayMessage, Message } from "./types";

// The `plaintext` member, or null when the content has none.
export function plaintextOf(content: unknown): string | null {
  if (content !== null && typeof content === "object" && !Array.isArray(content)) {
    const p = (content as { plaintext?: unknown }).plaintext;
    if (typeof p === "string") return p;
  }
  return null;
}

function isEncrypted(content: unknown): boolean {
  return content !== null && typeof content === "object" && !Array.isArray(content) && plaintextOf(content) === null;
}

// The text form of a stored value that is not readable content.
export function textForm(content: unknown): string {
  if (typeof content === "string") return content;
  if (content === undefined) return "";
  try {
    return JSON.stringify(content);
  } catch {
    return String(content);
  }
}

// The plaintext member, else the value's text form (encrypted content included).
export function contentText(content: unknown): string {
  return plaintextOf(content) ?? textForm(content);
}

const CACHE_LIMIT = 20_000;
const opened = new Map<string, string>();

function cacheKey(row: Pick<Message, "id" | "content">): string {
  return `${row.id}\u0000${textForm(row.content)}`;
}

function remember(key: string, text: string): void {
  if (opened.size >= CACHE_LIMIT) {
    // Oldest first: a Map iterates in insertion order.
    const drop = opened.keys().next().value;
    if (drop !== undefined) opened.delete(drop);
  }
  opened.set(key, text);
}

// The readable text of a row that needs no key; null for encrypted content.
function textWithoutKey(content: unknown): string | null {
  const plain = plaintextOf(content);
  if (plain !== null) return plain;
  return isEncrypted(content) ? null : textForm(content);
}

// The text of a row known without opening anything: its plain text, its
// text form, or the text opened before; undefined when it must be opened.
export function readableNow(row: Pick<Message, "id" | "content">): string | undefined {
  const plain = textWithoutKey(row.content);
  if (plain !== null) return plain;
  return opened.get(cacheKey(row));
}

// The readable text of one row, opened by `open` when needed (once per row id and content).
export async function readableWith(
  row: Pick<Message, "id" | "content">,
  open: (content: unknown) => Promise<string>,
): Promise<string> {
  const known = readableNow(row);
  if (known !== undefined) return known;
  const text = await open(row.content);
  // A placeholder is asked again next time: the key may have arrived by then.
  if (!PLACEHOLDER_TEXTS.has(text)) remember(cacheKey(row), text);
  return text;
}

// The readable text of one row of a chat.
export function readableText(row: Pick<Message, "id" | "content">, chatId: string): Promise<string> {
  return readableWith(row, (content) => decryptChatContent(content, chatId));
}

// A row of the chat as the view gets it: a stored row, or a pending
// question (its typed text, its outbox row).
export type ShownRow = Pick<Message, "id" | "content" | "role" | "created_at"> & {
  sender_id?: string | null;
  _pending?: true;
  _outbox_id?: string;
  _listed_error?: string;
  _text?: string;
  _unsaved?: true;
};

function displayOf(r: ShownRow, content: string): DisplayMessage {
  const m: DisplayMessage = { id: r.id, content, role: r.role, createdAt: r.created_at };
  if (r.sender_id) m.senderId = r.sender_id;
  if (r._pending) m.pending = true;
  if (r._outbox_id) m.outboxId = r._outbox_id;
  if (r._listed_error !== undefined) m.listedError = r._listed_error;
  if (r._unsaved) m.unsaved = true;
  return m;
}

// The rows as the view shows them, in their order. Rejects when any row cannot be turned.
// Plain rows are turned at once; only encrypted ones wait for the encryption layer.
export async function toDisplayMessages(rows: readonly ShownRow[], chatId: string): Promise<DisplayMessage[]> {
  const texts = rows.map((r) => r._text ?? textWithoutKey(r.content));
  const waiting = texts.flatMap((text, i) => (text === null ? [i] : []));
  if (waiting.length > 0) {
    const opened = await Promise.all(waiting.map((i) => readableText(rows[i], chatId)));
    waiting.forEach((row, k) => (texts[row] = opened[k]));
  }
  return rows.map((r, i) => displayOf(r, texts[i]!));
}

// Forgets every opened text: at the end of a session and at a sign-in (the
// next user must not read what this one could), and for tests.
export function forgetReadableTexts(): void {
  opened.clear();
}
onSessionEnd(forgetReadableTexts);
subscribe("signed-in", forgetReadableTexts);
