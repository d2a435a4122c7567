// The native side's session context (the outbox delivers as this user, for
// this account). Pushes and clears go out one after another in the order
// asked; while one is under way only the newest request waits, so the last
// one wins. Callers never wait for, nor hear of, the outcome; what reads the
// native side's per-person state (the outbox's listing) can follow when the
// context lands (`watchSessionContext`).
import { settings } from "../shared";
import { errorMessage, log, vdk_clear_session_context, vdk_set_session_context } from "../bridge";

type Step = () => Promise<void>;

let next: Step | null = null;
let running = false;
// the last step done was a push the native side took
let held = false;
// the access token of that push
let heldToken: string | null = null;
const watchers = new Set<() => void>();

async function drain(): Promise<void> {
  running = true;
  try {
    while (next) {
      const step = next;
      next = null;
      await step();
    }
  } finally {
    running = false;
    for (const watcher of [...watchers]) watcher();
  }
}

function schedule(step: Step): void {
  next = step;
  if (!running) void drain();
}

export function pushSessionContext(accountId: string, accessToken: string): void {
  schedule(async () => {
    try {
      await vdk_set_session_context({
        accountId,
        accessToken,
        dataPlaneUrl: settings.dataPlaneUrl,
        supabaseUrl: settings.supabaseUrl,
      });
      held = true;
      heldToken = accessToken;
      log.debug("[auth-context] Outbox session context pushed");
    } catch (err) {
      held = false;
      heldToken = null;
      log.warn(`[auth-context] vdk_set_session_context failed: ${errorMessage(err)}`);
    }
  });
}

export function clearSessionContext(): void {
  schedule(async () => {
    held = false;
    heldToken = null;
    try {
      await vdk_clear_session_context();
    } catch (err) {
      log.warn(`[auth-context] vdk_clear_session_context failed: ${errorMessage(err)}`);
    }
  });
}

// No push or clear is under way or waiting.
export function sessionContextSettled(): boolean {
  return !running && next === null;
}

// The native side holds the context this page pushed last.
export function sessionContextHeld(): boolean {
  return held && sessionContextSettled();
}

// The access token of the context the native side holds (as this page
// pushed it last); null while none is held.
export function sessionContextToken(): string | null {
  return sessionContextHeld() ? heldToken : null;
}

// Called each time the pushes and clears asked so far are done.
export function watchSessionContext(watcher: () => void): () => void {
  watchers.add(watcher);
  return () => watchers.delete(watcher);
}
