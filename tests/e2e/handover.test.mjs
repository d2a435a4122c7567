// End-to-end: one machine, two people of the same account, one after the
// other. Person A (the demo user, owner of Acme Health) queues an AI question
// and two direct messages to Sam while the whole development service is
// stopped, and signs out. Person B (Sam Taylor, a member of Acme Health) signs
// in on the same profile once the service is back: B's queue holds none of
// A's rows and A's texts show on none of B's screens; nothing of A's goes out
// under B's token (the service's tables and its request log, which names the
// `sub` of each request's bearer). B's own queued message is the only row of
// B's queue panel. When A signs in again, A's rows are delivered once each
// under A's token; the AI question is asked once and answered once.
//
// Then a refused accounts read: A's stored session opens the shell from the
// accounts last known while the accounts read fails, A picks a skill, opens a
// chat, picks a provider and model, has a message put off by the service and
// leaves a draft in a shared team chat; the accounts read then refuses A (401)
// and the sign-in screen shows, with the outbox no longer working for A. B,
// who signs in on that screen, finds nothing of A's: no skill, no open chat,
// no chat list of A's, no provider or model of A's, no draft, no queued row.
//
// The program runs with HEATHSTALL_RETRY_SCALE_PCT=1 (the retry schedule
// passes quickly, so a row refused under the wrong token would end at once).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { By } from "selenium-webdriver";
import {
  DEMO_EMAIL,
  Teardown,
  THREAD_COMPOSER,
  aiBubbles,
  aiState,
  ask,
  call,
  choose,
  chooseAccount,
  click,
  closeOnboarding,
  navigate,
  openAiChat,
  openDm,
  openTeam,
  outboxRows,
  pageText,
  queueCount,
  refuseAccountsRead,
  screenshot,
  seedIds,
  send,
  shotOnFailure,
  signInToShell,
  signOutThroughSettings,
  startSignedIn,
  storedChatMessages,
  storedDms,
  takeServiceAway,
  themedShots,
  threadComposerText,
  tokenOf,
  typeInto,
  waitForBubble,
  waitForOutboxIdle,
  waitUntil,
  xpathText,
} from "./support.mjs";

const U = seedIds.users;
const ACME = seedIds.accounts.A;
const SAM = U.teammate;

const teardown = new Teardown();
let service;
let home;
let driver = null;
const step = shotOnFailure("handover", () => driver);

before(async () => {
  ({ service, home, driver } = await startSignedIn(teardown, {
    name: "handover-devservice",
    restartable: true,
    env: { HEATHSTALL_RETRY_SCALE_PCT: "1", HEATHSTALL_PROBE_INTERVAL_MS: "200" },
  }));
  // no checklist stands in front of the screens (the marks are the machine's, for both people)
  await closeOnboarding(driver, Object.values(seedIds.accounts).map((a) => a.id));
  await chooseAccount(driver, ACME.id);
});
after(() => teardown.run());

// ---- the page ----

// The pickers of the AI chat's conversation: [provider, model] ("" when none).
const pickers = () =>
  driver.executeScript(`
    const value = (label) => document.querySelector('section[aria-label="Conversation"] select[aria-label="' + label + '"]')?.value ?? "";
    return [value("Provider"), value("Model")];`);


const QUEUE_PANEL = '//aside[@aria-label="Outbox queue"]';
async function openQueuePanel() {
  await click(driver, `//footer//button[starts-with(normalize-space(.), "Queue · ")]`, "the queue count in the status bar");
  return waitUntil("the queue panel", async () => (await driver.findElements(By.xpath(QUEUE_PANEL)))[0]);
}
const queueHeaders = () =>
  driver.executeScript(`return [...document.querySelectorAll('aside[aria-label="Outbox queue"] h3')].map((h) => h.textContent);`);


// None of `texts` is on the page as drawn (the text of every element, hidden or truncated too).
async function assertNoneShown(texts, where) {
  const drawn = await driver.executeScript("return document.body.textContent + '\\n' + [...document.querySelectorAll('input, textarea')].map((e) => e.value).join('\\n');");
  for (const text of texts) assert.ok(!drawn.includes(text), `${where}: "${text}" is not shown`);
}

// ---- the service's side ----

// The texts of the direct messages from one user to another after `since` (ISO), oldest first.
const storedDmTexts = async (token, senderId, recipientId, since) =>
  (await storedDms(service, token, senderId, recipientId, since)).map((row) => row.content.plaintext);
// The requests since `since` (a log sequence) that wrote or asked something: [method, path, status, sub, body].
async function writes(since) {
  const { entries } = await service.requestLog({ since });
  return entries
    .filter((e) => e.method === "POST" && (e.path.startsWith("/rest/v1/desktop_") || e.host === "api"))
    .map((e) => ({ method: e.method, host: e.host, path: e.path, status: e.status, sub: e.sub ?? null, body: e.body ?? null }));
}

describe("two people of one account on one machine", () => {
  const question = "Asked by the owner while the service is away";
  const dms = ["From the owner while offline, first", "From the owner while offline, second"];
  const ownersTexts = [question, ...dms];
  let since;

  test(
    "what one person queued is neither shown to nor sent by the next person; it goes out once when its writer is back",
    step("queued", async () => {
      // One message and one question delivered while the service answers (what a send needs is read then).
      await openDm(driver, SAM.name);
      await send(driver, "Before the outage, to Sam");
      await waitForBubble(driver, "Before the outage, to Sam", ["sent"]);
      await openAiChat(driver, "Welcome to HeathStall", { provider: "anthropic" });
      await ask(driver, "Before the outage, a question");
      await waitUntil("the answer before the outage", async () =>
        (await aiBubbles(driver)).some(([role, text]) => role === "assistant" && text.includes("Before the outage, a question")), 30000);
      // (the streamed answer is stored after it shows: the service stays until it is)
      await waitUntil("the answer before the outage stored", async () =>
        (await storedChatMessages(service, home.accessToken(), seedIds.chats.demoAi, "1970-01-01T00:00:00Z")).some(
          (r) => r.role === "assistant" && JSON.stringify(r.content).includes("Before the outage, a question"),
        ), 30000);
      since = new Date().toISOString();

      // A queues while the service is gone, then signs out.
      await takeServiceAway(driver, service);
      await ask(driver, question);
      await waitUntil("the queued question", async () =>
        (await aiBubbles(driver)).some(([role, text]) => role === "user" && text.includes(question) && text.includes("Queued")));
      await openDm(driver, SAM.name);
      for (const text of dms) {
        await send(driver, text);
        await waitForBubble(driver, text, ["queued", "retrying"]);
      }
      await waitUntil("the owner's queue count", async () => (await queueCount(driver)) === 3);
      await signOutThroughSettings(driver);

      // B signs in with the service back.
      await service.restart();
      const back = (await service.requestLog()).last;
      await signInToShell(driver, SAM.email);
      assert.equal((await call(driver, "vdk_outbox_status", { args: {} })).ok?.pending, 0, "B's outbox status counts none of A's rows");
      assert.deepEqual(await outboxRows(driver, { withPayload: true }), [], "B's outbox listing holds none of A's rows");
      await assertNoneShown(ownersTexts, "B's first screen");
      // B's own message, delivered: the messages' drain has run under B's token.
      await openDm(driver, U.demo.name);
      await send(driver, "Sam, signed in after the owner");
      await waitForBubble(driver, "Sam, signed in after the owner", ["sent"]);
      await assertNoneShown(ownersTexts, "B's conversation with A");
      await navigate(driver, "ai-chat");
      await waitUntil("B's chat list", async () => (await pageText(driver)).includes("Sam's private notes"));
      await assertNoneShown(ownersTexts, "B's AI chat");
      await waitUntil("the AI channel online", async () => (await aiState(driver)) === "online", 30000);
      assert.equal(await queueCount(driver), null, "B's status bar counts no row");
      await waitForOutboxIdle(driver);

      // Nothing of A's went out under B's token: B's only writes are B's own message.
      const bWrites = await writes(back);
      assert.deepEqual(
        bWrites.map((w) => [w.path, w.status, w.sub]),
        [["/rest/v1/desktop_direct_messages", 201, SAM.id]],
        JSON.stringify(bWrites),
      );
      assert.ok(!JSON.stringify(bWrites).includes(question), "the owner's question was not asked");

      // B's queue panel with a row of B's own, and B's composer, while the service is gone again.
      await takeServiceAway(driver, service);
      await openDm(driver, U.demo.name);
      const own = "Sam's own message, queued";
      await send(driver, own);
      await waitForBubble(driver, own, ["queued", "retrying"]);
      await waitUntil("B's queue count", async () => (await queueCount(driver)) === 1);
      const panel = await openQueuePanel();
      await waitUntil("B's one group", async () => JSON.stringify(await queueHeaders()) === JSON.stringify([`${U.demo.name} · 1`])).catch(async (err) => {
        throw new Error(`${err.message}; headers: ${JSON.stringify(await queueHeaders())}`);
      });
      const drawn = await driver.executeScript("return arguments[0].textContent;", panel);
      assert.ok(drawn.includes(own), drawn);
      assert.ok(drawn.includes("1 total"), drawn);
      await assertNoneShown(ownersTexts, "B's queue panel");
      await themedShots(driver, "handover-queue-panel");
      await click(driver, `${QUEUE_PANEL}//button[@aria-label="Close queue viewer"]`, "Close queue viewer");
      await themedShots(driver, "handover-composer");
      assert.deepEqual((await outboxRows(driver, { withPayload: true })).map((r) => r.channel), ["im"], "B's listing holds B's row alone");

      await service.restart();
      const restarted = (await service.requestLog()).last;
      await waitForBubble(driver, own, ["sent"], 60000);
      await waitForOutboxIdle(driver);
      const ownWrites = await writes(restarted);
      assert.deepEqual(
        ownWrites.map((w) => [w.path, w.status, w.sub]),
        [["/rest/v1/desktop_direct_messages", 201, SAM.id]],
        `B's queued message alone went out: ${JSON.stringify(ownWrites)}`,
      );
      await signOutThroughSettings(driver);
      const aBack = (await service.requestLog()).last;

      // A signs in again: A's rows go out once each, under A's token.
      await signInToShell(driver, DEMO_EMAIL);
      const sam = await tokenOf(service, SAM.email);
      await waitUntil("A's messages delivered", async () => (await storedDmTexts(sam, U.demo.id, SAM.id, since)).length === dms.length, 60000);
      const demo = home.accessToken();
      const asked = async () => (await storedChatMessages(service, demo, seedIds.chats.demoAi, since)).filter((r) => !JSON.stringify(r.content).includes("Before the outage"));
      await waitUntil("the question and its answer stored", async () => (await asked()).some((r) => r.role === "assistant"), 60000);
      await waitForOutboxIdle(driver);
      assert.deepEqual(await storedDmTexts(sam, U.demo.id, SAM.id, since), dms, "each of A's messages once, in order");
      assert.deepEqual(await storedDmTexts(sam, SAM.id, U.demo.id, since), ["Sam, signed in after the owner", own], "B's messages, B's own");
      const stored = await asked();
      assert.deepEqual(stored.map((r) => r.role), ["user", "assistant"], JSON.stringify(stored));
      assert.equal(stored[0].content.plaintext, question);
      assert.equal(stored[0].sender_id, U.demo.id, "the question is stored as A's");
      assert.ok(JSON.stringify(stored[1].content).includes(question), "the answer is to the question");

      // Every write since A is back, those carrying A's texts among them, was A's.
      const later = await writes(aBack);
      const carrying = later.filter((w) => ownersTexts.some((t) => JSON.stringify(w.body).includes(t)));
      assert.ok(carrying.some((w) => w.host === "api"), `the question was asked: ${JSON.stringify(later)}`);
      assert.deepEqual([...new Set(carrying.map((w) => w.sub))], [U.demo.id], JSON.stringify(carrying));
      assert.deepEqual(
        later.filter((w) => w.sub !== U.demo.id).map((w) => [w.path, w.sub]),
        [],
        "no write under another token once A is back",
      );
      assert.equal(
        later.filter((w) => w.path === "/rest/v1/desktop_direct_messages" && w.status === 201).length,
        dms.length,
        `A's messages sent once each: ${JSON.stringify(later)}`,
      );
      assert.deepEqual(await outboxRows(driver, { withPayload: true }), [], "A's outbox is empty");
      await openAiChat(driver, "Welcome to HeathStall");
      await waitUntil("the answer in A's chat", async () =>
        (await aiBubbles(driver)).filter(([role, text]) => role === "assistant" && text.includes(question)).length === 1, 30000);
      await assertNoneShown(["Failed"], "A's chat");
      await screenshot(driver, "handover-owner-back");
    }),
  );

  test(
    "a refused accounts read ends the session the one way: the next person finds nothing of the first one's",
    step("refused", async () => {
      const MEMBERSHIPS = "/rest/v1/accounts_memberships";
      const draft = "The owner's unsent note for the care team";
      const waitingDm = "The owner's message the service put off";
      const ownersChats = ["Welcome to HeathStall", "Drafting a discharge letter"];
      const ownersSkill = "Demo's drafting helper";
      const demo = await tokenOf(service, DEMO_EMAIL);
      const seen = await storedChatMessages(service, demo, seedIds.chats.demoAiSecond, "1970-01-01T00:00:00Z");
      const ownersLines = seen.map((r) => r.content.plaintext).filter((t) => typeof t === "string" && t.length > 0);
      assert.ok(ownersLines.length > 0, "the chat holds messages");

      // The stored session opens the shell from the accounts last known while the accounts read fails.
      const failing = await service.switch({ host: "auth", method: "GET", path: MEMBERSHIPS, status: 503 });
      await home.endSession(driver);
      driver = null;
      driver = await home.restoredSession();
      await chooseAccount(driver, ACME.id);

      // A's state: a skill, an open chat, a provider and model, a draft in a shared team chat.
      await navigate(driver, "settings");
      const skillRow = `//button[.//span[${xpathText(ownersSkill)}]]`;
      await click(driver, skillRow, "A's skill", {
        effect: async () => (await driver.findElement(By.xpath(skillRow)).getAttribute("aria-current")) === "true",
      });
      await openAiChat(driver, "Drafting a discharge letter");
      await choose(driver, "select[aria-label='Provider']", "openai", "the provider picker");
      await choose(driver, "select[aria-label='Model']", "gpt-4o-mini", "the model picker");
      await waitUntil("A's skill in the chat", async () => (await driver.findElements(By.css("button[aria-label='Remove active skill']"))).length === 1);
      // and a message of A's waiting in the outbox (the service asked it to come back in a day)
      await service.switch({
        host: "auth",
        method: "POST",
        path: "/rest/v1/desktop_direct_messages",
        status: 503,
        headers: { "Retry-After": "86400" },
        body: { message: "Service Unavailable" },
        times: 1,
      });
      await openDm(driver, SAM.name);
      await send(driver, waitingDm);
      await waitForBubble(driver, waitingDm, ["retrying", "queued"]);
      await openTeam(driver, "Care team");
      await typeInto(driver, THREAD_COMPOSER, draft, "the team chat's composer");
      assert.equal(await threadComposerText(driver), draft);
      assert.equal((await call(driver, "vdk_outbox_status", { args: {} })).ok?.pending, 1, "A's message waits");

      // The accounts read refuses A; the page hears the network is back and reads again.
      const refusing = await refuseAccountsRead(driver, service, failing);
      await service.removeSwitch(refusing.id);
      // the outbox no longer works for A: nothing of A's waits to go out under the refused session
      let status = null;
      await waitUntil("the outbox without a session", async () => {
        status = (await call(driver, "vdk_outbox_status", { args: {} })).ok ?? null;
        return status && status.pending === 0 && status.in_flight === 0;
      }).catch((err) => {
        throw new Error(`${err.message}; status: ${JSON.stringify(status)}`);
      });
      await screenshot(driver, "handover-refused-signin");

      // B signs in on that screen.
      await signInToShell(driver, SAM.email);
      await assertNoneShown([draft, waitingDm, ownersSkill, ...ownersChats, ...ownersLines], "B's first screen");
      await navigate(driver, "ai-chat");
      await waitUntil("B's chat list", async () => (await pageText(driver)).includes("Sam's private notes"));
      await assertNoneShown([draft, ownersSkill, ...ownersChats, ...ownersLines], "B's AI chat");
      assert.equal((await driver.findElements(By.css("button[aria-label='Remove active skill']"))).length, 0, "no active skill");
      assert.notDeepEqual(await pickers(), ["openai", "gpt-4o-mini"], "not A's provider and model");
      await navigate(driver, "settings");
      await waitUntil("B's skills", async () => (await pageText(driver)).includes("Sam's secret skill"));
      await assertNoneShown([ownersSkill], "B's settings");
      await openTeam(driver, "Care team");
      assert.equal(await threadComposerText(driver), "", "B's composer of the shared team chat is empty");
      await assertNoneShown([draft], "B's team chat");
      await openDm(driver, U.demo.name);
      await assertNoneShown([waitingDm], "B's conversation with A");
      assert.deepEqual(await outboxRows(driver, { withPayload: true }), [], "B's outbox listing holds none of A's rows");
      await screenshot(driver, "handover-refused-next-person");
    }),
  );
});
