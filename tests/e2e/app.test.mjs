// End-to-end: the real heathstall-desktop binary driven through WebKitWebDriver.
//
// Environment: HS_APP_BINARY (the program), HS_E2E_OUTPUT (folder for the
// screenshot). Runs inside Xvfb and a private D-Bus session (scripts/test, or
// the CTest test registered by register.cmake).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Builder } from "selenium-webdriver";

const binary = process.env.HS_APP_BINARY;
const output = process.env.HS_E2E_OUTPUT ?? join(process.cwd(), "e2e-output");

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.unref();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitForDriver(url, deadlineMs) {
  const end = Date.now() + deadlineMs;
  for (;;) {
    try {
      const res = await fetch(`${url}/status`);
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    if (Date.now() > end) throw new Error(`WebKitWebDriver did not answer at ${url}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// In the page: the bridge's message handler, called as the front end calls it
// (the "call" form; the answer is {ok} or {err}), and a recorder of the
// events that the native side delivers through __heathstall_ipc.emit.
const PAGE_HELPERS = `
  if (!window.__e2e) {
    const events = [];
    const ipc = window.__heathstall_ipc ?? (window.__heathstall_ipc = {
      resolve() {}, reject() {}, channel() {}, emit() {},
    });
    const original = ipc.emit.bind(ipc);
    ipc.emit = (name, payload) => { events.push({ name, payload }); return original(name, payload); };
    let id = 1000000;
    window.__e2e = {
      events,
      call: (cmd, args) => window.webkit.messageHandlers.ipc.postMessage({ kind: "call", id: id++, cmd, args: args ?? {} }),
    };
  }`;

let driverProcess;
let driver;
let home;

before(async () => {
  assert.ok(binary, "HS_APP_BINARY must name the heathstall-desktop binary");
  mkdirSync(output, { recursive: true });
  home = mkdtempSync(join(tmpdir(), "hs-e2e-"));
  const port = await freePort();
  driverProcess = spawn("WebKitWebDriver", [`--port=${port}`], {
    stdio: ["ignore", "inherit", "inherit"],
    env: {
      ...process.env,
      // Only this harness lets the program be driven.
      HEATHSTALL_AUTOMATION: "1",
      XDG_DATA_HOME: join(home, "data"),
      XDG_CONFIG_HOME: join(home, "config"),
      XDG_CACHE_HOME: join(home, "cache"),
    },
  });
  const url = `http://127.0.0.1:${port}`;
  await waitForDriver(url, 30000);
  driver = await new Builder()
    .usingServer(url)
    .withCapabilities({
      // The name the program gives the automation session (its product name).
      browserName: "HeathStall",
      "webkitgtk:browserOptions": { binary, args: [] },
    })
    .build();
});

after(async () => {
  if (driver) await driver.quit().catch(() => undefined);
  if (driverProcess) {
    const exited = new Promise((resolve) => driverProcess.once("exit", resolve));
    if (driverProcess.exitCode === null && driverProcess.signalCode === null) {
      driverProcess.kill("SIGTERM");
      await exited;
    }
  }
  // The web process of the ended session can still be writing its shader
  // cache for a moment; removal retries until the folder stays empty.
  if (home) rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
});

test("the app starts and shows its own page", async () => {
  await driver.wait(
    async () =>
      driver.executeScript(
        "return document.readyState === 'complete' && location.origin === 'heathstall://localhost' && !!document.querySelector('#root');",
      ),
    30000,
  );
  assert.equal(await driver.getTitle(), "HeathStall");
  assert.equal(await driver.executeScript("return window.isSecureContext;"), true);
});

test("commands go through the page's bridge", async () => {
  await driver.executeScript(PAGE_HELPERS);
  const answer = (cmd, args) => driver.executeAsyncScript(
    "const done = arguments[arguments.length - 1]; window.__e2e.call(arguments[0], arguments[1]).then(done, e => done({ bridgeError: String(e) }));",
    cmd,
    args ?? {},
  );
  assert.deepEqual(await answer("x"), { err: "Command x not found" });
  assert.deepEqual(await answer("plugin:window|set_size", { width: 10, height: 10 }), {
    err: "Command plugin:window|set_size not allowed by ACL",
  });
  assert.deepEqual(await answer("plugin:app|version"), { ok: "1.9.7" });
  assert.deepEqual(await answer("plugin:window|title"), { ok: "HeathStall" });
});

test("an event emitted through the native event bus reaches the page", async () => {
  await driver.executeScript(PAGE_HELPERS);
  const sent = await driver.executeAsyncScript(
    "const done = arguments[arguments.length - 1]; window.__e2e.call('plugin:event|emit', { event: 'e2e://ping', payload: { n: 42 } }).then(done, e => done({ bridgeError: String(e) }));",
  );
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
