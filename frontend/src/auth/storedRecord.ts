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

// A read that fails gives null, as the auth module's own reads do.
export function readStoredRecord(): Promise<string | null> {
  return keychain_get_item(TOKENS_KEY).then(
    (value) => value,
    () => null,
  );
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
