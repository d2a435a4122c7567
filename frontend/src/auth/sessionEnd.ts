// The one way out of a session. Whatever ends it (a sign-out, a refresh the
// issuer refused, an accounts read that refuses the user or finds no team
// account, a revoked session, another person signing in), the same clearing
// runs: every holder of one person's state that registered here drops it, and
// the native side forgets the session context.
//
// `sessionGeneration` names the session in force: it moves on at every end of
// a session and at the start of the next one, so that work that began in a
// session (a send still under way, a read) can tell whether that session is
// still the one in force, and nothing it finishes afterwards lands in the
// next person's page or queue. Between the end of one session and the start
// of the next, what the ended session's screens still do on their way out
// lands nowhere either: the clearing runs again when the next session starts,
// and the data-API client no longer presents the ended session's token.
import { errorMessage, log } from "../bridge";
import { getUserFromToken, subscribe } from "./auth";
import { clearSessionContext } from "./sessionContext";
import { releaseWithheldToken, withholdTokenOf } from "./supabase";

export const SESSION_ENDED_TEXT = "Cannot send: the session it was written in has ended";

const clearings = new Set<() => void>();
let generation = 0;
// the person whose state the page holds (null: nobody's)
let holder: string | null = null;
// a session has ended and the next has not started yet
let between = false;

// `clear` runs at every end of a session, in the order registered (and again
// when the next session starts, for whatever came in between).
export function onSessionEnd(clear: () => void): () => void {
  const entry = () => clear();
  clearings.add(entry);
  return () => clearings.delete(entry);
}

// Moves on at every end of a session and at every start of the next one.
export function sessionGeneration(): number {
  return generation;
}

// A session has ended and no other has started since: nothing is asked for anyone.
export function betweenSessions(): boolean {
  return between;
}

// Whether the session in force is still the one `started` was taken in.
export function sessionStill(started: number): boolean {
  return started === generation && !between;
}

// Refuses work of a session that has ended since `started` was taken.
export function checkSession(started: number): void {
  if (started !== generation) throw new Error(SESSION_ENDED_TEXT);
}

function clearPageState(): void {
  for (const clear of [...clearings]) {
    try {
      clear();
    } catch (err) {
      log.error(`[auth] Clearing at the end of a session failed: ${errorMessage(err)}`);
    }
  }
}

export function endSession(): void {
  const ended = holder;
  generation += 1;
  holder = null;
  between = true;
  // the ended session's token, while its record stays, is no longer presented
  if (ended !== null) withholdTokenOf(ended);
  clearSessionContext();
  clearPageState();
}

// The page works for this person from now on: whatever it still holds of
// another person is dropped first, and a session that follows an ended one
// starts from nothing (whatever the ended session's late work left meanwhile
// is dropped again).
export function holdSessionOf(userId: string): void {
  if (holder === userId) return;
  if (holder !== null) {
    log.info("[auth] Another user signed in — clearing the previous user's state");
    endSession();
  }
  generation += 1;
  holder = userId;
  releaseWithheldToken();
  if (between) clearPageState();
  between = false;
}

subscribe("signed-out", endSession);
// A sign-in starts the session of the user it signed in (before the accounts load).
subscribe("signed-in", () => {
  const user = getUserFromToken();
  if (user) holdSessionOf(user.id);
});
