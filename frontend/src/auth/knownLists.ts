// The lists a user finds a conversation by (the chats, the direct-message
// conversations, an account's members) as this page last read them, kept per
// user in local storage, so that after a start without the network the queued
// messages can still be reached in their threads. Only what the lists show is
// kept (titles, names, times and counts), never a message's content. A
// list that has nothing fetched in this page shows the kept rows while the
// service does not answer. Dropped at the end of a session.
import { getUserFromToken } from "./auth";
import { useAuth } from "./AuthProvider";
import { onSessionEnd } from "./sessionEnd";

const PREFIX = "heathstall-known-list:";

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

function keyOf(name: string): string | null {
  const user = getUserFromToken()?.id;
  return user ? `${PREFIX}${user}\u0000${name}` : null;
}

// the rows parsed, by key and text: the same text gives the same rows
const parsed = new Map<string, { text: string; rows: unknown[] | undefined }>();

export function readKnownList<T>(name: string): T[] | undefined {
  const key = keyOf(name);
  const text = key ? storage()?.getItem(key) : null;
  if (!key || !text) return undefined;
  const held = parsed.get(key);
  if (held?.text === text) return held.rows as T[] | undefined;
  let rows: unknown[] | undefined;
  try {
    const value: unknown = JSON.parse(text);
    rows = Array.isArray(value) ? value : undefined;
  } catch {
    rows = undefined;
  }
  parsed.set(key, { text, rows });
  return rows as T[] | undefined;
}

export function keepKnownList<T>(name: string, rows: readonly T[]): void {
  const key = keyOf(name);
  if (!key) return;
  try {
    storage()?.setItem(key, JSON.stringify(rows));
  } catch {
    // a full or unavailable storage only loses the offline start
  }
}

// A list query's result with the rows last read standing in for its data
// while it has none and the service is known not to answer (or the read has
// failed). They never stand in for a fresh answer, nor while a first read runs
// with the service answering: what is decided from a list, such as the members
// a new chat gets, is decided from the service's answer.
export function useKnownList<Q extends { data: T[] | undefined; isError: boolean; failureCount?: number }, T>(
  query: Q,
  name: string | null,
): Q {
  const { serviceUnreachable } = useAuth();
  // (a read that failed and is being tried again counts as failed)
  const failed = query.isError || (query.failureCount ?? 0) > 0;
  const fallback =
    query.data === undefined && (failed || serviceUnreachable) && name ? readKnownList<T>(name) : undefined;
  // shown as the list, not as a list still loading
  return fallback ? { ...query, data: fallback, isLoading: false } : query;
}

export function forgetKnownLists(): void {
  parsed.clear();
  const s = storage();
  if (!s) return;
  try {
    const keys: string[] = [];
    for (let i = 0; i < s.length; i++) {
      const key = s.key(i);
      if (key?.startsWith(PREFIX)) keys.push(key);
    }
    for (const key of keys) s.removeItem(key);
  } catch {
    // nothing kept then
  }
}

onSessionEnd(forgetKnownLists);
