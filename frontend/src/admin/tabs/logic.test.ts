// @vitest-environment node
// The tabs' own rules: the e-mail shape, the audit filters, the grace texts
// and the release summary.
import { describe, expect, it } from "vitest";
import type { ReleaseApproval } from "../records";
import { auditFilters } from "./AuditTab";
import { EMAIL_SHAPE } from "./TeamTab";
import { formatGraceRemaining, summariseReleases } from "./UpdatesTab";

describe("the e-mail shape", () => {
  it.each([
    ["ada@heathstall.test", true],
    ["a@b.c", true],
    ["first.last@sub.example.co.uk", true],
    ["ada@heathstall", false],
    ["@heathstall.test", false],
    ["ada@.test", false],
    ["ada heathstall@x.test", false],
    ["ada@@x.test", false],
    ["ada@x.", false],
    ["", false],
  ])("%j: %s", (address, ok) => expect(EMAIL_SHAPE.test(address)).toBe(ok));
});

describe("audit filters", () => {
  it.each([
    { texts: { eventType: "", userId: "", from: "", to: "" }, want: {} },
    { texts: { eventType: "login ", userId: "", from: "", to: "" }, want: { eventType: "login " } },
    {
      texts: { eventType: "", userId: "u1", from: "2025-03-14", to: "2025-03-14" },
      want: { userId: "u1", from: "2025-03-14T00:00:00.000Z", to: "2025-03-14T23:59:59.999Z" },
    },
    { texts: { eventType: "", userId: "", from: "", to: "2025-07-01" }, want: { to: "2025-07-01T23:59:59.999Z" } },
  ])("$texts", ({ texts, want }) => expect(auditFilters(texts)).toEqual(want));
});

describe("remaining grace time", () => {
  it.each([
    [90_000_000, "1d 1h remaining"],
    [5_400_000, "1h 30m remaining"],
    [59_000, "0m remaining"],
    [86_400_000, "1d 0h remaining"],
    [3_600_000, "1h 0m remaining"],
    [0, "Expired"],
    [-5, "Expired"],
  ])("%d ms: %s", (ms, text) => expect(formatGraceRemaining(ms)).toBe(text));
});

describe("the release summary", () => {
  const release = (over: Partial<ReleaseApproval>): ReleaseApproval => ({
    id: over.releaseVersion ?? "r",
    releaseVersion: "1.0.0",
    releaseTag: null,
    releaseNotes: null,
    isCritical: false,
    criticalGraceExpiresAt: null,
    detectedAt: null,
    status: "pending",
    approvedBy: null,
    approvedAt: null,
    rejectedBy: null,
    rejectedAt: null,
    rejectionReason: null,
    ...over,
  });
  const now = Date.parse("2026-01-10T12:00:00.000Z");
  it.each([
    {
      what: "nothing detected",
      list: [],
      want: {
        currentApproved: null,
        pendingCount: 0,
        criticalPending: false,
        graceExpiresAt: null,
        graceRemainingMs: null,
      },
    },
    {
      what: "newest approved first in the list wins",
      list: [
        release({ releaseVersion: "2.1.0", status: "approved" }),
        release({ releaseVersion: "2.0.0", status: "approved" }),
      ],
      want: {
        currentApproved: "2.1.0",
        pendingCount: 0,
        criticalPending: false,
        graceExpiresAt: null,
        graceRemainingMs: null,
      },
    },
    {
      what: "a critical pending release without a grace expiry",
      list: [
        release({ releaseVersion: "2.2.0", isCritical: true }),
        release({ releaseVersion: "2.1.0", status: "rejected" }),
      ],
      want: {
        currentApproved: null,
        pendingCount: 1,
        criticalPending: true,
        graceExpiresAt: null,
        graceRemainingMs: null,
      },
    },
    {
      what: "the first pending critical release with an expiry gives the grace",
      list: [
        release({ releaseVersion: "2.3.0" }),
        release({ releaseVersion: "2.2.1", isCritical: true }),
        release({ releaseVersion: "2.2.0", isCritical: true, criticalGraceExpiresAt: "2026-01-11T13:00:00.000Z" }),
        release({
          releaseVersion: "2.1.0",
          isCritical: true,
          status: "approved",
          criticalGraceExpiresAt: "2026-01-10T13:00:00.000Z",
        }),
      ],
      want: {
        currentApproved: "2.1.0",
        pendingCount: 3,
        criticalPending: true,
        graceExpiresAt: "2026-01-11T13:00:00.000Z",
        graceRemainingMs: 90_000_000,
      },
    },
    {
      what: "an expired grace is 0",
      list: [release({ isCritical: true, criticalGraceExpiresAt: "2026-01-09T00:00:00.000Z" })],
      want: {
        currentApproved: null,
        pendingCount: 1,
        criticalPending: true,
        graceExpiresAt: "2026-01-09T00:00:00.000Z",
        graceRemainingMs: 0,
      },
    },
  ])("$what", ({ list, want }) => expect(summariseReleases(list, now)).toEqual(want));
});
