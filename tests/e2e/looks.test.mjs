// End-to-end: the shell's controls and layout in the real program against a
// fresh development service. Ctrl+B and the sidebar's "Collapse" hide the
// sidebar and the title bar brings it back; Esc closes the onboarding
// checklist, the status panel and the outbox queue panel; a refused API key
// says why beside its editor. In a 640x480 window the sign-in form keeps its
// width, the admin tabs leave "Team Management" uncovered and the status and
// queue panels leave the title bar and the status bar free; the sidebar widening under the pointer
// lies over the screen, which does not move; the narrow sidebar names the item the keyboard is on. Then every screen is shot at
// 640x480 and 1920x1080 in the three themes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { By, Key } from "selenium-webdriver";
import {
  DevService,
  Harness,
  Teardown,
  NAV,
  act,
  call,
  click,
  closeOnboarding,
  hover,
  leaveSidebar,
  navigate,
  screenshot,
  seedIds,
  shotOnFailure,
  signInThroughScreen,
  waitForShell,
  waitForSignInScreen,
  waitForText,
  waitUntil,
  SHOT_SIZES as SIZES,
  THEMES,
  setTheme as themeOf,
  themedShots,
  typeInto,
  windowSize as sizeWindow,
} from "./support.mjs";

const teardown = new Teardown();
let service;
let home;
let driver;

const demo = seedIds.users.demo.id;
const A = seedIds.accounts.A.id;
const QUEUE_PANEL = 'aside[aria-label="Outbox queue"]';
const STATUS_PANEL = '[role="dialog"][aria-label="HeathStall status"]';

before(async () => {
  service = await DevService.start({ name: "looks-devservice" });
  teardown.add("service", () => service.stop());
  home = await Harness.start({ service });
  teardown.add("home", () => home.stop());
  driver = await home.session();
  teardown.add("session", () => home.endSession(driver));
  await waitForSignInScreen(driver);
});
after(() => teardown.run());

const step = shotOnFailure("looks", () => driver);

// ---- the page ----

const present = async (css) => (await driver.findElements(By.css(css))).length > 0;
const rectOf = (css) =>
  driver.executeScript(
    "const e = document.querySelector(arguments[0]); if (!e) return null; const r = e.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };",
    css,
  );
const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

const windowSize = (width, height) => sizeWindow(driver, width, height);
const setTheme = (theme) => themeOf(driver, theme);

const shots = (name, arrange) => themedShots(driver, `looks-${name}`, arrange);

// Presses Esc where the user's focus is (the page's body when nothing has it).
const pressEscape = () => typeInto(driver, "body", Key.ESCAPE, "Esc");

// Five direct messages queued while the service refuses them: the status
// bar's "Queue · n" opens the queue panel. Answers the switch, for removal.
async function queueSome() {
  const sw = await service.switch({ host: "auth", method: "POST", path: "/rest/v1/desktop_direct_messages", status: 503, body: { message: "down" }, times: 1000 });
  const teammate = seedIds.users.teammate.id;
  for (let i = 1; i <= 3; i++) {
    const row = {
      channel: "im",
      conversation_id: [demo, teammate].sort().join(":"),
      account_id: A,
      payload: { sender_id: demo, recipient_id: teammate, content: { plaintext: `queued ${i}` } },
    };
    assert.ok((await call(driver, "vdk_outbox_enqueue", { args: row })).ok);
  }
  await waitForText(driver, "Queue · ");
  return sw;
}

async function openQueuePanel() {
  await click(driver, '//footer//button[starts-with(normalize-space(.), "Queue · ")]', "the status bar's queue count", { effect: () => present(QUEUE_PANEL) });
}

// ---- sign-in ----

test("at 640x480 the sign-in form keeps its width; the brand panel gives way", step("signin-narrow", async () => {
  try {
    await windowSize(640, 480);
    const form = await rectOf("form");
    assert.ok(form.width >= 300, `the form is ${form.width} px wide`);
    const brand = await rectOf("aside");
    assert.ok(brand === null || brand.width === 0, `the brand panel takes ${brand?.width} px`);
    await windowSize(1280, 800);
    assert.ok((await rectOf("aside")).width > 0, "the brand panel shows in a wide window");
    await shots("signin");
  } finally {
    // the tests after this one start signed in
    await windowSize(1280, 800);
    await signInThroughScreen(driver);
    await waitForShell(driver, 60000);
  }
}));

// ---- controls ----

test("Esc closes the onboarding checklist", step("escape-checklist", async () => {
  try {
    // (the checklist is loaded when first shown)
    await waitUntil("the checklist", () => present('button[aria-label="Close onboarding"]'), 30000);
    await waitForText(driver, "Welcome to HeathStall");
    await shots("checklist");
    await pressEscape();
    await waitUntil("the checklist closed", async () => !(await present('button[aria-label="Close onboarding"]')));
  } finally {
    // the tests after this one see the screens: every account the demo user
    // may switch to starts without the checklist
    await closeOnboarding(driver, Object.values(seedIds.accounts).map((account) => account.id));
  }
}));

// Closes whichever of the two panels is still open (after a failed step).
async function closePanels() {
  const backdrop = '[data-testid="status-panel-backdrop"]';
  const close = `${QUEUE_PANEL} button[aria-label="Close queue viewer"]`;
  if (await present(backdrop)) await click(driver, backdrop, "beside the status panel");
  if (await present(close)) await click(driver, close, "the queue panel's Close");
}

test("Esc closes the status panel, which leaves the title bar and the status bar free", step("status-panel", async () => {
  const open = async () => {
    await click(driver, 'button[aria-label="Status panel"]', "the status bar's status button");
    await waitUntil("the status panel", () => present(STATUS_PANEL));
  };
  try {
    await open();
    await pressEscape();
    await waitUntil("the status panel closed by Esc", async () => !(await present(STATUS_PANEL)));
    await open();
    for (const [width, height] of SIZES) {
      await windowSize(width, height);
      const panel = await rectOf(STATUS_PANEL);
      assert.ok(panel.top >= (await rectOf("header[data-drag-region]")).bottom, `at ${width}x${height} the status panel covers the title bar`);
      assert.ok(panel.bottom <= (await rectOf("footer")).top, `at ${width}x${height} the status panel covers the status bar`);
    }
    await shots("status-panel");
  } finally {
    await closePanels();
  }
}));

test("Esc closes the queue panel, which leaves the window's buttons and the status bar free", step("queue-panel", async () => {
  const sw = await queueSome();
  try {
    await openQueuePanel();
    await pressEscape();
    await waitUntil("the queue panel closed by Esc", async () => !(await present(QUEUE_PANEL)));
    await openQueuePanel();
    for (const [width, height] of SIZES) {
      await windowSize(width, height);
      const panel = await rectOf(QUEUE_PANEL);
      for (const label of ["Minimise", "Maximise", "Close"]) {
        const button = await rectOf(`header[data-drag-region] button[aria-label="${label}"]`);
        assert.ok(!overlaps(panel, button), `at ${width}x${height} the queue panel covers "${label}"`);
      }
      const bar = await rectOf("footer");
      assert.ok(panel.bottom <= bar.top, `at ${width}x${height} the queue panel covers the status bar`);
    }
    await shots("queue-panel");
  } finally {
    await closePanels();
    await service.removeSwitch(sw.id);
  }
}));

test("the listed keys: Ctrl+, and Ctrl+N switch screens; Ctrl+B and the sidebar's Collapse hide the sidebar, Ctrl+B and the title bar bring it back", step("keys", async () => {
  const SHOW = 'header button[aria-label="Show sidebar"]';
  const ctrl = (key) => typeInto(driver, "body", Key.chord(Key.CONTROL, key), `Ctrl+${key}`);
  const current = () => driver.executeScript(`return document.querySelector('nav[aria-label="Main"] [aria-current="page"]')?.getAttribute("aria-label") ?? null;`);
  await ctrl(",");
  await waitUntil("the settings by Ctrl+,", async () => (await current()) === "Settings");
  await ctrl("n");
  await waitUntil("the AI chat by Ctrl+N", async () => (await current()) === "AI Chat");
  const ctrlB = () => ctrl("b");
  await ctrlB();
  await waitUntil("the sidebar hidden by Ctrl+B", async () => !(await present(NAV)));
  assert.equal((await rectOf("main")).left, 0, "the screen takes the sidebar's place");
  await ctrlB();
  await waitUntil("the sidebar back by Ctrl+B", () => present(NAV));

  await hover(driver, NAV, "the sidebar");
  await waitUntil("the wide sidebar", async () => (await driver.findElement(By.css(NAV)).getAttribute("data-wide")) !== null);
  await click(driver, `${NAV} button[aria-label="Collapse"]`, "the sidebar's Collapse");
  await waitUntil("the sidebar hidden by Collapse", async () => !(await present(NAV)));
  await shots("sidebar-hidden");
  await click(driver, SHOW, "the title bar's Show sidebar");
  await waitUntil("the sidebar back by Show sidebar", () => present(NAV));
  assert.equal(await present(SHOW), false);
  await leaveSidebar(driver);
}));

test("the sidebar widening under the pointer lies over the screen, which does not move", step("sidebar-hover", async () => {
  await windowSize(1280, 800);
  const before = await rectOf("main");
  await hover(driver, NAV, "the sidebar");
  await waitUntil("the sidebar's width", async () => (await rectOf(NAV)).width >= 190);
  const during = await rectOf("main");
  assert.deepEqual(during, before, "the screen moved while the sidebar widened");
  await screenshot(driver, "looks-sidebar-wide");
  await leaveSidebar(driver);
  assert.deepEqual(await rectOf("main"), before);
}));

test("the narrow sidebar names the item the keyboard is on, at its right", step("sidebar-tooltip", async () => {
  await windowSize(1280, 800);
  await leaveSidebar(driver);
  const TIP = '[data-slot="tooltip-content"]';
  // focus from the keyboard: Tab from the item before
  for (const [from, label] of [["AI Chat", "Team Chat"], ["Team Chat", "Projects"]]) {
    await typeInto(driver, `${NAV} button[aria-label="${from}"]`, Key.TAB, `Tab from "${from}"`);
    // where the tooltip stands once it is shown and at rest
    const box = await act(driver, `//*[@data-slot="tooltip-content"][normalize-space(.)="${label}"]`, `the tooltip "${label}"`, (el) => el.getRect(), { mode: "reveal" });
    const tip = { left: box.x, top: box.y };
    const item = await rectOf(`${NAV} button[aria-label="${label}"]`);
    assert.ok(tip.left >= item.right, `the tooltip stands at the item's right (${tip.left} < ${item.right})`);
    assert.ok(tip.top < item.bottom && tip.top + 10 > item.top - 20, `the tooltip is beside its item (${tip.top}, ${item.top})`);
    assert.equal((await driver.findElements(By.css(TIP))).length, 1, "one tooltip at a time");
  }
  await screenshot(driver, "looks-sidebar-tooltip");
  await typeInto(driver, `${NAV} button[aria-label="Projects"]`, Key.ESCAPE, "Esc");
  await waitUntil("the tooltip gone", async () => !(await present(TIP)));
}));

test("a refused API key says why beside its editor", step("credential-refused", async () => {
  await navigate(driver, "settings");
  const row = async () => (await driver.findElements(By.xpath('//li[.//span[normalize-space(.)="HeathStall API Key"]]')))[0];
  await waitUntil("the credentials", async () => (await row()) !== undefined);
  const ROW = '//li[.//span[normalize-space(.)="HeathStall API Key"]]';
  const FIELD = `${ROW}//input[@type="password"]`;
  // (the sections above it still loading can move it between the wait and the click)
  await click(driver, `${ROW}//button[normalize-space(.)="Set"]`, "the key's Set", {
    effect: async () => (await driver.findElements(By.xpath(FIELD))).length > 0,
  });
  await typeInto(driver, FIELD, ["sk-wrong-prefix", Key.ENTER], "the key's field");
  const input = await driver.findElement(By.xpath(FIELD));
  const alert = await waitUntil("the reason", async () => (await (await row()).findElements(By.css('[role="alert"]')))[0]);
  assert.equal(await alert.getText(), "Failed to save credential: API key must start with 'hs_live_' or 'hs_test_'");
  assert.equal(await input.getAttribute("value"), "sk-wrong-prefix");
  await shots("credential-refused", () =>
    driver.executeScript("document.querySelector('[role=alert]').scrollIntoView({ block: 'center' });"),
  );
  await click(driver, `${ROW}//button[normalize-space(.)="Cancel"]`, "the key's Cancel");
}));

// ---- the admin panel ----

test("at 640x480 the admin tabs do not cover the tab's heading", step("admin-narrow", async () => {
  await navigate(driver, "admin");
  await waitForText(driver, "Team Management", 30000);
  for (const [width, height] of SIZES) {
    await windowSize(width, height);
    const tabs = await driver.executeScript(
      "return [...document.querySelectorAll('[role=tab]')].map((t) => { const r = t.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; });",
    );
    const list = await rectOf("[role=tablist]");
    const heading = await driver.executeScript(
      "const h = [...document.querySelectorAll('[role=tabpanel] h2, [role=tabpanel] h3')].find((e) => e.textContent.trim() === 'Team Management'); if (!h) return null; const r = h.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };",
    );
    assert.ok(heading, "the heading Team Management");
    for (const tab of tabs) assert.ok(tab.bottom <= list.bottom + 1, `at ${width}x${height} a tab hangs below its row`);
    assert.ok(list.bottom <= heading.top, `at ${width}x${height} the tabs reach ${list.bottom}, the heading starts at ${heading.top}`);
  }
  await shots("admin");
}));

// ---- every screen ----

test("every screen, shot at both sizes in the three themes", step("survey", async () => {
  // each screen, and a text that shows once its data is in
  const SCREENS = {
    "ai-chat": "Welcome to HeathStall",
    "team-chat": "Sam Taylor",
    projects: "Clinical Notes Assistant",
    "mcp-tools": "Details",
    "audit-log": "Set your filters and press Search to load audit entries.",
    notifications: "A file upload was blocked by the gateway.",
    settings: "This device",
  };
  for (const [screen, text] of Object.entries(SCREENS)) {
    await navigate(driver, screen);
    await waitUntil(`the screen ${screen} with its data`, async () => {
      const shown = await driver.executeScript("return document.querySelector('main')?.innerText ?? '';");
      return shown.includes(text) && !shown.includes("Loading…");
    }, 30000);
    await shots(screen);
  }

  // An open AI chat: its provider and model selects in the theme's colours.
  await navigate(driver, "ai-chat");
  await click(driver, "//aside[@aria-label='Chats']//button[.//*[normalize-space(.)='Welcome to HeathStall']]", "the chat Welcome to HeathStall");
  await waitUntil("the chat open", () => present("select[aria-label='Provider']"), 30000);
  await shots("ai-chat-open");
  // the web view draws native controls for the colour scheme the theme declares
  for (const theme of THEMES) {
    await setTheme(theme);
    const scheme = await driver.executeScript("return getComputedStyle(document.querySelector(\"select[aria-label='Provider']\")).colorScheme;");
    assert.equal(scheme, theme === "dark" ? "dark" : "light", `the ${theme} theme's colour scheme`);
  }
  await setTheme("light");

  // A checkpoint's taint context, masked.
  await navigate(driver, "mcp-tools");
  await click(driver, "//button[normalize-space(.)='Details']", "a checkpoint's Details");
  await waitForText(driver, "Taint context");
  const context = await driver.executeScript(
    "return [...document.querySelectorAll('h3, h4, div')].find((e) => e.textContent.trim() === 'Taint context')?.nextElementSibling?.textContent ?? null;",
  );
  assert.ok(context && context.includes("••••••"), `the taint context shown: ${context}`);
  assert.ok(!(await driver.executeScript("return document.body.innerText;")).includes("seeded-secret-token"), "a secret of the taint context in clear");
  await shots("mcp-checkpoint-details", () =>
    driver.executeScript("[...document.querySelectorAll('*')].find((e) => e.textContent.trim() === 'Taint context')?.scrollIntoView({ block: 'start' });"),
  );
}));
