// End-to-end: live updates and a start without the network, in the real
// program against a development service whose whole process is stopped and
// started again on the same ports and data. A direct message that arrives
// while the user is on another screen is in its thread when they come back;
// the status bar's "IM" dot follows the realtime socket; a start while the
// service is gone shows the signed-in shell with the last known accounts and
// says the service cannot be reached (screenshots in the three themes at
// 640x480 and 1920x1080), and the shell catches up once the service is back.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  DevService,
  Harness,
  Teardown,
  click,
  navigate,
  openTeamChat,
  pageText,
  reloadPage,
  screenshot,
  seedIds,
  shotOnFailure,
  waitForShell,
  waitForText,
  waitUntil,
} from "./support.mjs";

const U = seedIds.users;
const THEME_KEY = "heathstall-theme";
const UNREACHABLE = "Cannot reach the HeathStall service.";
const SIZES = [
  [640, 480],
  [1920, 1080],
];

const teardown = new Teardown();
let service;
let home;
let driver = null;
const step = shotOnFailure("offline", () => driver);

before(async () => {
  service = await DevService.start({ name: "offline-devservice", restartable: true });
  teardown.add("service", () => service.stop());
  home = await Harness.start({ service, notifications: true });
  teardown.add("home", () => home.stop());
  driver = await home.signedInSession();
});
after(() => teardown.run());

// The status bar's "IM" dot as its label reads ("IM · Online", …).
const imDot = () =>
  driver.executeScript(`return document.querySelector('[aria-label^="IM · "]')?.getAttribute("aria-label") ?? null;`);

const conversationWith = (name) => `//ul[@aria-label="Conversations"]//button[contains(normalize-space(.), ${JSON.stringify(name)})]`;

describe("live updates and a start without the network", () => {
  test(
    "a direct message that arrives on another screen is in its thread when the user comes back",
    step("dm-elsewhere", async () => {
      await openTeamChat(driver);
      await click(driver, conversationWith(U.teammate.name), "Sam's conversation");
      await waitUntil("Sam's thread", async () => (await driver.executeScript(`return !!document.querySelector('section[aria-label="Direct messages"]');`)));
      await navigate(driver, "ai-chat");
      await waitUntil("another screen", async () => !(await driver.executeScript(`return !!document.querySelector('ul[aria-label="Conversations"]');`)));

      const text = `Arrived while you were elsewhere ${Date.now()}`;
      const before = home.notifications().length;
      await service.insertAsService("desktop_direct_messages", [
        { sender_id: U.teammate.id, recipient_id: U.demo.id, content: { plaintext: text } },
      ]);
      // The desktop notification tells that the page heard it.
      await waitUntil("the desktop notification", async () => home.notifications().length > before, 20000);

      await openTeamChat(driver);
      await click(driver, conversationWith(U.teammate.name), "Sam's conversation again");
      await waitForText(driver, text, 10000);
      await screenshot(driver, "offline-dm-arrived-elsewhere");
    }),
  );

  test(
    "the IM dot follows the realtime socket",
    step("im-dot", async () => {
      await waitUntil("IM online", async () => (await imDot()) === "IM · Online", 30000);
      await service.kill();
      await waitUntil("IM no longer online", async () => (await imDot()) !== "IM · Online", 30000);
      await screenshot(driver, "offline-im-dot-lost");
      await service.restart();
      await waitUntil("IM online again", async () => (await imDot()) === "IM · Online", 60000);
    }),
  );

  test(
    "a start without the network shows the shell with the last known accounts and catches up",
    step("start-offline", async () => {
      await service.kill();
      await home.endSession(driver);
      driver = null;
      driver = await home.restoredSession();
      await waitForText(driver, UNREACHABLE, 30000);
      assert.ok(!(await pageText(driver)).includes("Continue with SSO"), "no sign-in screen");

      for (const theme of ["light", "dark", "high-contrast"]) {
        await driver.executeScript("localStorage.setItem(arguments[0], arguments[1]);", THEME_KEY, theme);
        await reloadPage(driver);
        await waitForShell(driver);
        await waitForText(driver, UNREACHABLE, 30000);
        for (const [width, height] of SIZES) {
          await driver.manage().window().setRect({ x: 0, y: 0, width, height });
          await screenshot(driver, `offline-shell-${theme}-${width}x${height}`);
        }
      }
      await driver.executeScript("localStorage.removeItem(arguments[0]);", THEME_KEY);
      await driver.manage().window().setRect({ x: 0, y: 0, width: 1024, height: 768 });

      // The service comes back: the shell catches up with no user action.
      await service.restart();
      await waitUntil("the shell caught up", async () => !(await pageText(driver)).includes(UNREACHABLE), 90000);
      await waitUntil("IM online", async () => (await imDot()) === "IM · Online", 60000);
      await screenshot(driver, "offline-shell-back");
    }),
  );
});
