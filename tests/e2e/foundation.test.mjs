// End-to-end: the front end's foundation in the real program (dev profile)
// against a fresh development service: the real sign-in through the system's
// http handler, stored sessions, tokens, accounts, the main shell and themes.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  DEMO_EMAIL,
  DevService,
  Harness,
  Teardown,
  pageText,
  signInThroughScreen,
  waitForShell,
  waitForSignInScreen,
  waitForText,
  waitUntil,
} from "./support.mjs";

const teardown = new Teardown();
let service;
// One signed-in home shared by the tests that do not sign out.
let home;

before(async () => {
  service = await DevService.start({ name: "foundation-devservice" });
  teardown.add("service", () => service.stop());
  home = await Harness.start({ service });
  teardown.add("home", () => home.stop());
});

after(() => teardown.run());

const TOKENS_ACCOUNT = "supabase_heathstall_oauth_tokens";

describe("sign-in", () => {
  test("the real sign-in: the browser's handler completes it and the running instance shows the shell", async () => {
    const since = (await service.requestLog()).last;
    const driver = await home.signedInSession();
    try {
      // The handler got the issuer's authorization URL and launched the program with the callback.
      const opened = home.openedUrls();
      assert.ok(opened.some((o) => o.url === `${service.origins.auth}/auth/v1/authorize`), JSON.stringify(opened));
      assert.ok(opened.some((o) => o.launched === 0), "the second launch handed the callback over and ended");
      // The code was exchanged at the token endpoint.
      const exchanged = await service.requestLog({ since, host: "auth", method: "POST", path: "/auth/v1/token" });
      assert.ok(exchanged.entries.some((e) => e.status === 200));
      // The keyring holds the token record.
      const record = JSON.parse(home.keyringSecret(TOKENS_ACCOUNT) ?? "null");
      assert.ok(record, "a token record in the keyring");
      assert.deepEqual(Object.keys(record), ["access_token", "refresh_token", "expires_at_unix_seconds", "token_type", "scope"]);
      assert.match(await pageText(driver), new RegExp(DEMO_EMAIL.replace(/\./g, "\\.")));
    } finally {
      await home.endSession(driver);
    }
  });

  test("a restart with the stored session shows \"Loading…\", then the shell", async () => {
    // The account load is held back, so that the loading line stays long enough to be read.
    const hold = await service.switch({ host: "auth", method: "GET", path: "/rest/v1/accounts_memberships", delayMs: 3000, times: 1 });
    const driver = await home.session();
    try {
      await waitForText(driver, "Loading…", 10000);
      await waitForShell(driver, 30000);
      const [held] = (await service.switches()).filter((s) => s.id === hold.id);
      assert.ok(!held || held.hits === 1);
    } finally {
      await service.clearSwitches();
      await home.endSession(driver);
    }
  });

  test("a cold start by a callback link, then a working sign-in", async () => {
    const fresh = await Harness.start({ service });
    try {
      // A link left over from an earlier sign-in that belongs to no verifier of this program.
      const stale = "uk.heathstall.desktop://oauth/callback?code=stale-code&state=stale-state";
      const driver = await fresh.session({ args: [stale] });
      await waitForSignInScreen(driver);
      await signInThroughScreen(driver);
      await waitForShell(driver, 60000);
      assert.ok(fresh.keyringSecret(TOKENS_ACCOUNT));
      await fresh.endSession(driver);
    } finally {
      await fresh.stop();
    }
  });
});
