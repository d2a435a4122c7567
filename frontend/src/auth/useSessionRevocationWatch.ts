// While signed in: a revoked device session signs the user out. A new row of
// desktop_session_revocations makes the page probe the data API; a refusal of
// the token (PGRST301, PGRST302 or 401) means this session is the revoked one.
import { useEffect } from "react";
import { signOut } from "./auth";
import { CHANNELS, TABLES } from "./dataApi";
import { openChannel } from "./realtime";
import { supabase } from "./supabase";

const REVOKED_CODES = new Set(["PGRST301", "PGRST302", "401"]);

function probe(): void {
  void (async () => {
    try {
      const { error } = await supabase.from(TABLES.desktopDeviceSessions).select("id").limit(1);
      if (error && REVOKED_CODES.has(String(error.code))) {
        await signOut().catch((err: unknown) => console.error("signOut after revocation failed:", err));
      }
    } catch {
      // other failures are ignored
    }
  })();
}

export function useSessionRevocationWatch(active: boolean): void {
  useEffect(() => {
    if (!active) return;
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
      { onResubscribed: probe },
    );
    return () => channel.stop();
  }, [active]);
}
