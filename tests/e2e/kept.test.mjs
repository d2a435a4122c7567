// End-to-end: nothing typed is lost or stored in the clear, in a session that
// has sent nothing yet. Signed in with the service answering, the
// conversations are only opened (a plain direct message to Sam, a sealed one
// to Bailey of the encrypted account, the AI chat "Welcome to HeathStall"),
// never written in; then the development service's process is stopped whole.
// What is typed at once, while the connection tracker still reads the AI
// channel online or degraded (so the AI question tries to stream and finds
// the service gone), shows queued at once with its text, and once the
// service is back it is delivered once: the AI question as one question row
// and one reply, in that order. The same holds when the program is restarted
// while the service is gone and no chat is opened before it returns.
//
// Then, with the service up: a team chat of the encrypted account opened
// while the chat list's first read has not answered stores only sealed
// content; and a return in stages (the AI endpoint answers, the data API
// refuses writes) ends with the question and its reply stored once the data
// API answers again, the AI asked once.
//
// The program runs with HEATHSTALL_RETRY_SCALE_PCT=1 (every retry delay of
// the outbox and of the AI write-back is 1 % of the product's) and the
// product's probe interval (10 s; the AI channel reads "degraded" for its
// first ten failed probes), except the staged return's session, whose
// probes run every 200 ms so the AI channel reads offline soon.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { By, Key } from "selenium-webdriver";
import {
  AI_COMPOSER,
  Teardown,
  aiBubbles,
  aiState,
  ask,
  choose,
  chooseAccount,
  click,
  closeOnboarding,
  gcmOpen,
  navigate,
  openAiChat,
  openDm,
  openEnvelope,
  outboxRows,
  outboxRowsText,
  provision,
  queueCount,
  repoRoot,
  restartProgram,
  seedIds,
  send,
  shotOnFailure,
  startSignedIn,
  storedChatMessages,
  storedDms,
  themedShots,
  tokenOf,
  typeInto,
  waitForBubble,
  waitForOutboxIdle,
  waitUntil,
  waitingState,
} from "./support.mjs";

const keys = JSON.parse(readFileSync(join(repoRoot, "tools/devservice/seed/device-keys.json"), "utf8"));
const U = seedIds.users;
const A = seedIds.accounts.A;
const B = seedIds.accounts.B;
const AI_CHAT = "Welcome to HeathStall";

const teardown = new Teardown();
let service;
let home;
let driver = null;
// the service stopped by a test, to be started again by it (or, after a failure, by the next)
let serviceDown = false;
const step = shotOnFailure("kept", () => driver);

before(async () => {
  ({ service, home, driver } = await startSignedIn(teardown, {
    name: "kept-devservice",
    restartable: true,
    env: { HEATHSTALL_RETRY_SCALE_PCT: "1" },
  }));
  await provision(driver, keys.devices.demoLaptop);
  // no account's onboarding checklist stands in front of the screens
  await closeOnboarding(driver, [A.id, B.id]);
});
after(() => teardown.run());

// ---- the page ----

const banner = () =>
  driver.executeScript(
    "const a = document.querySelector(\"section[aria-label='Conversation'] [role='alert']\"); return a ? a.innerText.trim() : null;",
  );
const waitForQueuedQuestion = (question) =>
  waitUntil(`the question "${question}" queued`, async () =>
    (await aiBubbles(driver)).some(([role, text]) => role === "user" && text.includes(question) && text.includes("Queued")),
  );

// Waits until the AI chat's bubble holding the text is wholly in view in its scrolled pane.
const waitForInView = (text) =>
  waitUntil(`the bubble "${text}" in view`, () =>
    driver.executeScript(
      `const li = [...document.querySelectorAll('ol[aria-label="Messages"] > li[data-role]')].find((l) => l.innerText.includes(arguments[0]));
       if (!li) return false;
       let pane = li.parentElement;
       while (pane && !/(auto|scroll)/.test(getComputedStyle(pane).overflowY)) pane = pane.parentElement;
       if (!pane) return false;
       const box = li.getBoundingClientRect();
       const view = pane.getBoundingClientRect();
       return box.top >= view.top - 1 && box.bottom <= view.bottom + 1;`,
      text,
    ),
  );

// ---- the stored rows, as the service holds them ----

// The AI chat's rows after `since`, once a reply is among them and the outbox has nothing left.
async function storedExchange(since) {
  await waitUntil(
    "the question and its reply stored",
    async () =>
      (await storedChatMessages(service, home.accessToken(), seedIds.chats.demoAi, since)).some((r) => r.role === "assistant"),
    60000,
  );
  await waitForOutboxIdle(driver);
  return storedChatMessages(service, home.accessToken(), seedIds.chats.demoAi, since);
}

function assertOneExchange(rows, question) {
  assert.deepEqual(
    rows.map((r) => r.role),
    ["user", "assistant"],
    `one question, then one reply: ${JSON.stringify(rows)}`,
  );
  assert.equal(rows[0].content.plaintext, question);
  assert.ok(JSON.stringify(rows[1].content).includes(question), "the reply answers that question");
}

// A round's direct messages, each once: to Sam in clear, to Bailey sealed.
async function assertPlainDelivered(since, plain) {
  const sam = await tokenOf(service, U.teammate.email);
  await waitUntil(
    "the plain message stored",
    async () => (await storedDms(service, sam, U.demo.id, U.teammate.id, since)).length > 0,
    60000,
  );
  await waitForOutboxIdle(driver);
  assert.deepEqual(
    (await storedDms(service, sam, U.demo.id, U.teammate.id, since)).map((r) => r.content.plaintext),
    [plain],
    "the plain message once",
  );
}
async function assertSealedDelivered(since, sealed) {
  const bailey = await tokenOf(service, U.ownerB.email);
  await waitUntil(
    "the sealed message stored",
    async () => (await storedDms(service, bailey, U.demo.id, U.ownerB.id, since)).length > 0,
    60000,
  );
  await waitForOutboxIdle(driver);
  const stored = await storedDms(service, bailey, U.demo.id, U.ownerB.id, since);
  assert.ok(
    stored.every((r) => r.content.plaintext === undefined),
    "nothing to Bailey in clear",
  );
  assert.deepEqual(
    stored.map((r) => openEnvelope(r.content["bailey-laptop"], keys.devices.ownerBLaptop.privateJwk)),
    [sealed],
    "the sealed message once",
  );
}

// Once the service is back, with the encrypted account in force (as the
// round left it): Bailey's message goes; the plain account's rows (the AI
// question, Sam's message) go once that account is in force again, each row
// being sent only with the credentials of the account that queued it.
async function assertRoundDelivered(since, { question, plain, sealed }) {
  await assertSealedDelivered(since, sealed);
  await chooseAccount(driver, A.id);
  await assertPlainDelivered(since, plain);
  assertOneExchange(await storedExchange(since), question);
  assert.deepEqual(await outboxRows(driver), [], `the outbox is empty: ${await outboxRowsText(driver)}`);
}

// Opens the three conversations of a round without writing in them, and
// leaves the AI chat open with the question typed but not sent.
async function openWithoutSending(question) {
  await chooseAccount(driver, B.id);
  await openDm(driver, U.ownerB.name);
  await chooseAccount(driver, A.id);
  await openDm(driver, U.teammate.name);
  await openAiChat(driver, AI_CHAT, { provider: "anthropic" });
  await typeInto(driver, AI_COMPOSER, question, "the AI chat's composer", { replace: true });
  await waitUntil(
    "the question typed",
    async () => (await driver.findElement(By.css(AI_COMPOSER)).getAttribute("value")) === question,
  );
}

// The service goes whole; the question typed goes at once, the direct messages after it.
async function typeAsTheServiceGoes(question, plain, sealed, shots) {
  await service.kill();
  serviceDown = true;
  await typeInto(driver, AI_COMPOSER, Key.ENTER, "the AI chat's composer");
  const stateAtSend = await aiState(driver);
  assert.notEqual(stateAtSend, "offline", "the question went before the tracker read the AI channel offline");
  await waitForQueuedQuestion(question);
  assert.equal(await driver.findElement(By.css(AI_COMPOSER)).getAttribute("value"), "", "the question left the composer");
  const shown = await banner();
  assert.ok(shown === null || !/Failed to connect|Load failed|TypeError/.test(shown), `no transport text: ${shown}`);
  if (shots) await themedShots(driver, `${shots}-ai-queued`, () => waitForInView(question));

  await openDm(driver, U.teammate.name);
  await send(driver, plain);
  await waitForBubble(driver, plain, ["queued", "retrying"]);
  await chooseAccount(driver, B.id);
  await openDm(driver, U.ownerB.name);
  await send(driver, sealed);
  await waitForBubble(driver, sealed, ["queued", "retrying"]);
  await waitUntil("the queue count", async () => (await queueCount(driver)) === 3);
  if (shots) await themedShots(driver, `${shots}-dm-queued`);
  // (the listing is the account's in force: Bailey's message here)
  assert.deepEqual(
    (await outboxRows(driver)).map((r) => [r.channel, waitingState(r.state), r.attempts]),
    [["im", "pending", 0]],
    `the sealed message, once: ${await outboxRowsText(driver)}`,
  );
}

async function bringServiceBack() {
  if (!serviceDown) return;
  await service.restart();
  serviceDown = false;
}

describe("a session that has sent nothing yet, the whole service gone", () => {
  test(
    "direct messages (plain and sealed) and an AI question typed as it goes are queued at once and delivered once",
    step("first", async () => {
      const question = "Asked just as the service went";
      const plain = "To Sam just as the service went";
      const sealed = "Sealed to Bailey just as the service went";
      await openWithoutSending(question);
      assert.deepEqual(await outboxRows(driver), [], "nothing sent yet");
      const since = new Date().toISOString();
      await typeAsTheServiceGoes(question, plain, sealed, "kept");

      await bringServiceBack();
      await assertRoundDelivered(since, { question, plain, sealed });
      await openAiChat(driver, AI_CHAT, { provider: "anthropic" });
      await waitUntil(
        "the answer in the chat, once",
        async () =>
          (await aiBubbles(driver)).filter(([role, text]) => role === "assistant" && text.includes(question)).length === 1,
        30000,
      );
    }),
  );

  test(
    "the same through a restart of the program while the service is gone, no chat opened before it returns",
    step("restart", async () => {
      await bringServiceBack();
      // a new session, again with nothing sent in it
      driver = await restartProgram(home, driver);
      const question = "Asked as the service went, before a restart";
      const plain = "To Sam as the service went, before a restart";
      const sealed = "Sealed to Bailey as the service went, before a restart";
      await openWithoutSending(question);
      const since = new Date().toISOString();
      await typeAsTheServiceGoes(question, plain, sealed, null);

      driver = await restartProgram(home, driver);
      // (the start lists the rows of the account in force: Bailey's message)
      await waitUntil("the queue count after the restart", async () => (await queueCount(driver)) === 1, 30000);
      assert.equal(
        await driver.executeScript("return !!document.querySelector(\"section[aria-label='Conversation']\");"),
        false,
        "no chat open",
      );
      await bringServiceBack();
      await assertRoundDelivered(since, { question, plain, sealed });
      await openAiChat(driver, AI_CHAT, { provider: "anthropic" });
      await waitUntil(
        "the question and its answer in the chat, in order",
        async () => {
          const shown = (await aiBubbles(driver)).filter(([, text]) => text.includes(question));
          return shown.length === 2 && shown[0][0] === "user" && shown[1][0] === "assistant";
        },
        30000,
      );
    }),
  );
});

describe("with the service up", () => {
  test(
    "a team chat of the encrypted account opened while the chat list has not been read stores only sealed content",
    step("sealed", async () => {
      await bringServiceBack();
      const token = home.accessToken();
      // the team chat "Case strategy" in a project of the encrypted account, so
      // that it opens from the project's own list
      const projectId = randomUUID();
      await service.insertAsService("desktop_projects", [
        { id: projectId, account_id: B.id, owner_id: U.demo.id, name: "Case files", status: "active" },
      ]);
      await service.moveChatIntoProject(seedIds.chats.teamB, projectId, token);
      // the chat list's read (every chat the user may read) does not answer
      const slow = [];
      for (const path of [
        "/rest/v1/desktop_chats?select=id%2Caccount_id",
        "/rest/v1/desktop_chats?select=id,account_id",
      ]) {
        slow.push(await service.switch({ host: "auth", method: "GET", path, delayMs: 300000 }));
      }
      try {
        driver = await restartProgram(home, driver);
        await chooseAccount(driver, B.id);
        await navigate(driver, "projects");
        await click(driver, `//button[starts-with(normalize-space(.), "Case files")]`, "the project Case files");
        await click(driver, "//button[@role='tab'][normalize-space(.)='Chats']", "the Chats tab");
        await click(driver, `//button[contains(normalize-space(.), "Case strategy")]`, "the chat Case strategy");
        await navigate(driver, "ai-chat");
        await waitUntil(
          "the conversation",
          async () => (await driver.findElements(By.css("section[aria-label='Conversation']"))).length === 1,
        );
        const hits = await Promise.all(
          slow.map(async (s) => (await service.switches()).find((x) => x.id === s.id)?.hits ?? 0),
        );
        assert.ok(
          hits.some((h) => h > 0),
          `the chat list was asked for: ${JSON.stringify(hits)}`,
        );
        assert.equal(
          (await driver.findElements(By.xpath(`//aside[@aria-label="Chats"]//button[contains(., "Case strategy")]`)))
            .length,
          0,
          "the chat list has not answered",
        );
        await choose(driver, "select[aria-label='Provider']", "anthropic", "the provider picker");
        const since = new Date().toISOString();
        const question = "Sealed while the chat list is still reading";
        await ask(driver, question);
        const rows = await waitUntil(
          "the question and its reply stored",
          async () => {
            const r = await storedChatMessages(service, token, seedIds.chats.teamB, since);
            return r.some((x) => x.role === "assistant") ? r : null;
          },
          60000,
        );
        assert.deepEqual(
          rows.map((r) => r.role),
          ["user", "assistant"],
          JSON.stringify(rows),
        );
        const groupKey = Buffer.from(keys.groupKeys.teamB, "base64");
        for (const row of rows) {
          assert.equal(row.content.plaintext, undefined, `no text in clear: ${JSON.stringify(row.content)}`);
          assert.deepEqual(Object.keys(row.content).sort(), ["ciphertext", "iv"]);
        }
        assert.equal(gcmOpen(groupKey, rows[0].content).toString("utf8"), question);
        assert.ok(gcmOpen(groupKey, rows[1].content).toString("utf8").includes(question));
      } finally {
        for (const s of slow) await service.removeSwitch(s.id).catch(() => undefined);
      }
    }),
  );

  test(
    "a return in stages: the AI endpoint answers while the data API refuses writes; the reply is stored once it answers, the AI asked once",
    step("staged", async () => {
      driver = await restartProgram(home, driver, { HEATHSTALL_PROBE_INTERVAL_MS: "200" });
      await chooseAccount(driver, A.id);
      await openAiChat(driver, AI_CHAT, { provider: "anthropic" });
      // the data plane's readiness fails: the AI channel goes offline
      const notReady = await service.switch({ host: "api", method: "GET", path: "/ready", status: 503 });
      await waitUntil("the AI channel offline", async () => (await aiState(driver)) === "offline", 30000);
      // The AI endpoint holds its answer a while, and the data API refuses
      // writes from the moment the AI has the question: its answer comes to a
      // data API that cannot store it.
      const held = await service.switch({ host: "api", method: "POST", path: "/", delayMs: 20000 });
      const since = new Date().toISOString();
      const { last } = await service.requestLog();
      const question = "Asked before a return in stages";
      await ask(driver, question);
      await waitForQueuedQuestion(question);
      const hitsOf = async (id) => (await service.switches()).find((s) => s.id === id)?.hits ?? 0;
      await waitUntil("the AI asked", async () => (await hitsOf(held.id)) > 0, 60000);
      const refusing = await service.switch({
        host: "auth",
        method: "POST",
        path: "/rest/v1/desktop_messages",
        status: 503,
        body: { message: "data API not ready" },
      });
      const aiRequests = async () =>
        (await service.requestLog({ since: last, host: "api", method: "POST" })).entries.filter((e) =>
          /\/messages$|\/chat\/completions$/.test(e.path),
        );
      // the AI endpoint answers; the reply cannot be written and is kept, its write tried again
      await service.removeSwitch(notReady.id);
      await waitUntil("the write-back refused twice", async () => (await hitsOf(refusing.id)) >= 2, 60000);
      await service.removeSwitch(held.id);
      assert.deepEqual(
        (await storedChatMessages(service, home.accessToken(), seedIds.chats.demoAi, since)).filter(
          (r) => r.role === "assistant",
        ),
        [],
        "no reply stored yet",
      );

      // the data API back
      await service.removeSwitch(refusing.id);
      assertOneExchange(await storedExchange(since), question);
      assert.equal((await aiRequests()).length, 1, "the AI was asked once");
      await waitUntil(
        "the answer in the chat, once",
        async () =>
          (await aiBubbles(driver)).filter(([role, text]) => role === "assistant" && text.includes(question)).length === 1,
        30000,
      );
    }),
  );
});
