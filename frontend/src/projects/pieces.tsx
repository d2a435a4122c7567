// Small pieces the project views share.
import type { LucideIcon } from "lucide-react";
import { cn } from "../ui";

export function EmptyState({ icon: Icon, children }: { icon?: LucideIcon; children: string }) {
  return (
    <div className="flex flex-col items-center justify-center gap-2 px-4 py-10 text-center text-sm text-hs-text-muted">
      {Icon && <Icon aria-hidden="true" className="size-8" strokeWidth={1.5} />}
      <p>{children}</p>
    </div>
  );
}

export function ErrorBox({ children }: { children: string }) {
  return (
    <div
      role="alert"
      className="rounded-lg border border-destructive/30 bg-destructive/10 px-3 py-2 text-sm text-destructive"
    >
      {children}
    </div>
  );
}

export function Pill({ children, className }: { children: string; className?: string }) {
  return (
    <span
      className={cn(
        "inline-flex shrink-0 items-center rounded-full bg-hs-surface-alt px-2 py-0.5 text-[11px] leading-none font-medium text-hs-text-muted",
        className,
      )}
    >
      {children}
    </span>
  );
}

// The error's message when it has one, else the fallback.
export function messageOf(err: unknown, fallback: string): string {
  const message = err !== null && typeof err === "object" ? (err as { message?: unknown }).message : undefined;
  return typeof message === "string" && message !== "" ? message : fallback;
}
