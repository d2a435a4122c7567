import { ShieldAlert, ShieldBan, TriangleAlert, type LucideIcon } from "lucide-react";
import { cn } from "../ui";

export interface TaintBadgeProps {
  verdict: string | null | undefined;
  category?: string | null;
}

const LOOKS: Record<string, { label: string; icon: LucideIcon; className: string }> = {
  WARN: {
    label: "Warning",
    icon: TriangleAlert,
    className: "border-hs-warning/30 bg-hs-warning-light text-amber-700 dark:text-amber-300",
  },
  SANITISE: {
    label: "Sanitised",
    icon: ShieldAlert,
    className:
      "border-orange-200 bg-orange-50 text-orange-700 dark:border-orange-800 dark:bg-orange-950 dark:text-orange-300",
  },
  BLOCK: {
    label: "Blocked",
    icon: ShieldBan,
    className: "border-hs-danger/30 bg-hs-danger-light text-hs-danger",
  },
};

// The verdict of a tool call; "PASS" and any other value (lower case
// included) draw nothing.
export function TaintBadge({ verdict, category }: TaintBadgeProps) {
  const look = typeof verdict === "string" && Object.hasOwn(LOOKS, verdict) ? LOOKS[verdict] : undefined;
  if (!look) return null;
  const Icon = look.icon;
  return (
    <span
      className={cn(
        "inline-flex items-center gap-1 rounded-full border px-2 py-0.5 text-[10px] leading-none font-medium",
        look.className,
      )}
    >
      <Icon aria-hidden="true" className="size-3" />
      <span>{look.label}</span>
      {category ? <span className="font-normal">· {category}</span> : null}
    </span>
  );
}
