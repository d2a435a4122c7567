// End-to-end: the real heathstall-desktop binary driven through WebKitWebDriver.
//
// Environment: HS_APP_BINARY (the program), HS_E2E_OUTPUT (folder for the
// screenshot). Runs inside Xvfb and a private D-Bus session (scripts/test, or
// the CTest test registered by register.cmake).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Harness, PAGE_HELPERS, call } from "./support.mjs";

const output = process.env.HS_E2E_OUTPUT ?? join(process.cwd(), "e2e-output");

let harness;
let driver;

before(async () => {
  mkdirSync(output, { recursive: true });
  harness = await Harness.start();
  driver = await harness.session();
});

after(async () => {
  if (driver) await driver.quit().catch(() => undefined);
  if (harness) await harness.stop();
});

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
  const png = await driver.takeScreenshot();
  const file = join(output, "main-window.png");
  writeFileSync(file, Buffer.from(png, "base64"));
  assert.ok(Buffer.from(png, "base64").subarray(1, 4).toString() === "PNG");
  console.log(`screenshot: ${file}`);
});
