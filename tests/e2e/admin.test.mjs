// End-to-end: the settings screen, the first-run checklist and the admin
// panel in the real program against a fresh development service: as the
// account's owner (every tab, its changes written to the service; revoking
// its own device signs it out), as a member admitted by the
// "desktop.admin.panel" permission alone (the service refuses, the tab says
// "Operation failed") and as a member without it (the gate's text). Screenshots of the
// settings screen and of every tab go to e2e-output/ for a person to look at.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { By, Key } from "selenium-webdriver";
import {
  DevService,
  Harness,
  NAV,
  Teardown,
  attachFile,
  chooseAccount,
  click,
  goTo,
  hover,
  leaveSidebar,
  pageText,
  screenshot,
  seedIds,
  shotOnFailure,
  signInThroughScreen,
  typeInto,
  waitForShell,
  waitForSignInScreen,
  waitForText,
  waitUntil,
} from "./support.mjs";

const teardown = new Teardown();
let service;

const accountA = seedIds.accounts.A.id;
const demo = seedIds.users.demo;
const teammate = seedIds.users.teammate;
const viewer = seedIds.users.viewer;

const TABS = ["Team", "Gateway", "Audit", "Monitoring", "Updates", "Encryption", "Invitations", "Devices", "SCIM", "Onboarding"];

before(async () => {
  service = await DevService.start({ name: "admin-devservice" });
  teardown.add("service", () => service.stop());
});

after(() => teardown.run());

// --- page helpers ----------------------------------------------------------

// A test of the page; a failure leaves a screenshot of what was shown.
function pageTest(name, getDriver, fn) {
  test(name, shotOnFailure("admin", getDriver)(name.replace(/[^a-z0-9]+/gi, "-").slice(0, 60), fn));
}

const xText = (text) => (text.includes("'") ? `"${text}"` : `'${text}'`);

// A button by its text (within an XPath), clicked once it is ready; the
// sections above that are still loading (the signed-in devices, the
// credentials) can move it between the wait and the click, so {effect} makes
// the click again until it has done what it should.
async function clickButton(driver, text, within = "", effect) {
  await click(driver, `${within}//button[normalize-space(.)=${xText(text)}]`, `the button "${text}"`, { effect });
}

// A button whose text contains `text` (a checklist step: its label and description).
async function clickButtonContaining(driver, text) {
  await click(driver, `//button[contains(normalize-space(.), ${xText(text)})]`, `a button with "${text}"`);
}

async function openTab(driver, label) {
  const tab = `//*[@role='tab' and normalize-space(.)=${xText(label)}]`;
  await click(driver, tab, `the tab ${label}`);
  await waitUntil(`the tab ${label}`, async () => (await driver.findElement(By.xpath(tab)).getAttribute("aria-selected")) === "true");
}

// The visible tab panel's text.
const panelText = (driver) =>
  driver.executeScript("const p = document.querySelector('[role=tabpanel]:not([hidden])'); return p ? p.innerText : '';");

async function waitForPanelText(driver, text, timeoutMs = 20000) {
  await waitUntil(`"${text}" in the tab`, async () => (await panelText(driver)).includes(text), timeoutMs);
}

const themeClasses = (driver) => driver.executeScript("return document.documentElement.className;");

// The rows of the service as the given user's token sees them.
async function rows(path, token) {
  const answer = await service.rest(path, token);
  assert.equal(answer.status, 200, JSON.stringify(answer.body));
  return answer.body;
}

// The first-run checklist stands in for the screens, once per account on a
// machine, until it is closed.
async function closeChecklist(driver) {
  const close = 'button[aria-label="Close onboarding"]';
  await click(driver, close, "the checklist's Close");
  await waitUntil("the checklist gone", async () => (await driver.findElements(By.css(close))).length === 0);
}

// Picks account A in the sidebar's account list when the user has several.
async function chooseAccountA(driver) {
  await hover(driver, NAV, "the sidebar");
  await waitUntil("the wide sidebar", async () => (await driver.findElement(By.css(NAV)).getAttribute("data-wide")) !== null);
  if ((await driver.findElements(By.css(`${NAV} select[aria-label="Account"]`))).length === 0) {
    await leaveSidebar(driver);
    return;
  }
  await chooseAccount(driver, accountA);
}

// --- the owner ---------------------------------------------------------------

describe("as the account's owner", () => {
  let home;
  let driver;
  let token;

  before(async () => {
    home = await Harness.start({ service });
    teardown.add("owner home", () => home.stop());
    driver = await home.signedInSession({ email: demo.email });
    token = home.accessToken();
    assert.ok(token);
  });

  pageTest('the checklist shows on the first start; "Review your settings" is recorded and opens the settings screen', () => driver, async () => {
    await waitForText(driver, "Review your settings");
    await screenshot(driver, "admin-onboarding-checklist");
    await clickButtonContaining(driver, "Review your settings");
    await waitForText(driver, "Keyboard shortcuts");
    const recorded = await waitUntil("the recorded step", async () => {
      const found = await rows(`desktop_onboarding_status?select=step_id,completed&user_id=eq.${demo.id}&step_id=eq.explore_settings`, token);
      return found.length === 1 ? found : null;
    });
    assert.deepEqual(recorded, [{ step_id: "explore_settings", completed: true }]);
  });

  pageTest("the settings screen: account, devices, theme, credentials, shortcuts and version", () => driver, async () => {
    await waitForText(driver, "This device");
    await waitForText(driver, "HeathStall Desktop v");
    const text = await pageText(driver);
    for (const expected of [demo.email, "Signed-in devices", "This device", "Appearance", "Credentials", "Toggle sidebar", "HeathStall Desktop v"]) {
      assert.ok(text.includes(expected), `the settings screen shows "${expected}"`);
    }
    await screenshot(driver, "admin-settings");
  });

  pageTest("the API key is refused without its prefix, then set and removed; the stored value is never shown", () => driver, async () => {
    const row = `//li[.//span[normalize-space(.)='HeathStall API Key']]`;
    const field = `${row}//input[@type='password']`;
    const input = async () => driver.findElement(By.xpath(field));
    const shown = (xpath) => async () => (await driver.findElements(By.xpath(xpath))).length > 0;
    await clickButton(driver, "Set", row, shown(field));
    await typeInto(driver, field, "sk_wrong_prefix_value", "the key's field");
    await clickButton(driver, "Save", row, shown(`${row}//*[@role='alert']`));
    // refused: the editor stays open with the value, nothing is marked
    await waitUntil("the refusal", async () => (await (await input()).getAttribute("value")) === "sk_wrong_prefix_value");
    assert.equal(home.keyringSecret("api_key"), null);
    const key = `hs_test_${"e2e".repeat(8)}`;
    await typeInto(driver, field, `  ${key}  `, "the key's field", { replace: true });
    const masked = `${row}//span[normalize-space(.)='••••••••']`;
    await clickButton(driver, "Save", row, shown(masked));
    await waitUntil("the key marked as set", async () => (await driver.findElements(By.xpath(masked))).length === 1);
    assert.ok(home.keyringSecret("api_key") === key, "the key is stored without the blanks around it");
    assert.ok(!(await pageText(driver)).includes(key), "the stored key is not shown");
    await screenshot(driver, "admin-settings-credential-set");
    await clickButton(driver, "Remove", row, shown(`${row}//span[normalize-space(.)='Not set']`));
    await waitUntil("the key removed", async () => (await driver.findElements(By.xpath(`${row}//span[normalize-space(.)='Not set']`))).length === 1);
    assert.equal(home.keyringSecret("api_key"), null);
  });

  pageTest("another device is revoked: its id sent encoded, the device gone from the list", () => driver, async () => {
    const since = (await service.requestLog()).last;
    const sessions = await rows(`desktop_device_sessions?select=id,device_name&user_id=eq.${demo.id}&revoked_at=is.null`, token);
    const other = sessions.find((s) => s.id === seedIds.sessions.demoWorkstation);
    assert.ok(other, "the seeded workstation session is there");
    const card = `//li[.//span[normalize-space(.)=${xText(other.device_name)}]]`;
    await clickButton(driver, "Revoke", card, async () => (await driver.findElements(By.xpath(card))).length === 0);
    await waitUntil("the device gone", async () => (await driver.findElements(By.xpath(card))).length === 0);
    const sent = await service.requestLog({ since, host: "app", method: "DELETE" });
    assert.deepEqual(
      sent.entries.map((e) => [e.path, e.status]),
      [[`/api/desktop/sessions/${encodeURIComponent(seedIds.sessions.demoWorkstation)}`, 200]],
    );
  });

  pageTest('the theme chosen is in force at once and after a restart; the checklist stays hidden', () => driver, async () => {
    await clickButton(driver, "Dark", "//*[@role='group']", async () => (await themeClasses(driver)).split(" ").includes("dark"));
    await waitUntil("the dark theme", async () => (await themeClasses(driver)).split(" ").includes("dark"));
    // (the shot waits for the buttons' colour transition)
    await screenshot(driver, "admin-settings-dark");
    await home.endSession(driver);
    driver = await home.restoredSession();
    assert.ok((await themeClasses(driver)).split(" ").includes("dark"), "dark from the start");
    assert.ok(!(await pageText(driver)).includes("Review your settings"), "no checklist after a restart");
    await goTo(driver, "Settings");
    await clickButton(driver, "Light", "//*[@role='group']", async () => !(await themeClasses(driver)).split(" ").includes("dark"));
    await waitUntil("the light theme", async () => !(await themeClasses(driver)).split(" ").includes("dark"));
  });

  pageTest("every admin tab, each looked at", () => driver, async () => {
    await chooseAccountA(driver);
    await goTo(driver, "Admin Panel");
    await waitForText(driver, "Team Management");
    const tabs = await driver.findElements(By.css("[role=tab]"));
    assert.deepEqual(await Promise.all(tabs.map((t) => t.getText())), TABS);
    const loaded = {
      Team: "Owner",
      Gateway: "Providers",
      Audit: "Seeded audit event",
      Monitoring: "Acknowledge",
      Updates: "Release queue",
      Encryption: "Device Keys (",
      Invitations: "Bulk invite via CSV",
      Devices: "Revoke",
      SCIM: "Endpoint URL",
      Onboarding: "%",
    };
    for (const label of TABS) {
      await openTab(driver, label);
      await waitForPanelText(driver, loaded[label]);
      await screenshot(driver, `admin-tab-${label.toLowerCase()}`);
    }
  });

  pageTest("an invitation is sent from the Team tab", () => driver, async () => {
    await openTab(driver, "Team");
    // The tab's content loads after the tab is selected.
    await typeInto(driver, "input[type=email]", "  new.colleague@heathstall.test  ", "the invitation's e-mail");
    await clickButton(driver, "Invite");
    await waitForPanelText(driver, "Invitation sent successfully.");
    const sent = await service.requestLog({ host: "app", method: "POST", path: "/api/desktop/members/invite" });
    assert.ok(sent.entries.at(-1).status < 300, `the invitation answered ${sent.entries.at(-1).status}`);
  });

  pageTest("a CSV is previewed and sent", () => driver, async () => {
    await openTab(driver, "Invitations");
    const dir = mkdtempSync(join(tmpdir(), "hs-e2e-csv-"));
    teardown.add("csv", () => rmSync(dir, { recursive: true, force: true }));
    const file = join(dir, "people.csv");
    writeFileSync(file, "email,display_name,role\nava.bulk@heathstall.test,Ava Bulk,member\nnot-an-address,Broken,member\n");
    await attachFile(driver, "input[type=file]", file, "the CSV chooser");
    await waitForPanelText(driver, "people.csv");
    await clickButton(driver, "Preview");
    await waitForPanelText(driver, "Send 1 invitations");
    await screenshot(driver, "admin-tab-invitations-preview");
    await clickButton(driver, "Send 1 invitations");
    await waitUntil("the counts", async () => /1 invited · \d+ skipped · \d+ failed/.test(await panelText(driver)));
  });

  pageTest("an alert is acknowledged", () => driver, async () => {
    await openTab(driver, "Monitoring");
    await waitForPanelText(driver, "Acknowledge");
    const before = (await driver.findElements(By.xpath("//button[normalize-space(.)='Acknowledge']"))).length;
    await clickButton(driver, "Acknowledge");
    await waitUntil("one alert fewer", async () => (await driver.findElements(By.xpath("//button[normalize-space(.)='Acknowledge']"))).length === before - 1);
    const open = await rows(`gateway_alerts?select=id&account_id=eq.${accountA}&acknowledged=eq.false`, token);
    assert.equal(open.length, before - 1);
  });

  pageTest("the encryption mode is changed and a device key revoked", () => driver, async () => {
    await openTab(driver, "Encryption");
    await waitForPanelText(driver, "Device Keys (");
    await clickButton(driver, "Mode 2 — Full E2EE");
    await waitUntil("mode 2 current", async () => {
      const b = await driver.findElements(By.xpath("//button[normalize-space(.)='Mode 2 — Full E2EE' and @disabled]"));
      return b.length === 1;
    });
    const [mode] = await rows(`desktop_chat_settings?select=encryption_mode&account_id=eq.${accountA}`, token);
    assert.equal(mode.encryption_mode, "full_e2ee");
    const key = seedIds.devices.demoWorkstation.keyId;
    const row = `//tr[.//td[normalize-space(.)=${xText(`${seedIds.devices.demoWorkstation.deviceId.slice(0, 10)}…`)}]]`;
    await clickButton(driver, "Revoke", row);
    await waitUntil("the key shown revoked", async () => (await driver.findElements(By.xpath(`${row}//span[normalize-space(.)='Revoked']`))).length === 1);
    const [revoked] = await rows(`desktop_user_device_keys?select=revoked_at&id=eq.${key}`, token);
    assert.ok(revoked.revoked_at);
    await screenshot(driver, "admin-tab-encryption-changed");
  });

  pageTest("one release is approved and another rejected with a reason", () => driver, async () => {
    await openTab(driver, "Updates");
    await waitForPanelText(driver, "Release queue");
    const pending = await rows(`desktop_release_approvals?select=id,release_version,status&account_id=eq.${accountA}&status=eq.pending&order=detected_at.desc`, token);
    assert.ok(pending.length >= 2, "two pending releases in the seed");
    const rowOf = (version) => `//tr[.//td[1][normalize-space(.)=${xText(version)}]]`;
    await clickButton(driver, "Approve", rowOf(pending[0].release_version));
    await waitUntil("approved", async () => (await driver.findElements(By.xpath(`${rowOf(pending[0].release_version)}//span[normalize-space(.)='approved']`))).length === 1);
    await clickButton(driver, "Reject", rowOf(pending[1].release_version));
    await typeInto(driver, "textarea[aria-label=Reason]", "  Breaks the clinic's printers  ", "the rejection's reason");
    await screenshot(driver, "admin-tab-updates-rejecting");
    await clickButton(driver, "Reject", "//*[h3[normalize-space(.)='Reject release']]");
    await waitUntil("rejected", async () => (await driver.findElements(By.xpath(`${rowOf(pending[1].release_version)}//span[normalize-space(.)='rejected']`))).length === 1);
    const written = await rows(`desktop_release_approvals?select=id,status,rejection_reason&id=in.(${pending[0].id},${pending[1].id})&order=detected_at.desc`, token);
    assert.deepEqual(
      written.map((r) => [r.id, r.status, r.status === "rejected" ? r.rejection_reason : null]),
      [
        [pending[0].id, "approved", null],
        [pending[1].id, "rejected", "Breaks the clinic's printers"],
      ],
    );
  });

  pageTest("the SCIM token is rotated, shown once, copied to the clipboard and hidden", () => driver, async () => {
    await openTab(driver, "SCIM");
    await clickButton(driver, "Rotate token");
    await waitForPanelText(driver, "New token — copy it now.");
    const shown = await driver.findElement(By.xpath("//code[starts-with(normalize-space(.), 'scim_')]")).getText();
    assert.ok(/^scim_[0-9a-f]{64}$/.test(shown), "a new token is shown");
    await clickButton(driver, "Copy", "//*[h3[normalize-space(.)='Token rotation']]/..");
    await waitForPanelText(driver, "Token copied and cleared. Rotate again to reveal a new token.");
    assert.ok(!(await panelText(driver)).includes(shown), "the token is hidden after the copy");
    await screenshot(driver, "admin-tab-scim-copied");
    // What the clipboard holds, pasted as a user would into a field (the page may not read it).
    await openTab(driver, "Team");
    // the tab shows "Loading…" until its first load has answered
    const email = "input[type=email]";
    await click(driver, email, "the invitation field");
    await typeInto(driver, email, Key.chord(Key.CONTROL, "v"), "the invitation field");
    const pasted = await waitUntil("the pasted text", async () => (await driver.findElement(By.css(email)).getAttribute("value")) || null);
    assert.ok(pasted === shown, "the clipboard holds the token shown"); // (never printed)
    await typeInto(driver, email, [], "the invitation field", { replace: true });
  });

  pageTest("revoking its own device from the Devices tab leads to the sign-in screen", () => driver, async () => {
    const own = await waitUntil("this client's session", async () => {
      const token = home.accessToken();
      if (!token) return null;
      const mine = await service.rest("rpc/get_my_desktop_sessions", token, { method: "POST", body: {} });
      return mine.status === 200 ? mine.body.find((s) => s.is_current_device) : null;
    });
    // (the only session of these tests' machine so far: the members sign in later)
    await openTab(driver, "Devices");
    const card = `//li[.//p[normalize-space(.)=${xText(own.device_name)}]]`;
    await waitUntil("this client's card", async () => (await driver.findElements(By.xpath(card))).length === 1);
    await screenshot(driver, "admin-owner-devices");
    await clickButton(driver, "Revoke", card);
    await waitForSignInScreen(driver, 30000);
    await screenshot(driver, "admin-owner-signed-out");
  });
});

// --- a member with the permission, then one without ------------------------

describe("as members of the account", () => {
  let home;
  let driver;

  before(async () => {
    home = await Harness.start({ service });
    teardown.add("member home", () => home.stop());
    driver = await home.signedInSession({ email: teammate.email });
  });

  pageTest('a member holding "desktop.admin.panel" sees the ten tabs; a change the service refuses reads "Operation failed"', () => driver, async () => {
    await closeChecklist(driver);
    await chooseAccountA(driver);
    await goTo(driver, "Admin Panel");
    await waitForText(driver, "Team Management");
    const tabs = await driver.findElements(By.css("[role=tab]"));
    assert.deepEqual(await Promise.all(tabs.map((t) => t.getText())), TABS);
    await openTab(driver, "Encryption");
    await waitForPanelText(driver, "Device Keys (");
    await clickButton(driver, "Mode 3 — Compliance E2EE");
    await waitForPanelText(driver, "Operation failed");
    await screenshot(driver, "admin-member-refused");
  });

  pageTest('a member without the permission reads "Access denied — requires admin or owner role"', () => driver, async () => {
    await goTo(driver, "Settings");
    await clickButton(driver, "Sign Out");
    await waitForSignInScreen(driver, 30000);
    await signInThroughScreen(driver, viewer.email);
    await waitForShell(driver, 60000);
    await chooseAccountA(driver);
    await goTo(driver, "Admin Panel");
    await waitForText(driver, "Access denied — requires admin or owner role");
    assert.equal((await driver.findElements(By.css("[role=tab]"))).length, 0);
    await screenshot(driver, "admin-viewer-denied");
  });
});
