// The MCP tools screen: the account's hub namespaces, the tool calls held for
// a person's decision, and the account's enabled inspection rules. Gated by
// the account, the permission "desktop.mcp.view" and the hub's health.
import { CircleCheck, Filter, Plug, PlugZap, ShieldAlert, type LucideIcon } from "lucide-react";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { settings, useUiStore } from "../shared";
import { cn } from "../ui";
import { CheckpointItem } from "./CheckpointItem";
import { useInspectionRules, useMcpCheckpoints, useMcpHubSummary } from "./data";
import { useMcpHubHealth } from "./hooks";

export interface McpToolsScreenProps {
  hasPermission: (permission: string) => boolean;
  permissionsLoading: boolean;
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

function hubHost(): string {
  try {
    return new URL(settings.mcpHubUrl).hostname;
  } catch {
    return settings.mcpHubUrl;
  }
}

function Notice({ icon: Icon, heading, children }: { icon: LucideIcon; heading: string; children: string }) {
  return (
    <section className="flex h-full flex-col items-center justify-center gap-3 p-8 text-center">
      <Icon aria-hidden="true" className="size-10 text-hs-text-muted" strokeWidth={1.5} />
      <h2 className="text-base font-semibold text-hs-text">{heading}</h2>
      <p className="max-w-md text-sm text-hs-text-muted">{children}</p>
    </section>
  );
}

export function ConnectionStatusPill({ status }: { status: string }) {
  return (
    <span
      className={cn(
        "inline-flex shrink-0 items-center rounded-full px-2 py-0.5 text-[10px] leading-none font-medium",
        status === "connected"
          ? "bg-hs-accent/10 text-hs-accent"
          : status === "disconnected"
            ? "bg-destructive/10 text-destructive"
            : "bg-hs-surface-alt text-hs-text-muted",
      )}
    >
      {status}
    </span>
  );
}

const SEVERITY: Record<string, string> = {
  high: "bg-[#bd2c2c15] text-[#bd2c2c]",
  medium: "bg-[#f59e0b15] text-[#f59e0b]",
};
const OTHER_SEVERITY = "bg-[#88888815] text-[#888]";

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-2">
      <h2 className="text-xs font-semibold tracking-wide text-hs-text-muted uppercase">{title}</h2>
      {children}
    </section>
  );
}

function Empty({ icon: Icon, children }: { icon: LucideIcon; children: string }) {
  return (
    <div className="flex items-center gap-2 rounded-lg border border-dashed border-hs-border px-3 py-4 text-sm text-hs-text-muted">
      <Icon aria-hidden="true" className="size-4 shrink-0" />
      <span>{children}</span>
    </div>
  );
}

function ErrorBox({ children }: { children: string }) {
  return (
    <div
      role="alert"
      className="rounded-lg border border-destructive/30 bg-destructive/10 px-3 py-2 text-sm text-destructive"
    >
      {children}
    </div>
  );
}

export default function McpToolsScreen({ hasPermission, permissionsLoading }: McpToolsScreenProps) {
  const { t } = useTranslation();
  const accountId = useUiStore((s) => s.activeAccountId);
  const health = useMcpHubHealth();
  const summary = useMcpHubSummary(accountId);
  const checkpoints = useMcpCheckpoints(accountId);
  const rules = useInspectionRules(accountId);

  if (!accountId) {
    return (
      <Notice icon={Plug} heading="No account selected">
        Choose a workspace to view its MCP tools.
      </Notice>
    );
  }
  if (!permissionsLoading && !hasPermission("desktop.mcp.view")) {
    return (
      <Notice icon={ShieldAlert} heading="Access restricted">
        You do not have permission to view MCP tools. Contact your workspace owner to request access.
      </Notice>
    );
  }
  if (!health.isPending && health.data !== true) {
    return (
      <Notice icon={PlugZap} heading="MCP Hub unavailable">
        {`The MCP Hub at ${hubHost()} is not responding. Tool management and checkpoint resolution are temporarily unavailable. The hub health probe will retry automatically.`}
      </Notice>
    );
  }

  const loading = health.isPending || summary.isLoading || permissionsLoading;
  const pending = checkpoints.data ?? [];

  return (
    <section className="flex h-full min-h-0 flex-col">
      <header className="flex items-center gap-2 border-b border-hs-border px-6 py-3">
        <Plug aria-hidden="true" className="size-5 text-hs-accent" />
        <h1 className="text-lg font-semibold text-hs-text">MCP Tools</h1>
        {summary.data && (
          <span className="ml-auto text-xs text-hs-text-muted">
            {`${plural(summary.data.namespaces.length, "namespace")} · ${plural(summary.data.pendingCheckpoints, "pending checkpoint")}`}
          </span>
        )}
      </header>
      <div className="flex min-h-0 flex-1 flex-col gap-6 overflow-auto px-6 py-4">
        {loading && <p className="text-sm text-hs-text-muted">{t("common.loading")}</p>}
        {summary.isError && <ErrorBox>{summary.error?.message || "Failed to load MCP Hub summary"}</ErrorBox>}

        {!loading && summary.data && (
          <Section title="Namespaces">
            {summary.data.namespaces.length === 0 ? (
              <Empty icon={Plug}>No MCP namespaces registered for this account.</Empty>
            ) : (
              <ul className="flex flex-col divide-y divide-hs-border-light rounded-lg border border-hs-border">
                {summary.data.namespaces.map((ns) => (
                  <li key={ns.namespace} className="flex items-center gap-3 px-3 py-2">
                    <div className="flex min-w-0 flex-1 flex-col">
                      <div className="flex min-w-0 items-center gap-2">
                        <span className="truncate text-sm font-medium text-hs-text">{ns.displayName}</span>
                        <ConnectionStatusPill status={ns.connectionStatus} />
                      </div>
                      {ns.description && <span className="truncate text-xs text-hs-text-muted">{ns.description}</span>}
                    </div>
                    <span className="shrink-0 text-xs text-hs-text-muted">{plural(ns.toolCount, "tool")}</span>
                  </li>
                ))}
              </ul>
            )}
          </Section>
        )}

        {!checkpoints.isLoading && (
          <Section title="Pending checkpoints">
            {checkpoints.isError && <ErrorBox>{checkpoints.error?.message || "Failed to load checkpoints"}</ErrorBox>}
            {checkpoints.isError || pending.length === 0 ? (
              <Empty icon={CircleCheck}>No pending checkpoints. All clear.</Empty>
            ) : (
              <ul className="flex flex-col gap-2">
                {pending.map((cp) => (
                  <CheckpointItem key={cp.id} checkpoint={cp} accountId={accountId} />
                ))}
              </ul>
            )}
          </Section>
        )}

        <Section title="Active inspection rules">
          {rules.isLoading ? (
            <p className="text-sm text-hs-text-muted">{t("common.loading")}</p>
          ) : rules.isError || !rules.data || rules.data.length === 0 ? (
            <Empty icon={Filter}>No active inspection rules for this account.</Empty>
          ) : (
            <ul className="flex flex-col divide-y divide-hs-border-light rounded-lg border border-hs-border">
              {rules.data.map((rule) => (
                <li key={rule.id} className="flex items-center gap-2 px-3 py-2">
                  <span className="min-w-0 flex-1 truncate text-sm text-hs-text">{rule.name}</span>
                  <span className="shrink-0 rounded-full bg-hs-surface-alt px-2 py-0.5 text-[10px] leading-none text-hs-text-muted">
                    {rule.ruleType}
                  </span>
                  <span
                    className={cn(
                      "shrink-0 rounded-full px-2 py-0.5 text-[10px] leading-none font-medium",
                      Object.hasOwn(SEVERITY, rule.severity) ? SEVERITY[rule.severity] : OTHER_SEVERITY,
                    )}
                  >
                    {rule.severity}
                  </span>
                </li>
              ))}
            </ul>
          )}
        </Section>
      </div>
    </section>
  );
}
