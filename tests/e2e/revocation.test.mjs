// End-to-end: a revoked session ends on this machine within seconds, whatever
// the moment of its revocation. The demo user's stored session starts the
// program (its accounts read from the service first, so that only the
// revocation watch can tell), and the session is revoked as the service
// writes it (a row of desktop_session_revocations):
// - before the watch's channel joined (its join held on arrival, then refused);
// - the same, the watch's first probe answering 500;
// - on a joined channel, the probes after its row answering 500;
// - while the watch's join is being set up (held once its token was checked,
//   on a service that checks no joined channel's token, so that no row and no
//   end of the channel tell of it);
// - as the whole service comes back from being away (killed and started
//   again on its ports and data), and the same with its realtime endpoint
//   still refusing the socket.
// Each reaches the sign-in screen within 10 s of the revocation, and the
// stored sign-in is gone (the issuer refused the revoked session's refresh,
// or the watch signed out). A 500 alone never signs out: another device's
// revocation heard while every probe fails, the session stays once the
// probes are answered again.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { By } from "selenium-webdriver";
import {
  DEMO_EMAIL,
  Teardown,
  jwtClaims,
  pageLog,
  seedIds,
  shotOnFailure,
  signInThroughScreen,
  startSignedIn,
  themedShots,
  tokenOf,
  waitForShell,
  waitForSignInScreen,
  waitUntil,
} from "./support.mjs";

const TOKENS_ACCOUNT = "supabase_heathstall_oauth_tokens";
const PROBE = "/rest/v1/desktop_device_sessions";
const MEMBERSHIPS = "/rest/v1/accounts_memberships";
const SOCKET = "/realtime/v1/websocket";
const CHANNEL = "desktop-session-revocations";
const WITHIN_MS = 10000;
const FAILING = { code: "XX000", message: "internal error", details: null, hint: null };
const demo = seedIds.users.demo.id;

const teardown = new Teardown();
let service;
let home;
let driver = null;
const step = shotOnFailure("revocation", () => driver);

before(async () => {
  ({ service, home, driver } = await startSignedIn(teardown, { name: "revocation-devservice", restartable: true }));
});
after(() => teardown.run());

// ---- the service's side ----

const realtime = (settings) => service.control("POST", "/realtime", settings);
const realtimeState = () => service.control("GET", "/realtime");
const probesSince = async (since, status) =>
  (await service.requestLog({ since, method: "GET", path: PROBE })).entries.filter((e) => e.status === status).length;

// The session of `token` revoked as the service writes it; answers when.
async function revoke(token) {
  await service.insertAsService("desktop_session_revocations", { session_id: jwtClaims(token).session_id, user_id: demo });
  return Date.now();
}

// The service refuses the token now (its issuer hears of a revocation through the change feed).
async function refusedAtService(token) {
  await waitUntil("the revoked token refused", async () => (await service.rest("desktop_device_sessions?select=id&limit=1", token)).status === 401, 10000);
}

// ---- the program ----

// A start on the stored sign-in (after `arrange`), at the shell, with the
// accounts read from the service (the context's read and the account list's):
// a refusal of that read, should it come, would end the session on its own.
// Answers the request log's sequence before the start.
async function startOnStoredSession(arrange = async () => undefined) {
  if (driver) await home.endSession(driver);
  driver = null;
  const stored = home.accessToken();
  if (stored === null || (await service.rest("desktop_device_sessions?select=id&limit=1", stored)).status !== 200) {
    // (a case before failed with the session ended or revoked: signed in again)
    driver = await home.signedInSession();
    await home.endSession(driver);
    driver = null;
  }
  const since = (await service.requestLog()).last;
  await arrange();
  driver = await home.session();
  await waitForShell(driver, 60000);
  await waitUntil(
    "the accounts read from the service",
    async () => (await service.requestLog({ since, method: "GET", path: MEMBERSHIPS })).entries.filter((e) => e.status === 200).length >= 2,
    30000,
  );
  return since;
}

// The whole (restartable) service goes away, and the page has lost the
// watch's socket (its log recorder in before the service goes).
async function serviceAway() {
  await pageLog(driver);
  await service.kill();
  await waitUntil(
    "the watch's socket lost",
    async () => (await pageLog(driver, `[realtime] ${CHANNEL}: socket closed`)).length > 0,
    30000,
  );
}

// The sign-in screen within WITHIN_MS of `from`, and the stored sign-in gone.
async function signedOutWithin(from, what) {
  await waitForSignInScreen(driver, Math.max(1, from + WITHIN_MS - Date.now())).catch(() => {
    throw new Error(`${what}: no sign-in screen within ${WITHIN_MS} ms of the revocation`);
  });
  console.log(`${what}: the sign-in screen ${Date.now() - from} ms after the revocation`);
  await waitUntil("the stored sign-in removed", () => home.keyringSecret(TOKENS_ACCOUNT) === null);
}

// Signed in again on that screen, for the next start on a stored sign-in.
async function signInAgain() {
  await signInThroughScreen(driver, DEMO_EMAIL);
  await waitForShell(driver, 60000);
  await waitUntil("the stored sign-in", () => home.keyringSecret(TOKENS_ACCOUNT) !== null);
}

const shellShown = async () => (await driver.findElements(By.css('nav[aria-label="Main"]'))).length > 0;

describe("a revoked session reaches the sign-in screen within 10 s", () => {
  test(
    "revoked before the watch's channel joined: the refused join asks the issuer",
    step("before-join", async () => {
      await startOnStoredSession(() => realtime({ holdJoinsOf: CHANNEL, holdJoinsAt: "arrival" }));
      try {
        await waitUntil("the watch's join held on its arrival", async () => (await realtimeState()).heldJoins >= 1, 30000);
        const token = home.accessToken();
        const at = await revoke(token);
        await refusedAtService(token);
        await realtime({ holdJoinsOf: null });
        await signedOutWithin(at, "revoked before the join");
      } finally {
        await realtime({ holdJoinsOf: null, holdJoinsAt: "checked" });
      }
      await themedShots(driver, "revocation-signin");
      await signInAgain();
    }),
  );

  test(
    "revoked before the watch's channel joined, its first probe answering 500: the probe is asked again",
    step("before-join-500", async () => {
      await startOnStoredSession(() => realtime({ holdJoinsOf: CHANNEL, holdJoinsAt: "arrival" }));
      try {
        await waitUntil("the watch's join held on its arrival", async () => (await realtimeState()).heldJoins >= 1, 30000);
        const token = home.accessToken();
        const at = await revoke(token);
        await refusedAtService(token);
        const from = (await service.requestLog()).last;
        await service.switch({ host: "auth", method: "GET", path: PROBE, status: 500, body: FAILING, times: 1 });
        await realtime({ holdJoinsOf: null });
        await signedOutWithin(at, "revoked before the join, the first probe 500");
        const probes = (await service.requestLog({ since: from, method: "GET", path: PROBE })).entries.map((e) => e.status);
        assert.equal(probes[0], 500, `the first probe was answered 500 (probes: ${probes})`);
      } finally {
        await realtime({ holdJoinsOf: null, holdJoinsAt: "checked" });
      }
      await signInAgain();
    }),
  );

  test(
    "revoked on a joined channel, the probes after its row answering 500: the probe is asked again",
    step("probes-500", async () => {
      const since = await startOnStoredSession();
      await waitUntil("the watch's first probe answered", async () => (await probesSince(since, 200)) > 0, 30000);
      const failingFrom = (await service.requestLog()).last;
      await service.switch({ host: "auth", method: "GET", path: PROBE, status: 500, body: FAILING, times: 2 });
      const at = await revoke(home.accessToken());
      await signedOutWithin(at, "revoked on a joined channel, the probes after the row 500");
      const probes = (await service.requestLog({ since: failingFrom, method: "GET", path: PROBE })).entries.map((e) => e.status);
      assert.deepEqual(probes.slice(0, 2), [500, 500], `the first two probes after the row were answered 500 (probes: ${probes})`);
      await signInAgain();
    }),
  );

  test(
    "revoked while the watch's join was being set up: its first subscription probes",
    step("join-set-up", async () => {
      await startOnStoredSession(() => realtime({ holdJoinsOf: CHANNEL, holdJoinsAt: "checked", checkChannels: false }));
      try {
        await waitUntil("the watch's join held after its token check", async () => (await realtimeState()).heldJoins >= 1, 30000);
        const token = home.accessToken();
        const at = await revoke(token);
        await refusedAtService(token);
        await realtime({ holdJoinsOf: null });
        await signedOutWithin(at, "revoked while the join was set up");
      } finally {
        await realtime({ holdJoinsOf: null, checkChannels: true });
      }
      await signInAgain();
    }),
  );

  // The whole service away and back, the token left unchecked meanwhile is
  // asked about; with the realtime endpoint still refusing the socket, no
  // channel is needed.
  for (const { name, shot, what, socketRefused } of [
    {
      name: "revoked as the whole service came back from being away: the token left unchecked meanwhile is asked about",
      shot: "service-back",
      what: "revoked as the service came back",
      socketRefused: false,
    },
    {
      name: "revoked as the whole service came back, its realtime endpoint still refusing the socket: no channel is needed",
      shot: "service-back-no-socket",
      what: "revoked as the service came back, the socket refused",
      socketRefused: true,
    },
  ]) {
    test(
      name,
      step(shot, async () => {
        const since = await startOnStoredSession();
        await waitUntil("the realtime socket open", async () => (await service.requestLog({ since, path: SOCKET })).entries.length > 0, 30000);
        const token = home.accessToken();
        await serviceAway();
        await service.restart();
        try {
          if (socketRefused) await service.switch({ host: "auth", method: "GET", path: SOCKET, status: 503 });
          const at = await revoke(token);
          await signedOutWithin(at, what);
        } finally {
          if (socketRefused) await service.clearSwitches();
        }
        await signInAgain();
      }),
    );
  }
});

describe("a passing failure never signs out", () => {
  test(
    "every probe answering 500 while another device's revocation is heard: the session stays",
    step("passing-500", async () => {
      const since = await startOnStoredSession();
      await waitUntil("the watch's first probe answered", async () => (await probesSince(since, 200)) > 0, 30000);
      const failing = await service.switch({ host: "auth", method: "GET", path: PROBE, status: 500, body: FAILING });
      const other = await tokenOf(service, DEMO_EMAIL);
      await service.insertAsService("desktop_session_revocations", { session_id: jwtClaims(other).session_id, user_id: demo });
      const outcome = await waitUntil(
        "the probes answered 500 asked again, or the stored sign-in gone",
        async () => (home.keyringSecret(TOKENS_ACCOUNT) === null ? "signed out" : (await probesSince(since, 500)) >= 3 && "asked again"),
        30000,
      );
      assert.equal(outcome, "asked again", "the probes answering 500 signed the session out");
      await service.removeSwitch(failing.id);
      const back = (await service.requestLog()).last;
      await waitUntil("a probe answered again", async () => (await probesSince(back, 200)) > 0, 30000);
      assert.ok(await shellShown(), "the shell still shows");
      assert.equal((await driver.findElements(By.id("signin-email"))).length, 0, "no sign-in screen");
      assert.notEqual(home.keyringSecret(TOKENS_ACCOUNT), null, "the stored sign-in stays");
    }),
  );
});
