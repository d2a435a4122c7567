import { lazy } from "react";

// The admin data layer, shared with the audit log and the settings screen.
export {
  AUDIT_LOG_LIMIT,
  ATTRIBUTED_RPCS,
  CSV_SIZE_LIMIT,
  acknowledgeAlert,
  approveRelease,
  changeMemberRole,
  fetchAuditLogs,
  fetchComplianceKeyInfo,
  fetchDeviceKeys,
  fetchEncryptionStatus,
  fetchGatewayAlerts,
  fetchMonitoringStats,
  fetchProviderStatus,
  fetchReleaseApprovals,
  fetchTeamMembers,
  fetchUpdatePolicy,
  inviteMember,
  previewBulkInvite,
  refreshGatewayCache,
  rejectRelease,
  removeMember,
  resolveAccountSlug,
  revokeDeviceKey,
  sendBulkInvite,
  setEncryptionMode,
  setUpdatePolicy,
  suspendMember,
  type AuditFilters,
} from "./api";
export {
  adminKeys,
  cancelInvitation,
  resendInvitation,
  revokeDesktopSession,
  rotateScimToken,
  useAccountDesktopSessions,
  useCancelInvitation,
  useGatewayConfigSummary,
  useInvitationStatus,
  useMyDesktopSessions,
  useOnboardingProgress,
  useResendInvitation,
  useRevokeDesktopSession,
  useRotateScimToken,
  useScimConfig,
  type RevokeSessionArgs,
} from "./queries";
export { attribution, platformName, type Attribution } from "./attribution";
export { AdminError, OPERATION_FAILED, shownText } from "./errors";
export { auditDayEnd, auditDayStart } from "./auditBounds";
export type {
  AuditEntry,
  BulkInvitePreviewRow,
  BulkInviteResult,
  ComplianceKeyInfo,
  DesktopSession,
  DeviceKeyEntry,
  EncryptionStatus,
  GatewayAlert,
  GatewayConfigSummary,
  Invitation,
  MonitoringStats,
  OnboardingProgressEntry,
  ProviderStatus,
  ReleaseApproval,
  ScimConfig,
  TeamMember,
  UpdatePolicy,
} from "./records";
export { desktopSessionLine } from "./records";

export const AdminPanel = lazy(() => import("./AdminPanel"));
