// The accounts and memberships this page last read, kept per user in local
// storage (they are not secret) so that a start without the network can open
// the signed-in shell with them until a fresh read answers. Dropped at
// the end of a session.
import type { AccountEntry } from "./accounts";
import { onSessionEnd } from "./sessionEnd";

const PREFIX = "heathstall-known-accounts:";

export interface KnownAccounts {
  accounts: AccountEntry[];
  activeAccountId: string | null;
}

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

function isEntry(value: unknown): value is AccountEntry {
  if (value === null || typeof value !== "object") return false;
  const e = value as Record<string, unknown>;
  return (
    typeof e.accountId === "string" &&
    e.accountId !== "" &&
    typeof e.accountName === "string" &&
    typeof e.accountSlug === "string" &&
    typeof e.role === "string"
  );
}

export function readKnownAccounts(userId: string): KnownAccounts | null {
  const text = storage()?.getItem(PREFIX + userId);
  if (!text) return null;
  try {
    const value = JSON.parse(text) as { accounts?: unknown; activeAccountId?: unknown };
    const accounts = Array.isArray(value.accounts) ? value.accounts.filter(isEntry) : [];
    if (accounts.length === 0) return null;
    const active = typeof value.activeAccountId === "string" ? value.activeAccountId : null;
    return {
      accounts: accounts.map((a) => ({ ...a, isPersonalAccount: false })),
      activeAccountId: accounts.some((a) => a.accountId === active) ? active : null,
    };
  } catch {
    return null;
  }
}

export function writeKnownAccounts(userId: string, known: KnownAccounts): void {
  try {
    storage()?.setItem(PREFIX + userId, JSON.stringify(known));
  } catch {
    // a full or unavailable storage only loses the offline start
  }
}

// Every user's record (the end of a session), or one user's.
export function forgetKnownAccounts(userId?: string): void {
  const s = storage();
  if (!s) return;
  try {
    if (userId) {
      s.removeItem(PREFIX + userId);
      return;
    }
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

onSessionEnd(() => forgetKnownAccounts());
