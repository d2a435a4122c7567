// The records the admin data layer hands to the screens: the service's
// snake_case columns renamed to camelCase fields. A default stands in for a
// missing (null) value only; an empty text stays empty.

type Row = Record<string, unknown>;

const text = (v: unknown): string => (v === null || v === undefined ? "" : String(v));
const textOrNull = (v: unknown): string | null => (v === null || v === undefined || v === "" ? null : String(v));
const orNull = <T>(v: unknown): T | null => (v === null || v === undefined ? null : (v as T));
const number = (v: unknown, fallback = 0): number => {
  if (v === null || v === undefined) return fallback;
  const n = typeof v === "number" ? v : Number(v);
  return Number.isFinite(n) ? n : fallback;
};

export interface AuditEntry {
  id: string;
  eventType: string;
  userId: string | null;
  resourceType: string | null;
  description: string | null;
  createdAt: string;
}

export const toAuditEntry = (r: Row): AuditEntry => ({
  id: text(r.id),
  eventType: text(r.event_type),
  userId: orNull(r.user_id),
  resourceType: orNull(r.resource_type),
  description: orNull(r.description),
  createdAt: text(r.created_at),
});

export type EncryptionMode = "rls_only" | "full_e2ee" | "compliance_e2ee";

export interface EncryptionStatus {
  // one of EncryptionMode as the service holds it (another value is kept as it came)
  mode: string;
  modeSetAt: string | null;
  modeSetBy: string | null;
}

export const toEncryptionStatus = (r: Row | null): EncryptionStatus => ({
  mode: r?.encryption_mode === null || r?.encryption_mode === undefined ? "rls_only" : String(r.encryption_mode),
  modeSetAt: orNull(r?.mode_set_at),
  modeSetBy: orNull(r?.mode_set_by),
});

export interface ComplianceKeyInfo {
  fingerprint: string;
  createdAt: string;
  createdBy: string | null;
  rotatedAt: string | null;
  healthStatus: "active" | "warning";
}

export const toComplianceKeyInfo = (r: Row, healthy: boolean): ComplianceKeyInfo => ({
  fingerprint: text(r.key_fingerprint),
  createdAt: text(r.created_at),
  createdBy: orNull(r.created_by),
  rotatedAt: orNull(r.rotated_at),
  healthStatus: healthy ? "active" : "warning",
});

export interface DeviceKeyEntry {
  id: string;
  userId: string;
  deviceId: string;
  fingerprint: string;
  platform: string | null;
  createdAt: string;
  lastSeenAt: string | null;
  revokedAt: string | null;
}

export const toDeviceKeyEntry = (r: Row): DeviceKeyEntry => ({
  id: text(r.id),
  userId: text(r.user_id),
  deviceId: text(r.device_id),
  fingerprint: text(r.key_fingerprint),
  platform: orNull(r.platform),
  createdAt: text(r.created_at),
  lastSeenAt: orNull(r.last_seen_at),
  revokedAt: orNull(r.revoked_at),
});

export interface ProviderStatus {
  providerId: string;
  displayName: string;
  isEnabled: boolean;
}

export const toProviderStatus = (r: Row): ProviderStatus => {
  const joined = (r.providers ?? null) as Row | null;
  const name = joined?.display_name;
  return {
    providerId: text(r.provider_id),
    displayName: name === null || name === undefined ? text(r.provider_id) : String(name),
    isEnabled: r.enabled === null || r.enabled === undefined ? false : r.enabled === true,
  };
};

export interface MonitoringStats {
  totalRequests24h: number;
  // a percentage from 0 to 100, fraction kept
  blockRate: number;
  alertCount: number;
  // a whole number
  avgLatencyMs: number;
}

// The figures of the usage rows of the last day and the unacknowledged-alert count.
export function monitoringStats(rows: Row[], alertCount: number): MonitoringStats {
  let total = 0;
  let blocked = 0;
  let latency = 0;
  for (const r of rows) {
    total += number(r.total_requests);
    blocked += number(r.blocked_requests);
    latency += number(r.avg_latency_ms);
  }
  return {
    totalRequests24h: total,
    blockRate: total > 0 ? (blocked / total) * 100 : 0,
    alertCount,
    // halves go up
    avgLatencyMs: rows.length > 0 ? Math.floor(latency / rows.length + 0.5) : 0,
  };
}

export interface GatewayAlert {
  id: string;
  severity: string;
  message: string;
  createdAt: string;
  acknowledged: boolean;
}

export const toGatewayAlert = (r: Row): GatewayAlert => ({
  id: text(r.id),
  severity: text(r.severity),
  message: text(r.message),
  createdAt: text(r.created_at),
  acknowledged: r.acknowledged === true,
});

export type MemberRole = "owner" | "manager" | "member" | "viewer";

export interface TeamMember {
  userId: string;
  role: string;
}

export const toTeamMember = (r: Row): TeamMember => ({ userId: text(r.user_id), role: text(r.account_role) });

export type UpdateMode = "auto" | "admin_gated" | "disabled";

export interface UpdatePolicy {
  updateMode: string;
  updatedAt: string | null;
}

export const DEFAULT_UPDATE_POLICY: UpdatePolicy = Object.freeze({ updateMode: "auto", updatedAt: null });

export const toUpdatePolicy = (r: Row | null): UpdatePolicy => ({
  updateMode: r?.update_mode === null || r?.update_mode === undefined ? "auto" : String(r.update_mode),
  updatedAt: orNull(r?.updated_at),
});

export interface ReleaseApproval {
  id: string;
  releaseVersion: string;
  releaseTag: string | null;
  releaseNotes: string | null;
  isCritical: boolean;
  criticalGraceExpiresAt: string | null;
  detectedAt: string | null;
  status: string;
  approvedBy: string | null;
  approvedAt: string | null;
  rejectedBy: string | null;
  rejectedAt: string | null;
  rejectionReason: string | null;
}

export const toReleaseApproval = (r: Row): ReleaseApproval => ({
  id: text(r.id),
  releaseVersion: text(r.release_version),
  releaseTag: orNull(r.release_tag),
  releaseNotes: orNull(r.release_notes),
  isCritical: r.is_critical === true,
  criticalGraceExpiresAt: orNull(r.critical_grace_expires_at),
  detectedAt: orNull(r.detected_at),
  status: text(r.status),
  approvedBy: orNull(r.approved_by),
  approvedAt: orNull(r.approved_at),
  rejectedBy: orNull(r.rejected_by),
  rejectedAt: orNull(r.rejected_at),
  rejectionReason: orNull(r.rejection_reason),
});

export interface Invitation {
  id: string;
  email: string;
  role: string;
  status: string;
  createdAt: string;
  expiresAt: string | null;
}

export const toInvitation = (r: Row): Invitation => ({
  id: text(r.id),
  email: text(r.email),
  role: text(r.role),
  status: text(r.status),
  createdAt: text(r.created_at),
  expiresAt: textOrNull(r.expires_at),
});

export interface OnboardingProgressEntry {
  userId: string;
  displayName: string;
  completionPct: number;
  lastActivityAt: string | null;
}

export const toOnboardingProgressEntry = (r: Row): OnboardingProgressEntry => ({
  userId: text(r.user_id),
  displayName: text(r.display_name ?? r.user_id),
  completionPct: number(r.completion_pct),
  lastActivityAt: textOrNull(r.last_activity_at),
});

export interface GatewayConfigSummary {
  proxyUrl: string;
  apiKeyPrefix: string;
  activeRulesCount: number;
  providerCount: number;
}

export const toGatewayConfigSummary = (r: Row): GatewayConfigSummary => ({
  proxyUrl: text(r.proxy_url),
  apiKeyPrefix: text(r.api_key_prefix),
  activeRulesCount: number(r.active_rules_count),
  providerCount: number(r.provider_count),
});

export interface DesktopSession {
  sessionId: string;
  deviceName: string;
  platform: string;
  appVersion: string;
  createdAt: string;
  lastSeen: string;
  isCurrentDevice: boolean;
}

export const toDesktopSession = (r: Row): DesktopSession => ({
  sessionId: text(r.session_id),
  deviceName: text(r.device_name),
  platform: text(r.platform),
  appVersion: text(r.app_version),
  createdAt: text(r.created_at),
  lastSeen: text(r.last_seen),
  isCurrentDevice: r.is_current_device === true,
});

// A session's second line: "<platform> · v<version> · Last seen <date>",
// without the version's part while the service has recorded none.
export function desktopSessionLine(s: DesktopSession, lastSeen: string): string {
  return [s.platform, s.appVersion ? `v${s.appVersion}` : null, `Last seen ${lastSeen}`]
    .filter((part): part is string => part !== null && part !== "")
    .join(" · ");
}

export interface ScimConfig {
  endpointUrl: string;
  enabled: boolean;
  createdAt: string | null;
  updatedAt: string | null;
}

export const toScimConfig = (r: Row): ScimConfig => ({
  endpointUrl: text(r.scim_endpoint_url),
  enabled: r.enabled === true,
  createdAt: orNull(r.created_at),
  updatedAt: orNull(r.updated_at),
});

export interface BulkInvitePreviewRow {
  email: string;
  displayName: string;
  role: string;
  // "valid" for a row that will be invited, another word otherwise
  status: string;
  reason?: string;
}

export interface BulkInviteResult {
  issued: number;
  skipped: number;
  failed: number;
}
