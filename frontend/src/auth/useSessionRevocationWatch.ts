// While signed in: a revoked device session signs the user out. A new row of
// desktop_session_revocations makes the page probe the data API; a refusal of
// the token (PGRST301, PGRST302 or 401) means this session is the revoked one.
//
// The row reaches only a joined channel: a session revoked before the watch's
// channel joined (or while it was away) is refused its join, and the service
// ends a joined channel whose token no longer holds. Either way the token has
// lapsed or its session was revoked, and only the issuer can tell which: when
// the probe is refused too, the token is refreshed. A refresh the issuer
// refuses ends the session (the auth module signs out); one it grants brings
// the next token, with which the channel joins again. A lapsed token (a
// machine back from sleep) therefore never signs the user out.
import { useEffect } from "react";
import { forceRefresh, signOut } from "./auth";
import { CHANNELS, TABLES } from "./dataApi";
import { openChannel } from "./realtime";
import { currentSupabaseToken, supabase } from "./supabase";

const REVOKED_CODES = new Set(["PGRST301", "PGRST302", "401"]);

// Whether the data API refuses the token in force; null when the probe failed otherwise.
async function tokenRefused(): Promise<boolean | null> {
  try {
    const { error } = await supabase.from(TABLES.desktopDeviceSessions).select("id").limit(1);
    if (!error) return false;
    return REVOKED_CODES.has(String(error.code)) ? true : null;
  } catch {
    return null;
  }
}

function probe(): void {
  void tokenRefused().then(async (refused) => {
    if (refused) await signOut().catch((err: unknown) => console.error("signOut after revocation failed:", err));
  });
}

export function useSessionRevocationWatch(active: boolean): void {
  useEffect(() => {
    if (!active) return;
    // One check per token: the client's own joins again repeat the refusal.
    let checkedToken: string | null = null;
    const checkEnded = () => {
      const token = currentSupabaseToken();
      if (!token || token === checkedToken) return;
      checkedToken = token;
      void tokenRefused().then(async (refused) => {
        if (refused && currentSupabaseToken() === token) await forceRefresh().catch(() => null);
      });
    };
    const channel = openChannel(
      CHANNELS.desktopSessionRevocations,
      undefined,
      (ch) =>
        ch.on(
          "postgres_changes",
          { event: "INSERT", schema: "public", table: TABLES.desktopSessionRevocations },
          probe,
        ),
      // a revocation may have come while the channel was away
      { onResubscribed: probe, onEndedByService: checkEnded },
    );
    return () => channel.stop();
  }, [active]);
}
