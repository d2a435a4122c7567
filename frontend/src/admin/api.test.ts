// @vitest-environment node
// The admin data layer against the development service: what it sends, what
// the service's refusals become, and the records it hands back.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { devServiceForFile } from "../test/devservice";
import { pageForFile, watchRequests, type SentRequest } from "../test/page";

type Admin = typeof import("./index");

const svc = devServiceForFile();
const ids = svc.ids;
const A = ids.accounts.A.id;
const page = pageForFile(svc);
let admin: Admin;
let sent: SentRequest[];

beforeAll(async () => {
  admin = await import("./index");
});
beforeEach(() => {
  sent = watchRequests();
});
afterEach(() => vi.useRealTimers());

const asDemo = () => page.signInAs("demo");
const asTeammate = () => page.signInAs("teammate");
const rpcBodies = () =>
  sent
    .filter((r) => r.url.pathname.startsWith("/rest/v1/rpc/"))
    .map((r) => ({ name: r.url.pathname.slice(13), body: r.body }));
const consoleErrors = () => vi.spyOn(console, "error").mockImplementation(() => undefined);

describe("administrative procedures", () => {
  // Every procedure the layer calls for a change, with the call that makes it.
  const calls: Array<{ rpc: string; attributed: boolean; run: () => Promise<unknown> }> = [
    { rpc: "set_desktop_encryption_mode", attributed: true, run: () => admin.setEncryptionMode(A, "full_e2ee") },
    {
      rpc: "desktop_revoke_device_key",
      attributed: true,
      run: () => admin.revokeDeviceKey(A, ids.devices.demoLaptop.keyId),
    },
    { rpc: "desktop_refresh_cache", attributed: true, run: () => admin.refreshGatewayCache(A) },
    {
      rpc: "desktop_change_member_role",
      attributed: true,
      run: () => admin.changeMemberRole(A, ids.users.viewer.id, "member"),
    },
    { rpc: "desktop_remove_member", attributed: true, run: () => admin.removeMember(A, ids.users.viewer.id) },
    { rpc: "desktop_suspend_member", attributed: true, run: () => admin.suspendMember(A, ids.users.viewer.id) },
    { rpc: "desktop_set_update_policy", attributed: true, run: () => admin.setUpdatePolicy(A, "disabled") },
    { rpc: "approve_desktop_release", attributed: true, run: () => admin.approveRelease(ids.releases.pending) },
    {
      rpc: "reject_desktop_release",
      attributed: true,
      run: () => admin.rejectRelease(ids.releases.pending, "  too risky  "),
    },
    {
      rpc: "desktop_resend_invitation",
      attributed: false,
      run: () => admin.resendInvitation({ invitationId: ids.invitations.expired, accountId: A }),
    },
    {
      rpc: "desktop_cancel_invitation",
      attributed: false,
      run: () => admin.cancelInvitation({ invitationId: ids.invitations.pending, accountId: A }),
    },
    { rpc: "desktop_rotate_scim_token", attributed: false, run: () => admin.rotateScimToken(A) },
  ];

  it("refused for a member who holds the admin permission: logged, then 'Operation failed'", async () => {
    await asTeammate();
    for (const c of calls) {
      const errors = consoleErrors();
      sent.length = 0;
      const failure = await c.run().then(
        () => null,
        (e: unknown) => e,
      );
      expect(failure, c.rpc).toBeInstanceOf(admin.AdminError);
      expect((failure as Error).message, c.rpc).toBe("Operation failed");
      expect(errors.mock.calls, c.rpc).toHaveLength(1);
      expect(errors.mock.calls[0]![0]).toBe("Admin operation failed:");
      expect(String(errors.mock.calls[0]![1]), c.rpc).toMatch(/\S/);
      const [body] = rpcBodies();
      expect(body?.name, c.rpc).toBe(c.rpc);
      // The attribution record goes with exactly the nine procedures that change the account's members,
      // devices, gateway, encryption or releases.
      const expected = c.attributed ? { p_attribution: { device_session_id: null, platform: "Linux" } } : {};
      expect(Object.keys(body!.body as object).includes("p_attribution"), c.rpc).toBe(c.attributed);
      expect(body!.body, c.rpc).toMatchObject(expected);
      errors.mockRestore();
    }
    expect(calls.filter((c) => c.attributed).map((c) => c.rpc)).toEqual([...admin.ATTRIBUTED_RPCS]);
  });

  it("carries the platform into what the service records, and trims a rejection's reason", async () => {
    await asDemo();
    await admin.setUpdatePolicy(A, "admin_gated");
    await admin.rejectRelease(ids.releases.pending, "  too risky  ");
    expect(rpcBodies().map((b) => b.body)).toEqual([
      { p_account_id: A, p_new_mode: "admin_gated", p_attribution: { device_session_id: null, platform: "Linux" } },
      {
        p_release_id: ids.releases.pending,
        p_reason: "too risky",
        p_attribution: { device_session_id: null, platform: "Linux" },
      },
    ]);
    const audit = await admin.fetchAuditLogs(A, { eventType: "update_policy_changed" }, 1);
    expect(audit[0]?.description).toBe("Update policy set to admin_gated (platform Linux)");
    expect((await admin.fetchUpdatePolicy(A)).updateMode).toBe("admin_gated");
  });

  it("refuses an empty rejection reason before any request", async () => {
    await asDemo();
    sent.length = 0;
    for (const reason of ["", "   ", "\t\n"]) {
      await expect(admin.rejectRelease(ids.releases.pending, reason)).rejects.toThrow("Rejection reason is required");
    }
    expect(sent).toEqual([]);
  });
});

describe("reads", () => {
  it("audit log: only the account, order and limit without filters; both bounds inclusive with them", async () => {
    await asDemo();
    const none = await admin.fetchAuditLogs(A, { eventType: "", userId: "", from: "", to: "" });
    expect(none).toHaveLength(200);
    const q = sent.at(-1)!.url.searchParams;
    expect([...q.keys()].sort()).toEqual(["account_id", "limit", "order", "select"]);
    expect(q.get("order")).toBe("created_at.desc");

    const day = "2025-03-14";
    const edges = await admin.fetchAuditLogs(A, {
      eventType: "day_edge_probe",
      from: admin.auditDayStart(day),
      to: admin.auditDayEnd(day),
    });
    expect(edges.map((e) => new Date(e.createdAt).toISOString())).toEqual([
      "2025-03-14T23:59:59.999Z",
      "2025-03-14T12:00:00.000Z",
      "2025-03-14T00:00:00.000Z",
    ]);
    expect(edges[0]).toEqual({
      id: "a0d1e000-0000-4000-8000-000000000004",
      eventType: "day_edge_probe",
      userId: expect.anything(),
      resourceType: expect.anything(),
      description: expect.anything(),
      createdAt: expect.any(String),
    });
  });

  it("compliance key health: seen exactly 720 hours ago is active; a second later, or revoked, a warning", async () => {
    await asDemo();
    const [row] = (
      await page.auth.supabase
        .from("desktop_user_device_keys")
        .select("account_id, user_id, device_id, public_key, key_fingerprint")
        .eq("id", ids.devices.complianceA.keyId)
    ).data as Record<string, unknown>[];
    const now = Date.parse("2026-01-15T10:00:00.000Z");
    vi.useFakeTimers({ toFake: ["Date"], now });
    const bound = now - 720 * 3600 * 1000;
    const cases = [
      { lastSeen: bound, revoked: null, health: "active" },
      { lastSeen: bound - 1000, revoked: null, health: "warning" },
      { lastSeen: now - 3600 * 1000, revoked: new Date(now - 60_000).toISOString(), health: "warning" },
    ];
    for (const c of cases) {
      await svc.insert(
        "desktop_user_device_keys",
        { ...row, last_seen_at: new Date(c.lastSeen).toISOString(), revoked_at: c.revoked },
        "account_id,user_id,device_id",
      );
      const info = await admin.fetchComplianceKeyInfo(A);
      expect(info?.healthStatus, JSON.stringify(c)).toBe(c.health);
    }
    // Several "__compliance__" rows seen recently: the check asks for one.
    await svc.insert(
      "desktop_user_device_keys",
      [
        { ...row, last_seen_at: new Date(now).toISOString(), revoked_at: null },
        { ...row, user_id: ids.users.demo.id, last_seen_at: new Date(now).toISOString(), revoked_at: null },
      ],
      "account_id,user_id,device_id",
    );
    expect((await admin.fetchComplianceKeyInfo(A))?.healthStatus).toBe("active");
  });

  it("an account without a compliance key gives null and reads nothing more", async () => {
    await asDemo();
    sent.length = 0;
    expect(await admin.fetchComplianceKeyInfo(ids.accounts.personal.id)).toBeNull();
    expect(sent.map((r) => r.url.pathname)).toEqual(["/rest/v1/desktop_account_compliance_keys"]);
  });

  it("single-row reads that match several rows fail or degrade", async () => {
    await asDemo();
    const two = (row: object) => [row, row];
    const errors = consoleErrors();
    const cases = [
      {
        path: "/rest/v1/desktop_chat_settings",
        rows: two({ encryption_mode: "full_e2ee", mode_set_at: null, mode_set_by: null }),
        run: () => admin.fetchEncryptionStatus(A),
        outcome: { rejects: "Failed to load encryption status", logged: "Failed to load encryption status:" },
      },
      {
        path: "/rest/v1/desktop_account_compliance_keys",
        rows: two({ key_fingerprint: "f", created_at: "2025-01-01T00:00:00Z", created_by: null, rotated_at: null }),
        run: () => admin.fetchComplianceKeyInfo(A),
        outcome: { rejects: "Failed to load compliance key info", logged: "Failed to load compliance key info:" },
      },
      {
        path: "/rest/v1/desktop_user_device_keys",
        rows: two({ id: "x" }),
        run: () => admin.fetchComplianceKeyInfo(A),
        outcome: { rejects: "Failed to load compliance key info", logged: "Failed to load device key status:" },
      },
      {
        path: "/rest/v1/desktop_update_policy",
        rows: two({ update_mode: "disabled", updated_at: null }),
        run: () => admin.fetchUpdatePolicy(A),
        outcome: { resolves: { updateMode: "auto", updatedAt: null }, logged: "Failed to fetch update policy:" },
      },
    ];
    for (const c of cases) {
      await svc.clearSwitches();
      await svc.switchOn({ host: "auth", method: "GET", path: c.path, status: 200, body: c.rows });
      errors.mockClear();
      if ("rejects" in c.outcome) await expect(c.run(), c.path).rejects.toThrow(c.outcome.rejects);
      else await expect(c.run(), c.path).resolves.toEqual(c.outcome.resolves);
      expect(
        errors.mock.calls.map((call) => call[0]),
        c.path,
      ).toEqual([c.outcome.logged]);
    }
  });

  it("encryption status and update policy defaults for an account without a row", async () => {
    await asDemo();
    expect(await admin.fetchEncryptionStatus(ids.accounts.personal.id)).toEqual({
      mode: "rls_only",
      modeSetAt: null,
      modeSetBy: null,
    });
    expect(await admin.fetchUpdatePolicy(ids.accounts.personal.id)).toEqual({ updateMode: "auto", updatedAt: null });
  });

  it("a refused update-policy read answers 'auto' and does not fail", async () => {
    await asDemo();
    await svc.switchOn({
      host: "auth",
      method: "GET",
      path: "/rest/v1/desktop_update_policy",
      status: 403,
      body: { code: "42501", message: "permission denied" },
    });
    const errors = consoleErrors();
    expect(await admin.fetchUpdatePolicy(A)).toEqual({ updateMode: "auto", updatedAt: null });
    expect(errors).toHaveBeenCalledWith("Failed to fetch update policy:", "permission denied");
  });

  it("providers of the given account only, for a user in two accounts", async () => {
    await asDemo();
    sent.length = 0;
    const [a, b] = await Promise.all([admin.fetchProviderStatus(A), admin.fetchProviderStatus(ids.accounts.B.id)]);
    expect(sent.map((r) => r.url.searchParams.get("account_id")).sort()).toEqual(
      [`eq.${A}`, `eq.${ids.accounts.B.id}`].sort(),
    );
    const everything = (await page.auth.supabase.from("account_providers").select("account_id")).data as {
      account_id: string;
    }[];
    expect(a.length).toBe(everything.filter((r) => r.account_id === A).length);
    expect(b.length).toBe(everything.filter((r) => r.account_id === ids.accounts.B.id).length);
    expect(a.length).toBeGreaterThan(0);
    expect(a.map((p) => p.providerId).sort()).not.toEqual(b.map((p) => p.providerId).sort());
  });

  it("monitoring: the last day's usage and the count of unacknowledged alerts", async () => {
    await asDemo();
    const stats = await admin.fetchMonitoringStats(A);
    const count = sent.find((r) => r.method === "HEAD");
    expect(count?.url.searchParams.get("acknowledged")).toBe("eq.false");
    expect(stats.alertCount).toBe(2);
    expect(Number.isInteger(stats.avgLatencyMs)).toBe(true);
    // A failed count gives 0.
    await svc.switchOn({ host: "auth", method: "HEAD", path: "/rest/v1/gateway_alerts", status: 500, body: "broken" });
    expect((await admin.fetchMonitoringStats(A)).alertCount).toBe(0);
  });

  it("the account's slug, or 'Failed to resolve account slug'", async () => {
    await asDemo();
    expect(await admin.resolveAccountSlug(A)).toBe(ids.accounts.A.slug);
    await expect(admin.resolveAccountSlug(ids.accounts.C.id)).rejects.toThrow(
      new admin.AdminError("Failed to resolve account slug"),
    );
  });
});

describe("alert acknowledgement", () => {
  it("returns the acknowledged row; a refused update changes nothing and fails", async () => {
    await asTeammate();
    await expect(admin.acknowledgeAlert(ids.alerts.highA, A)).rejects.toThrow(
      new admin.AdminError("Failed to acknowledge alert"),
    );
    await asDemo();
    const row = await admin.acknowledgeAlert(ids.alerts.highA, A);
    expect(row).toMatchObject({ id: ids.alerts.highA, acknowledged: true });
    expect((await admin.fetchGatewayAlerts(A)).find((a) => a.id === ids.alerts.highA)?.acknowledged).toBe(true);
    await page.auth.signOut();
    await expect(admin.acknowledgeAlert(ids.alerts.mediumA, A)).rejects.toThrow(
      new admin.AdminError("Not authenticated"),
    );
  });
});

describe("the web application", () => {
  const csv = (size: number) => {
    const head = "email,display_name,role\nsized@heathstall.test,";
    const tail = ",member\n";
    return new File([head + "x".repeat(size - head.length - tail.length) + tail], "people.csv", { type: "text/csv" });
  };

  it("a CSV of exactly 1 MiB is sent; one byte more is refused unsent", async () => {
    await asDemo();
    const exact = csv(1024 * 1024);
    expect(exact.size).toBe(1_048_576);
    const preview = await admin.previewBulkInvite(A, exact);
    expect(preview).toEqual([
      { email: "sized@heathstall.test", displayName: expect.any(String), role: "member", status: "valid" },
    ]);
    const post = sent.find((r) => r.url.origin === svc.origins.app)!;
    expect(post.url.pathname).toBe("/api/desktop/members/bulk-invite");
    expect(post.url.search).toBe(`?account_slug=${ids.accounts.A.slug}&preview=true`);
    expect(post.headers.get("authorization")).toMatch(/^Bearer /);

    sent.length = 0;
    await expect(admin.previewBulkInvite(A, csv(1024 * 1024 + 1))).rejects.toThrow(
      new admin.AdminError("CSV file exceeds 1 MB limit"),
    );
    await expect(admin.sendBulkInvite(A, csv(1024 * 1024 + 1))).rejects.toThrow("CSV file exceeds 1 MB limit");
    expect(sent).toEqual([]);
  });

  it("sends a CSV and reports the counts; a refused send fails with its status", async () => {
    await asDemo();
    const file = new File(["email,display_name,role\nada@heathstall.test,Ada,member\nbroken,B,member\n"], "a.csv", {
      type: "text/csv",
    });
    expect(await admin.sendBulkInvite(A, file)).toEqual({ issued: 1, skipped: 0, failed: 1 });
    await asTeammate();
    await expect(admin.sendBulkInvite(A, file)).rejects.toThrow(new admin.AdminError("Bulk invite failed: 403"));
    await expect(admin.previewBulkInvite(A, file)).rejects.toThrow(
      new admin.AdminError("Bulk invite preview failed: 403"),
    );
  });

  it("invitation failures: the service's error text, else 'Operation failed', logged either way", async () => {
    await asTeammate();
    const errors = consoleErrors();
    await expect(admin.inviteMember(A, "new.one@heathstall.test", "member")).rejects.toThrow(
      new admin.AdminError("Only owners and managers may do this"),
    );
    await svc.switchOn({
      host: "app",
      method: "POST",
      path: "/api/desktop/members/invite",
      status: 502,
      body: "<html>bad gateway</html>",
    });
    await expect(admin.inviteMember(A, "new.one@heathstall.test", "member")).rejects.toThrow(
      new admin.AdminError("Operation failed"),
    );
    expect(errors.mock.calls).toEqual([
      ["Admin operation failed:", "Only owners and managers may do this"],
      ["Admin operation failed:", "Operation failed"],
    ]);
    const invite = sent.find((r) => r.url.pathname === "/api/desktop/members/invite")!;
    expect(invite.body).toEqual({ account_id: A, email: "new.one@heathstall.test", role: "member" });
    expect(invite.headers.get("content-type")).toBe("application/json");
  });

  it("a request without an answer fails with the network error's own message", async () => {
    await asDemo();
    await svc.switchOn({ host: "app", path: "/api/desktop/members/invite", cut: true });
    const failure = await admin.inviteMember(A, "x@heathstall.test", "member").catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(admin.AdminError);
    expect((failure as Error).message).not.toBe("Operation failed");
  });
});

describe("session revocation", () => {
  const cases: Array<{ id: string; sent: string | null; outcome: string | null }> = [
    { id: "sess-demo-laptop", sent: "/api/desktop/sessions/sess-demo-laptop", outcome: null },
    { id: "sess/demo/workstation", sent: "/api/desktop/sessions/sess%2Fdemo%2Fworkstation", outcome: null },
    { id: "a/b", sent: "/api/desktop/sessions/a%2Fb", outcome: "Session revoke failed: 404" },
    { id: "?x", sent: "/api/desktop/sessions/%3Fx", outcome: "Session revoke failed: 404" },
    { id: "#", sent: "/api/desktop/sessions/%23", outcome: "Session revoke failed: 404" },
    { id: "..", sent: null, outcome: "Invalid session id" },
    { id: ".", sent: null, outcome: "Invalid session id" },
    { id: "", sent: null, outcome: "Invalid session id" },
  ];

  it("each id goes into the path as one encoded segment; empty and dot segments are never sent", async () => {
    await asDemo();
    for (const c of cases) {
      sent.length = 0;
      const outcome = await admin.revokeDesktopSession({ sessionId: c.id }).then(
        (r) => {
          expect(r, c.id).toEqual({ signedOut: false });
          return null;
        },
        (e: unknown) => (e as Error).message,
      );
      expect(outcome, c.id).toBe(c.outcome);
      const deletes = sent.filter((r) => r.method === "DELETE");
      expect(
        deletes.map((r) => r.url.pathname),
        c.id,
      ).toEqual(c.sent === null ? [] : [c.sent]);
      expect(page.auth.isAuthenticated()).toBe(true);
    }
    const left = (await page.auth.supabase.rpc("get_my_desktop_sessions")).data as { session_id: string }[];
    expect(left.map((s) => s.session_id)).not.toContain("sess/demo/workstation");
  });

  it("another device: signed_out false, and its token is refused from then on", async () => {
    await asDemo();
    const other = await page.session();
    // A second sign-in on "another device": the first session stays alive.
    await page.auth.signIn(ids.users.demo.email);
    const current = await page.session();
    expect(current.sessionId).not.toBe(other.sessionId);
    expect(await admin.revokeDesktopSession({ sessionId: other.sessionId })).toEqual({ signedOut: false });
    expect(page.auth.isAuthenticated()).toBe(true);
    const probe = await fetch(`${svc.origins.auth}/rest/v1/desktop_device_sessions?select=id&limit=1`, {
      headers: { apikey: svc.settings().supabaseAnonKey, Authorization: `Bearer ${other.token}` },
    });
    expect(probe.status).toBe(401);
    expect(((await probe.json()) as { code: string }).code).toBe("PGRST301");
    expect((await page.session()).token).toBe(current.token);
  });

  it("this device: signed_out true signs out before the revocation completes; a second sign-out is harmless", async () => {
    await asDemo();
    const events: string[] = [];
    const stop = [page.auth.subscribe("signed-out", () => events.push("signed-out"))];
    const { sessionId } = await page.session();
    const result = await admin.revokeDesktopSession({ sessionId });
    expect(result).toEqual({ signedOut: true });
    expect(events).toEqual(["signed-out"]);
    expect(page.auth.isAuthenticated()).toBe(false);
    await expect(page.auth.signOut()).resolves.toBeUndefined();
    expect(page.auth.isAuthenticated()).toBe(false);
    expect(page.native.keychain.has("heathstall_oauth_tokens")).toBe(false);
    stop.forEach((s) => s());
  });

  it("without a token: 'Not authenticated', nothing sent", async () => {
    if (page.auth.isAuthenticated()) await page.auth.signOut();
    sent.length = 0;
    await expect(admin.revokeDesktopSession({ sessionId: "sess-demo-laptop" })).rejects.toThrow(
      new admin.AdminError("Not authenticated"),
    );
    await expect(admin.inviteMember(A, "x@heathstall.test", "member")).rejects.toThrow("Not authenticated");
    expect(sent.filter((r) => r.url.origin === svc.origins.app)).toEqual([]);
  });
});
