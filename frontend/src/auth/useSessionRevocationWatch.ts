// While signed in: a revoked device session signs the user out, within
// seconds whatever the timing. The watch probes the data API with a read of
// one id of desktop_device_sessions; a refusal of the token (PGRST301,
// PGRST302 or 401) means the session is over, or its token has lapsed.
//
// What makes it probe:
// - a new row of desktop_session_revocations (a session of this user was
//   revoked: perhaps this one);
// - each subscription of its channel, the first included: a revocation
//   committed while the join was being set up reaches no channel, and one
//   that came while the channel was away was missed;
// - its channel ended or refused by the service (the service ends a joined
//   channel whose token no longer holds and refuses a join with such a
//   token), and a realtime socket lost (whatever came meanwhile was unheard).
//
// The watch asks until it has an answer. A probe that gets none (no network,
// a time-out, a 5xx) leaves the token unchecked: it is asked again, 1, 2 and
// then every 4 s, and at once when the connection comes back (the socket
// opens, the page goes online, the data plane answers). A token the service
// holds is an answer. A refusal after a row or a subscription signs out; after
// an ended channel or a lost socket (or with a token that has expired by this
// machine's clock) the token may only have lapsed, and only the issuer can
// tell: the token is refreshed. A refresh the issuer refuses ends the session
// (the auth module signs out); one it grants brings the next token, with which
// the channel joins again (and probes again); one that fails in passing is
// tried again. So a passing failure never signs out, nor does a lapsed token
// that the issuer renews.
import { useEffect } from "react";
import { listenNative, type UnlistenFn } from "../bridge";
import { forceRefresh, heldSession, isAuthenticated, signOut } from "./auth";
import { CHANNELS, TABLES } from "./dataApi";
import { failFast } from "./knownReads";
import { openChannel, watchRealtimeSocket } from "./realtime";
import { currentSupabaseToken, supabase } from "./supabase";

const REVOKED_CODES = new Set(["PGRST301", "PGRST302", "401"]);
// A probe's time limit, and the waits before a probe that got no answer is
// asked again (the last one repeats).
export const PROBE_LIMIT_MS = 10_000;
export const PROBE_AGAIN_MS = [1_000, 2_000, 4_000];

type ProbeAnswer = "holds" | "refused" | "none";

// What the data API says of the token in force (one request, no retries).
async function probeToken(): Promise<ProbeAnswer> {
  try {
    const read = supabase.from(TABLES.desktopDeviceSessions).select("id").limit(1);
    const { error } = await failFast(read, AbortSignal.timeout(PROBE_LIMIT_MS));
    if (!error) return "holds";
    return REVOKED_CODES.has(String(error.code)) ? "refused" : "none";
  } catch {
    return "none";
  }
}

// Why the token is checked: a row or a subscription ("heard"), or an ended
// channel or a lost socket ("ended"); "heard" is the stronger.
type Cause = "heard" | "ended";
const stronger = (a: Cause | null, b: Cause | null): Cause | null =>
  a === "heard" || b === "heard" ? "heard" : (a ?? b);

// One check of the token in force, asked until it is answered.
class TokenCheck {
  private pending: Cause | null = null;
  private running = false;
  private failures = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;

  ask(cause: Cause): void {
    if (this.stopped) return;
    this.pending = stronger(this.pending, cause);
    // a check under way asks again once it is done
    if (this.running) return;
    this.cancelTimer();
    void this.run();
  }

  // The connection may be back: a check waiting to be asked again goes now.
  nudge(): void {
    if (this.stopped || this.running || this.timer === null) return;
    this.cancelTimer();
    this.failures = 0;
    void this.run();
  }

  stop(): void {
    this.stopped = true;
    this.cancelTimer();
  }

  private cancelTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private async run(): Promise<void> {
    this.running = true;
    try {
      while (this.pending !== null && !this.stopped) {
        const cause = this.pending;
        this.pending = null;
        const answered = await this.once(cause);
        if (this.stopped) return;
        if (answered) {
          this.failures = 0;
          continue;
        }
        this.pending = stronger(this.pending, cause);
        const delay = PROBE_AGAIN_MS[Math.min(this.failures, PROBE_AGAIN_MS.length - 1)];
        this.failures += 1;
        this.timer = setTimeout(() => {
          this.timer = null;
          void this.run();
        }, delay);
        return;
      }
    } finally {
      this.running = false;
    }
  }

  // True once the token in force has an answer (or nobody is signed in).
  private async once(cause: Cause): Promise<boolean> {
    const token = currentSupabaseToken();
    if (!token) return true;
    const answer = await probeToken();
    if (this.stopped) return true;
    if (currentSupabaseToken() !== token) {
      // answered for a token no longer in force: the new one is unchecked
      this.pending = stronger(this.pending, cause);
      return true;
    }
    if (answer === "holds") return true;
    if (answer === "none") return false;
    if (cause === "heard" && heldSession()?.expired === false) {
      await signOut().catch((err: unknown) => console.error("signOut after revocation failed:", err));
      return true;
    }
    // the issuer decides: a revoked session's refresh is refused (signed out)
    const next = await forceRefresh().catch(() => null);
    if (next || !isAuthenticated()) return true;
    // not signed out, not renewed: a passing failure of the issuer, or
    // another session's token took its place meanwhile
    if (currentSupabaseToken() !== token) {
      this.pending = stronger(this.pending, cause);
      return true;
    }
    return false;
  }
}

export function useSessionRevocationWatch(active: boolean): void {
  useEffect(() => {
    if (!active) return;
    const check = new TokenCheck();
    const channel = openChannel(
      CHANNELS.desktopSessionRevocations,
      undefined,
      (ch) =>
        ch.on("postgres_changes", { event: "INSERT", schema: "public", table: TABLES.desktopSessionRevocations }, () =>
          check.ask("heard"),
        ),
      {
        // a revocation may have come while the channel was joining or away
        onSubscribed: () => check.ask("heard"),
        onEndedByService: () => check.ask("ended"),
      },
    );
    const stopSocketWatch = watchRealtimeSocket((state) => {
      if (state === "reconnecting") check.ask("ended");
      else if (state === "connected") check.nudge();
    });
    const nudge = () => check.nudge();
    window.addEventListener("online", nudge);
    let live = true;
    let unlisten: UnlistenFn | null = null;
    listenNative("outbox://connection", (event) => {
      if (event?.channel === "ai" && event.state === "online") check.nudge();
    }).then(
      (fn) => (live ? (unlisten = fn) : fn()),
      () => undefined,
    );
    return () => {
      live = false;
      check.stop();
      channel.stop();
      stopSocketWatch();
      window.removeEventListener("online", nudge);
      unlisten?.();
    };
  }, [active]);
}
