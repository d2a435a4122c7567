// The revocation watch against the development service: a new revocation row
// makes the page probe the data API, and only a refusal of the token signs the
// user out; a channel joined again probes too, for a revocation that came
// while it was away; a channel the service ends or refuses has the issuer
// decide: a revoked session signs out, a lapsed token is refreshed. A revoked
// session signs out within 10 s whatever the timing (before the join, while
// it is set up, while the probes answer 500, while the service is away), and
// a passing failure (of the data API or of the issuer) never signs out.
import { renderHook, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { devServiceForFile } from "../test/devservice";
import { settle } from "../test/native";
import { signedInPage, type SignedInPage } from "../test/page";

const svc = devServiceForFile();
const PROBE = "/rest/v1/desktop_device_sessions";
const CHANNEL = "desktop-session-revocations";
const TOKENS = "heathstall_oauth_tokens";
// how soon after a revocation the sign-in screen must show
const SIGNED_OUT_WITHIN_MS = 10_000;
const FAILING = { code: "XX000", message: "internal error", details: null, hint: null };

let unmount: (() => void) | null = null;
beforeEach(async () => {
  await svc.reset();
  await svc.clearSwitches();
});
afterEach(async () => {
  unmount?.();
  unmount = null;
  // (a test that took the service away brings it back)
  await svc.resume();
  await svc.clearSwitches();
  await svc.dev("/clock", { offsetMs: 0 });
  await svc.dev("/realtime", { holdJoinsOf: null, checkChannels: true });
});

function watch(page: SignedInPage): void {
  const hook = renderHook(() => page.auth.useSessionRevocationWatch(true));
  unmount = hook.unmount;
}

async function session(page: SignedInPage): Promise<{ token: string; sessionId: string }> {
  const token = (await page.auth.getAccessToken()) ?? "";
  const sessionId = String(page.auth.decodeTokenClaims(token)?.session_id ?? "");
  expect(sessionId).not.toBe("");
  return { token, sessionId };
}

async function sessionIdOf(page: SignedInPage): Promise<string> {
  const token = await page.auth.getAccessToken();
  const sessionId = String(page.auth.decodeTokenClaims(token ?? "")?.session_id ?? "");
  expect(sessionId).not.toBe("");
  return sessionId;
}

async function watched(): Promise<SignedInPage> {
  const page = await signedInPage(svc, "demo");
  watch(page);
  await waitFor(() => expect(page.auth.channelStatuses().get(CHANNEL)).toBe("subscribed"), { timeout: 30_000 });
  return page;
}

const probes = async (since: number) => (await svc.log({ since, method: "GET", path: PROBE })).length;
const probesAnswered = async (since: number, status: number) =>
  (await svc.log({ since, method: "GET", path: PROBE })).filter((e) => e.status === status).length;
const signedIn = (page: SignedInPage) => page.auth.currentSupabaseToken() !== null;
const revoke = (sessionId: string, user = "demo") =>
  svc.insert("desktop_session_revocations", { session_id: sessionId, user_id: svc.user(user).id });

// What the data API says of a token now (read as the watch probes).
async function probeStatus(token: string): Promise<number> {
  const res = await fetch(`${svc.origins.auth}${PROBE}?select=id&limit=1`, {
    headers: { apikey: svc.settings().supabaseAnonKey, Authorization: `Bearer ${token}` },
  });
  await res.arrayBuffer();
  return res.status;
}

// The issuer refuses the session's tokens (it hears of a revocation through the change feed).
async function refused(token: string): Promise<void> {
  await waitFor(async () => expect(await probeStatus(token)).toBe(401), { timeout: 10_000 });
}

// Signed out (the issuer refused the refresh, or the row's probe signed out): no token, no record.
async function signedOutSoon(page: SignedInPage): Promise<void> {
  await waitFor(() => expect(signedIn(page)).toBe(false), { timeout: SIGNED_OUT_WITHIN_MS });
  expect(page.native.keychain.has(TOKENS)).toBe(false);
}

describe("a revocation row", () => {
  it.each([
    { what: "a 401 of the probe signs out", status: 401, code: "PGRST301", out: true },
    { what: "a refused token (PGRST302) signs out", status: 401, code: "PGRST302", out: true },
    { what: "a 500 of the probe does not sign out", status: 500, code: "XX000", out: false },
  ])(
    "$what",
    async ({ status, code, out }) => {
      const page = await watched();
      const since = await svc.clearLog();
      await svc.switchOn({
        host: "auth",
        method: "GET",
        path: PROBE,
        status,
        body: { code, message: "refused", details: null, hint: null },
      });
      const sessionId = await sessionIdOf(page);
      await svc.insert("desktop_session_revocations", { session_id: sessionId, user_id: svc.user("demo").id });
      await waitFor(async () => expect(await probes(since)).toBeGreaterThan(0), { timeout: 30_000 });
      if (out) {
        await waitFor(() => expect(signedIn(page)).toBe(false), { timeout: 15_000 });
      } else {
        await settle(50);
        expect(signedIn(page)).toBe(true);
      }
    },
    120_000,
  );
});

describe("a channel joined again", () => {
  it("probes, and a refusal then signs out", async () => {
    const page = await watched();
    const since = await svc.clearLog();
    // every probe is refused from now on; no revocation row comes
    await svc.switchOn({
      host: "auth",
      method: "GET",
      path: PROBE,
      status: 401,
      body: { code: "PGRST301", message: "JWT expired", details: null, hint: null },
    });
    // The token expires (no refresh reached it): the service closes the channel.
    // Its end gets a refresh (the ended channel's own probe is refused, which
    // alone signs no one out), and the next token joins it again: that probe
    // signs out.
    await svc.dev("/clock", { advanceMs: 2 * 3600 * 1000 });
    await waitFor(() => expect(signedIn(page)).toBe(false), { timeout: 30_000 });
    expect(await probes(since)).toBeGreaterThanOrEqual(2);
    expect((await svc.log({ since, method: "POST", path: "/auth/v1/token" })).length).toBeGreaterThan(0);
  }, 120_000);
});

describe("a channel the service ends", () => {
  it("signs out when the session was revoked before the channel joined", async () => {
    const page = await signedInPage(svc, "demo");
    const sessionId = await sessionIdOf(page);
    // the row comes before any channel could hear it; the join is refused
    await svc.insert("desktop_session_revocations", { session_id: sessionId, user_id: svc.user("demo").id });
    watch(page);
    await waitFor(() => expect(signedIn(page)).toBe(false), { timeout: 30_000 });
  }, 120_000);

  it("keeps a session whose token lapsed: the next token joins it again", async () => {
    const page = await watched();
    const before = page.auth.currentSupabaseToken();
    // no refresh reached the token before its expiry (a machine back from sleep)
    await svc.dev("/clock", { advanceMs: 2 * 3600 * 1000 });
    await waitFor(() => expect(page.auth.currentSupabaseToken()).not.toBe(before), { timeout: 30_000 });
    await waitFor(() => expect(page.auth.channelStatuses().get(CHANNEL)).toBe("subscribed"), { timeout: 30_000 });
    await settle(50);
    expect(signedIn(page)).toBe(true);
  }, 120_000);
});

describe("a revoked session signs out within seconds, whatever the timing", () => {
  const cases: { name: string; revoked: () => Promise<SignedInPage> }[] = [
    {
      name: "revoked before the channel joined, its first probe answering 500",
      revoked: async () => {
        const page = await signedInPage(svc, "demo");
        const { token, sessionId } = await session(page);
        await revoke(sessionId);
        await refused(token);
        await svc.switchOn({ host: "auth", method: "GET", path: PROBE, status: 500, body: FAILING, times: 1 });
        watch(page);
        return page;
      },
    },
    {
      name: "heard as a row while the first two probes answer 500",
      revoked: async () => {
        const since = await svc.clearLog();
        const page = await watched();
        // the subscription's own probe has been answered
        await waitFor(async () => expect(await probesAnswered(since, 200)).toBeGreaterThan(0), { timeout: 10_000 });
        await svc.switchOn({ host: "auth", method: "GET", path: PROBE, status: 500, body: FAILING, times: 2 });
        await revoke((await session(page)).sessionId);
        return page;
      },
    },
    {
      // the join's token was checked before the revocation, which then
      // reaches no channel; the service checks no joined channel's token
      name: "revoked while the channel's join was being set up",
      revoked: async () => {
        const page = await signedInPage(svc, "demo");
        await svc.dev("/realtime", { holdJoinsOf: CHANNEL, checkChannels: false });
        watch(page);
        await waitFor(async () => expect((await svc.dev("/realtime")).json.heldJoins).toBe(1), { timeout: 30_000 });
        const { token, sessionId } = await session(page);
        await revoke(sessionId);
        await refused(token);
        await svc.dev("/realtime", { holdJoinsOf: null });
        return page;
      },
    },
    {
      // back, the service's realtime endpoint still refuses the socket: no channel hears anything
      name: "revoked as the service came back from being away",
      revoked: async () => {
        const page = await watched();
        const { token, sessionId } = await session(page);
        await svc.halt();
        await waitFor(() => expect(page.auth.realtimeSocketConnected()).toBe(false), { timeout: 30_000 });
        await svc.resume();
        await svc.switchOn({ host: "auth", method: "GET", path: "/realtime/v1/websocket", status: 503 });
        await revoke(sessionId);
        await refused(token);
        return page;
      },
    },
  ];

  it.each(cases)(
    "$name",
    async ({ revoked }) => {
      const page = await revoked();
      await signedOutSoon(page);
    },
    120_000,
  );
});

describe("a passing failure never signs out", () => {
  it("probes answering 500 after another session's revocation: the session stays once they are answered", async () => {
    const since = await svc.clearLog();
    const page = await watched();
    await waitFor(async () => expect(await probesAnswered(since, 200)).toBeGreaterThan(0), { timeout: 10_000 });
    const failing = await svc.switchOn({ host: "auth", method: "GET", path: PROBE, status: 500, body: FAILING });
    // another device of the same user is revoked: this session's watch hears the row
    const other = await svc.tokens("demo");
    await revoke(String(page.auth.decodeTokenClaims(other.access_token)?.session_id));
    // asked again after a 500, and again
    await waitFor(async () => expect(await probesAnswered(since, 500)).toBeGreaterThanOrEqual(2), {
      timeout: 15_000,
    });
    await svc.dev(`/switches/${failing}`, undefined, "DELETE");
    const answered = await probesAnswered(since, 200);
    await waitFor(async () => expect(await probesAnswered(since, 200)).toBeGreaterThan(answered), { timeout: 15_000 });
    expect(signedIn(page)).toBe(true);
    expect(page.native.keychain.has(TOKENS)).toBe(true);
  }, 120_000);

  it("a lapsed token while the issuer fails: the refresh is tried again, and the session goes on once it is renewed", async () => {
    const since = await svc.clearLog();
    const page = await watched();
    const before = page.auth.currentSupabaseToken();
    const failing = await svc.switchOn({
      host: "auth",
      method: "POST",
      path: "/auth/v1/token",
      status: 503,
      body: { error: "temporarily_unavailable" },
    });
    // no refresh reached the token before its expiry: the service ends the channel
    await svc.dev("/clock", { advanceMs: 2 * 3600 * 1000 });
    const refreshes = async () =>
      (await svc.log({ since, method: "POST", path: "/auth/v1/token" })).filter((e) => e.status === 503).length;
    await waitFor(async () => expect(await refreshes()).toBeGreaterThanOrEqual(2), { timeout: 15_000 });
    expect(signedIn(page)).toBe(true);
    await svc.dev(`/switches/${failing}`, undefined, "DELETE");
    await waitFor(() => expect(page.auth.currentSupabaseToken()).not.toBe(before), { timeout: 15_000 });
    await waitFor(() => expect(page.auth.channelStatuses().get(CHANNEL)).toBe("subscribed"), { timeout: 30_000 });
    expect(page.native.keychain.has(TOKENS)).toBe(true);
  }, 120_000);
});
