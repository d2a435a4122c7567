// The account's audit log with filters; every change of a filter loads again
// at once, and only the newest load's answer is shown.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Input } from "../../ui";
import type { AdminTabProps } from "../tabProps";
import { fetchAuditLogs, type AuditFilters } from "../api";
import { auditDayEnd, auditDayStart } from "../auditBounds";
import { useLatestLoads } from "../latest";
import type { AuditEntry } from "../records";
import { ErrorBanner, gbDateTime, Loading, Table, Td, Th } from "../ui";

export interface AuditFilterTexts {
  eventType: string;
  userId: string;
  // year-month-day, as the date field gives it
  from: string;
  to: string;
}

// The filters a load sends: the texts when not empty, the days as their
// first and last millisecond in UTC.
export function auditFilters(texts: AuditFilterTexts): AuditFilters {
  const filters: AuditFilters = {};
  if (texts.eventType) filters.eventType = texts.eventType;
  if (texts.userId) filters.userId = texts.userId;
  if (texts.from) filters.from = auditDayStart(texts.from);
  if (texts.to) filters.to = auditDayEnd(texts.to);
  return filters;
}

export function AdminAuditTab({ accountId }: AdminTabProps) {
  const { t } = useTranslation();
  const [texts, setTexts] = useState<AuditFilterTexts>({ eventType: "", userId: "", from: "", to: "" });
  const [entries, setEntries] = useState<AuditEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const loads = useLatestLoads();

  useEffect(() => {
    const current = loads.begin();
    fetchAuditLogs(accountId, auditFilters(texts)).then(
      (list) => {
        if (!current()) return;
        // Read by the front-end benchmarks: the newest answer is taken.
        performance.mark("hs:admin-audit-answers");
        setEntries(list);
        setLoading(false);
      },
      () => {
        if (!current()) return;
        setError("Failed to load audit log");
        setLoading(false);
      },
    );
  }, [accountId, texts, loads]);

  useEffect(() => {
    if (loading) return;
    // Read by the front-end benchmarks: the shown rows are painted.
    const frame = requestAnimationFrame(() => performance.mark("hs:admin-audit-painted"));
    return () => cancelAnimationFrame(frame);
  }, [entries, loading]);

  const set = (key: keyof AuditFilterTexts) => (e: React.ChangeEvent<HTMLInputElement>) => {
    const value = e.target.value;
    setTexts((prev) => ({ ...prev, [key]: value }));
  };

  return (
    <>
      {error && <ErrorBanner>{error}</ErrorBanner>}
      <div className="flex flex-wrap items-center justify-between gap-3">
        <h2 className="text-base font-semibold text-hs-text">{t("admin.audit")}</h2>
        <div className="flex flex-wrap items-center gap-2">
          <Input
            placeholder="Event type…"
            aria-label="Event type"
            value={texts.eventType}
            onChange={set("eventType")}
            className="h-8 w-40"
          />
          <Input
            placeholder="User ID…"
            aria-label="User ID"
            value={texts.userId}
            onChange={set("userId")}
            className="h-8 w-44"
          />
          <Input
            type="date"
            title="From date"
            aria-label="From date"
            value={texts.from}
            onChange={set("from")}
            className="h-8 w-36"
          />
          <Input
            type="date"
            title="To date"
            aria-label="To date"
            value={texts.to}
            onChange={set("to")}
            className="h-8 w-36"
          />
        </div>
      </div>
      {loading ? (
        <Loading />
      ) : (
        <Table>
          <thead>
            <tr>
              <Th>Time</Th>
              <Th>Event</Th>
              <Th>Description</Th>
            </tr>
          </thead>
          <tbody>
            {entries.map((e) => (
              <tr key={e.id}>
                <Td className="whitespace-nowrap text-hs-text-muted tabular-nums">{gbDateTime(e.createdAt)}</Td>
                <Td className="font-medium whitespace-nowrap">{e.eventType}</Td>
                <Td className="text-hs-text-muted">{e.description}</Td>
              </tr>
            ))}
          </tbody>
        </Table>
      )}
    </>
  );
}
