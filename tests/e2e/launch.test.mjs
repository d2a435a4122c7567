// End-to-end: a later launch of the program while it runs. The later launch
// hands its arguments to the running instance and ends; the running one shows
// its window and gives it the input focus, but a minimised window stays
// minimised. On a display with a window manager (openbox), as on a desktop:
// without one a window can be neither minimised nor restored.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { DevService, Harness, Teardown, call, waitUntil } from "./support.mjs";

const teardown = new Teardown();
let home;
let driver;

before(async () => {
  const service = await DevService.start({ name: "launch-devservice" });
  teardown.add("service", () => service.stop());
  home = await Harness.start({ service, windowManager: true });
  teardown.add("home", () => home.stop());
  driver = await home.session();
});

after(() => teardown.run());

// The main window's state through its own commands.
async function windowState() {
  const state = {};
  for (const what of ["visible", "minimized", "focused", "maximized"]) {
    const reply = await call(driver, `plugin:window|is_${what}`);
    assert.ok("ok" in reply, `is_${what}: ${JSON.stringify(reply)}`);
    state[what] = reply.ok;
  }
  return state;
}

async function waitForState(what, wanted) {
  return waitUntil(what, async () => {
    const state = await windowState();
    return Object.entries(wanted).every(([k, v]) => state[k] === v) ? state : null;
  });
}

// The program launched again as a user launches it; answers its exit status
// once it has handed over to the running instance and ended.
async function launchAgain() {
  const child = home.spawnProgram();
  return new Promise((resolve) => child.once("exit", (code, signal) => resolve(signal ?? code)));
}

describe("a later launch", () => {
  test("a hidden window is shown and focused", async () => {
    await waitForState("the window shown", { visible: true });
    assert.deepEqual(await call(driver, "plugin:window|hide"), { ok: null });
    await waitForState("the window hidden", { visible: false });
    assert.equal(await launchAgain(), 0, "the later launch handed over and ended");
    await waitForState("the window shown and focused", { visible: true, focused: true });
  });

  test("a window behind another program's is focused", async () => {
    await waitForState("the window focused", { visible: true, focused: true });
    const other = await home.otherWindow();
    try {
      await waitUntil("the other window focused", () => other.focused());
      await waitForState("the window no longer focused", { focused: false });
      assert.equal(await launchAgain(), 0, "the later launch handed over and ended");
      await waitForState("the window focused again", { visible: true, focused: true });
      await waitUntil("the other window no longer focused", () => !other.focused());
    } finally {
      await other.stop();
    }
  });

  test("a minimised window stays minimised", async () => {
    assert.deepEqual(await call(driver, "plugin:window|minimize"), { ok: null });
    await waitForState("the window minimised", { minimized: true, focused: false });
    assert.equal(await launchAgain(), 0, "the later launch handed over and ended");
    // Whatever the later launch asked of the window manager it has done by the
    // time it has done what the window asks of it next (it takes the requests
    // in order): a maximise, which leaves a minimised window minimised.
    assert.deepEqual(await call(driver, "plugin:window|toggle_maximize"), { ok: null });
    const state = await waitForState("the window maximised", { maximized: true });
    assert.deepEqual(state, { visible: true, minimized: true, focused: false, maximized: true });
    // It is restored on request as ever.
    assert.deepEqual(await call(driver, "plugin:window|unminimize"), { ok: null });
    await waitForState("the window restored", { minimized: false });
  });
});
