// End-to-end: the AI chat in the real program against the development
// service. A user picks a provider, asks, and sees the reply stream in as
// Markdown; a follow-up carries the conversation; a link in a reply goes to
// the system's handler and the page stays; with the data plane unreachable
// the question is queued and shown, and its answer arrives once the service
// is back; a dropped file is checked and its text reaches the AI; an edited
// question is what a re-run sends; a project chat carries the project's prompt.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { By, Key } from "selenium-webdriver";
import {
  DevService,
  Harness,
  Teardown,
  call,
  choose,
  click,
  clickRevealed,
  closeOnboarding,
  screenshot,
  seedIds,
  typeInto,
  waitForOutboxIdle,
  waitForText,
  waitUntil,
} from "./support.mjs";

const teardown = new Teardown();
let service;
let home;
let driver;

before(async () => {
  service = await DevService.start({ name: "chat-devservice" });
  teardown.add("service", () => service.stop());
  home = await Harness.start({ service, env: { HEATHSTALL_PROBE_INTERVAL_MS: "100" } });
  teardown.add("home", () => home.stop());
  driver = await home.signedInSession();
  teardown.add("session", () => home.endSession(driver));
  // no onboarding checklist in place of the screen
  await closeOnboarding(driver, [seedIds.accounts.A.id, seedIds.accounts.B.id]);
  await waitUntil("the chat screen", async () => (await driver.findElements(By.css("aside[aria-label='Chats']"))).length === 1);
});
after(() => teardown.run());

const COMPOSER = "textarea[aria-label='Message']";
const composer = () => driver.findElement(By.css(COMPOSER));

// The bubbles of the open chat: [{role, text, streaming}].
const bubbles = () =>
  driver.executeScript(
    "return [...document.querySelectorAll('ol[aria-label=\"Messages\"] > li[data-role]')].map(li => ({ role: li.dataset.role, text: li.innerText, streaming: li.dataset.streaming === 'true' }));",
  );

// Waits for the stored reply of the stand-in AI to a question (it quotes the question).
const replyTo = (question, timeoutMs = 30000) =>
  waitUntil(`the reply to "${question}"`, async () => (await bubbles()).some((b) => b.role === "assistant" && !b.streaming && b.text.includes(question)), timeoutMs);

// (a failed send puts its text back: from an empty composer)
const ask = (text) => typeInto(driver, COMPOSER, [text, Key.ENTER], "the composer", { replace: true });
const pickProvider = (id) => choose(driver, "select[aria-label='Provider']", id, "the provider picker");

// AI requests the service received since `since`: their JSON bodies.
async function aiRequests(since) {
  const { entries } = await service.requestLog({ since, host: "api", method: "POST" });
  return entries.filter((e) => /\/messages$|\/chat\/completions$/.test(e.path)).map((e) => e.body);
}

test("a streamed Markdown reply, a follow-up with the conversation, a link to the system's handler", async () => {
  // a new chat, and the provider picked in the header
  await click(driver, "aside[aria-label='Chats'] button[aria-label='New Chat']", "New Chat");
  await waitUntil("the new chat open", async () => (await driver.findElements(By.css("section[aria-label='Conversation']"))).length === 1);
  await pickProvider("anthropic");

  const { last } = await service.requestLog();
  // the page notes whether a reply was ever drawn while it arrived, and how far it had got
  await driver.executeScript(`
    window.__streamed = [];
    window.__heights = [];
    new MutationObserver(() => {
      const b = document.querySelector("li[data-streaming='true']");
      if (!b) return;
      window.__streamed.push(b.innerText.length);
      const area = b.closest("ol").parentElement;
      window.__heights.push(area.scrollHeight);
      window.__view = area.clientHeight;
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  `);
  await ask("Show me some markdown please HS-REPLY-CHARS=5000");
  // for a person to look at: the reply while it streams (on a slow machine it
  // may be stored before it is that long, which is no fault)
  const midway = await waitUntil("a streaming reply of some length, or the stored one", () =>
    driver.executeScript(`
      const li = document.querySelector("li[data-streaming='true']");
      if (li) return li.innerText.length > 1200 ? "streaming" : false;
      return document.querySelector("ol[aria-label='Messages'] > li[data-role='assistant']") ? "stored" : false;`),
  20000, 20);
  if (midway === "streaming") await screenshot(driver, "chat-streaming");
  await waitUntil("the stored reply, drawn as Markdown", async () => {
    const list = await bubbles();
    return (
      list.length === 2 &&
      !list.some((b) => b.streaming) &&
      list[1].role === "assistant" &&
      (await driver.executeScript("return !!document.querySelector('ol[aria-label=\"Messages\"] > li[data-role=\"assistant\"] table');"))
    );
  });
  const rendered = await driver.executeScript(
    "const b = document.querySelector('ol[aria-label=\"Messages\"] > li[data-role=\"assistant\"]'); return { table: !!b.querySelector('table'), code: !!b.querySelector('pre code'), list: !!b.querySelector('ul li'), heading: !!b.querySelector('h2'), script: !!b.querySelector('script') };",
  );
  assert.deepEqual(rendered, { table: true, code: true, list: true, heading: true, script: false });
  // the reply was drawn piece by piece as it arrived
  const streamed = await driver.executeScript("return window.__streamed;");
  assert.ok(new Set(streamed).size >= 3, `streamed bubble sizes: ${streamed.join(",")}`);
  // while it grew, the scrolled content changed its height at most once a
  // view's height of growth (a reserve below the end), however many pieces
  // came; once stored nothing is left below the reply
  const [heights, view] = await driver.executeScript("return [window.__heights, window.__view];");
  const changes = heights.filter((v, i) => i > 0 && v !== heights[i - 1]).length;
  assert.ok(changes <= Math.ceil(Math.max(...heights) / view), `scrolled heights: ${heights.join(",")}; view ${view}; sizes: ${streamed.join(",")}`);
  const below = await driver.executeScript(
    "const area = document.querySelector('ol[aria-label=\"Messages\"]').parentElement; return area.lastElementChild.getBoundingClientRect().height;",
  );
  assert.equal(below, 0);
  await screenshot(driver, "chat-markdown-reply");

  // both rows went to the data API
  const writes = (await service.requestLog({ since: last, host: "auth", method: "POST", path: "/rest/v1/desktop_messages" })).entries;
  assert.equal(writes.filter((e) => e.status === 201).length, 2);

  // the follow-up carries the conversation
  const before = (await service.requestLog()).last;
  await ask("And a follow-up");
  await waitUntil("the follow-up's reply", async () => (await bubbles()).filter((b) => b.role === "assistant" && !b.streaming).length === 2);
  const [request] = await aiRequests(before);
  assert.deepEqual(
    request.messages.map((m) => m.role),
    ["user", "assistant", "user"],
  );
  assert.equal(request.messages[0].content, "Show me some markdown please HS-REPLY-CHARS=5000");
  assert.equal(request.messages[2].content, "And a follow-up");
  assert.match(request.messages[1].content, /A formatted stand-in answer/);

  // a link in the reply: the system's handler gets it, the page stays
  const opened = home.openedUrls().length;
  const where = await driver.executeScript("window.__stayed = true; return location.href;");
  await click(driver, "//ol[@aria-label='Messages']//a[normalize-space(.)='link to the docs']", "the reply's link");
  await waitUntil("the link handed to the system", () => home.openedUrls().length > opened);
  assert.equal(home.openedUrls().at(-1).url, "https://example.invalid/docs");
  assert.deepEqual(await driver.executeScript("return [location.href, window.__stayed === true];"), [where, true]);
  assert.equal((await bubbles()).length, 4);
});

test("offline: the question is queued and shown, the answer arrives once after the service is back", async () => {
  // the data plane unreachable: its readiness probe and the delivery of queued AI requests
  const down = await service.switch({ host: "api", method: "GET", path: "/ready", status: 503 });
  const refused = await service.switch({ host: "api", method: "POST", path: "/anthropic/v1/messages", status: 503 });
  await waitUntil(
    "the AI channel offline",
    async () => (await call(driver, "vdk_connection_state", {})).ok?.ai === "offline",
    30000,
  );
  const count = (await bubbles()).length;
  // the chat open: the one the first test made
  const { body: [{ id: chatId }] } = await service.rest("desktop_chats?select=id&order=created_at.desc&limit=1", home.accessToken());
  const { last } = await service.requestLog();
  await ask("Queued while offline");
  // the question is in the chat at once; nothing streams
  await waitUntil("the queued question shown", async () => (await bubbles()).some((b) => b.role === "user" && b.text.includes("Queued while offline")));
  assert.ok(!(await bubbles()).some((b) => b.streaming));
  const status = (await call(driver, "vdk_outbox_status", { args: {} })).ok;
  assert.ok(status.pending + status.in_flight >= 1, JSON.stringify(status));
  await screenshot(driver, "chat-queued");

  await service.removeSwitch(down.id);
  await service.removeSwitch(refused.id);
  await waitUntil(
    "the queued answer through realtime",
    async () => (await bubbles()).some((b) => b.role === "assistant" && b.text.includes("Queued while offline")),
    60000,
  );
  // the outbox is done with it, and the page shows what the service stored
  await waitForOutboxIdle(driver);
  const { body: stored } = await service.rest(`desktop_messages?select=id&chat_id=eq.${chatId}`, home.accessToken());
  await waitUntil("the chat as stored", async () => (await bubbles()).length >= stored.length);
  const list = await bubbles();
  assert.equal(stored.length, count + 2);
  assert.equal(list.length, count + 2);
  assert.equal(list.filter((b) => b.role === "assistant" && b.text.includes("Queued while offline")).length, 1);
  // delivered through the data plane, not streamed
  const streamed = (await aiRequests(last)).filter((b) => b?.stream === true);
  assert.equal(streamed.length, 0);
});

test("a dropped file is checked, shown as a chip, and its text reaches the AI", async () => {
  await driver.executeScript(`
    const file = new File(["Ward 7 handover: two admissions, one discharge."], "handover.txt", { type: "text/plain" });
    const data = new DataTransfer();
    data.items.add(file);
    const zone = document.querySelector("section[aria-label='Conversation']");
    for (const type of ["dragenter", "dragover", "drop"]) {
      zone.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
    }
  `);
  await waitUntil("the ready chip", () =>
    driver.executeScript("const c = document.querySelector('ul[aria-label=\"Attachments\"] li'); return c && c.dataset.status;").then((s) => s === "ready"),
  );
  await waitForText(driver, "handover.txt");
  const { last } = await service.requestLog();
  await ask("What does the attached file say?");
  await waitUntil("the reply", async () => (await aiRequests(last)).length === 1, 20000);
  const [request] = await aiRequests(last);
  const user = request.messages.at(-1).content;
  assert.match(user, /^What does the attached file say\?\n\nAttached files:/);
  assert.match(user, /Ward 7 handover: two admissions, one discharge\./);
  // the chip is gone once sent
  await waitUntil("the chips cleared", async () => (await driver.findElements(By.css("ul[aria-label='Attachments']"))).length === 0);
  await replyTo("What does the attached file say?");
});

// The banner's text, or null.
const banner = () =>
  driver.executeScript("const a = document.querySelector(\"section[aria-label='Conversation'] [role='alert']\"); return a ? a.innerText.trim() : null;");

// Clicks an action of a bubble (the actions show on hover; the click goes to the button itself).
const clickAction = (index, label) =>
  clickRevealed(
    driver,
    `(//ol[@aria-label='Messages']/li[@data-role])[${index < 0 ? `last()${index === -1 ? "" : index + 1}` : index + 1}]//button[@aria-label=${JSON.stringify(label)}]`,
    `the bubble's ${label}`,
  );

test("failures of the AI proxy: a 503 retried to success, a 401 not retried, a blocked reply with its text", async () => {
  const path = "/v1/anthropic/v1/messages";
  // a 503 once: the second attempt answers
  let { last } = await service.requestLog();
  await service.switch({ host: "api", method: "POST", path, status: 503, body: { error: { type: "overloaded_error", message: "busy" } }, times: 1 });
  await ask("Try again after a 503");
  await replyTo("Try again after a 503");
  const attempts = (await service.requestLog({ since: last, host: "api" })).entries.map((e) => `${e.method} ${e.path} ${e.status}`);
  assert.equal(attempts.filter((a) => a.startsWith(`POST ${path} `)).length, 2, attempts.join("\n"));

  // a 401: one attempt, the banner says why, no reply row
  ({ last } = await service.requestLog());
  let count = (await bubbles()).length;
  const refused = await service.switch({ host: "api", method: "POST", path, status: 401, body: { error: { type: "authentication_error", message: "bad token" } } });
  await ask("Refused with a 401");
  await waitUntil("the banner", async () => (await banner()) !== null, 20000);
  // the question comes back into the empty composer
  await waitUntil("the text back", async () => (await (await composer()).getAttribute("value")) === "Refused with a 401");
  // nothing of it is left to the outbox to try again
  await waitForOutboxIdle(driver);
  assert.equal((await aiRequests(last)).length, 1);
  assert.equal((await bubbles()).length, count + 1);
  await service.removeSwitch(refused.id);

  // a blocked reply
  count = (await bubbles()).length;
  await ask("Please HS-BLOCK this");
  await waitUntil("the blocked banner", async () => (await banner()) === "Message blocked by HeathStall compliance policy.", 20000).catch(async (err) => {
    await screenshot(driver, "chat-blocked-failed");
    throw new Error(`${err.message}; banner: ${await banner()}; bubbles: ${JSON.stringify((await bubbles()).slice(-3))}`);
  });
  await waitForOutboxIdle(driver);
  assert.equal((await bubbles()).length, count + 1);
  // the question stays, marked as not answered, and its text is not put back into the composer
  const question = (await bubbles()).at(-1);
  assert.equal(question.role, "user");
  assert.match(question.text, /Not answered: blocked by HeathStall compliance policy/);
  assert.equal(await (await composer()).getAttribute("value"), "");
  await screenshot(driver, "chat-blocked");
});

test("regenerate, fork and the message search", async () => {
  // regenerate the last reply: asked again without the old reply
  await ask("One more question");
  await replyTo("One more question");
  const count = (await bubbles()).length;
  const { last } = await service.requestLog();
  await clickAction(-1, "Regenerate");
  await waitUntil("the regenerated reply", async () => (await aiRequests(last)).length === 1 && (await bubbles()).length === count && !(await bubbles()).at(-1).streaming, 20000);
  const [request] = await aiRequests(last);
  assert.equal(request.messages.at(-1).content, "One more question");
  assert.equal(request.messages.filter((m) => m.content === "One more question").length, 1);

  // fork at the first message: a new chat with that message, opened
  await clickAction(0, "Fork");
  const title = () => driver.executeScript("const h = document.querySelector(\"section[aria-label='Conversation'] h2\"); return h ? h.textContent : null;");
  await waitUntil("the fork open", async () => (await title()) === "New Chat (fork)", 40000).catch(async (err) => {
    await screenshot(driver, "chat-fork-failed");
    throw new Error(`${err.message}; title: ${await title()}`);
  });
  await waitUntil("the fork's one message", async () => (await bubbles()).length === 1);

  // the message search lists hits and opens their chat
  await click(driver, "//aside[@aria-label='Chats']//button[normalize-space(.)='Messages']", "the chat list's Messages");
  await typeInto(driver, "aside[aria-label='Chats'] input[type='search']", "handover notes", "the message search");
  await waitForText(driver, "results");
  await screenshot(driver, "chat-search");
});

test("file checks: PASS, SANITISE and BLOCK chips; a blocked file keeps Send disabled", async () => {
  await driver.executeScript(`
    const files = [
      new File(["plain notes"], "pass.txt", { type: "text/plain" }),
      new File(["keep this\\nHS-VERDICT: SANITISE\\n"], "clean.txt", { type: "text/plain" }),
      new File(["HS-VERDICT: BLOCK\\n"], "bad.txt", { type: "text/plain" }),
    ];
    const data = new DataTransfer();
    for (const f of files) data.items.add(f);
    const zone = document.querySelector("section[aria-label='Conversation']");
    for (const type of ["dragenter", "dragover", "drop"]) {
      zone.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
    }
  `);
  const chips = () =>
    driver.executeScript("return [...document.querySelectorAll('ul[aria-label=\"Attachments\"] li')].map(c => [c.querySelector('span').title, c.dataset.status]);");
  await waitUntil("three checked chips", async () => (await chips()).length === 3 && !(await chips()).some(([, s]) => s === "scanning"), 30000);
  assert.deepEqual(Object.fromEntries(await chips()), { "pass.txt": "ready", "clean.txt": "sanitised", "bad.txt": "blocked" });
  await typeInto(driver, COMPOSER, "with a blocked file", "the composer");
  const send = await driver.findElement(By.css("button[aria-label='Send']"));
  assert.equal(await send.isEnabled(), false);
  await screenshot(driver, "chat-file-chips");
  await click(driver, "button[aria-label='Remove bad.txt']", "the chip's Remove");
  await waitUntil("Send enabled", () => send.isEnabled());
  await typeInto(driver, COMPOSER, Key.ENTER, "the composer");
  await waitUntil("the chips cleared", async () => (await driver.findElements(By.css("ul[aria-label='Attachments']"))).length === 0);
});

// A fresh chat, open, its provider picked: its row {id, account_id, owner_id}.
async function newChat() {
  const count = (await service.rest("desktop_chats?select=id", home.accessToken())).body.length;
  await click(driver, "aside[aria-label='Chats'] button[aria-label='New Chat']", "New Chat");
  await waitUntil("the new chat row", async () => (await service.rest("desktop_chats?select=id", home.accessToken())).body.length === count + 1);
  await waitUntil("the new chat open and empty", async () => (await driver.findElements(By.css("section[aria-label='Conversation']"))).length === 1 && (await bubbles()).length === 0);
  await pickProvider("anthropic");
  const { body } = await service.rest("desktop_chats?select=id,account_id,owner_id&order=created_at.desc&limit=1", home.accessToken());
  return body[0];
}

// The system prompt an AI request carries (a top-level field or a leading system message), or null.
function systemOf(body) {
  const top = body.system;
  if (typeof top === "string") return top;
  if (Array.isArray(top)) return top.map((b) => b.text).join("");
  const first = body.messages?.[0];
  return first?.role === "system" ? first.content : null;
}

test("editing a sent question and re-running sends the edited text", async () => {
  await newChat();
  await ask("The question as first asked");
  await replyTo("The question as first asked");
  const { last } = await service.requestLog();
  await clickAction(0, "Edit");
  const editor = await waitUntil("the editor", async () => (await driver.findElements(By.css("textarea[aria-label='Edit message']")))[0]);
  await waitUntil("the old text in the editor", async () => (await editor.getAttribute("value")) === "The question as first asked");
  await typeInto(driver, "textarea[aria-label='Edit message']", "The question as edited", "the editor", { replace: true });
  await waitUntil("the new text in the editor", async () => (await editor.getAttribute("value")) === "The question as edited");
  await click(driver, "//ol[@aria-label='Messages']//button[normalize-space(.)='Re-run']", "the editor's Re-run");
  await replyTo("The question as edited").catch(async (err) => {
    throw new Error(`${err.message}; banner: ${await banner()}; bubbles: ${JSON.stringify(await bubbles())}; requests: ${JSON.stringify(await aiRequests(last))}; editor: ${JSON.stringify(await driver.executeScript("return [...document.querySelectorAll('textarea')].map((e) => e.value);"))}`);
  });
  const requests = await aiRequests(last);
  assert.equal(requests.length, 1);
  const texts = requests[0].messages.filter((m) => m.role !== "system").map((m) => [m.role, m.content]);
  assert.deepEqual(texts, [["user", "The question as edited"]]);
  await waitUntil("the edited exchange alone in the chat", async () => {
    const list = await bubbles();
    return list.length === 2 && list[0].text.includes("The question as edited") && !list.some((b) => b.text.includes("first asked"));
  });
});

test("in a chat of a project, the project's prompt reaches the AI as the system prompt", async () => {
  const chat = await newChat();
  const made = await service.rest("desktop_projects", home.accessToken(), {
    method: "POST",
    headers: { Prefer: "return=representation" },
    body: { account_id: chat.account_id, owner_id: chat.owner_id, name: "Night shift", system_prompt: "Answer as the night shift's charge nurse." },
  });
  assert.equal(made.status, 201, JSON.stringify(made.body));
  // A chat's project is set when it is made, and no user's update moves it:
  // the service itself puts this one into the project.
  await service.moveChatIntoProject(chat.id, made.body[0].id, home.accessToken());
  const { last } = await service.requestLog();
  await ask("Who is on tonight?");
  await replyTo("Who is on tonight?");
  const [request] = await aiRequests(last);
  assert.equal(systemOf(request), "Answer as the night shift's charge nurse.");
  assert.equal(request.messages.at(-1).content, "Who is on tonight?");
});
