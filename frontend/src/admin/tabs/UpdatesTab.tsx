// How desktop releases reach the account's users: the update policy, and the
// releases the service has detected, each approved or rejected here, with a
// countdown for critical ones.
import { Check, Download, ShieldAlert, TriangleAlert, X } from "lucide-react";
import { Fragment, useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Markdown } from "../../chat";
import { Button, cn, Textarea } from "../../ui";
import type { AdminTabProps } from "../tabProps";
import { approveRelease, fetchReleaseApprovals, fetchUpdatePolicy, rejectRelease, setUpdatePolicy } from "../api";
import { shownText } from "../errors";
import { useLatestLoads } from "../latest";
import type { ReleaseApproval, UpdatePolicy } from "../records";
import { Badge, CardHeader, ErrorBanner, Loading, Panel, StatCard, Table, Td, Th } from "../ui";

export const UPDATE_MODES = [
  { mode: "auto", label: "Auto", description: "Users receive update notifications immediately." },
  { mode: "admin_gated", label: "Admin gated", description: "Users only receive updates after admin approval." },
  { mode: "disabled", label: "Disabled", description: "No client-side updates. For MDM-managed organisations." },
] as const;

const DAY_MS = 86_400_000;
const HOUR_MS = 3_600_000;
const MINUTE_MS = 60_000;
const CLOCK_TICK_MS = 60_000;

export function formatGraceRemaining(ms: number): string {
  if (ms <= 0) return "Expired";
  const days = Math.floor(ms / DAY_MS);
  const hours = Math.floor((ms % DAY_MS) / HOUR_MS);
  const minutes = Math.floor((ms % HOUR_MS) / MINUTE_MS);
  if (days > 0) return `${days}d ${hours}h remaining`;
  if (hours > 0) return `${hours}h ${minutes}m remaining`;
  return `${minutes}m remaining`;
}

export interface ReleaseSummary {
  currentApproved: string | null;
  pendingCount: number;
  criticalPending: boolean;
  graceExpiresAt: string | null;
  graceRemainingMs: number | null;
}

// From the list as the service gives it, newest detected first.
export function summariseReleases(releases: readonly ReleaseApproval[], now: number): ReleaseSummary {
  const pending = releases.filter((r) => r.status === "pending");
  const graceExpiresAt = pending.find((r) => r.isCritical && r.criticalGraceExpiresAt)?.criticalGraceExpiresAt ?? null;
  return {
    currentApproved: releases.find((r) => r.status === "approved")?.releaseVersion ?? null,
    pendingCount: pending.length,
    criticalPending: pending.some((r) => r.isCritical),
    graceExpiresAt,
    graceRemainingMs: graceExpiresAt === null ? null : Math.max(0, Date.parse(graceExpiresAt) - now),
  };
}

const statusTone = (status: string) =>
  status === "approved" ? "accent" : status === "rejected" ? "destructive" : "amber";

// Everything shown belongs to one account (its policy, its releases, a
// rejection being written): another account starts the tab afresh.
export function AdminUpdatesTab({ accountId }: AdminTabProps) {
  return <UpdatesOfAccount key={accountId} accountId={accountId} />;
}

function UpdatesOfAccount({ accountId }: AdminTabProps) {
  const { t } = useTranslation();
  const [policy, setPolicy] = useState<UpdatePolicy | null>(null);
  const [releases, setReleases] = useState<ReleaseApproval[]>([]);
  const [loading, setLoading] = useState(true);
  const [rejecting, setRejecting] = useState<string | null>(null);
  const [reason, setReason] = useState("");
  const [openNotes, setOpenNotes] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const policyLoads = useLatestLoads();
  const releaseLoads = useLatestLoads();

  // The first load: nothing else can load before it ends (the tab shows only
  // "Loading…" until then), and another account starts the tab afresh.
  useEffect(() => {
    let live = true;
    Promise.all([fetchUpdatePolicy(accountId), fetchReleaseApprovals(accountId)])
      .then(
        ([p, list]) => {
          if (!live) return;
          setPolicy(p);
          setReleases(list);
        },
        () => live && setError("Failed to load update data"),
      )
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [accountId]);

  const reloadReleases = useCallback(async () => {
    const current = releaseLoads.begin();
    try {
      const list = await fetchReleaseApprovals(accountId);
      if (current()) setReleases(list);
    } catch {
      if (current()) setError("Failed to load update data");
    }
  }, [accountId, releaseLoads]);

  const summary = summariseReleases(releases, now);
  const ticking = summary.criticalPending && summary.graceExpiresAt !== null;
  useEffect(() => {
    if (!ticking) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), CLOCK_TICK_MS);
    return () => clearInterval(timer);
  }, [ticking]);

  const choosePolicy = async (mode: string) => {
    try {
      await setUpdatePolicy(accountId, mode);
    } catch (err) {
      setError(shownText(err, "Failed to change update policy"));
      return;
    }
    const current = policyLoads.begin();
    const p = await fetchUpdatePolicy(accountId);
    if (current()) setPolicy(p);
  };

  const approve = async (release: ReleaseApproval) => {
    try {
      await approveRelease(release.id);
    } catch (err) {
      setError(shownText(err, "Failed to approve release"));
    }
    await reloadReleases();
  };

  const reject = async () => {
    const id = rejecting;
    if (!id || reason.trim() === "") return;
    const why = reason;
    setRejecting(null);
    setReason("");
    try {
      await rejectRelease(id, why);
    } catch (err) {
      setError(shownText(err, "Failed to reject release"));
    }
    await reloadReleases();
  };

  if (loading) return <Loading />;
  const graceText =
    summary.graceRemainingMs === null
      ? null
      : summary.graceRemainingMs === 0
        ? "has expired — the gateway will block old versions when PG008 is active."
        : `expires ${formatGraceRemaining(summary.graceRemainingMs)}. Approve or reject before the deadline.`;
  const currentMode = UPDATE_MODES.find((m) => m.mode === policy?.updateMode);

  return (
    <>
      {error && <ErrorBanner>{error}</ErrorBanner>}
      <div className="grid grid-cols-2 gap-3 md:grid-cols-4">
        <StatCard label="Current version">{summary.currentApproved ?? "None approved"}</StatCard>
        <StatCard label="Pending">{summary.pendingCount}</StatCard>
        <StatCard label="Policy">{policy ? policy.updateMode : "Unknown"}</StatCard>
        {summary.criticalPending && (
          <StatCard label="Critical update" danger>
            <span className="text-base">
              {summary.graceRemainingMs === null
                ? "Grace period active"
                : formatGraceRemaining(summary.graceRemainingMs)}
            </span>
          </StatCard>
        )}
      </div>

      {summary.criticalPending && graceText !== null && (
        <div
          role="alert"
          className="flex items-start gap-2 rounded-xl border border-hs-danger/30 bg-hs-danger-light px-4 py-3 text-sm text-hs-danger"
        >
          <ShieldAlert className="mt-0.5 size-4 shrink-0" aria-hidden="true" />
          <p>{`A critical security update requires attention. Grace period ${graceText}`}</p>
        </div>
      )}

      {policy && (
        <Panel>
          <CardHeader title="Update policy" />
          <div className="flex flex-wrap gap-2">
            {UPDATE_MODES.map((m) => (
              <button
                key={m.mode}
                type="button"
                aria-pressed={m.mode === policy.updateMode}
                onClick={() => void choosePolicy(m.mode)}
                className={cn(
                  "h-8 rounded-lg px-3 text-sm font-medium transition-colors",
                  // Fixed colours, the same in every theme.
                  m.mode === policy.updateMode
                    ? "border border-[#2d7a3b] bg-[#2d7a3b] text-white"
                    : "border border-[#e8e4de] bg-white text-[#333] hover:bg-[#f5f3ef]",
                )}
              >
                {m.label}
              </button>
            ))}
          </div>
          {currentMode && <p className="mt-3 text-xs text-hs-text-muted">{currentMode.description}</p>}
        </Panel>
      )}

      <Panel>
        <CardHeader icon={Download} title="Release queue" />
        {releases.length === 0 ? (
          <p className="py-6 text-center text-sm text-hs-text-muted">No releases detected.</p>
        ) : (
          <Table>
            <thead>
              <tr>
                <Th>Version</Th>
                <Th>Critical</Th>
                <Th>Status</Th>
                <Th right>Actions</Th>
              </tr>
            </thead>
            <tbody>
              {releases.map((r) => (
                <Fragment key={r.id}>
                  <tr>
                    <Td className="font-medium">
                      {r.releaseNotes ? (
                        <button
                          type="button"
                          title="Toggle changelog"
                          aria-expanded={openNotes === r.id}
                          className="text-hs-accent underline-offset-4 hover:underline"
                          onClick={() => setOpenNotes((open) => (open === r.id ? null : r.id))}
                        >
                          {r.releaseVersion}
                        </button>
                      ) : (
                        r.releaseVersion
                      )}
                    </Td>
                    <Td>
                      {r.isCritical ? (
                        <Badge tone="destructive">
                          <TriangleAlert className="size-3" aria-hidden="true" />
                          CRITICAL
                        </Badge>
                      ) : (
                        <span className="text-hs-text-muted">—</span>
                      )}
                    </Td>
                    <Td>
                      <Badge tone={statusTone(r.status)}>{r.status}</Badge>
                    </Td>
                    <Td right>
                      {r.status === "pending" && (
                        <span className="inline-flex gap-1.5">
                          <Button
                            size="xs"
                            className="bg-hs-accent text-hs-accent-fg hover:bg-hs-accent-hover"
                            onClick={() => void approve(r)}
                          >
                            <Check aria-hidden="true" />
                            Approve
                          </Button>
                          <Button
                            size="xs"
                            variant="destructive"
                            onClick={() => {
                              setRejecting(r.id);
                              setReason("");
                            }}
                          >
                            <X aria-hidden="true" />
                            Reject
                          </Button>
                        </span>
                      )}
                    </Td>
                  </tr>
                  {openNotes === r.id && r.releaseNotes && (
                    <tr>
                      <td colSpan={4} className="border-b border-hs-border-light bg-hs-surface-alt px-4 py-3">
                        <Markdown text={r.releaseNotes} className="text-sm" />
                      </td>
                    </tr>
                  )}
                </Fragment>
              ))}
            </tbody>
          </Table>
        )}
      </Panel>

      {rejecting && (
        <Panel danger>
          <h3 className="mb-2 text-sm font-semibold">Reject release</h3>
          <Textarea
            rows={2}
            placeholder="Reason (required)"
            aria-label="Reason"
            value={reason}
            onChange={(e) => setReason(e.target.value)}
            className="min-h-0 bg-background text-hs-text"
          />
          <div className="mt-2 flex gap-2">
            <Button size="sm" variant="destructive" disabled={reason.trim() === ""} onClick={() => void reject()}>
              Reject
            </Button>
            <Button
              size="sm"
              variant="outline"
              onClick={() => {
                setRejecting(null);
                setReason("");
              }}
            >
              {t("common.cancel")}
            </Button>
          </div>
        </Panel>
      )}
    </>
  );
}
