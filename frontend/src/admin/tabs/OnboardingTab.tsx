// How far each user of the account has come through the first-run checklist.
import { UserCheck } from "lucide-react";
import type { AdminTabProps } from "../tabProps";
import { useOnboardingProgress } from "../queries";
import { EmptyState, gbDate, Loading } from "../ui";

export function AdminOnboardingTab({ accountId }: AdminTabProps) {
  const progress = useOnboardingProgress(accountId);
  if (progress.isLoading) return <Loading fixed />;
  const list = progress.data ?? [];
  if (list.length === 0) return <EmptyState icon={UserCheck}>No onboarding data available.</EmptyState>;
  return (
    <ul className="flex flex-col gap-2">
      {list.map((p) => {
        const filled = Math.min(100, Math.max(0, p.completionPct));
        return (
          <li key={p.userId} className="rounded-xl border border-hs-border bg-card px-4 py-3">
            <div className="mb-2 flex items-baseline justify-between gap-3">
              <span className="truncate text-sm font-medium text-hs-text">{p.displayName}</span>
              <span className="shrink-0 text-xs text-hs-text-muted">
                {p.lastActivityAt ? `Last active ${gbDate(p.lastActivityAt)}` : "No activity"}
              </span>
            </div>
            <div className="flex items-center gap-3">
              <div
                role="progressbar"
                aria-label={`${p.displayName} onboarding`}
                aria-valuemin={0}
                aria-valuemax={100}
                aria-valuenow={filled}
                className="h-2 flex-1 overflow-hidden rounded-full bg-hs-surface-alt"
              >
                <div className="h-full rounded-full bg-hs-accent" style={{ width: `${filled}%` }} />
              </div>
              <span className="w-10 shrink-0 text-right text-xs font-medium text-hs-text tabular-nums">{`${Math.round(p.completionPct)}%`}</span>
            </div>
          </li>
        );
      })}
    </ul>
  );
}
