// End-to-end: the sign-in and its tokens in the real program (dev profile)
// against a development service whose access tokens live 70 s: a cold start
// by a stale callback link, then a working sign-in; the native scheduler asks
// for a refresh, the page refreshes and its live channels follow the new
// token; a refresh that gets no answer or a passing failure keeps the user
// signed in, a refused one ends the session. The tests run in order on one
// program.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { By } from "selenium-webdriver";
import {
  DevService,
  Harness,
  Teardown,
  call,
  jwtClaims,
  pageEvents,
  pageLog,
  screenshot,
  seedIds,
  signInThroughScreen,
  waitForShell,
  waitForSignInScreen,
  waitForText,
  waitUntil,
} from "./support.mjs";

const LIFETIME_S = 70;
const TOKENS_ACCOUNT = "supabase_heathstall_oauth_tokens";
const TOKEN_PATH = "/auth/v1/token";
const PERMISSIONS_RPC = "/rest/v1/rpc/get_current_user_desktop_permissions";

const teardown = new Teardown();
let service;
let home;
let driver;

before(async () => {
  service = await DevService.start({ name: "tokens-devservice", tokenLifetime: LIFETIME_S });
  teardown.add("service", () => service.stop());
  home = await Harness.start({ service });
  teardown.add("home", () => home.stop());
});

after(() => teardown.run());

const record = () => JSON.parse(home.keyringSecret(TOKENS_ACCOUNT) ?? "null");
const tokenPosts = async (since) => (await service.requestLog({ since, host: "auth", method: "POST", path: TOKEN_PATH })).entries;
const shellShown = async () => (await driver.findElements(By.css('nav[aria-label="Main"]'))).length > 0;
// The page's log lines that end its handling of a scheduler's request (the
// token held, or none): all of its "[scheduler] " lines but the first.
const handledRequests = async () => (await pageLog(driver, "[scheduler] ")).filter((l) => !l.startsWith("[scheduler] Token refresh needed")).length;
const askForRefresh = () => call(driver, "plugin:event|emit", { event: "scheduler://token-refresh-needed", payload: null });

describe("tokens", () => {
  test("a cold start by a callback link, then a working sign-in", async () => {
    // A link left over from an earlier sign-in that belongs to no verifier of this program.
    const stale = "uk.heathstall.desktop://oauth/callback?code=stale-code&state=stale-state";
    const since = (await service.requestLog()).last;
    driver = await home.session({ args: [stale] });
    await waitForSignInScreen(driver);
    // Its footer names the version the shell reports.
    const version = (await call(driver, "plugin:app|version")).ok;
    await waitForText(driver, `HeathStall Desktop v${version}`);
    await screenshot(driver, "sign-in");
    assert.deepEqual(await tokenPosts(since), [], "the stale link was never exchanged");
    await signInThroughScreen(driver);
    await waitForShell(driver, 60000);
    assert.ok(record(), "a token record in the keyring");
    // The page's recorder goes in now, so that it hears the scheduler's first request.
    await pageEvents(driver);
  });

  test("the scheduler's request refreshes a short-lived token, and a channel opened before still delivers once the first token has expired", async () => {
    const first = record();
    assert.ok(first, "a token record after the sign-in");
    const since = (await service.requestLog()).last;
    // The scheduler looks every 30 s and asks while fewer than 300 s remain;
    // the page refreshes once 60 s or fewer are left.
    const refreshed = await waitUntil(
      "a refresh",
      async () => (await tokenPosts(since)).find((e) => e.status === 200),
      LIFETIME_S * 1000,
      250,
    );
    assert.ok(refreshed);
    assert.ok((await pageEvents(driver, "scheduler://token-refresh-needed")).length >= 1, "the page heard the scheduler");
    const second = await waitUntil("the new record stored", () => {
      const now = record();
      return now && now.access_token !== first.access_token ? now : null;
    });
    // (Compared as booleans: a failing assertion must not print a token.)
    assert.ok(second.refresh_token !== first.refresh_token, "the refresh token rotated");
    assert.equal(jwtClaims(second.access_token).session_id, jwtClaims(first.access_token).session_id);

    // The service's clock moves past the first token's expiry (the second one,
    // issued at least 10 s later, still holds): the socket is still open only
    // if it presents the new token.
    const { nowMs } = await service.clock();
    const firstExpiry = jwtClaims(first.access_token).exp * 1000;
    await service.clock({ advanceMs: Math.max(0, firstExpiry + 1000 - nowMs) });
    try {
      const stale = await service.rest("desktop_device_sessions?select=id&limit=1", first.access_token);
      assert.equal(stale.status, 401, "the first token has expired for the service");
      // A change of the user's membership reaches the permissions channel,
      // which reads the permissions again.
      const before = (await service.requestLog()).last;
      const { demo } = seedIds.users;
      await service.insertAsService(
        "accounts_memberships",
        [{ user_id: demo.id, account_id: seedIds.accounts.A.id, account_role: seedIds.memberships.A.demo }],
        "user_id,account_id",
      );
      await waitUntil(
        "the permissions read again",
        async () => (await service.requestLog({ since: before, host: "auth", method: "POST", path: PERMISSIONS_RPC })).entries.length > 0,
        8000,
      );
    } finally {
      await service.clock({ offsetMs: 0 });
    }
    assert.ok(await shellShown());
  });

  // The page refreshes only within 60 s of expiry, and no refresh succeeds
  // from here on, so each case's request sends one.
  const KEPT = [
    { name: "no answer", answer: { cut: true } },
    { name: "a 503", answer: { status: 503, body: { error: "temporarily_unavailable" } } },
    { name: "a 429", answer: { status: 429, body: { error: "slow_down" }, headers: { "Retry-After": "1" } } },
  ];

  test(`a refresh that gets ${KEPT.map((k) => k.name).join(", ")} keeps the user signed in; a refusal gives the sign-in screen`, async () => {
    await waitUntil("the token within 60 s of expiry", () => record().expires_at_unix_seconds - Date.now() / 1000 <= 59, 15000, 250);
    const held = record();
    for (const { name, answer } of KEPT) {
      const sw = await service.switch({ host: "auth", method: "POST", path: TOKEN_PATH, ...answer });
      try {
        const since = (await service.requestLog()).last;
        const handled = await handledRequests();
        assert.deepEqual(await askForRefresh(), { ok: null });
        const [tried] = await waitUntil(`the refresh tried (${name})`, async () => {
          const posts = (await tokenPosts(since)).filter((e) => e.switchId === sw.id);
          return posts.length > 0 ? posts : null;
        });
        assert.equal(tried.status, answer.cut ? null : answer.status, name);
        // The page has had the answer (its handling of the request ends with
        // a line of its log): the session and the stored record stay.
        await waitUntil(`the request handled (${name})`, async () => (await handledRequests()) > handled);
        assert.ok(await shellShown(), `still signed in after ${name}`);
        assert.ok(JSON.stringify(record()) === JSON.stringify(held), `the record kept after ${name}`);
      } finally {
        await service.removeSwitch(sw.id);
      }
    }

    const refusal = await service.switch({
      host: "auth",
      method: "POST",
      path: TOKEN_PATH,
      status: 400,
      body: { error: "invalid_grant", error_description: "Refresh token revoked" },
    });
    try {
      assert.deepEqual(await askForRefresh(), { ok: null });
      await waitForSignInScreen(driver, 15000);
      await waitUntil("the token record removed", () => record() === null);
    } finally {
      await service.removeSwitch(refusal.id);
    }
  });
});
