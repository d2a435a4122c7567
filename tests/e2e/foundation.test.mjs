// End-to-end: the front end's foundation in the real program (dev profile)
// against a fresh development service: the real sign-in through the system's
// http handler, stored sessions, tokens, accounts, the main shell and themes.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync, readFileSync, chmodSync, existsSync } from "node:fs";
import { join } from "node:path";
import { By, Key } from "selenium-webdriver";
import {
  DEMO_EMAIL,
  DevService,
  Harness,
  Teardown,
  act,
  bridgeCalls,
  call,
  NAV,
  chooseAccount,
  click,
  currentScreen,
  goTo,
  hover,
  leaveSidebar,
  jwtClaims,
  marks,
  pageEvents,
  pageText,
  reloadPage,
  screenshot,
  seedIds,
  typeInto,
  waitForShell,
  waitForSignInScreen,
  waitForText,
  waitUntil,
  withLimit,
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
});

// ---------------------------------------------------------------------------
// The signed-in shell, on the home signed in above.

const demo = seedIds.users.demo.id;
const accountA = seedIds.accounts.A;
const accountB = seedIds.accounts.B;
const THEME_KEY = "heathstall-theme";

async function waitForScreen(driver, label) {
  await waitUntil(`the screen "${label}"`, async () => (await currentScreen(driver)) === label, 10000);
}

// The onboarding checklist shows once per account on this machine, once the
// account has loaded: it is closed before the shell's tests.
async function closeOnboarding(driver) {
  const close = 'button[aria-label="Close onboarding"]';
  const shown = await waitUntil("the onboarding checklist", async () => (await driver.findElements(By.css(close))).length > 0, 10000).catch(() => false);
  if (!shown) return;
  await click(driver, close, "the onboarding checklist's Close");
  await waitUntil("the onboarding checklist closed", async () => (await driver.findElements(By.css(close))).length === 0);
}

const ariaLabelled = (driver, label) => driver.findElements(By.css(`[aria-label="${label}"]`));

// A direct-message conversation of the demo user.
const dmWith = (user) => [demo, seedIds.users[user].id].sort().join(":");
const imRow = (user, text, account = accountA.id) => ({
  channel: "im",
  conversation_id: dmWith(user),
  account_id: account,
  payload: { sender_id: demo, recipient_id: seedIds.users[user].id, content: { plaintext: text } },
});

// Cancels every row still queued (those being sent finish on their own).
async function emptyOutbox(driver) {
  await waitUntil(
    "an empty outbox",
    async () => {
      const listed = await call(driver, "vdk_outbox_list", { args: { limit: 500, states: ["pending"] } });
      const ids = (listed.ok?.rows ?? []).map((r) => r.id);
      await driver.executeAsyncScript(
        "const [ids, done] = arguments; Promise.all(ids.map((id) => window.__e2e.call('vdk_outbox_cancel', { args: { id } }))).then(() => done(null));",
        ids,
      );
      const counts = (await call(driver, "vdk_outbox_status", { args: {} })).ok;
      return counts && counts.pending === 0 && counts.in_flight === 0;
    },
    60000,
    500,
  );
}

describe("the signed-in shell", () => {
  // Probes of the service's readiness every 200 ms instead of 10 s.
  const SHELL_ENV = { HEATHSTALL_PROBE_INTERVAL_MS: "200" };
  let driver;

  before(async () => {
    driver = await home.restoredSession({ env: SHELL_ENV });
    await closeOnboarding(driver);
  });

  after(async () => {
    await service.clearSwitches();
    if (driver) await home.endSession(driver);
  });

  test("sidebar, navigation event and keys", async () => {
    assert.equal(await currentScreen(driver), "AI Chat");
    for (const label of ["Team Chat", "Projects", "MCP Tools", "Audit Log", "Notifications", "Admin Panel", "Settings", "AI Chat"]) {
      await goTo(driver, label);
    }
    const navigate = (detail) => driver.executeScript("window.dispatchEvent(new CustomEvent('heathstall:navigate', { detail: arguments[0] }));", detail);
    await navigate("projects");
    await waitForScreen(driver, "Projects");
    await navigate("no-such-screen");
    await waitForScreen(driver, "AI Chat");
    const press = (key) => typeInto(driver, "body", Key.chord(Key.CONTROL, key), `Ctrl+${key}`);
    await press(",");
    await waitForScreen(driver, "Settings");
    await waitForText(driver, "Settings");
    await press("n");
    await waitForScreen(driver, "AI Chat");
  });

  test("title-bar buttons and the drag region call the window's commands", async () => {
    await driver.executeScript("window.__e2e && (window.__e2e.bridgeCalls.length = 0);");
    await bridgeCalls(driver);
    const windowCalls = async () => (await bridgeCalls(driver)).filter((c) => c.cmd?.startsWith("plugin:window|"));
    const made = (cmd) => async () => (await windowCalls()).some((c) => c.cmd === cmd);
    for (const [label, cmd] of [
      ["Minimise", "plugin:window|minimize"],
      ["Maximise", "plugin:window|toggle_maximize"],
    ]) {
      await click(driver, `header button[aria-label="${label}"]`, `the title bar's ${label}`, { effect: made(cmd) });
    }
    // A press on the title starts a move; a double click toggles the size. A
    // double click's presses are two steps of the driver: on a loaded machine
    // they can come further apart than the page's double-click time, so one
    // that did not count as double is made again (as a user would).
    const title = "//header//span[normalize-space(.)='HeathStall']";
    const press = (el) => driver.actions().move({ origin: el }).press().release().perform();
    await act(driver, title, "the title bar's title", press, { mode: "hover", effect: made("plugin:window|start_dragging") });
    const twice = (el) => driver.actions().doubleClick(el).perform();
    await act(driver, title, "the title bar's title", twice, { mode: "hover", effect: made("plugin:window|internal_toggle_maximize") });
    const wanted = ["plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize"];
    const calls = await waitUntil("the window commands", async () => {
      const all = await windowCalls();
      return wanted.every((w) => all.some((c) => c.cmd === w)) ? all : null;
    });
    for (const w of wanted) {
      const made = calls.find((c) => c.cmd === w);
      // WebDriver's pointer is synthesised inside the web view: the window saw
      // no press of its own, so it has nothing to start a move with.
      const answers = w === "plugin:window|start_dragging" ? [{ ok: null }, { err: "no pointer press to drag with" }] : [{ ok: null }];
      assert.ok(answers.some((a) => JSON.stringify(a) === JSON.stringify(made.reply)), `${w}: ${JSON.stringify(made)}`);
    }
    // The undecorated window is back where it was (there is no window manager under Xvfb to change it).
    await call(driver, "plugin:window|unminimize");
  });

  test('"tray://new-chat" opens the AI chat and creates a chat of the active account', async () => {
    await goTo(driver, "Settings");
    const since = (await service.requestLog()).last;
    assert.deepEqual(await call(driver, "plugin:event|emit", { event: "tray://new-chat", payload: null }), { ok: null });
    await waitForScreen(driver, "AI Chat");
    const created = await waitUntil("the chat's insert", async () => {
      const log = await service.requestLog({ since, host: "auth", method: "POST", path: "/rest/v1/desktop_chats" });
      return log.entries.find((e) => e.status === 201);
    });
    assert.ok(created);
    const chats = await service.rest(`desktop_chats?select=title,account_id,owner_id&order=created_at.desc&limit=1`, home.accessToken());
    assert.deepEqual(chats.body, [{ title: "New Chat", account_id: accountA.id, owner_id: demo }]);
  });

  test("the AI dot: Online, then Degraded while the service's readiness fails", async () => {
    const dot = async (word) => (await ariaLabelled(driver, `AI · ${word}`)).length > 0;
    await waitUntil("AI · Online", () => dot("Online"));
    const sw = await service.switch({ host: "api", method: "GET", path: "/ready", status: 503, body: { ready: false } });
    try {
      await waitUntil("AI · Degraded", () => dot("Degraded"));
    } finally {
      await service.removeSwitch(sw.id);
    }
    await waitUntil("AI · Online again", () => dot("Online"));
  });

  test("the status panel shows the queue's counts", async () => {
    const sw = await service.switch({ host: "auth", method: "POST", path: "/rest/v1/desktop_direct_messages", status: 503, body: { message: "down" } });
    try {
      const rows = [imRow("teammate", "queued 1"), imRow("teammate", "queued 2"), imRow("teammate", "queued 3"), imRow("viewer", "queued 4"), imRow("viewer", "queued 5")];
      for (const row of rows) assert.ok((await call(driver, "vdk_outbox_enqueue", { args: row })).ok);
      await waitForText(driver, "Queue · 5");
      await click(driver, 'button[aria-label="Status panel"]', "the status bar's status button");
      const panel = await waitUntil("the status panel", async () => (await driver.findElements(By.css('[role="dialog"][aria-label="HeathStall status"]')))[0], 10000);
      await waitUntil("the queue section", async () => (await panel.getText()).includes("OFFLINE QUEUE"));
      const shown = Object.fromEntries(
        await driver.executeScript(
          "return [...document.querySelectorAll('[role=\"dialog\"] [data-testid=\"status-row\"]')].map((r) => [r.children[1].textContent, r.children[2].textContent]);",
        ),
      );
      assert.equal(Number(shown.Pending ?? 0) + Number(shown.Sending ?? 0), 5, JSON.stringify(shown));
      assert.equal(shown.Failed, undefined);
      // The quick links are there and drawn in the panel's text colour, not in
      // the status bar's (white on the white buttons).
      const look = await driver.executeScript(`
        const panel = document.querySelector('[role="dialog"][aria-label="HeathStall status"]');
        return {
          panel: getComputedStyle(panel).color,
          bar: getComputedStyle(document.querySelector("footer")).color,
          links: [...panel.querySelectorAll("button")].map((b) => [b.textContent.trim(), getComputedStyle(b).color]),
        };`);
      assert.notEqual(look.panel, look.bar);
      assert.deepEqual(look.links, ["Audit Log", "Settings", "MCP Tools", "Admin Panel"].map((name) => [name, look.panel]));
      await screenshot(driver, "shell-status-panel");
      await click(driver, '[data-testid="status-panel-backdrop"]', "beside the status panel");
    } finally {
      await service.removeSwitch(sw.id);
    }
    // Delivered at their next try once the service answers again; the chip goes.
    await waitUntil("the queue delivered", async () => !(await pageText(driver)).includes("Queue ·"), 60000);
  });

  test("the back-pressure banner shows when the queue fills up, and Dismiss hides it", async () => {
    const sw = await service.switch({ host: "auth", method: "POST", path: "/rest/v1/desktop_direct_messages", status: 503, body: { message: "down" } });
    try {
      const rows = Array.from({ length: 1000 }, (_, i) => imRow("ownerB", `filler ${i}`));
      const warned = await driver.executeAsyncScript(
        `const [rows, done] = arguments;
         Promise.all(rows.map((row) => window.__e2e.call("vdk_outbox_enqueue", { args: row })))
           .then((answers) => done({ ok: answers.filter((a) => a.ok).length, warned: answers.filter((a) => a.ok?.backpressure_warn).length }));`,
        rows,
      );
      assert.equal(warned.ok, 1000);
      assert.ok(warned.warned >= 1, JSON.stringify(warned));
      assert.ok((await pageEvents(driver, "outbox://backpressure_warn")).length >= 1);
      const banner = "Offline queue is filling up. Messages will be sent when connectivity returns.";
      await waitForText(driver, banner);
      await screenshot(driver, "shell-backpressure-banner");
      await click(driver, "//button[normalize-space(.)='Dismiss']", "the banner's Dismiss");
      await waitUntil("the banner gone", async () => !(await pageText(driver)).includes(banner));
    } finally {
      await emptyOutbox(driver);
      await service.removeSwitch(sw.id);
    }
  });

  test('one screenshot per theme; a stored "dark" theme is in force from the start', async () => {
    const classes = () => driver.executeScript("return [...document.documentElement.classList].filter((c) => c === 'dark' || c === 'high-contrast');");
    const reload = async (mode) => {
      await driver.executeScript("localStorage.setItem(arguments[0], arguments[1]);", THEME_KEY, mode);
      await reloadPage(driver);
      await waitForShell(driver);
    };
    await reload("light");
    assert.deepEqual(await classes(), []);
    await screenshot(driver, "shell-light");

    // Stored, then a new start of the program.
    await driver.executeScript("localStorage.setItem(arguments[0], 'dark');", THEME_KEY);
    await home.endSession(driver);
    driver = null;
    driver = await home.restoredSession({ env: SHELL_ENV });
    assert.deepEqual(await classes(), ["dark"]);
    // Applied before the first render: the loading line was painted in the dark theme already.
    const m = await marks(driver);
    assert.ok(m["hs:boot-start"] !== undefined && m["hs:shell-painted"] !== undefined);
    await screenshot(driver, "shell-dark");

    await reload("high-contrast");
    assert.deepEqual(await classes(), ["high-contrast"]);
    await screenshot(driver, "shell-high-contrast");
    await driver.executeScript("localStorage.removeItem(arguments[0]);", THEME_KEY);
    await reloadPage(driver);
    await waitForShell(driver);
  });

  test("an account switch: enqueue works for the new account, AccountMismatch for the old; the choice survives a restart", async () => {
    // The account the picker shows (in the wide bar, under the pointer).
    const shownAccount = async () => {
      await hover(driver, NAV, "the sidebar");
      const value = await waitUntil("the account picker", async () => {
        const [select] = await driver.findElements(By.css(`${NAV} select[aria-label="Account"]`));
        return select ? select.getAttribute("value") : null;
      });
      await leaveSidebar(driver);
      return value;
    };
    await chooseAccount(driver, { text: accountB.name });
    const enqueueFor = (account) => call(driver, "vdk_outbox_enqueue", { args: imRow("ownerB", `for ${account}`, account) });
    await waitUntil("the session context of B", async () => (await enqueueFor(accountB.id)).ok);
    const old = await enqueueFor(accountA.id);
    assert.ok(old.err, JSON.stringify(old));
    assert.match(JSON.stringify(old.err), /AccountMismatch|account mismatch/);

    await home.endSession(driver);
    driver = null;
    driver = await home.restoredSession({ env: SHELL_ENV });
    // The UI store's file holds the choice.
    const stored = JSON.parse(readFileSync(join(home.xdg.XDG_CONFIG_HOME, "uk.heathstall.desktop", "zustand.json"), "utf8"))["ui-store"];
    assert.deepEqual(typeof stored === "string" ? JSON.parse(stored) : stored, { state: { activeAccountId: accountB.id }, version: 0 });
    assert.equal(await shownAccount(), accountB.id);
    assert.ok((await enqueueFor(accountB.id)).ok);
    assert.match(JSON.stringify((await enqueueFor(accountA.id)).err), /AccountMismatch|account mismatch/);
    // Back to the first account for what follows.
    await chooseAccount(driver, { text: accountA.name });
    await waitUntil("the session context of A", async () => (await enqueueFor(accountA.id)).ok);
  });
});

describe("the update", () => {
  test('the update banner, then "Download & restart" installs the feed\'s new version and starts it in place of this one', async () => {
    // The new version: a small program that notes its start and its arguments.
    const marker = join(home.home, "new-version-started");
    const newVersion = join(home.home, "new-version.sh");
    writeFileSync(newVersion, `#!/bin/sh\necho "started $$ $*" > "$HS_E2E_HOME/new-version-started"\n`);
    chmodSync(newVersion, 0o755);
    await service.release({ version: "2.0.0", notes: "A newer stand-in", file: newVersion });
    const program = home.copyProgram();
    const driver = await home.restoredSession({ program });
    try {
      const banner = "Update available: v2.0.0";
      await waitForText(driver, banner, 30000);
      await screenshot(driver, "shell-update-banner");
      const [before] = home.runningPrograms();
      const since = (await service.requestLog()).last;
      await click(driver, "//button[normalize-space(.)='Download & restart']", "the banner's Download & restart");
      await waitUntil("the new version started", () => existsSync(marker), 60000);
      // This instance ended; the installed program is the feed's file.
      await waitUntil("the old program gone", () => !home.runningPrograms().includes(before), 20000);
      assert.match(readFileSync(marker, "utf8"), /^started \d+ *\n$/);
      assert.deepEqual(readFileSync(program), readFileSync(newVersion));
      const downloads = await service.requestLog({ since, host: "packages", method: "GET", path: "/api/packages/heathstall/generic/heathstall-desktop/2.0.0/" });
      assert.deepEqual(downloads.entries.map((e) => e.status), [200]);
    } finally {
      home.sessions.delete(driver);
      await withLimit(driver.quit(), 15000);
      await service.release(null);
    }
  });
});

describe("sessions ending", () => {
  test("a revoked session gives the sign-in screen", async () => {
    const since = (await service.requestLog()).last;
    const driver = await home.restoredSession();
    try {
      const { session_id: sessionId } = jwtClaims(home.accessToken());
      // Right after the start, once the accounts are read from the service (a
      // refusal of that read would end the session on its own, its token
      // record kept): the page's revocation watch hears the row, or, when its
      // channel had not joined yet, is refused its join.
      await waitUntil(
        "the accounts read from the service",
        async () =>
          (await service.requestLog({ since, method: "GET", path: "/rest/v1/accounts_memberships" })).entries.filter((e) => e.status === 200)
            .length >= 2,
        30000,
      );
      await service.insertAsService("desktop_session_revocations", { session_id: sessionId, user_id: demo });
      await waitForSignInScreen(driver, 60000);
      await waitUntil("the token record removed", () => home.keyringSecret(TOKENS_ACCOUNT) === null);
    } finally {
      await home.endSession(driver);
    }
  });
});
