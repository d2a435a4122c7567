// End-to-end: the system-wide shortcut in the real program. The program runs
// on the harness's own X server (Xvfb), where no other program holds the key
// grab, and this test presses CmdOrCtrl+Shift+Space
// through that server (XTEST), as a keyboard would: each press, long after
// the page's register call has answered, reaches the page's handler and
// brings the hidden window forward.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import {
  DevService,
  Harness,
  Teardown,
  call,
  channelMessages,
  screenshot,
  shotOnFailure,
  waitUntil,
} from "./support.mjs";

const here = dirname(fileURLToPath(import.meta.url));

const SHORTCUT = "CmdOrCtrl+Shift+Space";
const KEYS = ["Control_L", "Shift_L", "space"];

const teardown = new Teardown();
let display;
let service;
let home;
let driver;

const step = shotOnFailure("shortcut", () => driver);

function pressShortcut() {
  const r = spawnSync("python3", [join(here, "press-keys.py"), ...KEYS], {
    env: { ...process.env, DISPLAY: display },
    encoding: "utf8",
  });
  assert.equal(r.status, 0, `press-keys: ${r.stderr}`);
}

const visible = async () => (await call(driver, "plugin:window|is_visible")).ok;

async function hide() {
  assert.deepEqual(await call(driver, "plugin:window|hide"), { ok: null });
  await waitUntil("the window hidden", async () => (await visible()) === false);
}

// The presses the page's handler got since the helpers went in.
const presses = async () =>
  (await channelMessages(driver)).filter((m) => m.message?.shortcut === SHORTCUT && m.message?.state === "Pressed");

// Hides the window, presses the shortcut until it shows, then twice more.
async function bringForwardByKey() {
  await channelMessages(driver); // the recorder goes in before any press
  await hide();
  // The shell registers the shortcut as it mounts; until the grab is in
  // place a press goes to the focused window instead, so the press is
  // repeated until the window shows.
  await waitUntil(
    "the window brought forward by the shortcut",
    async () => {
      pressShortcut();
      return visible();
    },
    30000,
    1000,
  );
  const first = (await presses()).length;
  assert.ok(first >= 1, "the page's handler got the press");
  await screenshot(driver, "shortcut-window-forward");

  // Later presses, the register call long answered, still reach the page.
  for (let round = 1; round <= 2; round++) {
    await hide();
    pressShortcut();
    await waitUntil(`the window forward again (${round})`, visible, 20000);
    await waitUntil(`press ${round} at the page`, async () => (await presses()).length === first + round);
  }
}

before(async () => {
  service = await DevService.start({ name: "shortcut-devservice" });
  teardown.add("service", () => service.stop());
  home = await Harness.start({ service });
  teardown.add("home", () => home.stop());
  display = home.display;
  driver = await home.signedInSession();
  teardown.add("session", () => home.endSession(driver));
});

after(() => teardown.run());

describe("the global shortcut", () => {
  test("a key press through the X server brings the hidden window forward, every time", step("forward", async () => {
    try {
      await bringForwardByKey();
    } finally {
      // A hidden window never paints: the failure's screenshot would wait for ever.
      if (!(await visible())) await call(driver, "plugin:window|show");
    }
  }));
});
