// End-to-end: the system-wide shortcut in the real program. The program runs
// on an X server of its own (Xvfb), where no other program on the test
// display holds the key grab, and this test presses CmdOrCtrl+Shift+Space
// through that server (XTEST), as a keyboard would: each press, long after
// the page's register call has answered, reaches the page's handler and
// brings the hidden window forward.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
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
let xvfb;
let display;
let service;
let home;
let driver;

const step = shotOnFailure("shortcut", () => driver);

// An X server of this suite's own; its display number comes on fd 3.
async function startXvfb() {
  const server = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  let errors = "";
  server.stderr.on("data", (c) => (errors += c));
  const number = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start: ${errors}`)), 15000);
    server.once("exit", (code) => reject(new Error(`Xvfb ended (${code}): ${errors}`)));
    server.stdio[3].on("data", (c) => {
      out += c;
      if (out.includes("\n")) {
        clearTimeout(timer);
        resolve(out.trim());
      }
    });
  });
  return { server, display: `:${number}` };
}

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
  ({ server: xvfb, display } = await startXvfb());
  teardown.add("xvfb", () => {
    xvfb.kill("SIGTERM");
  });
  service = await DevService.start({ name: "shortcut-devservice" });
  teardown.add("service", () => service.stop());
  home = await Harness.start({ service, env: { DISPLAY: display } });
  teardown.add("home", () => home.stop());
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
