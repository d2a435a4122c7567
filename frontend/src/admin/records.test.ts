// @vitest-environment node
// The records of the admin data layer: defaults for missing values only, the
// platform names, the monitoring figures and the audit day bounds.
import { describe, expect, it } from "vitest";
import { platformName } from "./attribution";
import { auditDayEnd, auditDayStart } from "./auditBounds";
import {
  monitoringStats,
  toDesktopSession,
  toEncryptionStatus,
  toGatewayConfigSummary,
  toInvitation,
  toOnboardingProgressEntry,
  toProviderStatus,
  toScimConfig,
  toUpdatePolicy,
} from "./records";

describe("record defaults stand in for missing values only", () => {
  const cases: Array<{ what: string; got: unknown; want: unknown }> = [
    {
      what: "encryption, no row",
      got: toEncryptionStatus(null),
      want: { mode: "rls_only", modeSetAt: null, modeSetBy: null },
    },
    {
      what: "encryption, a row",
      got: toEncryptionStatus({ encryption_mode: "full_e2ee", mode_set_at: "t", mode_set_by: "u" }),
      want: { mode: "full_e2ee", modeSetAt: "t", modeSetBy: "u" },
    },
    { what: "update policy, no row", got: toUpdatePolicy(null), want: { updateMode: "auto", updatedAt: null } },
    {
      what: "provider without a display name",
      got: toProviderStatus({ provider_id: "openai", enabled: null, providers: { display_name: null } }),
      want: { providerId: "openai", displayName: "openai", isEnabled: false },
    },
    {
      what: "provider with an empty display name",
      got: toProviderStatus({ provider_id: "openai", enabled: true, providers: { display_name: "" } }),
      want: { providerId: "openai", displayName: "", isEnabled: true },
    },
    {
      what: "invitation without e-mail or expiry",
      got: toInvitation({ id: "i", role: "member", status: "pending", created_at: "c", expires_at: null }),
      want: { id: "i", email: "", role: "member", status: "pending", createdAt: "c", expiresAt: null },
    },
    {
      what: "invitation with an empty expiry",
      got: toInvitation({ id: "i", email: "", role: "member", status: "pending", created_at: "c", expires_at: "" }),
      want: { id: "i", email: "", role: "member", status: "pending", createdAt: "c", expiresAt: null },
    },
    {
      what: "onboarding row without a display name",
      got: toOnboardingProgressEntry({ user_id: "u1", completion_pct: null, last_activity_at: "" }),
      want: { userId: "u1", displayName: "u1", completionPct: 0, lastActivityAt: null },
    },
    {
      what: "onboarding row without name or user",
      got: toOnboardingProgressEntry({ completion_pct: "33.5", last_activity_at: "t" }),
      want: { userId: "", displayName: "", completionPct: 33.5, lastActivityAt: "t" },
    },
    {
      what: "gateway summary, empty",
      got: toGatewayConfigSummary({}),
      want: { proxyUrl: "", apiKeyPrefix: "", activeRulesCount: 0, providerCount: 0 },
    },
    {
      what: "session, sparse",
      got: toDesktopSession({ session_id: "s", device_name: null }),
      want: {
        sessionId: "s",
        deviceName: "",
        platform: "",
        appVersion: "",
        createdAt: "",
        lastSeen: "",
        isCurrentDevice: false,
      },
    },
    {
      what: "SCIM config, sparse",
      got: toScimConfig({ scim_endpoint_url: null, enabled: null }),
      want: { endpointUrl: "", enabled: false, createdAt: null, updatedAt: null },
    },
  ];
  it.each(cases)("$what", ({ got, want }) => expect(got).toEqual(want));
});

describe("platform names", () => {
  it.each([
    ["windows", "Windows"],
    ["macos", "macOS"],
    ["linux", "Linux"],
    ["freebsd", "freebsd"],
    ["Linux", "Linux"],
    ["", ""],
  ])("%j is sent as %j", (os, name) => expect(platformName(os)).toBe(name));
});

describe("monitoring figures", () => {
  const usage = (...rows: Array<[number | null, number | null, number | null]>) =>
    rows.map(([t, b, l]) => ({ total_requests: t, blocked_requests: b, avg_latency_ms: l }));
  it.each([
    { what: "no rows", rows: usage(), want: { totalRequests24h: 0, blockRate: 0, avgLatencyMs: 0 } },
    {
      what: "halves go up",
      rows: usage([1, 0, 10], [1, 0, 11]),
      want: { totalRequests24h: 2, blockRate: 0, avgLatencyMs: 11 },
    },
    {
      what: "below a half goes down",
      rows: usage([1, 0, 10], [1, 0, 10.4]),
      want: { totalRequests24h: 2, blockRate: 0, avgLatencyMs: 10 },
    },
    {
      what: "missing values count 0",
      rows: usage([null, null, null], [4, 1, 8]),
      want: { totalRequests24h: 4, blockRate: 25, avgLatencyMs: 4 },
    },
    {
      what: "fraction kept",
      rows: usage([1234, 5, 7]),
      want: { totalRequests24h: 1234, blockRate: (5 / 1234) * 100, avgLatencyMs: 7 },
    },
    {
      what: "numeric text",
      rows: [{ total_requests: "10", blocked_requests: "1", avg_latency_ms: "12.5" }],
      want: { totalRequests24h: 10, blockRate: 10, avgLatencyMs: 13 },
    },
  ])("$what", ({ rows, want }) => expect(monitoringStats(rows, 3)).toEqual({ ...want, alertCount: 3 }));
});

describe("audit day bounds", () => {
  it("run from the day's first to its last millisecond in UTC", () => {
    expect([auditDayStart("2025-03-01"), auditDayEnd("2025-03-31")]).toEqual([
      "2025-03-01T00:00:00.000Z",
      "2025-03-31T23:59:59.999Z",
    ]);
  });
});
