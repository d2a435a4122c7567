// The one way out of a session. Whatever ends it (a sign-out, a refresh the
// issuer refused, an accounts read that refuses the user or finds no team
// account, a revoked session, another person signing in), the same clearing
// runs: every holder of one person's state that registered here drops it, and
// the native side forgets the session context.
//
// `sessionGeneration` tells work that began in a session (a send still under
// way) whether that session is still the one in force, so that nothing it
// finishes afterwards lands in the next person's page or queue.
import { errorMessage, log } from "../bridge";
import { subscribe } from "./auth";
import { clearSessionContext } from "./sessionContext";

export const SESSION_ENDED_TEXT = "Cannot send: the session it was written in has ended";

const clearings = new Set<() => void>();
let generation = 0;
// the person whose state the page holds (null: nobody's)
let holder: string | null = null;

// `clear` runs at every end of a session, in the order registered.
export function onSessionEnd(clear: () => void): () => void {
  const entry = () => clear();
  clearings.add(entry);
  return () => clearings.delete(entry);
}

// Moves on at every end of a session.
export function sessionGeneration(): number {
  return generation;
}

// Refuses work of a session that has ended since `started` was taken.
export function checkSession(started: number): void {
  if (started !== generation) throw new Error(SESSION_ENDED_TEXT);
}

export function endSession(): void {
  generation += 1;
  holder = null;
  clearSessionContext();
  for (const clear of [...clearings]) {
    try {
      clear();
    } catch (err) {
      log.error(`[auth] Clearing at the end of a session failed: ${errorMessage(err)}`);
    }
  }
}

// The page works for this person from now on: whatever it still holds of
// another person is dropped first.
export function holdSessionOf(userId: string): void {
  if (holder !== null && holder !== userId) {
    log.info("[auth] Another user signed in — clearing the previous user's state");
    endSession();
  }
  holder = userId;
}

subscribe("signed-out", endSession);
