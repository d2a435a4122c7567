// The AI providers the account may use, the gateway's configuration summary,
// and the command that makes the gateway reload the account's configuration.
import { Network, RefreshCw } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button, cn } from "../../ui";
import type { AdminTabProps } from "../tabProps";
import { fetchProviderStatus, refreshGatewayCache } from "../api";
import { shownText } from "../errors";
import { useLatestLoads } from "../latest";
import { useGatewayConfigSummary } from "../queries";
import type { ProviderStatus } from "../records";
import { Badge, CardHeader, ErrorBanner, Loading, Panel, StatCard, Table, Td, Th } from "../ui";

export function AdminGatewayTab({ accountId }: AdminTabProps) {
  const { t } = useTranslation();
  const summary = useGatewayConfigSummary(accountId);
  const [providers, setProviders] = useState<ProviderStatus[]>([]);
  const [loading, setLoading] = useState(true);
  const [refreshing, setRefreshing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const loads = useLatestLoads();

  // Loads the providers; an answer counts only when no later load has started.
  const load = useCallback(async (): Promise<"taken" | "stale"> => {
    const current = loads.begin();
    const list = await fetchProviderStatus(accountId);
    if (!current()) return "stale";
    setProviders(list);
    return "taken";
  }, [accountId, loads]);

  useEffect(() => {
    let live = true;
    load()
      .catch(() => live && setError("Failed to load provider status"))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [load]);

  const refresh = async () => {
    setRefreshing(true);
    try {
      await refreshGatewayCache(accountId);
      try {
        await load();
      } catch {
        setError("Failed to refresh");
      }
    } catch (err) {
      setError(shownText(err, "Failed to refresh"));
    } finally {
      setRefreshing(false);
    }
  };

  if (loading) return <Loading />;
  const config = summary.data;
  return (
    <>
      {error && <ErrorBanner>{error}</ErrorBanner>}
      {config && (
        <div className="grid grid-cols-2 gap-3 md:grid-cols-4">
          <StatCard label="Providers">{config.providerCount}</StatCard>
          <StatCard label="Active rules">{config.activeRulesCount}</StatCard>
          <StatCard label="Proxy endpoint" className="col-span-2">
            {config.proxyUrl ? (
              <span className="block truncate font-mono text-sm font-normal" title={config.proxyUrl}>
                {config.proxyUrl}
              </span>
            ) : (
              <span className="text-sm font-normal text-hs-text-muted">Not configured</span>
            )}
          </StatCard>
        </div>
      )}
      <Panel>
        <CardHeader icon={Network} title={t("admin.gateway")}>
          <Button variant="outline" size="sm" disabled={refreshing} onClick={() => void refresh()}>
            <RefreshCw className={cn(refreshing && "animate-spin")} aria-hidden="true" />
            {refreshing ? "Refreshing…" : "Refresh cache"}
          </Button>
        </CardHeader>
        {providers.length === 0 ? (
          <p className="py-6 text-center text-sm text-hs-text-muted">No providers configured.</p>
        ) : (
          <Table>
            <thead>
              <tr>
                <Th>Provider</Th>
                <Th>Status</Th>
              </tr>
            </thead>
            <tbody>
              {providers.map((p) => (
                <tr key={p.providerId}>
                  <Td>{p.displayName}</Td>
                  <Td>
                    <Badge tone={p.isEnabled ? "accent" : "destructive"}>{p.isEnabled ? "Enabled" : "Disabled"}</Badge>
                  </Td>
                </tr>
              ))}
            </tbody>
          </Table>
        )}
      </Panel>
    </>
  );
}
