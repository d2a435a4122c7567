// End-to-end: the real heathstall-desktop binary driven through WebKitWebDriver.
//
// Environment: HS_APP_BINARY (the program), HS_E2E_OUTPUT (folder for the
// screenshot). Runs inside Xvfb and a private D-Bus session (scripts/test, or
// the CTest test registered by register.cmake).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { Harness, PAGE_HELPERS, Teardown, call, screenshot } from "./support.mjs";

const teardown = new Teardown();
let harness;
let driver;

before(async () => {
  harness = await Harness.start();
  teardown.add("harness", () => harness.stop());
  driver = await harness.session();
});

after(() => teardown.run());

test("the app starts and shows its own page", async () => {
  assert.equal(await driver.getTitle(), "HeathStall");
  assert.equal(await driver.executeScript("return window.isSecureContext;"), true);
});

test("commands go through the page's bridge", async () => {
  await driver.executeScript(PAGE_HELPERS);
  const answer = (cmd, args) => call(driver, cmd, args);
  assert.deepEqual(await answer("x"), { err: "Command x not found" });
  assert.deepEqual(await answer("plugin:window|set_size", { width: 10, height: 10 }), {
    err: "Command plugin:window|set_size not allowed by ACL",
  });
  assert.deepEqual(await answer("plugin:app|version"), { ok: "1.9.7" });
  assert.deepEqual(await answer("plugin:window|title"), { ok: "HeathStall" });
});

test("an event emitted through the native event bus reaches the page", async () => {
  await driver.executeScript(PAGE_HELPERS);
  const sent = await call(driver, "plugin:event|emit", { event: "e2e://ping", payload: { n: 42 } });
  assert.deepEqual(sent, { ok: null });
  await driver.wait(
    async () => driver.executeScript("return window.__e2e.events.some(e => e.name === 'e2e://ping');"),
    10000,
  );
  const got = await driver.executeScript("return window.__e2e.events.filter(e => e.name === 'e2e://ping');");
  assert.deepEqual(got, [{ name: "e2e://ping", payload: { n: 42 } }]);
});

test("a screenshot of the window goes to the test output", async () => {
  const file = await screenshot(driver, "main-window");
  assert.ok(existsSync(file));
});
