// End-to-end: the program on a machine whose clock runs two hours ahead of
// the service's. The development service's clock is set two hours back
// before anyone signs in, so every token it issues is already past its `exp`
// by this machine's clock while the service still takes it. Signed in, the
// page keeps its token (no refresh over and over, no sign-out); a direct
// message and a team-chat message are each stored once and each shows once
// in its thread; an AI question is answered, streamed and through the
// outbox; the threads after delivery are shot at both sizes in each theme.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { By } from "selenium-webdriver";
import {
  DevService,
  Harness,
  Teardown,
  aiState,
  ask,
  bubbleState,
  choose,
  click,
  closeOnboarding,
  goTo,
  jwtClaims,
  navigate,
  openTab,
  seedIds,
  send,
  shotOnFailure,
  themedShots,
  tokenOf,
  waitForBubble,
  waitForOutboxIdle,
  waitUntil,
} from "./support.mjs";

// How far the program's clock is ahead of the service's: more than a
// token's whole life (an hour).
const AHEAD_MS = 2 * 3600 * 1000;
const TOKEN_PATH = "/auth/v1/token";
const U = seedIds.users;
const TEAM_CHAT = seedIds.chats.teamA;

const teardown = new Teardown();
let service;
let home;
let driver;
let samToken;
let signedInAt;

const step = shotOnFailure("skew", () => driver);

before(async () => {
  service = await DevService.start({ name: "skew-devservice" });
  teardown.add("service", () => service.stop());
  await service.clock({ offsetMs: -AHEAD_MS });
  home = await Harness.start({ service, env: { HEATHSTALL_PROBE_INTERVAL_MS: "100" } });
  teardown.add("home", () => home.stop());
  samToken = await tokenOf(service, U.teammate.email);
  driver = await home.signedInSession();
  teardown.add("session", () => home.endSession(driver));
  signedInAt = (await service.requestLog()).last;
  await closeOnboarding(driver, [seedIds.accounts.A.id, seedIds.accounts.B.id]);
});

after(() => teardown.run());

// The bubbles of the open thread showing `text`: their message ids.
const shownAs = (text) =>
  driver.executeScript(
    `return [...document.querySelectorAll('ul[aria-label="Messages"] > li')]
       .filter((l) => l.querySelector('div')?.textContent === arguments[0])
       .map((l) => l.getAttribute('data-message-id'));`,
    text,
  );

async function samPosts(table, body) {
  const r = await service.rest(table, samToken, { method: "POST", body, headers: { Prefer: "return=minimal" } });
  assert.equal(r.status, 201, JSON.stringify(r.body));
}

describe("the program's clock two hours ahead of the service's", () => {
  test("signed in: the token, past its expiry by this clock, is kept and used; no refresh, no sign-out", step("token", async () => {
    const token = home.accessToken();
    assert.ok(token, "a token record in the keyring");
    // what makes this case: the token the service takes is expired here
    assert.ok(jwtClaims(token).exp * 1000 < Date.now(), "the token is past its exp by this machine's clock");
    for (const dot of ["AI · Online", "IM · Online"]) {
      await waitUntil(`"${dot}" in the status bar`, async () => (await driver.findElements(By.css(`footer [aria-label="${dot}"]`))).length === 1, 60000);
    }
    assert.equal((await driver.findElements(By.css('nav[aria-label="Main"]'))).length, 1);
    // the page's calls go with it and the service answers them
    const { entries } = await service.requestLog({ since: 0, host: "auth", method: "GET", path: "/rest/v1/" });
    assert.ok(entries.length > 0 && entries.every((e) => e.status !== 401), JSON.stringify(entries.map((e) => [e.path, e.status])));
  }));

  const THREADS = [
    {
      name: "a direct message",
      tab: "DMs",
      open: `//ul[@aria-label="Conversations"]//button[contains(., "Sam Taylor")]`,
      seeded: "Sent you the notes.",
      path: "/rest/v1/desktop_direct_messages",
      stored: (text) =>
        `desktop_direct_messages?select=id&sender_id=eq.${U.demo.id}&recipient_id=eq.${U.teammate.id}&content->>plaintext=eq.${encodeURIComponent(text)}`,
      answer: (text) =>
        samPosts("desktop_direct_messages", { sender_id: U.teammate.id, recipient_id: U.demo.id, content: { plaintext: text } }),
      shots: "skew-dm-thread",
    },
    {
      name: "a team-chat message",
      tab: "Team Chats",
      open: `//ul[@aria-label="Team chats"]//button[contains(., "Care team")]`,
      seeded: "On it, I will post a summary by noon.",
      path: "/rest/v1/desktop_messages",
      stored: (text) => `desktop_messages?select=id&chat_id=eq.${TEAM_CHAT}&content->>plaintext=eq.${encodeURIComponent(text)}`,
      answer: (text) =>
        samPosts("desktop_messages", { chat_id: TEAM_CHAT, sender_id: U.teammate.id, role: "user", content: { plaintext: text } }),
      shots: "skew-team-thread",
    },
  ];

  for (const t of THREADS) {
    test(`${t.name} is delivered once and shows once`, step(t.shots, async () => {
      await openTab(driver, t.tab);
      await click(driver, t.open, "the thread");
      await waitUntil("the thread", async () => (await bubbleState(driver, t.seeded)) !== null);

      const text = `Ahead of the service: ${t.name}`;
      const since = (await service.requestLog()).last;
      await send(driver, text);
      await waitForBubble(driver, text, ["sent"], 60000);
      await waitForOutboxIdle(driver);
      const { body: rows } = await service.rest(t.stored(text), samToken);
      assert.equal(rows.length, 1, JSON.stringify(rows));
      // one request, taken at once: no token refused, nothing sent twice
      const posts = (await service.requestLog({ since, host: "auth", method: "POST", path: t.path })).entries;
      assert.deepEqual(posts.map((e) => e.status), [201]);

      // The teammate answers after it: once the answer shows, the page has
      // heard of the stored row too (one channel, in the order of commits).
      const reply = `Sam, after: ${t.name}`;
      await t.answer(reply);
      await waitForBubble(driver, reply, ["sent"]);
      assert.deepEqual(await shownAs(text), [rows[0].id]);
      await themedShots(driver, t.shots);
      assert.deepEqual(await shownAs(text), [rows[0].id]);
    }));
  }

  describe("an AI question", () => {
    const answered = (question) =>
      driver.executeScript(
        `return [...document.querySelectorAll('ol[aria-label="Messages"] > li[data-role="assistant"]')]
           .filter((li) => li.dataset.streaming !== 'true' && li.innerText.includes(arguments[0])).length;`,
        question,
      );
    afterEach(() => service.clearSwitches());

    test("is answered, streamed and when queued for the outbox", step("ai", async () => {
      await goTo(driver, "AI Chat");
      await waitUntil("the chat screen", async () => (await driver.findElements(By.css("aside[aria-label='Chats']"))).length === 1);
      await click(driver, "aside[aria-label='Chats'] button[aria-label='New Chat']", "New Chat");
      await waitUntil("the new chat open", async () => (await driver.findElements(By.css("section[aria-label='Conversation']"))).length === 1);
      await choose(driver, "select[aria-label='Provider']", "anthropic", "the provider picker");
      await ask(driver, "Streamed while ahead");
      await waitUntil("the streamed answer", async () => (await answered("Streamed while ahead")) === 1, 60000);

      // the data plane refusing streams: the question goes to the outbox
      const down = await service.switch({ host: "api", method: "GET", path: "/ready", status: 503 });
      const refused = await service.switch({ host: "api", method: "POST", path: "/anthropic/v1/messages", status: 503 });
      await waitUntil("the AI channel offline", async () => (await aiState(driver)) === "offline", 60000);
      await ask(driver, "Queued while ahead");
      await waitUntil("the queued question shown", async () =>
        driver.executeScript(
          `return [...document.querySelectorAll('ol[aria-label="Messages"] > li[data-role="user"]')].some((li) => li.innerText.includes(arguments[0]));`,
          "Queued while ahead",
        ),
      );
      await service.removeSwitch(down.id);
      await service.removeSwitch(refused.id);
      await waitUntil("the queued question's answer", async () => (await answered("Queued while ahead")) === 1, 90000);
      await waitForOutboxIdle(driver);
      assert.equal(await answered("Queued while ahead"), 1);
    }));
  });

  test("after all of it the session is the one signed in: no refresh was needed, none was made", step("no-refresh", async () => {
    const posts = (await service.requestLog({ since: signedInAt, host: "auth", method: "POST", path: TOKEN_PATH })).entries;
    assert.deepEqual(posts, []);
    await navigate(driver, "team-chat");
    assert.equal((await driver.findElements(By.css('nav[aria-label="Main"]'))).length, 1);
  }));
});
