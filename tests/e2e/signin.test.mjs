// End-to-end: getting in, as a newcomer meets it. The sign-in screen's window
// buttons; a browser that never comes back (the wait shows and Cancel ends
// it, so the next press signs in); no browser at all (the reason shows); the
// dev profile's demo sign-in without a browser, which reaches the shell; the
// Devices tab marking this device; closing the window ends the program where
// no tray icon could bring it back, and hides it where one is shown.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { By, Key } from "selenium-webdriver";
import {
  DEMO_EMAIL,
  DevService,
  Harness,
  Teardown,
  call,
  click,
  closeOnboarding,
  jwtClaims,
  navigate,
  screenshot,
  shotOnFailure,
  typeInto,
  waitForShell,
  waitForSignInScreen,
  waitForText,
  waitUntil,
} from "./support.mjs";

const teardown = new Teardown();
let service;
let home;
let driver;

before(async () => {
  service = await DevService.start({ name: "signin-devservice" });
  teardown.add("service", () => service.stop());
  home = await Harness.start({ service });
  teardown.add("home", () => home.stop());
});

after(() => teardown.run());

const signInTest = (name, fn) =>
  test(name, shotOnFailure("signin", () => driver)(name.replace(/[^a-z0-9]+/gi, "-").slice(0, 60), fn));

const SIZES = [
  [640, 480],
  [1920, 1080],
];
const THEMES = ["light", "dark", "high-contrast"];

// The window as it is, at both sizes in the three themes; size and theme put back after.
async function shots(name) {
  const rect = await driver.manage().window().getRect();
  const classes = await driver.executeScript("return document.documentElement.className;");
  try {
    for (const [width, height] of SIZES) {
      await driver.manage().window().setRect({ width, height });
      await waitUntil(`the page at ${width}x${height}`, async () => {
        const [w, h] = await driver.executeScript("return [window.innerWidth, window.innerHeight];");
        return w === width && h === height;
      });
      // As it shows on a press at that size: the wait or the error in sight.
      await driver.executeScript("document.querySelector('[role=status], [role=alert]')?.scrollIntoView({ block: 'nearest' });");
      for (const theme of THEMES) {
        await driver.executeScript(
          "const c = document.documentElement.classList; c.remove('dark', 'high-contrast'); if (arguments[0] !== 'light') c.add(arguments[0]);",
          theme,
        );
        await screenshot(driver, `${name}-${width}x${height}-${theme}`);
      }
    }
  } finally {
    await driver.executeScript("document.documentElement.className = arguments[0];", classes);
    await driver.manage().window().setRect({ width: rect.width, height: rect.height });
  }
}

const BUTTON = (text) => `//button[normalize-space(.)='${text}']`;
const button = (text) => driver.findElement(By.xpath(BUTTON(text)));
const press = (text) => click(driver, BUTTON(text), `"${text}"`);
const statusShown = async () => (await driver.findElements(By.css("[role='status']"))).length > 0;
const alertText = async () => {
  const found = await driver.findElements(By.css("[role='alert']"));
  return found.length > 0 ? found[0].getText() : null;
};
const visible = async () => (await call(driver, "plugin:window|is_visible")).ok;
// A DOM click: WebDriver's pointer click waits for the window to paint again
// after the press, which a hidden or closed window never does.
const domClick = (css, what) => click(driver, css, what, { dom: true });

describe("the sign-in screen", () => {
  signInTest("has the window buttons; a browser that never comes back shows the wait, Cancel ends it and the next press signs in", async () => {
    home.setUrlHandler({ follow: false });
    driver = await home.session();
    await waitForSignInScreen(driver);
    for (const name of ["Minimise", "Maximise", "Close"]) {
      assert.equal((await driver.findElements(By.css(`header button[aria-label='${name}']`))).length, 1, name);
    }
    await press("Continue with SSO");
    await waitForText(driver, "Waiting for the sign-in to finish in the browser…");
    assert.equal(await button("Continue with SSO").isEnabled(), false);
    await shots("signin-waiting");
    await press("Cancel");
    await waitUntil("the wait gone", async () => !(await statusShown()));
    assert.equal(await alertText(), null, "a cancel is no error");
    // The next press is a fresh sign-in, which the browser now completes.
    home.setUrlHandler({ email: DEMO_EMAIL, follow: true });
    await press("Continue with SSO");
    await waitForShell(driver, 60000);
    const opened = home.openedUrls().filter((o) => o.url === `${service.origins.auth}/auth/v1/authorize`);
    assert.equal(opened.length, 2, JSON.stringify(opened));
    // Signed out again for what follows.
    assert.deepEqual(await call(driver, "keychain_remove_item", { key: "heathstall_oauth_tokens" }), { ok: null });
    await home.endSession(driver);
  });

  signInTest("with no browser, Sign in shows why; the demo sign-in without a browser reaches the shell", async () => {
    home.removeUrlHandler();
    driver = await home.session();
    await waitForSignInScreen(driver);
    await typeInto(driver, "#signin-email", [DEMO_EMAIL, Key.ENTER], "the sign-in screen's e-mail");
    await waitUntil("the error", async () => ((await alertText()) ?? "").startsWith("Could not open the browser"));
    // it points to the sign-in that needs no browser
    assert.match(await alertText(), /No browser here\? Use “Demo sign-in \(no browser\)” above\./);
    assert.equal(await statusShown(), false);
    await shots("signin-error");
    const before = home.openedUrls().length;
    await press("Demo sign-in (no browser)");
    await waitForShell(driver, 60000);
    assert.equal(home.openedUrls().length, before, "no browser was asked");
    const record = JSON.parse(home.keyringSecret("supabase_heathstall_oauth_tokens") ?? "null");
    assert.equal(jwtClaims(record.access_token).email, DEMO_EMAIL);
  });

  signInTest("the Devices tab marks this device", async () => {
    // The first-run checklist of a new sign-in stands in front of every screen.
    const close = "button[aria-label='Close onboarding']";
    await waitUntil("the onboarding checklist", async () => (await driver.findElements(By.css(close))).length > 0, 30000);
    await closeOnboarding(driver);
    await navigate(driver, "admin");
    await click(driver, "//*[@role='tab' and normalize-space(.)='Devices']", "the Devices tab");
    const badge = "//li[.//span[normalize-space(.)='This device']]";
    const card = await waitUntil("this device's card", async () => (await driver.findElements(By.xpath(badge)))[0], 30000);
    assert.doesNotMatch(await card.getText(), / · v · | · v$/m, "no version part without a version");
    assert.equal((await driver.findElements(By.xpath(badge))).length, 1);
    await shots("signin-devices");
  });

  signInTest("closing the window where no tray icon is shown ends the program", async () => {
    assert.equal(home.runningPrograms().length, 1);
    // (the driver may lose the page before it answers: the program is gone)
    await domClick("header button[aria-label='Close']", "the title bar's Close").catch(() => undefined);
    await home.waitForProgramExit();
    driver = null;
  });
});

describe("with a tray icon shown", () => {
  let trayHome;
  before(async () => {
    trayHome = await Harness.start({ service, trayHost: true });
    teardown.add("tray home", () => trayHome.stop());
  });

  signInTest("closing the window hides it, the program going on; show brings it back", async () => {
    driver = await trayHome.session();
    await waitForSignInScreen(driver);
    await waitUntil("the tray icon registered", () => trayHome.trayIcons().length > 0, 30000);
    assert.equal(await visible(), true);
    await domClick("header button[aria-label='Close']", "the title bar's Close");
    await waitUntil("the window hidden", async () => (await visible()) === false);
    assert.equal(trayHome.runningPrograms().length, 1, "the program goes on");
    assert.deepEqual(await call(driver, "plugin:window|show"), { ok: null });
    await waitUntil("the window shown", () => visible());
    await trayHome.endSession(driver);
  });
});
