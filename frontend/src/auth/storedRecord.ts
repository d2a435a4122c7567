// The stored token record is read from the credential store as the page
// starts, while the rest of the main bundle is still being evaluated: the
// Secret Service takes tens of milliseconds to answer, and the first screen
// waits for the record. The entry (main.tsx) imports this module before
// anything else; the auth module's `init` takes the read made here (once),
// and every later read goes to the credential store again.
//
// This module imports nothing of the page but the bridge, so that it is
// evaluated first.
import { keychain_get_item, type KeychainKey } from "../bridge";

export const TOKENS_KEY: KeychainKey = "heathstall_oauth_tokens";

let early: Promise<string | null> | null = null;

// A credential-store item, or null when it is missing or cannot be read (the
// auth module's reads of its items all go through here).
export async function readItem(key: KeychainKey): Promise<string | null> {
  try {
    return await keychain_get_item(key);
  } catch {
    return null;
  }
}

export function readStoredRecord(): Promise<string | null> {
  return readItem(TOKENS_KEY);
}

export function startReadingStoredRecord(): void {
  early ??= readStoredRecord();
}

// The read started at load, once; null when none was started or it was taken.
export function takeEarlyStoredRecord(): Promise<string | null> | null {
  const read = early;
  early = null;
  return read;
}
