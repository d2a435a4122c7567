// What the page uses of the service's data API: the tables and views, the
// remote procedures, the realtime channel names (each followed by the ids its
// screen gives) and the storage bucket.

export const TABLES = {
  accounts: "accounts",
  accountsMemberships: "accounts_memberships",
  accountProviders: "account_providers",
  providers: "providers",
  accountScimConfigs: "account_scim_configs",
  desktopChats: "desktop_chats",
  desktopMessages: "desktop_messages",
  desktopDirectMessages: "desktop_direct_messages",
  desktopChatMembers: "desktop_chat_members",
  desktopChatSettings: "desktop_chat_settings",
  desktopUserDeviceKeys: "desktop_user_device_keys",
  desktopAccountComplianceKeys: "desktop_account_compliance_keys",
  desktopChatGroupKeys: "desktop_chat_group_keys",
  desktopDeviceSessions: "desktop_device_sessions",
  desktopSessionRevocations: "desktop_session_revocations",
  desktopProjects: "desktop_projects",
  desktopProjectMembers: "desktop_project_members",
  desktopProjectFiles: "desktop_project_files",
  desktopSkills: "desktop_skills",
  desktopPlatformDefaults: "desktop_platform_defaults",
  desktopOnboardingStatus: "desktop_onboarding_status",
  desktopNotificationPrefs: "desktop_notification_prefs",
  notifications: "notifications",
  inspectionRules: "inspection_rules",
  auditLogs: "audit_logs",
  gatewayAlerts: "gateway_alerts",
  desktopUpdatePolicy: "desktop_update_policy",
  desktopReleaseApprovals: "desktop_release_approvals",
  mgmtUsageDailyScoped: "heathstall_mgmt_usage_daily_scoped",
} as const;

export const RPC = {
  getCurrentUserDesktopPermissions: "get_current_user_desktop_permissions",
  getAccountMembers: "get_account_members",
  writeDesktopDmAuditMetadata: "write_desktop_dm_audit_metadata",
  mcpHubAdminSummary: "mcp_hub_admin_summary",
  mcpCheckpointPending: "mcp_checkpoint_pending",
  resolveCheckpoint: "resolve_checkpoint",
  // administrative and session procedures
  setDesktopEncryptionMode: "set_desktop_encryption_mode",
  desktopRevokeDeviceKey: "desktop_revoke_device_key",
  desktopRefreshCache: "desktop_refresh_cache",
  desktopChangeMemberRole: "desktop_change_member_role",
  desktopRemoveMember: "desktop_remove_member",
  desktopSuspendMember: "desktop_suspend_member",
  desktopSetUpdatePolicy: "desktop_set_update_policy",
  approveDesktopRelease: "approve_desktop_release",
  rejectDesktopRelease: "reject_desktop_release",
  desktopInvitationStatus: "desktop_invitation_status",
  desktopResendInvitation: "desktop_resend_invitation",
  desktopCancelInvitation: "desktop_cancel_invitation",
  desktopOnboardingProgress: "desktop_onboarding_progress",
  getMyDesktopSessions: "get_my_desktop_sessions",
  desktopRotateScimToken: "desktop_rotate_scim_token",
} as const;

// Channel names; the prefixes ending in ":" are followed by ids.
export const CHANNELS = {
  desktopPermissions: "desktop-permissions:",
  desktopSessionRevocations: "desktop-session-revocations",
  desktopMessages: "desktop-messages:",
  desktopDms: "desktop-dms",
  chatBannerMentions: "chat-banner:mentions:",
  chatBannerDms: "chat-banner:dms:",
  notifications: "notifications:",
  presence: "presence:",
} as const;

export const STORAGE_BUCKET = "desktop-files";

// Error codes the page reads.
export const DATA_API_ERRORS = {
  insufficientPrivilege: "42501",
  undefinedColumn: "42703",
  singleRow: "PGRST116",
  jwtInvalid: "PGRST301",
  jwtMissing: "PGRST302",
} as const;
