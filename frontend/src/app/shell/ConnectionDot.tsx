import type { ConnectionStateText } from "../../bridge";
import { cn, Tooltip, TooltipContent, TooltipTrigger } from "../../ui";

const WORDS: Record<string, string> = {
  online: "Online",
  degraded: "Degraded",
  connecting: "Connecting",
};

export function connectionWord(state: ConnectionStateText | string | null | undefined): string {
  return (state && WORDS[state]) || "Offline";
}

const TIME = new Intl.DateTimeFormat("en-GB", { hour: "2-digit", minute: "2-digit", second: "2-digit" });

export function ConnectionDot({
  label,
  state,
  changedAt,
}: {
  label: string;
  state: ConnectionStateText | string | null;
  changedAt?: number | null;
}) {
  const word = connectionWord(state);
  const pulsing = state === "degraded" || state === "connecting";
  return (
    <Tooltip>
      <TooltipTrigger
        render={<span />}
        className="flex h-[18px] items-center gap-1.5 rounded-full px-2 text-[11px] text-hs-accent-fg/90 hover:bg-white/10"
        aria-label={`${label} · ${word}`}
      >
        <span
          aria-hidden="true"
          className={cn(
            "size-[5px] rounded-full",
            state === "online" ? "bg-hs-online" : pulsing ? "animate-pulse bg-hs-warning" : "bg-neutral-400",
          )}
        />
        <span>{label}</span>
        <span>{word}</span>
      </TooltipTrigger>
      <TooltipContent>
        {`${label} · ${word}`}
        {changedAt ? `\nsince ${TIME.format(new Date(changedAt))}` : ""}
      </TooltipContent>
    </Tooltip>
  );
}
