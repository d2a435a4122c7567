// Readable texts of stored message content. Content with a `plaintext`
// member gives that text; any other object is encrypted content, opened by
// the encryption layer; any other stored value gives its text form.
//
// Opened texts are kept by row id and content, so a list read again (after
// each realtime insert) opens only the rows it has not seen.
import { subscribe } from "../auth";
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

// The readable text of one row.
export async function readableText(row: Pick<Message, "id" | "content">, chatId: string): Promise<string> {
  const plain = textWithoutKey(row.content);
  if (plain !== null) return plain;
  const key = cacheKey(row);
  const hit = opened.get(key);
  if (hit !== undefined) return hit;
  const text = await decryptChatContent(row.content, chatId);
  // A placeholder is asked again next time: the key may have arrived by then.
  if (!PLACEHOLDER_TEXTS.has(text)) remember(key, text);
  return text;
}

// The rows as the view shows them, in their order. Rejects when any row cannot be turned.
// Plain rows are turned at once; only encrypted ones wait for the encryption layer.
export async function toDisplayMessages(rows: readonly Message[], chatId: string): Promise<DisplayMessage[]> {
  const texts = rows.map((r) => textWithoutKey(r.content));
  const waiting = texts.flatMap((text, i) => (text === null ? [i] : []));
  if (waiting.length > 0) {
    const opened = await Promise.all(waiting.map((i) => readableText(rows[i], chatId)));
    waiting.forEach((row, k) => (texts[row] = opened[k]));
  }
  return rows.map((r, i) => ({ id: r.id, content: texts[i]!, role: r.role, createdAt: r.created_at }));
}

// Forgets every opened text: at sign-out and at a sign-in (the next user must
// not read what this one could), and for tests.
export function forgetReadableTexts(): void {
  opened.clear();
}
subscribe("signed-out", forgetReadableTexts);
subscribe("signed-in", forgetReadableTexts);
