// The admin data layer's plain operations: reads of the account's tables
// through the data-API client (the service's row rules decide what each user
// sees), the administrative procedures, the alert acknowledgement and the web
// application's invitation calls. Nothing here checks a role: the service
// refuses what the user may not do.
//
// Failures: an administrative procedure the service refuses is logged as
// "Admin operation failed:" and fails with "Operation failed"; reads pass the
// data API's error on as it came, except where a fixed text is named below;
// the web application's calls fail with fixed texts (AdminError).
import { settings } from "../shared";
import { getAccessToken, getUserFromToken, RPC, supabase, TABLES } from "../auth";
import { errorMessage } from "../bridge";
import { attribution } from "./attribution";
import { AdminError, NOT_AUTHENTICATED, OPERATION_FAILED } from "./errors";
import {
  monitoringStats,
  toAuditEntry,
  toComplianceKeyInfo,
  toDeviceKeyEntry,
  toEncryptionStatus,
  toGatewayAlert,
  toProviderStatus,
  toReleaseApproval,
  toTeamMember,
  toUpdatePolicy,
  DEFAULT_UPDATE_POLICY,
  type AuditEntry,
  type BulkInvitePreviewRow,
  type BulkInviteResult,
  type ComplianceKeyInfo,
  type DeviceKeyEntry,
  type EncryptionStatus,
  type GatewayAlert,
  type MonitoringStats,
  type ProviderStatus,
  type ReleaseApproval,
  type TeamMember,
  type UpdatePolicy,
} from "./records";

type Row = Record<string, unknown>;

export const AUDIT_LOG_LIMIT = 200;
export const ALERT_LIST_LIMIT = 50;
export const CSV_SIZE_LIMIT = 1024 * 1024;
export const COMPLIANCE_DEVICE_ID = "__compliance__";
// The compliance key counts as healthy when its device row was seen this recently.
export const COMPLIANCE_HEALTH_WINDOW_MS = 720 * 3600 * 1000;
const DAY_MS = 24 * 3600 * 1000;

const iso = (ms: number) => new Date(ms).toISOString();

// ---- the administrative procedures ----

// The procedures that carry the attribution record.
export const ATTRIBUTED_RPCS = [
  RPC.setDesktopEncryptionMode,
  RPC.desktopRevokeDeviceKey,
  RPC.desktopRefreshCache,
  RPC.desktopChangeMemberRole,
  RPC.desktopRemoveMember,
  RPC.desktopSuspendMember,
  RPC.desktopSetUpdatePolicy,
  RPC.approveDesktopRelease,
  RPC.rejectDesktopRelease,
] as const;

type AttributedRpc = (typeof ATTRIBUTED_RPCS)[number];
type PlainAdminRpc =
  typeof RPC.desktopResendInvitation | typeof RPC.desktopCancelInvitation | typeof RPC.desktopRotateScimToken;

// Calls an administrative procedure. A refusal (or any failure) is logged with
// the service's message and becomes "Operation failed".
export async function adminRpc<T = unknown>(name: AttributedRpc | PlainAdminRpc, args: Row): Promise<T> {
  const withAttribution = (ATTRIBUTED_RPCS as readonly string[]).includes(name)
    ? { ...args, p_attribution: attribution() }
    : args;
  let message: string | null = null;
  let data: unknown = null;
  try {
    const result = await supabase.rpc(name, withAttribution);
    if (result.error) message = result.error.message;
    else data = result.data;
  } catch (err) {
    message = errorMessage(err);
  }
  if (message !== null) {
    console.error("Admin operation failed:", message);
    throw new AdminError(OPERATION_FAILED);
  }
  return data as T;
}

// ---- reads ----

export interface AuditFilters {
  from?: string;
  to?: string;
  userId?: string;
  eventType?: string;
}

export async function fetchAuditLogs(
  accountId: string,
  filters: AuditFilters = {},
  limit: number = AUDIT_LOG_LIMIT,
): Promise<AuditEntry[]> {
  let query = supabase
    .from(TABLES.auditLogs)
    .select("id, event_type, user_id, resource_type, description, created_at")
    .eq("account_id", accountId);
  if (filters.from) query = query.gte("created_at", filters.from);
  if (filters.to) query = query.lte("created_at", filters.to);
  if (filters.userId) query = query.eq("user_id", filters.userId);
  if (filters.eventType) query = query.eq("event_type", filters.eventType);
  const { data, error } = await query.order("created_at", { ascending: false }).limit(limit);
  if (error) throw error;
  return ((data ?? []) as Row[]).map(toAuditEntry);
}

export async function fetchEncryptionStatus(accountId: string): Promise<EncryptionStatus> {
  const { data, error } = await supabase
    .from(TABLES.desktopChatSettings)
    .select("encryption_mode, mode_set_at, mode_set_by")
    .eq("account_id", accountId)
    .maybeSingle();
  if (error) {
    console.error("Failed to load encryption status:", error.message);
    throw new AdminError("Failed to load encryption status");
  }
  return toEncryptionStatus(data as Row | null);
}

export async function fetchComplianceKeyInfo(accountId: string): Promise<ComplianceKeyInfo | null> {
  const key = await supabase
    .from(TABLES.desktopAccountComplianceKeys)
    .select("key_fingerprint, created_at, created_by, rotated_at")
    .eq("account_id", accountId)
    .maybeSingle();
  if (key.error) {
    console.error("Failed to load compliance key info:", key.error.message);
    throw new AdminError("Failed to load compliance key info");
  }
  if (!key.data) return null;
  // A revoked "__compliance__" row does not make the key healthy.
  const seen = await supabase
    .from(TABLES.desktopUserDeviceKeys)
    .select("id")
    .eq("account_id", accountId)
    .eq("device_id", COMPLIANCE_DEVICE_ID)
    .is("revoked_at", null)
    .gte("last_seen_at", iso(Date.now() - COMPLIANCE_HEALTH_WINDOW_MS))
    .limit(1)
    .maybeSingle();
  if (seen.error) {
    console.error("Failed to load device key status:", seen.error.message);
    throw new AdminError("Failed to load compliance key info");
  }
  return toComplianceKeyInfo(key.data as Row, seen.data !== null);
}

export async function fetchDeviceKeys(accountId: string): Promise<DeviceKeyEntry[]> {
  const { data, error } = await supabase
    .from(TABLES.desktopUserDeviceKeys)
    .select("id, user_id, device_id, key_fingerprint, platform, created_at, last_seen_at, revoked_at")
    .eq("account_id", accountId)
    .order("created_at", { ascending: false });
  if (error) throw error;
  return ((data ?? []) as Row[]).map(toDeviceKeyEntry);
}

// The account's providers (an administrator of several accounts sees only this one's).
export async function fetchProviderStatus(accountId: string): Promise<ProviderStatus[]> {
  const { data, error } = await supabase
    .from(TABLES.accountProviders)
    .select("provider_id, enabled, providers!inner(display_name)")
    .eq("account_id", accountId);
  if (error) throw error;
  return ((data ?? []) as Row[]).map(toProviderStatus);
}

export async function fetchMonitoringStats(accountId: string): Promise<MonitoringStats> {
  const usage = await supabase
    .from(TABLES.mgmtUsageDailyScoped)
    .select("usage_date, total_requests, blocked_requests, avg_latency_ms")
    .gte("usage_date", iso(Date.now() - DAY_MS));
  if (usage.error) throw usage.error;
  let alertCount = 0;
  try {
    const alerts = await supabase
      .from(TABLES.gatewayAlerts)
      .select("id", { count: "exact", head: true })
      .eq("account_id", accountId)
      .eq("acknowledged", false);
    if (!alerts.error) alertCount = alerts.count ?? 0;
  } catch {
    // counts 0
  }
  return monitoringStats((usage.data ?? []) as Row[], alertCount);
}

export async function fetchGatewayAlerts(accountId: string): Promise<GatewayAlert[]> {
  const { data, error } = await supabase
    .from(TABLES.gatewayAlerts)
    .select("id, severity, message, created_at, acknowledged, acknowledged_by")
    .eq("account_id", accountId)
    .order("created_at", { ascending: false })
    .limit(ALERT_LIST_LIMIT);
  if (error) throw error;
  return ((data ?? []) as Row[]).map(toGatewayAlert);
}

export async function fetchTeamMembers(accountId: string): Promise<TeamMember[]> {
  const { data, error } = await supabase
    .from(TABLES.accountsMemberships)
    .select("user_id, account_role")
    .eq("account_id", accountId);
  if (error) throw error;
  return ((data ?? []) as Row[]).map(toTeamMember);
}

// Never fails: a refused read answers the default policy.
export async function fetchUpdatePolicy(accountId: string): Promise<UpdatePolicy> {
  try {
    const { data, error } = await supabase
      .from(TABLES.desktopUpdatePolicy)
      .select("update_mode, updated_at")
      .eq("account_id", accountId)
      .maybeSingle();
    if (error) {
      console.error("Failed to fetch update policy:", error.message);
      return { ...DEFAULT_UPDATE_POLICY };
    }
    return toUpdatePolicy(data as Row | null);
  } catch (err) {
    console.error("Failed to fetch update policy:", errorMessage(err));
    return { ...DEFAULT_UPDATE_POLICY };
  }
}

export async function fetchReleaseApprovals(accountId: string): Promise<ReleaseApproval[]> {
  const { data, error } = await supabase
    .from(TABLES.desktopReleaseApprovals)
    .select("*")
    .eq("account_id", accountId)
    .order("detected_at", { ascending: false });
  if (error) throw error;
  return ((data ?? []) as Row[]).map(toReleaseApproval);
}

export async function resolveAccountSlug(accountId: string): Promise<string> {
  let slug: unknown = null;
  try {
    const { data, error } = await supabase.from(TABLES.accounts).select("slug").eq("id", accountId).single();
    if (!error) slug = (data as Row | null)?.slug ?? null;
  } catch {
    // fails below
  }
  if (typeof slug !== "string" || slug === "") throw new AdminError("Failed to resolve account slug");
  return slug;
}

// ---- changes ----

export async function setEncryptionMode(accountId: string, mode: string): Promise<void> {
  await adminRpc(RPC.setDesktopEncryptionMode, { p_account_id: accountId, p_mode: mode });
}

export async function revokeDeviceKey(accountId: string, keyId: string): Promise<void> {
  await adminRpc(RPC.desktopRevokeDeviceKey, { p_account_id: accountId, p_key_id: keyId });
}

export async function refreshGatewayCache(accountId: string): Promise<void> {
  await adminRpc(RPC.desktopRefreshCache, { p_account_id: accountId });
}

export async function changeMemberRole(accountId: string, userId: string, newRole: string): Promise<void> {
  await adminRpc(RPC.desktopChangeMemberRole, {
    p_account_id: accountId,
    p_target_user_id: userId,
    p_new_role: newRole,
  });
}

// Withdraws the member's access without ending the membership.
export async function suspendMember(accountId: string, userId: string): Promise<void> {
  await adminRpc(RPC.desktopSuspendMember, { p_account_id: accountId, p_target_user_id: userId });
}

export async function removeMember(accountId: string, userId: string): Promise<void> {
  await adminRpc(RPC.desktopRemoveMember, { p_account_id: accountId, p_target_user_id: userId });
}

export async function setUpdatePolicy(accountId: string, mode: string): Promise<void> {
  await adminRpc(RPC.desktopSetUpdatePolicy, { p_account_id: accountId, p_new_mode: mode });
}

export async function approveRelease(releaseId: string): Promise<void> {
  await adminRpc(RPC.approveDesktopRelease, { p_release_id: releaseId });
}

export async function rejectRelease(releaseId: string, reason: string): Promise<void> {
  const trimmed = reason.trim();
  if (trimmed === "") throw new AdminError("Rejection reason is required");
  await adminRpc(RPC.rejectDesktopRelease, { p_release_id: releaseId, p_reason: trimmed });
}

// Marks the alert acknowledged by the signed-in user. An update the service's
// rules refuse changes no row: that is a failure, not a success.
export async function acknowledgeAlert(alertId: string, _accountId: string): Promise<GatewayAlert> {
  const user = getUserFromToken();
  if (!user) throw new AdminError(NOT_AUTHENTICATED);
  const { data, error } = await supabase
    .from(TABLES.gatewayAlerts)
    .update({ acknowledged: true, acknowledged_by: user.id })
    .eq("id", alertId)
    .select("id, severity, message, created_at, acknowledged, acknowledged_by");
  if (error) throw error;
  const row = ((data ?? []) as Row[])[0];
  if (!row) throw new AdminError("Failed to acknowledge alert");
  return toGatewayAlert(row);
}

// ---- the web application ----

// The web application's address for a path (the base URL is a setting).
export function webAppUrl(path: string): string {
  return `${settings.webAppUrl}${path}`;
}

// A request to the web application; no answer at all fails with the web view's network error.
export async function webRequest(path: string, init: RequestInit): Promise<Response> {
  try {
    return await fetch(webAppUrl(path), init);
  } catch (err) {
    throw new AdminError(errorMessage(err));
  }
}

async function bearer(): Promise<string> {
  const token = await getAccessToken();
  if (!token) throw new AdminError(NOT_AUTHENTICATED);
  return `Bearer ${token}`;
}

export async function inviteMember(accountId: string, email: string, role: string): Promise<void> {
  const authorization = await bearer();
  const response = await webRequest("/api/desktop/members/invite", {
    method: "POST",
    headers: { Authorization: authorization, "Content-Type": "application/json" },
    body: JSON.stringify({ account_id: accountId, email, role }),
  });
  if (response.ok) return;
  let body: unknown = {};
  try {
    body = await response.json();
  } catch {
    body = {};
  }
  const error = (body as { error?: unknown } | null)?.error;
  const message = typeof error === "string" && error !== "" ? error : OPERATION_FAILED;
  console.error("Admin operation failed:", message);
  throw new AdminError(message);
}

async function bulkInvite(accountId: string, file: File, preview: boolean): Promise<unknown> {
  if (file.size > CSV_SIZE_LIMIT) throw new AdminError("CSV file exceeds 1 MB limit");
  const authorization = await bearer();
  const form = new FormData();
  form.append("file", file, file.name);
  const slug = await resolveAccountSlug(accountId);
  const query = `?account_slug=${encodeURIComponent(slug)}${preview ? "&preview=true" : ""}`;
  const response = await webRequest(`/api/desktop/members/bulk-invite${query}`, {
    method: "POST",
    headers: { Authorization: authorization },
    body: form,
  });
  if (!response.ok) {
    throw new AdminError(`${preview ? "Bulk invite preview failed" : "Bulk invite failed"}: ${response.status}`);
  }
  return response.json();
}

export async function previewBulkInvite(accountId: string, file: File): Promise<BulkInvitePreviewRow[]> {
  return (await bulkInvite(accountId, file, true)) as BulkInvitePreviewRow[];
}

export async function sendBulkInvite(accountId: string, file: File): Promise<BulkInviteResult> {
  return (await bulkInvite(accountId, file, false)) as BulkInviteResult;
}
