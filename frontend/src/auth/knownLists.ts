// The lists a user finds a conversation by (the chats, the direct-message
// conversations, an account's members) as this page last read them, kept per
// user in local storage, so that after a start without the network the queued
// messages can still be reached in their threads. Only what the lists show is
// kept (titles, names, times and counts), never a message's content. A
// query takes its list as its first data, stale at once, so a fresh read
// replaces it whenever the service answers. Dropped at sign-out.
import { getUserFromToken, subscribe } from "./auth";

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

export function readKnownList<T>(name: string): T[] | undefined {
  const key = keyOf(name);
  const text = key ? storage()?.getItem(key) : null;
  if (!text) return undefined;
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? (value as T[]) : undefined;
  } catch {
    return undefined;
  }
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

// The query options that start a list's query from its kept rows.
export function knownListData<T>(name: string | null): { initialData?: () => T[] | undefined; initialDataUpdatedAt?: number } {
  if (!name) return {};
  return { initialData: () => readKnownList<T>(name), initialDataUpdatedAt: 0 };
}

export function forgetKnownLists(): void {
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

subscribe("signed-out", forgetKnownLists);
