// End-to-end: nothing read under a session shows after it ended. Person A
// (the demo user, owner of Acme Health) starts on the stored session while
// the accounts read fails in passing; A's screens read A's chat list, skills
// and signed-in devices, and those reads are slow (the development service
// holds each for a few seconds, from its arrival). The accounts read then
// refuses A (401): the sign-in screen shows while A's reads are still on
// their way, and their answers (A's rows) land after it, some before and some
// after person B (Sam Taylor, a member of Acme Health) signs in on that
// screen. None of A's chats, skills, devices or accounts shows on any of B's
// screens, nor is kept in B's lists for a start without the network (B's
// page started again with the chat list's read failing shows B's kept list);
// B's own show. The same with no read held.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { By } from "selenium-webdriver";
import {
  DEMO_EMAIL,
  Teardown,
  chooseAccount,
  closeOnboarding,
  navigate,
  pageText,
  refuseAccountsRead,
  reloadPage,
  seedIds,
  shotOnFailure,
  signInToShell,
  signOutThroughSettings,
  startSignedIn,
  waitForShell,
  waitForSignInScreen,
  waitUntil,
} from "./support.mjs";

const U = seedIds.users;
const ACME = seedIds.accounts.A;
const SAM = U.teammate;
const MEMBERSHIPS = "/rest/v1/accounts_memberships";
const CHATS = "/rest/v1/desktop_chats";
// A's reads, each held this long from its arrival (then answered as usual,
// with A's rows): the skills answer after the end, before B signs in (B's
// sign-in waits for it); the chat list and the devices after B signed in.
const HELD = [
  { what: "the chat list", method: "GET", path: CHATS, delayMs: 12000, lands: "after" },
  { what: "the skills", method: "GET", path: "/rest/v1/desktop_skills", delayMs: 5000, lands: "before" },
  { what: "the signed-in devices", method: "POST", path: "/rest/v1/rpc/get_my_desktop_sessions", delayMs: 9000, lands: "after" },
];
const A_CHATS = ["Welcome to HeathStall", "Drafting a discharge letter"];
const A_SKILL = "Demo's drafting helper";
const A_DEVICES = ["Demo's Laptop", "Demo's Workstation"];
// an account of A's that B is no member of
const A_ACCOUNT = seedIds.accounts.B.name;
const B_CHAT = "Sam's private notes";
const B_SKILL = "Sam's secret skill";
const B_DEVICE = "Sam's Laptop";

const teardown = new Teardown();
let service;
let home;
let driver = null;
const step = shotOnFailure("nextperson", () => driver);

before(async () => {
  ({ service, home, driver } = await startSignedIn(teardown, { name: "nextperson-devservice" }));
  // no checklist stands in front of the screens (the marks are the machine's, for both people)
  await closeOnboarding(driver, Object.values(seedIds.accounts).map((a) => a.id));
  await chooseAccount(driver, ACME.id);
});
after(() => teardown.run());

// ---- the page ----

const drawnText = () =>
  driver.executeScript("return document.body.textContent + '\\n' + [...document.querySelectorAll('input, textarea')].map((e) => e.value).join('\\n');");

// None of `texts` is on the page as drawn (the text of every element, hidden or truncated too).
async function assertNoneShown(texts, where) {
  const drawn = await drawnText();
  for (const text of texts) assert.ok(!drawn.includes(text), `${where}: "${text}" is shown`);
}

// The lists kept in this page's local storage for a start without the network, by key.
const keptLists = () =>
  driver.executeScript(
    "return Object.fromEntries(Object.keys(localStorage).filter((k) => k.startsWith('heathstall-known-list:')).map((k) => [k, localStorage.getItem(k)]));",
  );



// A's own screens read: the settings (skills, devices), then the AI chat's list.
async function aSeesOwnScreens() {
  await navigate(driver, "settings");
  await waitUntil("A's skill and devices", async () => {
    const text = await pageText(driver);
    return text.includes(A_SKILL) && text.includes(A_DEVICES[0]);
  }, 30000);
  await navigate(driver, "ai-chat");
  await waitUntil("A's chat list", async () => (await pageText(driver)).includes(A_CHATS[0]), 30000);
}

// ---- one run ----

// A's stored session on the shell, its accounts read failing in passing;
// with `held`, A's reads asked again as the page starts again, each held on
// the service; the accounts read then refuses A. Answers the log's sequence
// before the refusal and the hold switches.
async function endASession({ held }) {
  // A's stored session (after the run before: B signs out, A signs in)
  if ((await driver.findElements(By.css('nav[aria-label="Main"]'))).length > 0) await signOutThroughSettings(driver);
  else await waitForSignInScreen(driver, 30000);
  await signInToShell(driver, DEMO_EMAIL);
  await chooseAccount(driver, ACME.id);
  await home.endSession(driver);
  driver = null;

  // A starts on the stored session while the accounts read fails in passing
  const failing = await service.switch({ host: "auth", method: "GET", path: MEMBERSHIPS, status: 503 });
  driver = await home.restoredSession();
  await chooseAccount(driver, ACME.id);
  await aSeesOwnScreens();

  const holds = [];
  if (held) {
    for (const h of HELD) holds.push({ ...h, ...(await service.switch({ host: "auth", method: h.method, path: h.path, delayMs: h.delayMs })) });
    // A's screens read again: the chat list and skills as the page starts again on the AI chat, the devices on the settings
    await reloadPage(driver);
    await waitForShell(driver, 60000);
    await navigate(driver, "settings");
    await waitUntil(
      "A's reads on their way, held",
      async () => {
        const hits = new Map((await service.switches()).map((s) => [s.id, s.hits]));
        return holds.every((h) => (hits.get(h.id) ?? 0) > 0);
      },
      30000,
    );
  }

  // The accounts read refuses A; the page hears the network is back and reads again.
  const refusing = await refuseAccountsRead(driver, service, failing);
  const ended = Date.now();
  await service.removeSwitch(refusing.id);
  // the next person's reads are not held (A's stay held until their time)
  for (const h of holds) await service.removeSwitch(h.id);
  return { holds, ended };
}

// A's held read answered (with A's rows): its log entry.
function aReadAnswered(h, since) {
  return waitUntil(
    `A's held read of ${h.what} answered`,
    async () =>
      (await service.requestLog({ since, method: h.method, path: h.path })).entries.find(
        (e) => e.switchId === h.id && e.sub === U.demo.id && e.status === 200,
      ),
    30000,
  );
}
const landedAt = (entry) => Date.parse(entry.time) + entry.durationMs;

// B signs in on the sign-in screen A's end left; nothing of A's on B's screens nor in B's kept lists.
async function bFindsNothingOfA({ holds, ended }, since) {
  const landed = [];
  const where = (at, signedIn) => (at < ended ? "before the end" : signedIn === undefined || at < signedIn ? "between the end and B's sign-in" : "once B's sign-in began");
  for (const h of holds.filter((h) => h.lands === "before")) landed.push(`${h.what} ${where(landedAt(await aReadAnswered(h, since)))}`);
  const signingIn = Date.now();
  await signInToShell(driver, SAM.email);
  await assertNoneShown([...A_CHATS, A_SKILL, ...A_DEVICES, A_ACCOUNT], "B's first screen");
  for (const h of holds.filter((h) => h.lands === "after")) landed.push(`${h.what} ${where(landedAt(await aReadAnswered(h, since)), signingIn)}`);
  if (holds.length > 0) console.log(`A's held reads landed: ${landed.join("; ")}`);

  await navigate(driver, "ai-chat");
  await waitUntil("B's chat list", async () => (await pageText(driver)).includes(B_CHAT), 30000);
  await assertNoneShown([...A_CHATS, A_SKILL], "B's AI chat");
  await navigate(driver, "settings");
  await waitUntil("B's skill and device", async () => {
    const text = await pageText(driver);
    return text.includes(B_SKILL) && text.includes(B_DEVICE);
  }, 30000);
  await assertNoneShown([A_SKILL, ...A_DEVICES, ...A_CHATS], "B's settings");
  // and the AI chat again, once every read of B's screens is back
  await navigate(driver, "ai-chat");
  await waitUntil("B's chat list again", async () => (await pageText(driver)).includes(B_CHAT), 30000);
  await assertNoneShown([...A_CHATS, A_SKILL, A_ACCOUNT], "B's AI chat, again");

  // B's page started again while the chat list's read fails: the list B's page kept stands in
  const failing = await service.switch({ host: "auth", method: "GET", path: CHATS, status: 503 });
  try {
    await reloadPage(driver);
    await waitForShell(driver, 60000);
    await navigate(driver, "ai-chat");
    await waitUntil("the kept chat list shown", async () => {
      const text = await pageText(driver);
      return text.includes(B_CHAT) || A_CHATS.some((t) => text.includes(t));
    }, 30000);
    await assertNoneShown([...A_CHATS, A_ACCOUNT], "B's AI chat from the kept list");
  } finally {
    await service.removeSwitch(failing.id);
  }

  const kept = await keptLists();
  const keys = Object.keys(kept);
  assert.ok(keys.every((k) => k.startsWith(`heathstall-known-list:${SAM.id}\u0000`)), `only B's lists are kept: ${keys.map((k) => JSON.stringify(k))}`);
  const chats = kept[`heathstall-known-list:${SAM.id}\u0000chats`];
  assert.ok(chats?.includes(B_CHAT), `B's kept chat list holds B's chat: ${chats}`);
  for (const text of A_CHATS) assert.ok(!chats.includes(text), `B's kept chat list holds "${text}": ${chats}`);
}

describe("the next person on the sign-in screen an ended session left", () => {
  test(
    "A's chat list, skills and devices read slowly as the accounts read refuses A: none of it on B's screens",
    step("held", async () => {
      const since = (await service.requestLog()).last;
      const end = await endASession({ held: true });
      await bFindsNothingOfA(end, since);
    }),
  );

  test(
    "no read held: none of A's on B's screens",
    step("none-held", async () => {
      const since = (await service.requestLog()).last;
      const end = await endASession({ held: false });
      await bFindsNothingOfA(end, since);
    }),
  );
});
