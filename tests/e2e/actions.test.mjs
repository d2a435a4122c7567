// End-to-end: actions that do what they say or say why not, in the real
// program against a fresh development service. Regenerate keeps the old reply
// until the new one is stored and never asks a question this device cannot
// read; a fork holds the user's own messages and the AI's replies or says why
// it cannot; an attachment that could not be checked says so and Send says it
// goes without it; Archive is offered only where the service allows it and a
// refused one says so; "Start team chat" leaves out project members who are
// no longer active in the account; a team chat whose member could not be
// added is completed by the retry. Each screen is shot at 640x480 and
// 1920x1080 in the three themes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { By, Key } from "selenium-webdriver";
import {
  DevService,
  Harness,
  Teardown,
  choose,
  click,
  clickRevealed,
  closeOnboarding,
  navigate,
  openTeamChat,
  seedIds,
  shotOnFailure,
  themedShots,
  typeInto,
  waitForText,
  waitUntil,
} from "./support.mjs";

const teardown = new Teardown();
let service;
let home;
let driver;

const A = seedIds.accounts.A.id;
const B = seedIds.accounts.B.id;
const AI_PATH = "/v1/anthropic/v1/messages";
const FORK_OTHERS =
  "This conversation holds messages of other members up to that point: a fork can copy only your own messages and the AI's replies.";
const UNREADABLE = "This question cannot be read on this device, so it cannot be asked again.";

before(async () => {
  service = await DevService.start({ name: "actions-devservice" });
  teardown.add("service", () => service.stop());
  // the monitor's first probe comes at once: the AI channel is known to be up before the first question
  home = await Harness.start({ service, env: { HEATHSTALL_PROBE_INTERVAL_MS: "100" } });
  teardown.add("home", () => home.stop());
  driver = await home.signedInSession();
  teardown.add("session", () => home.endSession(driver));
  await closeOnboarding(driver, [A, B]);
  await waitUntil("the chat screen", async () => (await driver.findElements(By.css("aside[aria-label='Chats']"))).length === 1);
});
after(() => teardown.run());

const step = shotOnFailure("actions", () => driver);

// ---- screenshots: two window sizes, three themes ----

const shots = (name, arrange) => themedShots(driver, name, arrange);

// ---- the AI chat ----

const COMPOSER = "textarea[aria-label='Message']";

// The bubbles of the open chat: [{id, role, text, streaming}].
const bubbles = () =>
  driver.executeScript(
    "return [...document.querySelectorAll('ol[aria-label=\"Messages\"] > li[data-role]')].map(li => ({ id: li.dataset.messageId ?? null, role: li.dataset.role, text: li.innerText, streaming: li.dataset.streaming === 'true' }));",
  );

// The conversation's banner text, or null.
const banner = () =>
  driver.executeScript("const a = document.querySelector(\"section[aria-label='Conversation'] [role='alert']\"); return a ? a.innerText.trim() : null;");

// Clicks an action of a bubble (index from the end when negative): the actions show under the pointer.
const clickAction = (index, label) =>
  clickRevealed(
    driver,
    `(//ol[@aria-label='Messages']/li[@data-role])[${index < 0 ? `last()${index === -1 ? "" : index + 1}` : index + 1}]//button[@aria-label=${JSON.stringify(label)}]`,
    `the bubble's ${label}`,
  );
const clickActionOf = (messageId, label) =>
  clickRevealed(driver, `li[data-message-id="${messageId}"] button[aria-label="${label}"]`, `the ${label} of message ${messageId}`);

const ask = (text) => typeInto(driver, COMPOSER, [text, Key.ENTER], "the composer", { replace: true });

const settledReplyTo = (question) =>
  waitUntil(`the stored reply to "${question}"`, async () => {
    const list = await bubbles();
    const last = list.at(-1);
    return last?.role === "assistant" && !last.streaming && last.id !== null && last.text.includes(question);
  }, 30000);

// Waits until the open conversation is the chat with this title.
const titled = (title) =>
  waitUntil(`the chat "${title}" open`, async () => (await driver.findElements(By.xpath(`//section[@aria-label='Conversation']//h2[normalize-space(.)=${JSON.stringify(title)}]`))).length > 0, 30000);

async function openChat(title) {
  await click(driver, `//aside[@aria-label='Chats']//button[.//span[normalize-space(.)=${JSON.stringify(title)}]]`, `the chat "${title}"`);
  await titled(title);
}

async function aiRequests(since) {
  const { entries } = await service.requestLog({ since, host: "api", method: "POST" });
  return entries.filter((e) => e.path === AI_PATH);
}

// A new chat, open, its provider picked.
async function newChat() {
  await click(driver, "aside[aria-label='Chats'] button[aria-label='New Chat']", "New Chat");
  await waitUntil("the new chat open and empty", async () => (await driver.findElements(By.css("section[aria-label='Conversation']"))).length === 1 && (await bubbles()).length === 0);
  await choose(driver, "select[aria-label='Provider']", "anthropic", "the provider picker");
}

const DISMISS = "section[aria-label='Conversation'] [role='alert'] button[aria-label='Dismiss']";
const dismissBanner = async () => {
  if ((await driver.findElements(By.css(DISMISS))).length > 0) await click(driver, DISMISS, "the banner's Dismiss");
};

test(
  "regenerate: a refused re-run keeps the reply and says why; a good one replaces it; a question this device cannot read is not asked",
  step("regenerate", async () => {
    await newChat();
    await ask("Tell me about ward rounds");
    await settledReplyTo("Tell me about ward rounds");
    const before = await bubbles();
    const oldReply = before.at(-1);

    // the AI proxy refuses the re-run
    let { last } = await service.requestLog();
    const refused = await service.switch({ host: "api", method: "POST", path: AI_PATH, status: 401, body: { error: { type: "authentication_error", message: "bad token" } } });
    await clickAction(-1, "Regenerate");
    await waitUntil("the banner", async () => (await banner()) !== null, 20000);
    assert.match(await banner(), /bad token/);
    assert.equal((await aiRequests(last)).length, 1);
    assert.deepEqual((await bubbles()).map((b) => b.id), before.map((b) => b.id));
    await shots("actions-regenerate-refused");
    await service.removeSwitch(refused.id);
    await dismissBanner();

    // answered: the new reply takes the old one's place
    ({ last } = await service.requestLog());
    await clickAction(-1, "Regenerate");
    await waitUntil("the new reply in the old one's place", async () => {
      const list = await bubbles();
      return list.length === before.length && list.at(-1).id !== oldReply.id && list.at(-1).id !== null && !list.at(-1).streaming;
    }, 30000);
    assert.equal((await aiRequests(last)).length, 1);
    assert.equal(await banner(), null);

    // an encrypted question this device holds no key for
    await service.insertAsService("desktop_messages", [{ chat_id: seedIds.chats.teamB, content: { plaintext: "An earlier answer" }, role: "assistant" }]);
    await openChat("Case strategy");
    await waitForText(driver, "An earlier answer");
    ({ last } = await service.requestLog());
    const count = (await bubbles()).length;
    await clickAction(-1, "Regenerate");
    await waitUntil("the reason", async () => (await banner()) === UNREADABLE, 20000);
    assert.equal((await aiRequests(last)).length, 0);
    assert.equal((await bubbles()).length, count);
  }),
);

test(
  "fork: over another member's message it says why and makes nothing; at the user's own message it opens the copy",
  step("fork", async () => {
    await openChat("Care team");
    await waitForText(driver, "On it, I will post a summary by noon.");
    await clickActionOf(seedIds.messages.teamAFromTeammate, "Fork");
    await waitUntil("the reason", async () => (await banner()) === FORK_OTHERS, 20000);
    const forks = async () => (await service.rest("desktop_chats?select=id&title=like.*(fork)", home.accessToken())).body;
    assert.deepEqual(await forks(), []);
    await shots("actions-fork-refused");

    await clickActionOf(seedIds.messages.teamAFromDemo, "Fork");
    await openedFork();
    assert.equal((await forks()).length, 1);
    const texts = (await bubbles()).map((b) => b.text);
    assert.equal(texts.length, 1);
    assert.match(texts[0], /^Morning all/);
  }),
);

async function openedFork() {
  await titled("Care team (fork)");
  await waitUntil("the fork's message", async () => (await bubbles()).length === 1);
}

// Drops files (name, text, type) on the conversation as the page's own drop handling receives them.
const dropFiles = (files) =>
  driver.executeScript(
    `const data = new DataTransfer();
     for (const [name, text, type] of arguments[0]) data.items.add(new File([text], name, { type }));
     const zone = document.querySelector("section[aria-label='Conversation']");
     for (const type of ["dragenter", "dragover", "drop"]) zone.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));`,
    files,
  );
const chips = () =>
  driver.executeScript("return [...document.querySelectorAll('ul[aria-label=\"Attachments\"] li')].map(c => ({ name: c.querySelector('span').title, status: c.dataset.status, text: c.innerText }));");

test(
  "attachments: one the gateway could not check and one refused show why; Send says what it leaves out and the request goes without them",
  step("attachments", async () => {
    await newChat();
    await service.switch({ host: "gateway", path: "/analyse", status: 503, body: "down", times: 1 });
    await dropFiles([["down.txt", "ward notes", "text/plain"]]);
    await waitUntil("the chip of down.txt checked", async () => (await chips()).some((c) => c.name === "down.txt" && c.status !== "scanning"), 30000);
    await dropFiles([["run.exe", "MZ", "application/x-msdownload"]]);
    await waitUntil("two checked chips", async () => (await chips()).length === 2 && (await chips()).every((c) => c.status !== "scanning"), 30000);
    const byName = Object.fromEntries((await chips()).map((c) => [c.name, c]));
    assert.equal(byName["down.txt"].status, "error");
    assert.match(byName["down.txt"].text, /Not attached/);
    assert.match(byName["down.txt"].text, /Orvane Gateway returned 503/);
    assert.equal(byName["run.exe"].status, "blocked");
    assert.match(byName["run.exe"].text, /File type application\/x-msdownload is not supported/);
    const note = await driver.findElement(By.css("section[aria-label='Conversation'] p[role='status']"));
    assert.equal(await note.getText(), "Will not be sent: down.txt (Orvane Gateway returned 503)");
    const send = await driver.findElement(By.css("button[aria-label='Send']"));
    assert.equal(await send.getAttribute("title"), "Send without down.txt");
    await typeInto(driver, COMPOSER, "Sent without the file", "the composer");
    // a blocked file keeps Send off
    assert.equal(await send.isEnabled(), false);
    await shots("actions-attachments");

    await click(driver, "button[aria-label='Remove run.exe']", "the chip's Remove");
    await waitUntil("Send enabled", () => send.isEnabled());
    const { last } = await service.requestLog();
    await typeInto(driver, COMPOSER, Key.ENTER, "the composer");
    await settledReplyTo("Sent without the file");
    const [request] = await aiRequests(last);
    assert.equal(request.body.messages.at(-1).content, "Sent without the file");
    await waitUntil("the chips cleared", async () => (await driver.findElements(By.css("ul[aria-label='Attachments']"))).length === 0);
  }),
);

// ---- projects ----

async function openProject(name) {
  await click(driver, `//button[starts-with(normalize-space(.), ${JSON.stringify(name)})]`, `the project "${name}"`);
  await waitUntil(`the project "${name}" open`, async () => (await driver.findElements(By.xpath(`//h2[normalize-space(.)=${JSON.stringify(name)}]`))).length > 0);
}
const located = (what, css) => waitUntil(what, async () => (await driver.findElements(By.css(css)))[0]);

test(
  "projects: no Archive where the user may not archive; a refused archiving says so; 'Start team chat' leaves out a member who left and opens the chat",
  step("projects", async () => {
    const [brook] = await service.insertAsService("desktop_projects", [{ account_id: B, owner_id: seedIds.users.ownerB.id, name: "Brook matters" }]);
    await service.insertAsService("desktop_project_members", [{ project_id: brook.id, user_id: seedIds.users.demo.id, role: "contributor", invited_by: seedIds.users.ownerB.id }]);
    const alpha = seedIds.projects.alpha.id;
    await service.insertAsService("desktop_project_members", [{ project_id: alpha, user_id: seedIds.users.outsider.id, role: "contributor", invited_by: seedIds.users.demo.id }]);
    await navigate(driver, "projects");

    // a contributor to another's project in an account the user does not administer
    await openProject("Brook matters");
    await waitForText(driver, "Files (0)");
    assert.equal((await driver.findElements(By.xpath("//button[normalize-space(.)='Archive']"))).length, 0);

    // the service changes no row
    await openProject("Clinical Notes Assistant");
    await waitUntil("Archive offered", async () => (await driver.findElements(By.xpath("//button[normalize-space(.)='Archive']"))).length > 0);
    await service.switch({ host: "auth", method: "PATCH", path: "/rest/v1/desktop_projects", status: 200, body: [], times: 1 });
    await click(driver, "//button[normalize-space(.)='Archive']", "Archive");
    await waitForText(driver, "The project was not archived: only its owner or an administrator of its account may archive it.");
    await shots("actions-archive-refused");
    const [row] = (await service.rest(`desktop_projects?id=eq.${alpha}&select=status`, home.accessToken())).body;
    assert.equal(row.status, "active");

    // "Start team chat": the outsider (not in the account) is not chosen, and is named
    await click(driver, "//button[@role='tab' and normalize-space(.)='Chats']", "the project's Chats tab");
    await click(driver, "//button[normalize-space(.)='Start team chat']", "Start team chat");
    const note = await located("the note", "p[role='note']");
    assert.equal(await note.getText(), `Not active in the account, so not added: ${seedIds.users.outsider.id.slice(0, 12)}...`);
    await waitUntil("Sam chosen", async () => (await driver.findElement(By.xpath("//ul[@aria-label='Members']//button[contains(., 'Sam Taylor')]")).getAttribute("aria-pressed")) === "true");
    await typeInto(driver, "input[placeholder='Chat title…']", "Ward round", "the chat's title");
    // the form, with its note, in view in a small window too
    await shots("actions-start-chat", () => driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", note));
    const { last } = await service.requestLog();
    await click(driver, "//button[normalize-space(.)='Start']", "Start");
    await waitUntil("the team chat open", async () => (await driver.findElements(By.xpath("//section[@aria-label='Team chat']//button[normalize-space(.)='Ward round']"))).length > 0, 30000);
    const added = (await service.requestLog({ since: last, host: "auth", method: "POST", path: "/rest/v1/desktop_chat_members" })).entries;
    assert.deepEqual(added.map((e) => e.status), [201]);
  }),
);

// ---- team chats ----

test(
  "a new team chat whose member could not be added says why; Create again completes that chat",
  step("new-team-chat", async () => {
    await openTeamChat(driver);
    const FORM = "//form[@aria-label='New team chat']";
    await click(driver, "//button[@role='tab' and normalize-space(.)='Team Chats']", "the Team Chats tab");
    await click(driver, "button[aria-label='New team chat']", "New team chat");
    await typeInto(driver, `${FORM}//input[@placeholder='Chat title…']`, "Night shift", "the chat's title");
    await click(driver, `${FORM}//button[@role='checkbox' and contains(., 'Sam Taylor')]`, "Sam in the form");
    await service.switch({ host: "auth", method: "POST", path: "/rest/v1/desktop_chat_members", status: 500, body: { message: "member store unavailable" }, times: 1 });
    await click(driver, `${FORM}//button[normalize-space(.)='Create']`, "Create");
    const alert = await located("the form's alert", "form[aria-label='New team chat'] [role='alert']");
    assert.equal(await alert.getText(), "member store unavailable");
    await shots("actions-new-team-chat-refused");
    await click(driver, `${FORM}//button[normalize-space(.)='Create']`, "Create again");
    await waitUntil("the team chat open", async () => (await driver.findElements(By.xpath("//section[@aria-label='Team chat']//button[normalize-space(.)='Night shift']"))).length > 0, 30000);
    const chats = (await service.rest("desktop_chats?title=eq.Night%20shift&select=id", home.accessToken())).body;
    assert.equal(chats.length, 1);
    const members = (await service.rest(`desktop_chat_members?chat_id=eq.${chats[0].id}&select=user_id`, home.accessToken())).body;
    assert.deepEqual(members.map((m) => m.user_id), [seedIds.users.teammate.id]);
  }),
);
