// The revocation watch against the development service: a new revocation row
// makes the page probe the data API, and only a refusal of the token signs the
// user out; a channel joined again probes too, for a revocation that came
// while it was away; a channel the service ends or refuses has the issuer
// decide: a revoked session signs out, a lapsed token is refreshed.
import { renderHook, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { devServiceForFile } from "../test/devservice";
import { settle } from "../test/native";
import { signedInPage, type SignedInPage } from "../test/page";

const svc = devServiceForFile();
const PROBE = "/rest/v1/desktop_device_sessions";
const CHANNEL = "desktop-session-revocations";

let unmount: (() => void) | null = null;
beforeEach(async () => {
  await svc.reset();
  await svc.clearSwitches();
});
afterEach(async () => {
  unmount?.();
  unmount = null;
  await svc.clearSwitches();
  await svc.dev("/clock", { offsetMs: 0 });
});

function watch(page: SignedInPage): void {
  const hook = renderHook(() => page.auth.useSessionRevocationWatch(true));
  unmount = hook.unmount;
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
const signedIn = (page: SignedInPage) => page.auth.currentSupabaseToken() !== null;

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
