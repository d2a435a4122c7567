// The account's signed-in desktop sessions, each with a way to end it.
import { Laptop } from "lucide-react";
import { useState } from "react";
import { decodeTokenClaims, heldSession } from "../../auth";
import { Button } from "../../ui";
import type { AdminTabProps } from "../tabProps";
import { shownText } from "../errors";
import { useAccountDesktopSessions, useRevokeDesktopSession } from "../queries";
import { desktopSessionLine } from "../records";
import { EmptyState, ErrorBanner, gbDate, Loading } from "../ui";

// The session of this program's own token (its claim session_id), or null.
function ownSessionId(): string | null {
  const held = heldSession();
  const claim = held ? decodeTokenClaims(held.accessToken)?.session_id : null;
  return typeof claim === "string" && claim !== "" ? claim : null;
}

export function AdminDevicesTab({ accountId }: AdminTabProps) {
  const sessions = useAccountDesktopSessions(accountId);
  const revoke = useRevokeDesktopSession();
  const [error, setError] = useState<string | null>(null);

  if (sessions.isLoading) return <Loading fixed />;
  const list = sessions.data ?? [];
  const own = ownSessionId();
  return (
    <>
      {error && <ErrorBanner>{error}</ErrorBanner>}
      {list.length === 0 ? (
        <EmptyState icon={Laptop}>No active device sessions.</EmptyState>
      ) : (
        <ul className="flex flex-col gap-2">
          {list.map((s) => (
            <li
              key={s.sessionId}
              className="flex items-center gap-3 rounded-xl border border-hs-border bg-card px-4 py-3"
            >
              <Laptop className="size-5 shrink-0 text-hs-text-muted" aria-hidden="true" />
              <div className="min-w-0 flex-1">
                <div className="flex items-center gap-2">
                  <p className="truncate text-sm font-medium text-hs-text">{s.deviceName}</p>
                  {(s.isCurrentDevice || s.sessionId === own) && (
                    <span className="shrink-0 rounded-full bg-hs-accent-light px-2 py-0.5 text-[11px] font-medium text-hs-accent">
                      This device
                    </span>
                  )}
                </div>
                <p className="truncate text-xs text-hs-text-muted">{desktopSessionLine(s, gbDate(s.lastSeen))}</p>
              </div>
              <Button
                variant="destructive"
                size="sm"
                disabled={revoke.isPending}
                onClick={() =>
                  revoke.mutate(
                    { sessionId: s.sessionId, accountId },
                    { onError: (err) => setError(shownText(err, "Failed to revoke session")) },
                  )
                }
              >
                Revoke
              </Button>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}
