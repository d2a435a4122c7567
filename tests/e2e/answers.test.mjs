// End-to-end: the AI question and its answer at the edges, in the real
// program against a restartable development service.
//
// - A start without the network: the service stopped, the program quit and
//   started again; a chat opened then says its history could not be loaded;
//   a question in a listed chat (the built-in skill "Summariser", which names
//   its provider, chosen in Settings meanwhile) and one in a chat made before
//   the outage each show "Queued" at once and are stored once with one reply
//   when the service is back, the reply shown in the open chat.
// - A long reply streaming: the view follows it only while the reader is at
//   its end; a code block's frame on the reply bubble (shot in each theme).
// - A service that accepts and never answers (its process stopped): a
//   question in a chat with no provider chosen yet is queued within the time
//   limits, the composer free again.
// - The program quit while a queued question's request is in flight, the
//   service answering it: after the restart the request is a duplicate; the
//   question is stored once and says its answer was not received as soon as
//   the outbox says so (its delivery's answer "not_received"), and it can be
//   asked again from there.
// - The service stopped while an answer streams, just before its save: the
//   answer is kept by the outbox and shown as not saved yet, and stored once
//   when the service is back, also across a restart of the program, after
//   which the outbox's listing shows it, not saved yet, until it is stored
//   (never twice).
//
// Every session runs with HEATHSTALL_RETRY_SCALE_PCT=1 (the outbox's retry
// delays at 1 %) and probes every 200 ms (the AI channel reads offline soon
// after the service goes).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { By } from "selenium-webdriver";
import {
  AI_COMPOSER,
  Teardown,
  aiBubbles,
  aiState,
  ask,
  click,
  closeOnboarding,
  navigate,
  openAiChat,
  outboxRows,
  outboxRowsText,
  restartProgram,
  seedIds,
  shotOnFailure,
  startSignedIn,
  storedChatMessages,
  themedShots,
  waitForOutboxIdle,
  waitUntil,
  xpathText,
} from "./support.mjs";

const A = seedIds.accounts.A;
const B = seedIds.accounts.B;
const WELCOME = "Welcome to HeathStall";
const DRAFTING = "Drafting a discharge letter";
const SUMMARISER_PROMPT = "Summarise the conversation in five bullet points.";
const HISTORY_MISSING = "This chat's history could not be loaded. It shows once the service answers again.";
const NOT_RECEIVED = "Answer not received";
const NOT_SAVED = "Not saved yet";
// the frames a chat may take to draw what the outbox said (a delivery read
// into the chat: its draw, then the messages' own); a time running out
// would take hundreds
const BARE_FRAMES = 20;

const teardown = new Teardown();
let service;
let home;
let driver = null;
// the service stopped or frozen by a test, to be brought back by it (or, after a failure, by the next)
let serviceDown = false;
const step = shotOnFailure("answers", () => driver);

before(async () => {
  ({ service, home, driver } = await startSignedIn(teardown, {
    name: "answers-devservice",
    restartable: true,
    env: { HEATHSTALL_RETRY_SCALE_PCT: "1", HEATHSTALL_PROBE_INTERVAL_MS: "200" },
  }));
  await closeOnboarding(driver, [A.id, B.id]);
});
after(() => teardown.run());

async function serviceGone() {
  await service.kill();
  serviceDown = true;
}
async function bringServiceBack() {
  service.thaw();
  if (!serviceDown) return;
  await service.restart();
  serviceDown = false;
}

// ---- the page ----

const conversationText = () =>
  driver.executeScript(
    "const s = document.querySelector(\"section[aria-label='Conversation']\"); return s ? s.innerText : '';",
  );
const banner = () =>
  driver.executeScript(
    "const a = document.querySelector(\"section[aria-label='Conversation'] [role='alert']\"); return a ? a.innerText.trim() : null;",
  );
const composerState = () =>
  driver.executeScript(
    `const c = document.querySelector("${AI_COMPOSER.replace(/"/g, '\\"')}"); return c ? { value: c.value, disabled: c.disabled } : null;`,
  );
const bubbleWith = async (role, text) =>
  (await aiBubbles(driver)).filter(([r, t]) => r === role && t.includes(text)).map(([, t]) => t);
const waitForQueued = (question, timeoutMs = 20000) =>
  waitUntil(
    `the question "${question}" queued`,
    async () => (await bubbleWith("user", question)).some((t) => t.includes("Queued")),
    timeoutMs,
  );

// The names of the lists kept for a start without the network (chats, skills, an account's providers).
const keptLists = () =>
  driver.executeScript(
    `return Object.keys(localStorage).filter((k) => k.startsWith("heathstall-known-list:"))
       .map((k) => k.slice(k.indexOf("\\u0000") + 1));`,
  );
const keptChats = () =>
  driver.executeScript(
    `const k = Object.keys(localStorage).find((k) => k.startsWith("heathstall-known-list:") && k.endsWith("\\u0000chats"));
     return k ? JSON.parse(localStorage.getItem(k)).map((c) => c.id) : [];`,
  );
const waitForKept = (chatIds) =>
  waitUntil("the chats, skills and providers kept", async () => {
    const lists = await keptLists();
    const chats = await keptChats();
    return (
      lists.includes("skills") &&
      lists.includes(`tenant-providers\u0000${A.id}`) &&
      chatIds.every((id) => chats.includes(id))
    );
  });

// The open conversation's pane: how far it is scrolled, and from its end.
const pane = () =>
  driver.executeScript(`
    const ol = document.querySelector('ol[aria-label="Messages"]');
    let el = ol;
    while (el && !/(auto|scroll)/.test(getComputedStyle(el).overflowY)) el = el.parentElement;
    // below: how far the end of the list lies below the pane's view
    return el
      ? { top: el.scrollTop, height: el.scrollHeight, view: el.clientHeight,
          below: Math.round(ol.getBoundingClientRect().bottom - el.getBoundingClientRect().bottom) }
      : null;`);

// The open chat's bubbles with `text`, frame by frame from now on (each
// frame's [role, text] of those bubbles), until `recorded()` reads them.
const recordBubbles = (text) =>
  driver.executeScript(
    `const text = arguments[0];
     window.__bubbleFrames = [];
     (function sample() {
       window.__bubbleFrames.push([...document.querySelectorAll('ol[aria-label="Messages"] > li[data-role]')]
         .filter((li) => li.innerText.includes(text)).map((li) => [li.dataset.role, li.innerText]));
       if (window.__bubbleFrames.length < 100000) requestAnimationFrame(sample);
     })();`,
    text,
  );
const recorded = () => driver.executeScript("return window.__bubbleFrames;");

// The chat's rows after `since`, as the service holds them.
const rowsOf = (chatId, since) => storedChatMessages(service, home.accessToken(), chatId, since);
async function waitForExchange(chatId, since, question) {
  await waitUntil(
    `the question "${question}" and its reply stored`,
    async () => {
      const rows = await rowsOf(chatId, since);
      const at = rows.findIndex((r) => r.role === "user" && r.content.plaintext === question);
      return at >= 0 && rows.slice(at + 1).some((r) => r.role === "assistant");
    },
    60000,
  );
  await waitForOutboxIdle(driver);
  const rows = await rowsOf(chatId, since);
  assert.deepEqual(
    rows.map((r) => r.role),
    ["user", "assistant"],
    `one question, then one reply: ${JSON.stringify(rows)}`,
  );
  assert.equal(rows[0].content.plaintext, question);
  assert.ok(JSON.stringify(rows[1].content).includes(question), "the reply answers that question");
  return rows;
}

async function newChat() {
  const count = (await service.rest("desktop_chats?select=id", home.accessToken())).body.length;
  await click(driver, "aside[aria-label='Chats'] button[aria-label='New Chat']", "New Chat");
  await waitUntil(
    "the new chat row",
    async () => (await service.rest("desktop_chats?select=id", home.accessToken())).body.length === count + 1,
  );
  const { body } = await service.rest(
    "desktop_chats?select=id,title&order=created_at.desc&limit=1",
    home.accessToken(),
  );
  // open, empty and ready to ask: its provider chosen
  await waitUntil(
    "the new chat open and ready",
    async () =>
      (await driver.findElements(By.css("section[aria-label='Conversation']"))).length === 1 &&
      (await aiBubbles(driver)).length === 0 &&
      (await driver.executeScript("return document.querySelector(\"select[aria-label='Provider']\")?.value === 'anthropic';")),
  );
  return body[0];
}

// The chat open and its provider picked; the question asked, its row stored:
// the time of the chat's last row before it.
async function askStored(chatId, question) {
  const since = (await rowsOf(chatId, new Date(0).toISOString())).at(-1)?.created_at ?? new Date(0).toISOString();
  await ask(driver, question);
  await waitUntil(
    "the question stored",
    async () => (await rowsOf(chatId, since)).some((r) => r.role === "user" && r.content.plaintext === question),
  );
  return since;
}

describe("a start without the network", () => {
  test(
    "a chat opened says its history could not be loaded; a question in a listed chat (a skill active) and in a chat made before each queue at once and are stored once, answered",
    step("offline-start", async () => {
      // the run before: a chat made, the lists read as the program reads them
      await navigate(driver, "ai-chat");
      const made = await newChat();
      await waitForKept([made.id, seedIds.chats.demoAi, seedIds.chats.demoAiSecond]);
      const since = new Date().toISOString();

      await serviceGone();
      driver = await restartProgram(home, driver);

      // a chat never opened before: its history cannot be read
      await openAiChat(driver, DRAFTING);
      await waitUntil("the history's note", async () => (await conversationText()).includes(HISTORY_MISSING), 30000);
      assert.ok(!(await conversationText()).includes("Loading…"), "not loading for good");
      await themedShots(driver, "answers-history-missing");

      // the built-in skill chosen, from the skills kept
      await navigate(driver, "settings");
      const row = `//button[.//span[${xpathText("Summariser")}]]`;
      await click(driver, row, "the skill Summariser", {
        effect: async () => (await driver.findElement(By.xpath(row)).getAttribute("aria-current")) === "true",
      });

      // the welcome chat, from the list kept
      const listed = "Asked in the welcome chat after an offline start";
      await openAiChat(driver, WELCOME);
      await waitUntil("the skill shown", async () => (await conversationText()).includes("Summariser"));
      await ask(driver, listed);
      await waitForQueued(listed);
      assert.equal((await composerState()).value, "", "the question left the composer");
      const header = await conversationText();
      assert.ok(!header.includes("No providers configured"), "the providers were known");
      assert.equal(await banner(), null, "no refusal");
      await themedShots(driver, "answers-queued-offline");

      // the chat made before, the skill put away
      await click(driver, "button[aria-label='Remove active skill']", "the skill's Remove");
      const fresh = "Asked in a chat just made, after an offline start";
      await openAiChat(driver, made.title);
      await waitUntil(
        "the new chat's provider chosen",
        () => driver.executeScript("return document.querySelector(\"select[aria-label='Provider']\")?.value === 'anthropic';"),
      );
      await ask(driver, fresh);
      await waitForQueued(fresh);
      assert.equal(await banner(), null, "no refusal");
      assert.ok(!/Provider null|No providers configured/.test(await conversationText()));

      const rows = await outboxRows(driver, { withPayload: true });
      const forChat = (id) => rows.filter((r) => r.channel === "ai" && r.conversation_id === id);
      assert.equal(forChat(seedIds.chats.demoAi).length, 1, await outboxRowsText(driver));
      assert.equal(forChat(made.id).length, 1, await outboxRowsText(driver));
      const [skillRow] = forChat(seedIds.chats.demoAi);
      assert.deepEqual(skillRow.payload.messages[0], { role: "system", content: SUMMARISER_PROMPT });
      assert.equal(skillRow.metadata.provider, "anthropic");
      assert.equal(forChat(made.id)[0].payload.messages[0].role, "user", "no skill for the second");

      await bringServiceBack();
      await waitForExchange(seedIds.chats.demoAi, since, listed);
      await waitForExchange(made.id, since, fresh);
      // the reply shows in the chat that stood open
      await waitUntil("the reply in the open chat", async () => (await bubbleWith("assistant", fresh)).length === 1, 30000);
      assert.equal((await bubbleWith("user", fresh)).length, 1, "the question once");
    }),
  );
});

describe("with the service up", () => {
  test(
    "a long reply is followed only while the reader is at its end; a code block's frame on its bubble",
    step("follow", async () => {
      await bringServiceBack();
      await navigate(driver, "ai-chat");
      const long = await newChat();
      await ask(driver, "HS-REPLY-CHARS=16000 a long one to read from its start");
      await waitUntil("the reply streaming past the view", async () => {
        const p = await pane();
        return p !== null && p.height > p.view * 3;
      });
      // the reader scrolls up, as a wheel does
      await driver.executeScript(`
        const ol = document.querySelector('ol[aria-label="Messages"]');
        let el = ol;
        while (el && !/(auto|scroll)/.test(getComputedStyle(el).overflowY)) el = el.parentElement;
        el.dispatchEvent(new WheelEvent("wheel", { deltaY: -400, bubbles: true }));
        el.scrollTo({ top: 0, behavior: "smooth" });
        window.__tops = [];
        window.__heights = [];
        (function sample() {
          window.__tops.push(el.scrollTop);
          window.__heights.push(el.scrollHeight);
          if (window.__tops.length < 100000) requestAnimationFrame(sample);
        })();`);
      const start = (await pane()).height;
      await waitUntil("the reply grown by two views", async () => {
        const p = await pane();
        return p.height > start + p.view * 2;
      });
      // (the reader's own smooth scroll takes a few frames to get there)
      const tops = await driver.executeScript("return window.__tops;");
      const moves = JSON.stringify(tops.filter((t, i) => i === 0 || t !== tops[i - 1]).slice(0, 80));
      const there = tops.findIndex((t) => t < 50);
      assert.ok(there >= 0, `the view went where the reader scrolled: ${moves}`);
      assert.ok(Math.max(...tops.slice(there)) < 50, `the view stayed where the reader put it: ${moves}`);
      // back at the end: followed again
      await driver.executeScript(`
        const ol = document.querySelector('ol[aria-label="Messages"]');
        let el = ol;
        while (el && !/(auto|scroll)/.test(getComputedStyle(el).overflowY)) el = el.parentElement;
        el.scrollTop = el.scrollHeight;`);
      await waitUntil(
        "the reply stored",
        async () =>
          (await rowsOf(long.id, new Date(0).toISOString())).some((r) => r.role === "assistant") &&
          !(await composerState()).disabled,
        60000,
      );
      await waitUntil("the end of the reply in view", async () => (await pane()).below <= 2).catch(async (err) => {
        throw new Error(`${err.message}: ${JSON.stringify(await pane())}`);
      });

      // a code block on its bubble, in each theme
      await newChat();
      await ask(driver, "markdown with a code block, please");
      await waitUntil(
        "the code block",
        async () => (await driver.findElements(By.css("ol[aria-label='Messages'] li[data-role='assistant'] pre"))).length > 0 &&
          !(await composerState()).disabled,
        30000,
      );
      await themedShots(driver, "answers-code-block", () =>
        driver.executeScript("document.querySelector(\"ol[aria-label='Messages'] li[data-role='assistant'] pre\").scrollIntoView({ block: 'center' });"),
      );
    }),
  );

  test(
    "a service that accepts and never answers: a question in a chat with no provider chosen is queued within the time limits",
    step("frozen", async () => {
      await bringServiceBack();
      // a start: no provider chosen yet; the account's lists read ahead
      driver = await restartProgram(home, driver);
      await waitForKept([seedIds.chats.demoAiSecond]);
      await navigate(driver, "ai-chat");
      await waitUntil("the chat list read", async () =>
        (await driver.findElements(By.xpath(`//aside[@aria-label="Chats"]//button[contains(normalize-space(.), ${JSON.stringify(DRAFTING)})]`))).length > 0,
      );
      const since = new Date().toISOString();
      service.freeze();
      try {
        await openAiChat(driver, DRAFTING);
        const question = "Asked of a service that never answers";
        await ask(driver, question);
        await waitUntil(
          "the question queued, or refused with its text kept",
          async () => (await bubbleWith("user", question)).some((t) => t.includes("Queued")) ||
            ((await banner()) !== null && (await composerState()).value === question),
          30000,
        );
        await waitUntil("the composer free again", async () => !(await composerState()).disabled, 15000);
        assert.ok(
          (await bubbleWith("user", question)).some((t) => t.includes("Queued")),
          `queued, with the providers kept: ${await banner()}`,
        );
        service.thaw();
        await waitForExchange(seedIds.chats.demoAiSecond, since, question);
      } finally {
        service.thaw();
      }
    }),
  );

  test(
    "the program quit while a queued question's request is in flight: after the restart the question is stored once and says its answer was not received",
    step("duplicate", async () => {
      await bringServiceBack();
      await openAiChat(driver, WELCOME, { provider: "anthropic" });
      const notReady = await service.switch({ host: "api", method: "GET", path: "/ready", status: 503 });
      const held = await service.switch({ host: "api", method: "POST", path: "/anthropic/v1/messages", holdAnswerMs: 600000 });
      try {
        await waitUntil("the AI channel offline", async () => (await aiState(driver)) === "offline", 30000);
        const since = new Date().toISOString();
        const question = "Asked just before the program quit";
        await ask(driver, question);
        await waitForQueued(question);
        await service.removeSwitch(notReady.id);
        // the service has the request and has answered it; the answer does not arrive
        await waitUntil(
          "the request taken",
          async () => ((await service.switches()).find((s) => s.id === held.id)?.hits ?? 0) > 0,
          60000,
        );
        // (the request held stays held; the one sent again after the restart
        // waits at the service until the chat is open, then is answered at once)
        await service.removeSwitch(held.id);
        const again = await service.switch({ host: "api", method: "POST", path: "/anthropic/v1/messages", hold: true });
        driver = await restartProgram(home, driver);
        await openAiChat(driver, WELCOME, { provider: "anthropic" });
        await waitUntil(
          "the request sent again",
          async () => ((await service.switches()).find((s) => s.id === again.id)?.hits ?? 0) > 0,
          60000,
        );
        // the question, with its request's note, in the chat read after the restart
        await waitUntil(
          "the question shown with its request's note",
          async () => (await bubbleWith("user", question)).some((t) => t.trim() !== question),
          30000,
        );
        await recordBubbles(question);
        await service.removeSwitch(again.id);
        await waitUntil(
          "the question marked",
          async () => (await bubbleWith("user", question)).some((t) => t.includes(NOT_RECEIVED)),
          30000,
        );
        // From its request's note to the mark, the question stands bare only
        // for the frames the chat takes to draw the delivery (the outbox's
        // "not_received"), never while a time runs out.
        const frames = (await recorded()).map((f) => f.find(([role]) => role === "user")?.[1].trim() ?? null);
        const marked = frames.findIndex((t) => t !== null && t.includes(NOT_RECEIVED));
        const noted = frames.slice(0, marked).findLastIndex((t) => t !== null && t !== question);
        assert.ok(noted >= 0, `the note shown first: ${JSON.stringify(frames.slice(0, 5))}`);
        assert.ok(
          marked - noted - 1 <= BARE_FRAMES,
          `bare for ${marked - noted - 1} frames: ${JSON.stringify([...new Set(frames)])}`,
        );
        await waitForOutboxIdle(driver);
        const rows = await rowsOf(seedIds.chats.demoAi, since);
        assert.deepEqual(
          rows.map((r) => [r.role, r.content.plaintext ?? null]),
          [["user", question]],
          "the question once, its answer never received",
        );
        await themedShots(driver, "answers-not-received", () =>
          driver.executeScript(
            "[...document.querySelectorAll(\"ol[aria-label='Messages'] > li[data-role='user']\")].at(-1).scrollIntoView({ block: 'center' });",
          ),
        );
        await click(driver, "//button[normalize-space(.)='Ask again']", "Ask again");
        await waitForExchange(seedIds.chats.demoAi, since, question);
        await waitUntil(
          "the answer shown, the mark gone",
          async () =>
            (await bubbleWith("assistant", question)).length === 1 &&
            !(await bubbleWith("user", question)).some((t) => t.includes(NOT_RECEIVED)),
          30000,
        );
      } finally {
        await service.removeSwitch(notReady.id).catch(() => undefined);
        await service.removeSwitch(held.id).catch(() => undefined);
        await service.clearSwitches().catch(() => undefined);
      }
    }),
  );
});

describe("the service stopped while an answer streams, just before its save", () => {
  // The answer streams long enough for the question's row to be stored and
  // the reply's insert to be held; then the service goes.
  async function streamIntoAnOutage(question) {
    await openAiChat(driver, WELCOME, { provider: "anthropic" });
    const since = await askStored(seedIds.chats.demoAi, question);
    const insert = await service.switch({ host: "auth", method: "POST", path: "/rest/v1/desktop_messages", delayMs: 300000 });
    await waitUntil(
      "the reply's insert under way",
      async () => ((await service.switches()).find((s) => s.id === insert.id)?.hits ?? 0) > 0,
      30000,
    );
    await serviceGone();
    await waitUntil(
      "the answer shown as not saved yet",
      async () => (await bubbleWith("assistant", question)).some((t) => t.includes(NOT_SAVED)),
      30000,
    );
    assert.equal(await banner(), null, "no save failure said");
    return since;
  }

  test(
    "is stored once when the service is back, and shown saved",
    step("save", async () => {
      await bringServiceBack();
      const question = "HS-REPLY-CHARS=6000 an answer kept through a failed save";
      const since = await streamIntoAnOutage(question);
      await bringServiceBack();
      const rows = await waitForExchange(seedIds.chats.demoAi, since, question);
      await waitUntil(
        "the stored reply shown",
        async () =>
          (await bubbleWith("assistant", question)).length === 1 &&
          !(await bubbleWith("assistant", question)).some((t) => t.includes(NOT_SAVED)),
        30000,
      );
      assert.equal(rows.length, 2);
    }),
  );

  test(
    "is stored once across a restart of the program while the service is gone",
    step("save-restart", async () => {
      await bringServiceBack();
      const question = "HS-REPLY-CHARS=6000 a failed save, then a restart of the program";
      const since = await streamIntoAnOutage(question);
      driver = await restartProgram(home, driver);
      // the service still gone: the outbox's listing shows the answer it keeps, in its chat
      await openAiChat(driver, WELCOME);
      await waitUntil(
        "the kept answer shown as not saved yet",
        async () => (await bubbleWith("assistant", question)).some((t) => t.includes(NOT_SAVED)),
        30000,
      );
      // (the kept answer is the chat's last bubble: its end in view, where its mark is)
      await themedShots(driver, "answers-not-saved-restart", () =>
        driver.executeScript(`
          let el = document.querySelector('ol[aria-label="Messages"]');
          while (el && !/(auto|scroll)/.test(getComputedStyle(el).overflowY)) el = el.parentElement;
          el.scrollTop = el.scrollHeight;`),
      );
      await recordBubbles(question);
      await bringServiceBack();
      await waitForExchange(seedIds.chats.demoAi, since, question);
      await waitUntil(
        "the stored reply shown, no longer marked",
        async () => {
          const replies = await bubbleWith("assistant", question);
          return replies.length === 1 && !replies[0].includes(NOT_SAVED);
        },
        30000,
      );
      await waitUntil("the question shown", async () => (await bubbleWith("user", question)).length === 1, 30000);
      // never two of it, in any frame
      const frames = await recorded();
      const most = Math.max(...frames.map((f) => f.filter(([role]) => role === "assistant").length));
      assert.equal(most, 1, "the answer shown once in every frame");
      assert.equal((await rowsOf(seedIds.chats.demoAi, since)).filter((r) => r.role === "assistant").length, 1);
    }),
  );
});
