// The admin panel's small building blocks: the error banner, cards, badges,
// empty states and tables, in the product's colours.
import type { LucideIcon } from "lucide-react";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { cn } from "../ui";

// Above a tab's content: soft corners, a faint destructive border and
// background, small text in the destructive colour.
export function ErrorBanner({ children }: { children: ReactNode }) {
  return (
    <div
      role="alert"
      className="rounded-lg border border-hs-danger/25 bg-hs-danger-light/60 px-3 py-2 text-xs text-hs-danger"
    >
      {children}
    </div>
  );
}

export function Panel({ children, className, danger }: { children: ReactNode; className?: string; danger?: boolean }) {
  return (
    <div
      className={cn(
        "rounded-xl border p-4",
        danger
          ? "border-hs-danger/30 bg-hs-danger-light text-hs-danger"
          : "border-hs-border bg-card text-card-foreground",
        className,
      )}
    >
      {children}
    </div>
  );
}

export function CardHeader({
  icon: Icon,
  title,
  children,
}: {
  icon?: LucideIcon;
  title: string;
  children?: ReactNode;
}) {
  return (
    <div className="mb-3 flex items-center gap-2">
      {Icon && <Icon className="size-4 shrink-0 text-hs-accent" aria-hidden="true" />}
      <h3 className="text-sm font-semibold text-hs-text">{title}</h3>
      {children && <div className="ml-auto flex items-center gap-2">{children}</div>}
    </div>
  );
}

// A figure with its label (the label names the figure for assistive technology).
export function StatCard({
  label,
  children,
  className,
  danger,
}: {
  label: string;
  children: ReactNode;
  className?: string;
  danger?: boolean;
}) {
  const id = `stat-${label.toLowerCase().replace(/[^a-z0-9]+/g, "-")}`;
  return (
    <Panel danger={danger} className={cn("flex min-w-0 flex-col gap-1", className)}>
      <span id={id} className={cn("text-xs font-medium", danger ? "text-hs-danger" : "text-hs-text-muted")}>
        {label}
      </span>
      <span
        aria-labelledby={id}
        role="status"
        className={cn("truncate text-xl font-semibold", danger ? "text-hs-danger" : "text-hs-text")}
      >
        {children}
      </span>
    </Panel>
  );
}

export type BadgeTone = "accent" | "destructive" | "amber" | "muted";

const TONES: Record<BadgeTone, string> = {
  accent: "bg-hs-accent-light text-hs-accent",
  destructive: "bg-hs-danger-light text-hs-danger",
  amber: "bg-hs-warning-light text-hs-warning",
  muted: "bg-hs-surface-alt text-hs-text-muted",
};

export function Badge({
  tone,
  children,
  pill,
  className,
}: {
  tone: BadgeTone;
  children: ReactNode;
  pill?: boolean;
  className?: string;
}) {
  return (
    <span
      className={cn(
        "inline-flex items-center gap-1 px-2 py-0.5 text-[11px] font-medium whitespace-nowrap",
        pill ? "rounded-full" : "rounded-md",
        TONES[tone],
        className,
      )}
    >
      {children}
    </span>
  );
}

export function EmptyState({ icon: Icon, children }: { icon?: LucideIcon; children: ReactNode }) {
  return (
    <div className="flex flex-col items-center justify-center gap-2 py-10 text-sm text-hs-text-muted">
      {Icon && <Icon className="size-8 text-hs-text-muted/60" aria-hidden="true" />}
      <p>{children}</p>
    </div>
  );
}

// "Loading…" of the translations (common.loading), or the fixed "Loading...".
export function Loading({ fixed }: { fixed?: boolean }) {
  const { t } = useTranslation();
  return <p className="py-8 text-center text-sm text-hs-text-muted">{fixed ? "Loading..." : t("common.loading")}</p>;
}

export function Table({ children, className }: { children: ReactNode; className?: string }) {
  return (
    <div className={cn("overflow-x-auto rounded-lg border border-hs-border", className)}>
      <table className="w-full border-collapse text-sm">{children}</table>
    </div>
  );
}

export function Th({ children, right }: { children: ReactNode; right?: boolean }) {
  return (
    <th
      scope="col"
      className={cn(
        "border-b border-hs-border bg-hs-surface-alt px-3 py-2 text-xs font-medium text-hs-text-muted",
        right ? "text-right" : "text-left",
      )}
    >
      {children}
    </th>
  );
}

export function Td({ children, right, className }: { children?: ReactNode; right?: boolean; className?: string }) {
  return (
    <td
      className={cn(
        "border-b border-hs-border-light px-3 py-2 align-middle text-hs-text",
        right && "text-right",
        className,
      )}
    >
      {children}
    </td>
  );
}

// Dates and times in the "en-GB" style.
export function gbDate(value: string | null | undefined): string {
  if (!value) return "";
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? value : d.toLocaleDateString("en-GB");
}

export function gbDateTime(value: string): string {
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return value;
  return d.toLocaleString("en-GB", {
    day: "2-digit",
    month: "2-digit",
    year: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  });
}
