// End-to-end: what shapes an AI request, and the AI chat's encrypted team
// chats, in the real program against the development service. A send with
// no provider picked fails in view and gives the text back; a skill written
// in Settings and chosen there sends its prompt to its own provider and
// model; a project without a prompt sends the digest of its checked file; in
// a team chat of an account that encrypts, the reply is stored sealed with
// the chat's group key and, with the data plane unreachable, the send fails
// in view instead of being queued.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { By, Key } from "selenium-webdriver";
import {
  DevService,
  Harness,
  Teardown,
  act,
  attachFile,
  bridgeCalls,
  call,
  choose,
  click,
  closeOnboarding,
  gcmOpen,
  navigate,
  outputDir,
  provision,
  repoRoot,
  screenshot,
  seedIds,
  typeInto,
  waitForOutboxIdle,
  waitForText,
  waitUntil,
  shotOnFailure,
} from "./support.mjs";

const keys = JSON.parse(readFileSync(join(repoRoot, "tools/devservice/seed/device-keys.json"), "utf8"));

const teardown = new Teardown();
let service;
let home;
let driver;

before(async () => {
  service = await DevService.start({ name: "chat2-devservice" });
  teardown.add("service", () => service.stop());
  // Each probe shows the channel "connecting" while it runs, and an encrypted
  // chat streams then: probes a second apart keep that window small.
  home = await Harness.start({ service, env: { HEATHSTALL_PROBE_INTERVAL_MS: "1000" } });
  teardown.add("home", () => home.stop());
  driver = await home.signedInSession();
  teardown.add("session", () => home.endSession(driver));
  // the demo user's laptop: it holds the group keys of the encrypted team chats
  await provision(driver, keys.devices.demoLaptop);
  // no onboarding checklist in place of the screen
  await closeOnboarding(driver, [seedIds.accounts.A.id, seedIds.accounts.B.id]);
  await waitUntil("the chat screen", async () => (await driver.findElements(By.css("aside[aria-label='Chats']"))).length === 1);
});
after(() => teardown.run());

// ---- the page ----

const COMPOSER = "textarea[aria-label='Message']";
const composer = () => driver.findElement(By.css(COMPOSER));

// The bubbles of the open chat: [{role, text, streaming}].
const bubbles = () =>
  driver.executeScript(
    "return [...document.querySelectorAll('ol[aria-label=\"Messages\"] > li[data-role]')].map(li => ({ role: li.dataset.role, text: li.innerText, streaming: li.dataset.streaming === 'true' }));",
  );

// The conversation's banner text, or null.
const banner = () =>
  driver.executeScript("const a = document.querySelector(\"section[aria-label='Conversation'] [role='alert']\"); return a ? a.innerText.trim() : null;");

// Waits for the stored reply of the stand-in AI to a question (it quotes the question).
const replyTo = (question, timeoutMs = 30000) =>
  waitUntil(`the reply to "${question}"`, async () => (await bubbles()).some((b) => b.role === "assistant" && !b.streaming && b.text.includes(question)), timeoutMs);

// (from an empty composer)
const ask = (text) => typeInto(driver, COMPOSER, [text, Key.ENTER], "the composer", { replace: true });
// Enter in the composer: what it holds is sent
const sendAgain = () => typeInto(driver, COMPOSER, Key.ENTER, "the composer");

const composerText = async () => (await composer()).getAttribute("value");

const xpathText = (text) => `normalize-space(.)=${JSON.stringify(text)}`;

// A button by its text or label.
const button = (name) => `//button[${xpathText(name)} or @aria-label=${JSON.stringify(name)}]`;
const press = (name) => click(driver, button(name), `the button "${name}"`);

const shot = (name) => screenshot(driver, name);

// On a failure the window as it was, beside the other screenshots.
const step = shotOnFailure("chat2", () => driver);

// A fresh AI chat, open: its row {id, account_id, owner_id}.
async function newChat() {
  const count = (await service.rest("desktop_chats?select=id", home.accessToken())).body.length;
  await press("New Chat");
  await waitUntil("the new chat row", async () => (await service.rest("desktop_chats?select=id", home.accessToken())).body.length === count + 1);
  await waitUntil("the new chat open and empty", async () => (await driver.findElements(By.css("section[aria-label='Conversation']"))).length === 1 && (await bubbles()).length === 0);
  const { body } = await service.rest("desktop_chats?select=id,account_id,owner_id&order=created_at.desc&limit=1", home.accessToken());
  return body[0];
}

const pickProvider = (id) => choose(driver, "select[aria-label='Provider']", id, "the provider picker");

// AI requests the service received since `since`: [{path, body}].
async function aiRequests(since) {
  const { entries } = await service.requestLog({ since, host: "api", method: "POST" });
  return entries.filter((e) => /\/messages$|\/chat\/completions$/.test(e.path)).map((e) => ({ path: e.path, body: e.body }));
}

// The system prompt an AI request carries (a top-level field or a leading system message), or null.
function systemOf(body) {
  const top = body.system;
  if (typeof top === "string") return top;
  if (Array.isArray(top)) return top.map((b) => b.text).join("");
  const first = body.messages?.[0];
  return first?.role === "system" ? first.content : null;
}

const rowsOf = async (chatId) =>
  (await service.rest(`desktop_messages?chat_id=eq.${chatId}&select=role,content,provider,model&order=created_at.asc,id.asc`, home.accessToken())).body;

// ---- the tests ----

test("a chat opened from the list after a start, no provider chosen yet: the pickers are set and the first question is answered", step("listed-chat", async () => {
  const title = "Welcome to HeathStall";
  await click(driver, `//aside[@aria-label='Chats']//button[.//span[${xpathText(title)}]]`, `the chat "${title}"`);
  await waitUntil(`"${title}" open`, async () =>
    (await driver.findElements(By.xpath(`//section[@aria-label='Conversation']//h2[${xpathText(title)}]`))).length === 1,
  );
  const picked = () => driver.executeScript("const s = document.querySelector(\"select[aria-label='Provider']\"); return s ? s.value : null;");
  await waitUntil("a provider in the picker", async () => Boolean(await picked()));
  const provider = await picked();
  const { last } = await service.requestLog();
  const question = "Who is on call in the east wing?";
  await ask(question);
  await replyTo(question);
  assert.equal(await banner(), null);
  assert.equal(await composerText(), "");
  // the question went to the provider the picker shows
  const sent = await aiRequests(last);
  assert.equal(sent.length, 1, JSON.stringify(sent));
  assert.equal(await picked(), provider);
  await shot("chat2-listed-chat");
}));

const NO_PROVIDER_CHOSEN = "Cannot send: no AI provider is chosen. Choose one above the conversation.";

test("no provider picked: the send fails in view, saying why in plain words, nothing goes out, the text comes back", step("no-provider", async () => {
  const chat = await newChat();
  // a new chat starts with a provider chosen: the user takes it away
  await pickProvider("");
  const { last } = await service.requestLog();
  await ask("Which ward needs cover tonight?");
  await waitUntil("the banner", async () => (await banner()) === NO_PROVIDER_CHOSEN, 10000).catch(async (err) => {
    throw new Error(`${err.message}; banner: ${await banner()}; composer: ${JSON.stringify(await composerText())}`);
  });
  await waitUntil("the text back in the composer", async () => (await composerText()) === "Which ward needs cover tonight?");
  await shot("chat2-no-provider");
  // dismissed, then tried again: it says so again
  await press("Dismiss");
  await waitUntil("the banner gone", async () => (await banner()) === null);
  await sendAgain();
  await waitUntil("the banner again", async () => (await banner()) === NO_PROVIDER_CHOSEN, 10000);
  await waitUntil("the text back again", async () => (await composerText()) === "Which ward needs cover tonight?");
  // nothing of it was left to the outbox
  await waitForOutboxIdle(driver);
  assert.deepEqual(await aiRequests(last), []);
  assert.deepEqual(await rowsOf(chat.id), []);
  assert.equal((await bubbles()).length, 0);

  // with a provider picked the same text goes out
  await pickProvider("anthropic");
  await sendAgain();
  await replyTo("Which ward needs cover tonight?");
  assert.equal(await banner(), null);
}));

test("a skill written in Settings and chosen there: its prompt, provider and model reach the request", step("skill", async () => {
  await navigate(driver, "settings");
  // (the sections above it still loading can move it between the wait and the click)
  const FORM = "//form[.//textarea]";
  await click(driver, button("+ New"), 'the skills\' "+ New"', {
    effect: async () => (await driver.findElements(By.xpath(FORM))).length > 0,
  });
  const field = (label) => `${FORM}//label[starts-with(normalize-space(.), ${JSON.stringify(label)})]//*[self::input or self::textarea or self::select]`;
  await typeInto(driver, field("Name"), "Rota helper", "the skill's name");
  await typeInto(driver, field("System prompt"), "Answer as the ward's rota coordinator, in one line.", "the skill's prompt");
  await choose(driver, field("Provider"), "openai", "the skill's provider");
  await choose(driver, field("Model"), "gpt-4o-mini", "the skill's model");
  await shot("chat2-skill-editor");
  // submitted from the keyboard: Enter in the name field
  await typeInto(driver, field("Name"), Key.ENTER, "the skill's name");

  // the list is back with the new skill; choosing it makes it the active one
  const row = `//button[.//span[${xpathText("Rota helper")}]]`;
  await click(driver, row, "the new skill", {
    effect: async () => (await driver.findElement(By.xpath(row)).getAttribute("aria-current")) === "true",
  });
  await shot("chat2-skill-active");
  const { body: skills } = await service.rest("desktop_skills?name=eq.Rota helper&select=system_prompt,provider,model,is_tenant_wide,is_builtin", home.accessToken());
  assert.deepEqual(skills, [{ system_prompt: "Answer as the ward's rota coordinator, in one line.", provider: "openai", model: "gpt-4o-mini", is_tenant_wide: false, is_builtin: false }]);

  await navigate(driver, "ai-chat");
  await newChat();
  // the picker says Anthropic; the skill's provider wins
  await pickProvider("anthropic");
  await waitForText(driver, "Rota helper");
  const { last } = await service.requestLog();
  await ask("Who covers the night shift?");
  await replyTo("Who covers the night shift?");
  await shot("chat2-skill-chat");
  const requests = await aiRequests(last);
  assert.equal(requests.length, 1, JSON.stringify(requests));
  const [{ path, body }] = requests;
  assert.equal(path, "/v1/openai/v1/chat/completions");
  assert.equal(body.model, "gpt-4o-mini");
  assert.equal(systemOf(body), "Answer as the ward's rota coordinator, in one line.");
  assert.equal(body.messages.at(-1).content, "Who covers the night shift?");

  // the skill is put aside for the tests after this one
  await press("Remove active skill");
  await waitUntil("the skill chip gone", async () => (await driver.findElements(By.css("button[aria-label='Remove active skill']"))).length === 0);
}));

test("a project without a prompt: its checked text file reaches the request as the digest", step("digest", async () => {
  await navigate(driver, "projects");
  await press("New project");
  await typeInto(driver, "input[placeholder='Project name']", ["Night rota", Key.ENTER], "the project's name");
  await waitUntil("the project open", async () => (await driver.findElements(By.xpath(`//h1[${xpathText("Night rota")}] | //h2[${xpathText("Night rota")}]`))).length > 0);
  const { body: made } = await service.rest("desktop_projects?name=eq.Night rota&select=id,account_id,system_prompt", home.accessToken());
  assert.equal(made.length, 1);
  assert.ok(!made[0].system_prompt, JSON.stringify(made[0]));

  // the file goes through the chooser and the check, as a user uploads it
  const text = "Night rota: Alex on ward 7, Sam on ward 9.\n";
  const dir = join(outputDir, "chat2-files");
  mkdirSync(dir, { recursive: true });
  const path = join(dir, "rota.txt");
  writeFileSync(path, text);
  await attachFile(driver, "input[type='file'][aria-label='Project file']", path, "the project's file chooser");
  await waitForText(driver, "text/plain · pass");
  await shot("chat2-project-file");

  // a chat of that project
  await navigate(driver, "ai-chat");
  const chat = await newChat();
  // A chat's project is set when it is made, and no user's update moves it:
  // the service itself puts this one into the project.
  await service.moveChatIntoProject(chat.id, made[0].id, home.accessToken());
  await pickProvider("anthropic");
  const { last } = await service.requestLog();
  await ask("Who is on ward 9?");
  await replyTo("Who is on ward 9?");
  const [request, ...more] = await aiRequests(last);
  assert.equal(more.length, 0);
  assert.equal(systemOf(request.body), `Project files available for reference:\n\n--- rota.txt ---\n${text}\n`);
  assert.equal(request.body.messages.at(-1).content, "Who is on ward 9?");
}));

test("an encrypted team chat: the reply is stored sealed; offline the send fails in view and nothing is queued", step("encrypted", async () => {
  const chatId = seedIds.chats.teamB;
  const groupKey = Buffer.from(keys.groupKeys.teamB, "base64");
  const { body: settings } = await service.rest(`desktop_chat_settings?account_id=eq.${seedIds.accounts.B.id}&select=encryption_mode`, home.accessToken());
  assert.notEqual(settings[0]?.encryption_mode ?? "rls_only", "rls_only");

  await click(driver, `//aside[@aria-label='Chats']//button[contains(., 'Case strategy')]`, "the chat Case strategy");
  await waitUntil("the chat open with its opened history", async () => (await bubbles()).some((b) => b.text.includes("Received, reviewing it now.")));
  await pickProvider("anthropic");
  const before = (await rowsOf(chatId)).length;
  const question = "Summarise the case file for me";
  await ask(question);
  await replyTo(question);
  await shot("chat2-encrypted-reply");

  const rows = await rowsOf(chatId);
  assert.equal(rows.length, before + 2);
  const [userRow, replyRow] = rows.slice(-2);
  for (const row of [userRow, replyRow]) {
    assert.equal(row.content.plaintext, undefined, "no text in clear");
    assert.deepEqual(Object.keys(row.content).sort(), ["ciphertext", "iv"]);
  }
  assert.equal(replyRow.role, "assistant");
  assert.equal(gcmOpen(groupKey, userRow.content).toString("utf8"), question);
  const reply = gcmOpen(groupKey, replyRow.content).toString("utf8");
  assert.ok(reply.includes(question), reply);
  assert.ok(!JSON.stringify(replyRow).includes(question));

  // the data plane's readiness failing: the AI channel goes offline
  const down = await service.switch({ host: "api", method: "GET", path: "/ready", status: 503 });
  try {
    await waitUntil("the AI channel offline", async () => (await call(driver, "vdk_connection_state", {})).ok?.ai === "offline", 30000);
    const queuedBefore = (await call(driver, "vdk_outbox_list", { args: { limit: 500 } })).ok.rows.length;
    const { last } = await service.requestLog();
    await typeInto(driver, COMPOSER, "Is this queued while offline?", "the composer", { replace: true });
    await waitUntil("the question typed", async () => (await composerText()) === "Is this queued while offline?");
    // sent while the channel reads "offline", between two probes (each shows it "connecting" while it runs)
    await act(
      driver,
      COMPOSER,
      "the composer",
      async (input) => {
        if ((await call(driver, "vdk_connection_state", {})).ok?.ai !== "offline") return act.again("the AI channel was not offline");
        await input.sendKeys(Key.ENTER);
      },
      { mode: "type" },
    );
    await waitUntil("the refusal", async () => (await banner()) === "This encrypted chat cannot queue AI requests while offline", 30000).catch(async (err) => {
      throw new Error(`${err.message}; banner: ${await banner()}; composer: ${JSON.stringify(await composerText())}; calls: ${JSON.stringify((await bridgeCalls(driver)).slice(-8))}`);
    });
    await waitUntil("the text back in the composer", async () => (await composerText()) === "Is this queued while offline?");
    await shot("chat2-encrypted-offline");
    // (the send has ended: its text is back)
    const listedNow = (await call(driver, "vdk_outbox_list", { args: { limit: 500 } })).ok.rows;
    assert.equal(listedNow.length, queuedBefore, JSON.stringify(listedNow));
    assert.ok(!listedNow.some((r) => r.channel === "ai"), JSON.stringify(listedNow));
    const status = (await call(driver, "vdk_outbox_status", { args: {} })).ok;
    assert.equal(status.pending + status.in_flight, 0, JSON.stringify(status));
    assert.deepEqual(await aiRequests(last), []);
    assert.equal((await rowsOf(chatId)).length, before + 2);
  } finally {
    await service.removeSwitch(down.id);
  }
}));
