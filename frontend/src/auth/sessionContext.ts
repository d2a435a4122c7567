// The native side's session context (the outbox delivers as this user, for
// this account). Pushes and clears go out one after another in the order
// asked; while one is under way only the newest request waits, so the last
// one wins. Callers never wait for, nor hear of, the outcome.
import { settings } from "../shared";
import { errorMessage, log, vdk_clear_session_context, vdk_set_session_context } from "../bridge";

type Step = () => Promise<void>;

let next: Step | null = null;
let running = false;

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
      log.debug("[auth-context] Outbox session context pushed");
    } catch (err) {
      log.warn(`[auth-context] vdk_set_session_context failed: ${errorMessage(err)}`);
    }
  });
}

export function clearSessionContext(): void {
  schedule(async () => {
    try {
      await vdk_clear_session_context();
    } catch (err) {
      log.warn(`[auth-context] vdk_clear_session_context failed: ${errorMessage(err)}`);
    }
  });
}
