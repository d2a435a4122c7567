// The gateway's last day for the account: request volume, block rate,
// latency and alerts, with a link to the external monitoring dashboard.
import { ExternalLink } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { MONITORING_DASHBOARD_URL } from "../../shared";
import { Button } from "../../ui";
import type { AdminTabProps } from "../tabProps";
import { acknowledgeAlert, fetchGatewayAlerts, fetchMonitoringStats } from "../api";
import { shownText } from "../errors";
import { useLatestLoads } from "../latest";
import type { GatewayAlert, MonitoringStats } from "../records";
import { ErrorBanner, gbDate, Loading, StatCard } from "../ui";

export function AdminMonitoringTab({ accountId }: AdminTabProps) {
  const { t } = useTranslation();
  const [stats, setStats] = useState<MonitoringStats | null>(null);
  const [alerts, setAlerts] = useState<GatewayAlert[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const figures = useLatestLoads();
  const alertLoads = useLatestLoads();

  useEffect(() => {
    const current = figures.begin();
    const alertsCurrent = alertLoads.begin();
    Promise.all([fetchMonitoringStats(accountId), fetchGatewayAlerts(accountId)])
      .then(
        ([s, a]) => {
          if (!current()) return;
          setStats(s);
          if (alertsCurrent()) setAlerts(a);
        },
        () => current() && setError("Failed to load monitoring data"),
      )
      .finally(() => current() && setLoading(false));
  }, [accountId, figures, alertLoads]);

  const reloadAlerts = useCallback(async () => {
    const current = alertLoads.begin();
    const list = await fetchGatewayAlerts(accountId);
    if (current()) setAlerts(list);
  }, [accountId, alertLoads]);

  const acknowledge = async (alert: GatewayAlert) => {
    try {
      await acknowledgeAlert(alert.id, accountId);
      await reloadAlerts();
    } catch (err) {
      setError(shownText(err, "Failed to acknowledge alert"));
    }
  };

  if (loading) return <Loading />;
  return (
    <>
      {error && <ErrorBanner>{error}</ErrorBanner>}
      <h2 className="text-base font-semibold text-hs-text">{t("admin.monitoring")}</h2>
      {stats && (
        <div className="grid grid-cols-2 gap-3 lg:grid-cols-4">
          <StatCard label="Requests (24h)">{stats.totalRequests24h.toLocaleString()}</StatCard>
          <StatCard label="Block Rate">{`${stats.blockRate.toFixed(1)}%`}</StatCard>
          <StatCard label="Active Alerts">{stats.alertCount}</StatCard>
          <StatCard label="Avg Latency">{`${stats.avgLatencyMs}ms`}</StatCard>
        </div>
      )}
      <div className="flex items-center justify-between gap-3 pt-2">
        <h3 className="text-sm font-semibold text-hs-text">Active Alerts</h3>
        <a
          href={`${MONITORING_DASHBOARD_URL}/d/api-latency`}
          target="_blank"
          rel="noopener noreferrer"
          className="inline-flex items-center gap-1.5 rounded-md border border-hs-border px-2.5 py-1 text-xs font-medium text-hs-text hover:bg-hs-surface-hover"
        >
          Grafana Dashboard
          <ExternalLink className="size-3" aria-hidden="true" />
        </a>
      </div>
      {alerts.length === 0 ? (
        <p className="rounded-xl border border-dashed border-hs-border py-8 text-center text-sm text-hs-text-muted">
          No active alerts.
        </p>
      ) : (
        <ul className="flex flex-col gap-2">
          {alerts.map((a) => (
            <li key={a.id} className="flex items-center gap-3 rounded-xl border border-hs-border bg-card px-4 py-3">
              <div className="min-w-0 flex-1">
                <p className="text-sm text-hs-text">{a.message}</p>
                <p className="mt-0.5 text-xs text-hs-text-muted">{`${a.severity} · ${gbDate(a.createdAt)}`}</p>
              </div>
              {!a.acknowledged && (
                <Button variant="outline" size="sm" onClick={() => void acknowledge(a)}>
                  Acknowledge
                </Button>
              )}
            </li>
          ))}
        </ul>
      )}
    </>
  );
}
