// The audit log: a search of the active account's audit trail by event type,
// user and days. Nothing is searched until the user presses Search; a failed
// search keeps what the last one found.
import { FileText, LoaderCircle, Search } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { fetchAuditLogs, auditDayEnd, auditDayStart, type AuditEntry, type AuditFilters } from "../admin";
import { useUiStore } from "../shared";
import { Button, Input, formatDateTime } from "../ui";

// A filter that is emptied is removed; text is kept as typed.
function withFilter(filters: AuditFilters, key: keyof AuditFilters, value: string | undefined): AuditFilters {
  const next = { ...filters };
  if (value) next[key] = value;
  else delete next[key];
  return next;
}

function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="flex min-w-0 flex-col gap-1">
      <span className="text-[10px] font-semibold tracking-wide text-hs-text-muted uppercase">{label}</span>
      {children}
    </label>
  );
}

function errorText(err: unknown): string {
  const message = err !== null && typeof err === "object" ? (err as { message?: unknown }).message : undefined;
  return typeof message === "string" && message !== "" ? message : "Failed to fetch audit log";
}

export default function AuditLogScreen() {
  const accountId = useUiStore((s) => s.activeAccountId);
  const [filters, setFilters] = useState<AuditFilters>({});
  const [entries, setEntries] = useState<AuditEntry[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [searched, setSearched] = useState(false);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // For the benchmarks: the rows of a search are on screen. The frame is asked
  // for in the commit that put them in the document: a passive effect can run
  // after that frame has been drawn, and would mark the one after it.
  useLayoutEffect(() => {
    if (!searched) return;
    const frame = requestAnimationFrame(() => performance.mark("hs:audit-rows-painted"));
    return () => cancelAnimationFrame(frame);
  }, [entries, searched]);

  const search = async () => {
    if (!accountId || loading) return;
    performance.mark("hs:audit-search");
    setLoading(true);
    setError(null);
    try {
      const found = await fetchAuditLogs(accountId, filters);
      if (!mounted.current) return;
      setEntries(found);
      setSearched(true);
    } catch (err) {
      if (mounted.current) setError(errorText(err));
    } finally {
      if (mounted.current) setLoading(false);
    }
  };

  const setDay = (key: "from" | "to", day: string) =>
    setFilters((f) => withFilter(f, key, day ? (key === "from" ? auditDayStart(day) : auditDayEnd(day)) : undefined));

  return (
    <section className="flex h-full min-h-0 flex-col">
      <header className="flex items-center gap-2 border-b border-hs-border px-6 py-3">
        <FileText aria-hidden="true" className="size-5 text-hs-accent" />
        <h1 className="text-lg font-semibold text-hs-text">Audit Log</h1>
      </header>
      <div className="flex flex-wrap items-end gap-3 border-b border-hs-border px-6 py-3">
        <Field label="Event type">
          <Input
            className="w-48"
            placeholder="e.g. usage_exported"
            value={filters.eventType ?? ""}
            onChange={(e) => setFilters((f) => withFilter(f, "eventType", e.target.value))}
          />
        </Field>
        <Field label="User ID">
          <Input
            className="w-72"
            placeholder="UUID"
            value={filters.userId ?? ""}
            onChange={(e) => setFilters((f) => withFilter(f, "userId", e.target.value))}
          />
        </Field>
        <Field label="From">
          <Input
            className="w-40"
            type="date"
            value={(filters.from ?? "").slice(0, 10)}
            onChange={(e) => setDay("from", e.target.value)}
          />
        </Field>
        <Field label="To">
          <Input
            className="w-40"
            type="date"
            value={(filters.to ?? "").slice(0, 10)}
            onChange={(e) => setDay("to", e.target.value)}
          />
        </Field>
        <Button
          className="bg-hs-accent text-hs-accent-fg hover:bg-hs-accent-hover"
          disabled={loading || !accountId}
          onClick={() => void search()}
        >
          {loading ? <LoaderCircle aria-hidden="true" className="animate-spin" /> : <Search aria-hidden="true" />}
          Search
        </Button>
      </div>
      {error && (
        <div
          role="alert"
          className="mx-6 mt-3 rounded-lg border border-destructive/30 bg-destructive/10 px-3 py-2 text-sm text-destructive"
        >
          {error}
        </div>
      )}
      <div className="min-h-0 flex-1 overflow-auto px-6 py-3">
        {!searched ? (
          <div className="flex flex-col items-center justify-center gap-2 py-16 text-sm text-hs-text-muted">
            <FileText aria-hidden="true" className="size-8" strokeWidth={1.5} />
            <p>Set your filters and press Search to load audit entries.</p>
          </div>
        ) : entries.length === 0 ? (
          <div className="flex flex-col items-center justify-center gap-2 py-16 text-sm text-hs-text-muted">
            <Search aria-hidden="true" className="size-8" strokeWidth={1.5} />
            <p>No audit entries match the current filters.</p>
          </div>
        ) : (
          <table className="w-full table-fixed border-collapse text-sm">
            <thead>
              <tr className="border-b border-hs-border text-left text-xs text-hs-text-muted">
                <th className="w-44 py-2 pr-3 font-medium">Time</th>
                <th className="w-56 py-2 pr-3 font-medium">Event</th>
                <th className="py-2 font-medium">Description</th>
              </tr>
            </thead>
            <tbody>
              {entries.map((entry) => (
                <tr key={entry.id} className="border-b border-hs-border-light">
                  <td className="py-1.5 pr-3 whitespace-nowrap text-hs-text-muted tabular-nums">
                    {formatDateTime(entry.createdAt)}
                  </td>
                  <td className="py-1.5 pr-3">
                    <span className="inline-block max-w-full truncate rounded bg-hs-surface-alt px-1.5 py-0.5 align-middle font-mono text-xs text-hs-text">
                      {entry.eventType}
                    </span>
                  </td>
                  <td className="truncate py-1.5 text-hs-text">{entry.description ?? "-"}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </div>
    </section>
  );
}
