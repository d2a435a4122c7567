// End-to-end: what the screens say, in the real program against a fresh
// development service. The AI chat's empty pane asks to pick or start a chat,
// and a new chat is ready to ask (a provider and model chosen, the composer
// focused); each chat screen opens only its own kind of chat and every bubble
// shows its real sender; a team conversation keeps a reader who scrolled up
// where they are, counts what is on screen as read and dates what is not of
// today; the status panel agrees with the channels; the queue panel names its
// conversations and says what each row holds. Each screen is shot at 640x480
// and 1920x1080 in the three themes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { By, Key } from "selenium-webdriver";
import {
  DevService,
  Harness,
  Teardown,
  afterFrames,
  call,
  click,
  navigate,
  openTeamChat,
  screenshot,
  seedIds,
  send,
  shotOnFailure,
  tokenOf,
  typeInto,
  waitForBubble,
  waitForText,
  waitUntil,
  xpathText,
  closeOnboarding,
  themedShots,
} from "./support.mjs";

const U = seedIds.users;
const A = seedIds.accounts.A.id;
const B = seedIds.accounts.B.id;
const TEAM_CHAT = seedIds.chats.teamA;

const teardown = new Teardown();
let service;
let home;
let driver;
let samToken;

before(async () => {
  service = await DevService.start({ name: "screens-devservice" });
  teardown.add("service", () => service.stop());
  // the monitor's first probe comes at once: the AI channel is known to be up before the first question
  home = await Harness.start({ service, env: { HEATHSTALL_PROBE_INTERVAL_MS: "200" } });
  teardown.add("home", () => home.stop());
  samToken = await tokenOf(service, U.teammate.email);
  driver = await home.signedInSession();
  teardown.add("session", () => home.endSession(driver));
  await closeOnboarding(driver, [A, B]);
  await waitUntil("the chat screen", async () => (await driver.findElements(By.css("aside[aria-label='Chats']"))).length === 1);
});
after(() => teardown.run());

const step = shotOnFailure("screens", () => driver);

// ---- screenshots: two window sizes, three themes ----

const shots = (name, arrange) => themedShots(driver, name, arrange);

// ---- the teammate ----

async function samPosts(table, body) {
  const r = await service.rest(table, samToken, { method: "POST", body, headers: { Prefer: "return=minimal" } });
  assert.equal(r.status, 201, JSON.stringify(r.body));
}
const samWritesInTeamChat = (text) =>
  samPosts("desktop_messages", { chat_id: TEAM_CHAT, sender_id: U.teammate.id, role: "user", content: { plaintext: text } });

// ---- the AI chat ----

const bubbles = () =>
  driver.executeScript(
    "return [...document.querySelectorAll('ol[aria-label=\"Messages\"] > li[data-role]')].map(li => ({ id: li.dataset.messageId ?? null, role: li.dataset.role, own: li.dataset.own === 'true', text: li.innerText, streaming: li.dataset.streaming === 'true' }));",
  );
const focused = () => driver.executeScript("const e = document.activeElement; return e ? (e.getAttribute('aria-label') ?? e.tagName) : null;");
const pickers = () =>
  driver.executeScript(
    "const v = (l) => document.querySelector(`section[aria-label='Conversation'] select[aria-label='${l}']`)?.value ?? null; return [v('Provider'), v('Model')];",
  );

async function openChat(title) {
  await click(driver, `//aside[@aria-label='Chats']//button[.//span[${xpathText(title)}]]`, `the chat "${title}"`);
  await waitUntil(`"${title}" open`, async () =>
    (await driver.findElements(By.xpath(`//section[@aria-label='Conversation']//h2[${xpathText(title)}]`))).length === 1,
  );
}

test("the AI chat: the empty pane asks to pick a chat; a new chat asks at once, its composer focused", step("ai-new-chat", async () => {
  await waitForText(driver, "Pick a chat from the list or start a new one.");
  assert.ok(!(await driver.findElement(By.css("body")).getText()).includes("No chats yet"));
  await shots("screens-ai-empty");

  await click(driver, "//aside[@aria-label='Chats']//button[@aria-label='New Chat']", "New Chat");
  await waitUntil("the new chat open and empty", async () => (await driver.findElements(By.css("section[aria-label='Conversation']"))).length === 1 && (await bubbles()).length === 0);
  await waitUntil("the composer focused", async () => (await focused()) === "Message");
  const [provider, model] = await waitUntil("the pickers set", async () => {
    const values = await pickers();
    return values[0] && values[1] ? values : null;
  });
  assert.equal(provider, "anthropic");
  assert.equal(model, "claude-sonnet-4-5-20250929");
  await shots("screens-ai-new-chat");

  // typed where the focus is: the first question goes out and is answered
  const question = "Which wards need cover tonight?";
  await typeInto(driver, () => driver.switchTo().activeElement(), [question, Key.ENTER], "the focused composer");
  await waitUntil("the reply", async () => (await bubbles()).some((b) => b.role === "assistant" && !b.streaming && b.text.includes(question)), 30000);
  const alert = await driver.findElements(By.css("section[aria-label='Conversation'] [role='alert']"));
  assert.equal(alert.length, 0);

  // another chat opened: its composer has the focus
  await openChat("Welcome to HeathStall");
  await waitUntil("the composer focused", async () => (await focused()) === "Message");
}));

test("each chat screen its own kind: the teammate's question is theirs; the Team Chats tab leaves the private AI chat alone", step("kinds", async () => {
  await openChat("Care team");
  const list = await waitUntil("the shared chat's bubbles", async () => {
    const all = await bubbles();
    return all.some((b) => b.id === seedIds.messages.teamAFromTeammate) ? all : null;
  });
  const theirs = list.find((b) => b.id === seedIds.messages.teamAFromTeammate);
  const mine = list.find((b) => b.id === seedIds.messages.teamAFromDemo);
  assert.equal(theirs.own, false);
  assert.match(theirs.text, /^Sam Taylor\n/);
  assert.equal(mine.own, true);
  assert.ok(!mine.text.includes("Sam Taylor\n"), mine.text);
  await screenshot(driver, "screens-ai-shared-chat");

  // the private AI chat stays the active chat behind the team screen
  await openChat("Welcome to HeathStall");
  await openTeamChat(driver);
  await click(driver, `//button[@role="tab" and ${xpathText("Team Chats")}]`, "the Team Chats tab");
  await waitForText(driver, "Select a team chat");
  assert.equal((await driver.findElements(By.css("section[aria-label='Team chat']"))).length, 0);
  assert.ok(!/\d+ members/.test(await driver.findElement(By.css("main")).getText()));
  const listed = await driver.findElement(By.css("ul[aria-label='Team chats']")).getText();
  assert.ok(!listed.includes("Welcome to HeathStall"), listed);
}));

// The open thread's scroller: [top, height, view height].
const threadScroll = () =>
  driver.executeScript("const el = document.querySelector('ul[aria-label=\"Messages\"]').parentElement; return [el.scrollTop, el.scrollHeight, el.clientHeight];");
const timeOf = (text) =>
  driver.executeScript(
    `const li = [...document.querySelectorAll('ul[aria-label="Messages"] > li')].find((l) => l.querySelector('div')?.textContent === arguments[0]);
     return li?.querySelector('time')?.textContent ?? null;`,
    text,
  );

test("reading a team conversation: dates where not today; a reader who scrolled up stays; at the end the thread follows", step("reading", async () => {
  await click(driver, `//ul[@aria-label="Team chats"]//button[contains(., "Care team")]`, "the Care team chat");
  await waitForText(driver, "On it, I will post a summary by noon.");
  await samWritesInTeamChat("Summary posted in the handover notes.");
  await waitForText(driver, "Summary posted in the handover notes.");
  // four days old: the date and the time; today's: the time alone
  assert.match(await timeOf("On it, I will post a summary by noon."), /^\d{2}\/\d{2}\/\d{4} \d{2}:\d{2}$/);
  assert.match(await timeOf("Summary posted in the handover notes."), /^\d{2}:\d{2}$/);
  await shots("screens-team-thread-dates");

  // enough rows to scroll
  for (let i = 1; i <= 24; i++) await samWritesInTeamChat(`Bed ${i} checked`);
  await waitForText(driver, "Bed 24 checked");
  await waitUntil("the thread at its end", async () => {
    const [top, height, view] = await threadScroll();
    return height > view && height - top - view < 30;
  });
  // scrolled up to read: a new message leaves the view where it is
  await driver.executeScript("document.querySelector('ul[aria-label=\"Messages\"]').parentElement.scrollTop = 40;");
  await waitUntil("scrolled up", async () => (await threadScroll())[0] === 40);
  await samWritesInTeamChat("Are you reading this?");
  await waitForText(driver, "Are you reading this?");
  // the frames after the row came: where the thread puts the view on a new row
  await afterFrames(driver, 3);
  assert.equal((await threadScroll())[0], 40);
  // back at the end: the next one is brought into view
  await driver.executeScript("const el = document.querySelector('ul[aria-label=\"Messages\"]').parentElement; el.scrollTop = el.scrollHeight;");
  await waitUntil("at the end", async () => {
    const [top, height, view] = await threadScroll();
    return height - top - view < 5;
  });
  await samWritesInTeamChat("Now you follow");
  await waitForText(driver, "Now you follow");
  await waitUntil("followed to the end", async () => {
    const [top, height, view] = await threadScroll();
    return height - top - view < 30;
  });
}));

test("a direct message read in the open thread is not counted unread", step("read", async () => {
  await click(driver, `//button[@role="tab" and ${xpathText("DMs")}]`, "the DMs tab");
  await click(driver, `//ul[@aria-label="Conversations"]//button[contains(., "Sam Taylor")]`, "Sam's conversation");
  await waitForText(driver, "Sent you the notes.");
  const unread = async () =>
    (await service.rest(`desktop_direct_messages?select=id&sender_id=eq.${U.teammate.id}&recipient_id=eq.${U.demo.id}&read_at=is.null`, samToken)).body;
  await waitUntil("the thread's messages read", async () => (await unread()).length === 0);
  await samPosts("desktop_direct_messages", { sender_id: U.teammate.id, recipient_id: U.demo.id, content: { plaintext: "Are you on shift?" } });
  await waitForText(driver, "Are you on shift?");
  await waitUntil("the new message read", async () => (await unread()).length === 0, 20000);
  // The list is read again once the mark is stored (one read on the message's
  // arrival may still have counted it): it does not count it from then on.
  const badge = () => driver.findElements(By.xpath(`//ul[@aria-label="Conversations"]//button[contains(., "Sam Taylor")]//span[contains(@aria-label, "unread")]`));
  await waitUntil("the conversation not counted unread", async () => (await badge()).length === 0, 20000);
  await shots("screens-dm-list");
}));

const QUEUE_PANEL = '//aside[@aria-label="Outbox queue"]';

test("the queue panel names its conversations and says what each row holds", step("queue", async () => {
  await service.switch({ host: "auth", method: "POST", path: "/rest/v1/desktop_direct_messages", status: 503, times: 1000 });
  await service.switch({ host: "auth", method: "POST", path: "/rest/v1/desktop_messages", status: 503, times: 1000 });
  try {
    await send(driver, "Bring the ward list");
    await waitForBubble(driver, "Bring the ward list", ["retrying", "queued"], 20000);
    await click(driver, `//button[@role="tab" and ${xpathText("Team Chats")}]`, "the Team Chats tab");
    await click(driver, `//ul[@aria-label="Team chats"]//button[contains(., "Care team")]`, "the Care team chat");
    await waitForText(driver, "Now you follow");
    await send(driver, "Handover at six");
    // a team chat's row has one attempt: the refusal may already have failed it
    await waitForBubble(driver, "Handover at six", ["retrying", "queued", "failed"], 20000);
    await click(driver, `//footer//button[starts-with(normalize-space(.), "Queue · ")]`, "the queue count in the status bar");
    const panel = await waitUntil("the queue panel", async () => (await driver.findElements(By.xpath(QUEUE_PANEL)))[0]);
    const headers = () => driver.executeScript(`return [...document.querySelectorAll('aside[aria-label="Outbox queue"] h3')].map((h) => h.textContent);`);
    await waitUntil("the groups named", async () => {
      const named = await headers();
      return named.includes("Sam Taylor · 1") && named.includes("Care team · 1");
    }).catch(async (err) => {
      throw new Error(`${err.message}; headers: ${JSON.stringify(await headers())}`);
    });
    // the text as drawn (the WebDriver's own reading leaves out truncated lines)
    const text = await driver.executeScript("return arguments[0].textContent;", panel);
    assert.match(text, /Bring the ward list/);
    assert.match(text, /Handover at six/);
    assert.ok(!text.includes(U.teammate.id.slice(0, 12)), text);
    assert.ok(!text.includes(TEAM_CHAT.slice(0, 12)), text);
    await shots("screens-queue-panel");
    await click(driver, `${QUEUE_PANEL}//button[@aria-label="Close queue viewer"]`, "Close queue viewer");
  } finally {
    await service.clearSwitches();
  }
}));

test("the status panel says what the status bar says while the AI channel is offline", step("status", async () => {
  const down = await service.switch({ host: "api", method: "GET", path: "/ready", status: 503, times: 100000 });
  try {
    await waitUntil("the AI channel offline", async () => (await call(driver, "vdk_connection_state", {})).ok?.ai === "offline", 30000);
    await waitUntil("the bar's AI dot offline", async () => (await driver.findElements(By.css("footer [aria-label='AI · Offline']"))).length === 1);
    await click(driver, "//footer//button[@aria-label='Status panel']", "the status panel button");
    const dialog = await waitUntil("the status panel", async () => (await driver.findElements(By.css("[role='dialog'][aria-label='HeathStall status']")))[0]);
    await waitUntil("the summary", async () => /AI channel: offline/.test(await dialog.getText()));
    const im = await driver.findElement(By.css("footer [aria-label^='IM · ']")).getAttribute("aria-label");
    const text = await dialog.getText();
    assert.ok(!text.includes("All systems operational"), text);
    if (im !== "IM · Online") assert.match(text, /IM channel: /);
    await shots("screens-status-offline");
    // a click beside the panel closes it
    await click(driver, '[data-testid="status-panel-backdrop"]', "beside the status panel");
  } finally {
    await service.removeSwitch(down.id);
  }
  await navigate(driver, "ai-chat");
}));
