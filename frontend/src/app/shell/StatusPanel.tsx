import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { getUserFromToken } from "../../auth";
import { appVersion, vdk_outbox_status, type ConnectionStateText, type OutboxStatusCounts } from "../../bridge";
import type { McpHubSummary } from "../../mcp";
import { APP_LOGO, Button, cn, Separator, useCloseOnEscape } from "../../ui";
import { useUiStore } from "../../shared";
import type { ScreenId } from "../screens";

export interface StatusPanelProps {
  open: boolean;
  // the channels' states as the status bar shows them
  ai: ConnectionStateText;
  im: ConnectionStateText;
  onClose: () => void;
  onNavigate: (screen: ScreenId) => void;
  hubHealthy: boolean;
  hubSummary: McpHubSummary | undefined;
}

const QUICK_LINKS: Array<{ id: ScreenId; labelKey: string }> = [
  { id: "audit-log", labelKey: "nav.auditLog" },
  { id: "settings", labelKey: "nav.settings" },
  { id: "mcp-tools", labelKey: "nav.mcpTools" },
  { id: "admin", labelKey: "nav.adminPanel" },
];

function Row({ good, name, value, danger }: { good: boolean; name: string; value: string; danger?: boolean }) {
  return (
    <div className="flex items-center gap-2 py-1 text-xs" data-testid="status-row">
      <span aria-hidden="true" className={cn("size-2 shrink-0 rounded-full", good ? "bg-hs-accent" : "bg-amber-500")} />
      <span className={danger ? "text-destructive" : "text-hs-text"}>{name}</span>
      <span className={cn("ml-auto", danger ? "text-destructive" : "text-hs-text-muted")}>{value}</span>
    </div>
  );
}

// "All systems operational" only while both channels are online; else each channel that is not.
export function statusSummary(ai: ConnectionStateText, im: ConnectionStateText): string {
  const down = [
    ["AI", ai],
    ["IM", im],
  ].filter(([, state]) => state !== "online");
  return down.length === 0
    ? "All systems operational"
    : down.map(([name, state]) => `${name} channel: ${state}`).join(" · ");
}

function SectionTitle({ children }: { children: string }) {
  return <div className="pt-1 pb-1 text-[10px] font-semibold tracking-wide text-hs-text-muted">{children}</div>;
}

export function StatusPanel({ open, ai, im, onClose, onNavigate, hubHealthy, hubSummary }: StatusPanelProps) {
  const { t } = useTranslation();
  const model = useUiStore((s) => s.selectedModelId);
  const [version, setVersion] = useState("…");
  const [counts, setCounts] = useState<OutboxStatusCounts | null>(null);
  useCloseOnEscape(open, onClose);

  useEffect(() => {
    if (!open) return;
    let live = true;
    appVersion().then(
      (v) => live && setVersion(v),
      () => undefined,
    );
    vdk_outbox_status({}).then(
      (c) => live && setCounts(c),
      () => live && setCounts(null),
    );
    return () => {
      live = false;
    };
  }, [open]);

  if (!open) return null;
  const email = getUserFromToken()?.email ?? "";
  const namespaces = hubSummary?.namespaces ?? [];
  const queued = counts !== null && (counts.pending > 0 || counts.in_flight > 0 || counts.failed_terminal > 0);
  const go = (screen: ScreenId) => {
    onNavigate(screen);
    onClose();
  };

  return (
    <>
      <div className="fixed inset-0 z-40" aria-hidden="true" data-testid="status-panel-backdrop" onClick={onClose} />
      {/* Between the title bar and the status bar; in a low window it scrolls. */}
      <div
        role="dialog"
        aria-label="HeathStall status"
        className="fixed bottom-[30px] left-2 z-50 flex max-h-[calc(100vh-70px)] w-[300px] flex-col overflow-hidden rounded-xl border border-hs-border bg-hs-surface text-hs-text shadow-xl"
      >
        <div className="flex shrink-0 items-center gap-3 bg-hs-accent px-4 py-3 text-hs-accent-fg">
          <APP_LOGO size={24} white />
          <div>
            <div className="text-sm font-semibold">HeathStall</div>
            <div className="text-xs opacity-90">{statusSummary(ai, im)}</div>
          </div>
        </div>
        {/* in a low window the header (and what it says) stays in view; the rows scroll */}
        <div className="flex min-h-0 flex-col overflow-y-auto px-4 py-2">
          <SectionTitle>CONNECTION STATUS</SectionTitle>
          <Row
            good={ai === "online" || ai === "degraded"}
            name="Orvane Gateway"
            value={ai === "online" ? "Connected · inspecting" : ai}
          />
          <Row good={ai === "online"} name="AI Provider" value={model ?? "default"} />
          <Row good={false} name="Taint level" value="STANDARD" />
          <Row
            good={hubHealthy}
            name="MCP Hub"
            value={hubSummary ? `${namespaces.length} tools connected` : hubHealthy ? "Connected" : "Unavailable"}
          />
          {namespaces.length > 0 && (
            <>
              <Separator className="my-2" />
              <SectionTitle>MCP TOOLS ACTIVE</SectionTitle>
              {namespaces.map((ns) => (
                <Row
                  key={ns.namespace}
                  good={ns.connectionStatus === "connected"}
                  name={ns.displayName}
                  value={ns.connectionStatus === "connected" ? "Connected" : "Standby"}
                />
              ))}
            </>
          )}
          {queued && counts && (
            <>
              <Separator className="my-2" />
              <SectionTitle>OFFLINE QUEUE</SectionTitle>
              {counts.pending > 0 && <Row good={false} name="Pending" value={String(counts.pending)} />}
              {counts.in_flight > 0 && <Row good={false} name="Sending" value={String(counts.in_flight)} />}
              {counts.failed_terminal > 0 && (
                <Row good={false} name="Failed" value={String(counts.failed_terminal)} danger />
              )}
            </>
          )}
          <Separator className="my-2" />
          <div className="grid grid-cols-2 gap-2 py-1">
            {QUICK_LINKS.map((link) => (
              <Button key={link.id} variant="outline" size="sm" onClick={() => go(link.id)}>
                {t(link.labelKey)}
              </Button>
            ))}
          </div>
        </div>
        <div className="flex shrink-0 items-center justify-between border-t border-hs-border px-4 py-2 text-[11px] text-hs-text-muted">
          <span>HeathStall v{version}</span>
          <span className="truncate">{email}</span>
        </div>
      </div>
    </>
  );
}
