// The small outbox widgets under message bubbles and in threads: the queued
// note, the retry note, the failure note with its Retry, the banner of a
// message gap, and the refused texts waiting beside a composer.
import { useEffect, useState } from "react";
import { AlertTriangle, Clock, RotateCw } from "lucide-react";
import { vdk_outbox_retry_terminal } from "../bridge";
import { Button, cn } from "../ui";
import { useDraft } from "./drafts";

// The current time, re-read every `everyMs`.
export function useNow(everyMs: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), everyMs);
    return () => clearInterval(timer);
  }, [everyMs]);
  return now;
}

export function secondsUntil(nextAtMs: number, now: number): number {
  return Math.max(0, Math.ceil((nextAtMs - now) / 1000));
}

// A queued row while the service's refusal of the token holds the rows back
// (the page renews the token on its own).
export const QUEUED_FOR_TOKEN_NOTE = "Queued · renewing sign-in";

export function QueuedNote({ waitingForToken = false, className }: { waitingForToken?: boolean; className?: string }) {
  return (
    <span className={cn("inline-flex items-center gap-1 text-[11px] text-hs-text-muted", className)}>
      <Clock aria-hidden className="size-3" />
      {waitingForToken ? QUEUED_FOR_TOKEN_NOTE : "Queued"}
    </span>
  );
}

export interface RetryingBadgeProps {
  attempt: number;
  nextAtMs: number;
}

export function RetryingBadge({ attempt, nextAtMs }: RetryingBadgeProps) {
  const now = useNow(1000);
  return (
    <span className="inline-flex items-center gap-1 text-[11px] text-amber-600 dark:text-amber-400">
      <Clock aria-hidden className="size-3" />
      {`Retrying (attempt ${attempt}) · next in ${secondsUntil(nextAtMs, now)}s`}
    </span>
  );
}

export interface FailedMessageActionsProps {
  id: string;
  lastError: string;
  // false: the row is gone (expired), so nothing can be done
  actions?: boolean;
  // the outbox took the retry (it reports nothing until the row's next attempt)
  onRetried?: () => void;
}

// A failed row can only be retried: the outbox cancels pending rows alone.
export function FailedMessageActions({ id, lastError, actions = true, onRetried }: FailedMessageActionsProps) {
  const [busy, setBusy] = useState(false);
  const retry = () => {
    setBusy(true);
    vdk_outbox_retry_terminal(id)
      .then(
        () => onRetried?.(),
        () => undefined,
      )
      .finally(() => setBusy(false));
  };
  return (
    <span className="inline-flex max-w-full items-center gap-2 text-[11px] text-hs-danger">
      <AlertTriangle aria-hidden className="size-3 shrink-0" />
      <span className="truncate" title={lastError}>{`Failed: ${lastError}`}</span>
      {actions && (
        <Button
          variant="ghost"
          size="xs"
          className="h-5 px-1.5 text-[11px] text-hs-danger hover:bg-hs-danger-light"
          disabled={busy}
          onClick={retry}
        >
          <RotateCw aria-hidden />
          Retry
        </Button>
      )}
    </span>
  );
}

export const GAP_STALE_MS = 24 * 60 * 60 * 1000;

export interface ImGapBannerProps {
  gapStart: number;
  gapEnd: number;
  detectedAt: number;
}

export function ImGapBanner({ gapStart, gapEnd, detectedAt }: ImGapBannerProps) {
  const now = useNow(60_000);
  const stale = now - detectedAt >= GAP_STALE_MS;
  return (
    <div
      role="status"
      className={cn(
        "mx-auto my-2 max-w-[60%] rounded-lg border border-dashed border-hs-border px-3 py-1.5 text-center text-xs",
        "text-hs-text-muted",
      )}
    >
      <span className="font-mono">{`seq ${gapStart}–${gapEnd}`}</span>{" "}
      {stale ? "messages unavailable for this period" : "gap detected · syncing…"}
    </div>
  );
}

// Refused texts that came back while the composer held text: each as it was
// typed, with why it was refused, to take up into the composer (its text
// waits in its place) or to drop.
export function ReturnedTexts({ draftKey, className }: { draftKey: string; className?: string }) {
  const { returned, takeUp, drop } = useDraft(draftKey);
  if (returned.length === 0) return null;
  return (
    <ul aria-label="Not sent" className={cn("flex flex-col gap-1", className)}>
      {returned.map((r, i) => (
        <li
          key={`${i}:${r.text}`}
          className="flex min-w-0 items-center gap-2 rounded-lg border border-hs-danger bg-hs-danger-light px-2.5 py-1 text-xs"
        >
          <span className="shrink-0 font-medium text-hs-danger">Not sent:</span>
          <span className="min-w-0 flex-1 truncate text-hs-text" title={r.text}>
            {r.text}
          </span>
          {r.error && (
            <span className="max-w-[40%] min-w-0 truncate text-hs-danger" title={r.error}>
              {r.error}
            </span>
          )}
          <Button size="xs" variant="outline" onClick={() => takeUp(i)}>
            Edit
          </Button>
          <Button size="xs" variant="ghost" onClick={() => drop(i)}>
            Discard
          </Button>
        </li>
      ))}
    </ul>
  );
}
