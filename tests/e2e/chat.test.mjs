// End-to-end: the AI chat in the real program against the development
// service. A user picks a provider, asks, and sees the reply stream in as
// Markdown; a follow-up carries the conversation; a link in a reply goes to
// the system's handler and the page stays; with the data plane unreachable
// the question is queued and shown, and its answer arrives once the service
// is back; a dropped file is checked and its text reaches the AI.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { By, Key } from "selenium-webdriver";
import { DevService, Harness, Teardown, call, screenshot, waitForText, waitUntil, sleep } from "./support.mjs";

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
  // the first start shows the onboarding checklist in place of the screen
  const close = await waitUntil("the onboarding checklist", async () => (await driver.findElements(By.css("button[aria-label='Close onboarding']")))[0], 30000);
  await close.click();
  await waitUntil("the chat screen", async () => (await driver.findElements(By.css("aside[aria-label='Chats']"))).length === 1);
});
after(() => teardown.run());

const conversation = () => driver.findElement(By.css("section[aria-label='Conversation']"));
const composer = () => driver.findElement(By.css("textarea[aria-label='Message']"));

// The bubbles of the open chat: [{role, text, streaming}].
const bubbles = () =>
  driver.executeScript(
    "return [...document.querySelectorAll('ol[aria-label=\"Messages\"] > li[data-role]')].map(li => ({ role: li.dataset.role, text: li.innerText, streaming: li.dataset.streaming === 'true' }));",
  );

async function ask(text) {
  const input = await composer();
  await waitUntil("the composer enabled", () => input.isEnabled());
  await input.sendKeys(text);
  await input.sendKeys(Key.ENTER);
}

// AI requests the service received since `since`: their JSON bodies.
async function aiRequests(since) {
  const { entries } = await service.requestLog({ since, host: "api", method: "POST" });
  return entries.filter((e) => /\/messages$|\/chat\/completions$/.test(e.path)).map((e) => e.body);
}

test("a streamed Markdown reply, a follow-up with the conversation, a link to the system's handler", async () => {
  // a new chat, and the provider picked in the header
  await driver.findElement(By.css("aside[aria-label='Chats'] button[aria-label='New Chat']")).click();
  await waitUntil("the new chat open", async () => (await driver.findElements(By.css("section[aria-label='Conversation']"))).length === 1);
  const picker = await waitUntil("the provider picker", async () => (await driver.findElements(By.css("select[aria-label='Provider']")))[0]);
  await picker.findElement(By.css("option[value='anthropic']")).click();

  const { last } = await service.requestLog();
  // the page notes whether a reply was ever drawn while it arrived, and how far it had got
  await driver.executeScript(`
    window.__streamed = [];
    new MutationObserver(() => {
      const b = document.querySelector("li[data-streaming='true']");
      if (b) window.__streamed.push(b.innerText.length);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  `);
  await ask("Show me some markdown please HS-REPLY-CHARS=5000");
  await waitUntil("the stored reply", async () => {
    const list = await bubbles();
    return list.length === 2 && !list.some((b) => b.streaming) && list[1].role === "assistant";
  });
  const rendered = await driver.executeScript(
    "const b = document.querySelector('ol[aria-label=\"Messages\"] > li[data-role=\"assistant\"]'); return { table: !!b.querySelector('table'), code: !!b.querySelector('pre code'), list: !!b.querySelector('ul li'), heading: !!b.querySelector('h2'), script: !!b.querySelector('script') };",
  );
  assert.deepEqual(rendered, { table: true, code: true, list: true, heading: true, script: false });
  // the reply was drawn piece by piece as it arrived
  const streamed = await driver.executeScript("return window.__streamed;");
  assert.ok(new Set(streamed).size >= 3, `streamed bubble sizes: ${streamed.join(",")}`);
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
  const link = await driver.findElement(By.xpath("//ol[@aria-label='Messages']//a[normalize-space(.)='link to the docs']"));
  await link.click();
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
  await sleep(1500);
  const list = await bubbles();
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
});
