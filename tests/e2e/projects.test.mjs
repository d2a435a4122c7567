// End-to-end: projects, the MCP hub's tool calls and checkpoints, and the
// audit log, in the real program against a fresh development service.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { By, Key } from "selenium-webdriver";
import {
  DevService,
  Harness,
  Teardown,
  attachFile,
  chooseAccount,
  choose,
  click,
  closeOnboarding,
  navigate as navigateTo,
  outputDir,
  pageText,
  screenshot,
  seedIds,
  setValue,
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

before(async () => {
  service = await DevService.start({ name: "projects-devservice" });
  teardown.add("service", () => service.stop());
  home = await Harness.start({ service });
  teardown.add("home", () => home.stop());
  // The hub is down when the program starts (the MCP tools test lifts it).
  await service.switch({ host: "mcp", method: "GET", path: "/health", status: 503 });
  driver = await home.signedInSession();
  teardown.add("session", () => home.endSession(driver));
  await dismissOnboarding();
});

after(() => teardown.run());

// ---- page helpers ----

const xpathText = (text) => (text.includes("'") ? `concat('${text.split("'").join(`', "'", '`)}')` : `'${text}'`);

// The onboarding checklist shows once per account in place of the screen.
const dismissOnboarding = () => closeOnboarding(driver, [A, B]);

const shot = (name) => screenshot(driver, name);

const headingXpath = (name) => `//h1[normalize-space(.)=${xpathText(name)}] | //h2[normalize-space(.)=${xpathText(name)}]`;
async function heading(name, timeoutMs = 20000) {
  return waitUntil(`the heading "${name}"`, async () => (await driver.findElements(By.xpath(headingXpath(name))))[0], timeoutMs);
}

// A button by its text or label (within an XPath).
const button = (name, within = "") => `${within}//button[normalize-space(.)=${xpathText(name)} or @aria-label=${xpathText(name)}]`;
const press = (name, within = "") => click(driver, button(name, within), `the button "${name}"`);

// The active account, as the sidebar's account switcher sets it.
const switchAccount = (accountId) => chooseAccount(driver, accountId);

async function logSince(since, filter) {
  return (await service.requestLog({ since, ...filter })).entries;
}

// A call the hub holds for a person's decision (amend_record), as the demo user.
async function holdCall(args) {
  const token = home.accessToken();
  const res = await fetch(`${service.origins.mcp}/mcp`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}`, "X-Account-Id": A },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name: "amend_record", arguments: args } }),
  });
  const answer = await res.json();
  return answer.result._meta.checkpoint_id;
}

// A list the screen had already read shows a new checkpoint at its next poll
// (every 15 s); two polls' time leaves room for a loaded machine.
const checkpointXpath = (agentStart) => `//li[starts-with(@aria-label, 'Checkpoint ')][.//*[starts-with(normalize-space(.), ${xpathText(`Agent: ${agentStart}`)})]]`;
const checkpointItem = (agentStart) =>
  waitUntil(`the checkpoint of ${agentStart}`, async () => (await driver.findElements(By.xpath(checkpointXpath(agentStart))))[0], 35000);

async function checkpointRow(id) {
  const { body } = await service.rest(`mcp_checkpoints?id=eq.${id}&select=status,resolution_reason`, home.accessToken());
  return body[0];
}

// ---- projects ----

// A file for the chooser: written to the e2e output folder, handed to the hidden input.
function chooserFile(name, text) {
  const dir = join(outputDir, "projects-files");
  mkdirSync(dir, { recursive: true });
  const path = join(dir, name);
  writeFileSync(path, text);
  return path;
}

const upload = (path) => attachFile(driver, "input[type='file'][aria-label='Project file']", path, "the project's file chooser");
const navigate = (screen) => navigateTo(driver, screen);

describe("projects", () => {
  test("create with a prompt; a passing and a blocked upload; invite; 'Start' opens the chat; archive", async () => {
    const since = (await service.requestLog()).last;
    await switchAccount(A);
    await navigate("projects");
    await press("New project");
    await typeInto(driver, "textarea[placeholder='System prompt (optional)']", "Answer as the ward's pharmacist.", "the project's prompt");
    await typeInto(driver, "input[placeholder='Project name']", ["  Ward 7 medicines  ", Key.ENTER], "the project's name");
    await heading("Ward 7 medicines");
    const { body: made } = await service.rest(`desktop_projects?name=eq.Ward 7 medicines&select=id,system_prompt,status`, home.accessToken());
    assert.equal(made.length, 1);
    assert.deepEqual({ prompt: made[0].system_prompt, status: made[0].status }, { prompt: "Answer as the ward's pharmacist.", status: "active" });
    const projectId = made[0].id;

    await upload(chooserFile("dosing.md", "Dosing table\n"));
    await waitForText(driver, "dosing.md");
    await waitForText(driver, "13 B · text/markdown · pass");
    await upload(chooserFile("leak.md", "Leak\nHS-VERDICT: BLOCK\n"));
    await waitForText(driver, "dev-marker-block");
    await waitUntil("the Files tab to count one file", async () => (await driver.findElements(By.xpath("//button[@role='tab'][normalize-space(.)='Files (1)']"))).length === 1);
    const shown = await pageText(driver);
    assert.ok(!shown.includes("leak.md") && shown.includes("dev-marker-block"), shown);
    assert.equal((await logSince(since, { host: "gateway", path: "/analyse" })).length, 2);
    await shot("projects-files");

    await click(driver, "//button[@role='tab'][normalize-space(.)='Members']", "the Members tab");
    await typeInto(driver, "input[placeholder='User UUID']", `  ${seedIds.users.teammate.id}  `, "the member's id");
    await press("Invite Members");
    // the member is named from the project's account
    await waitForText(driver, "sam.taylor@heathstall.test");
    assert.ok((await pageText(driver)).includes("Sam Taylor"));
    const { body: members } = await service.rest(`desktop_project_members?project_id=eq.${projectId}&select=user_id,role`, home.accessToken());
    assert.deepEqual(members, [{ user_id: seedIds.users.teammate.id, role: "contributor" }]);

    await click(driver, "//button[@role='tab'][normalize-space(.)='Chats']", "the Chats tab");
    await waitForText(driver, "No project chats yet.");
    await press("Start team chat");
    await waitUntil("the invited member chosen", async () => (await driver.findElements(By.xpath("//button[@aria-pressed='true'][contains(., 'Sam Taylor')]"))).length === 1);
    await typeInto(driver, "input[placeholder='Chat title…']", "Medicines round", "the chat's title");
    await shot("projects-start-chat");
    await press("Start");
    await heading("Team Chat");
    await shot("projects-started-chat-open");
    const { body: chats } = await service.rest(`desktop_chats?project_id=eq.${projectId}&select=id,title,is_team_chat`, home.accessToken());
    assert.deepEqual(chats.map((c) => [c.title, c.is_team_chat]), [["Medicines round", true]]);
    const { body: chatMembers } = await service.rest(`desktop_chat_members?chat_id=eq.${chats[0].id}&select=user_id,role`, home.accessToken());
    assert.deepEqual(chatMembers, [{ user_id: seedIds.users.teammate.id, role: "contributor" }]);

    await navigate("projects");
    await click(driver, "//button[starts-with(normalize-space(.), 'Ward 7 medicines')]", "the project Ward 7 medicines");
    await heading("Ward 7 medicines");
    await press("Archive");
    await waitUntil("the Archive button to go", async () => (await driver.findElements(By.xpath("//button[normalize-space(.)='Archive']"))).length === 0);
    await waitForText(driver, "archived");
    await shot("projects-archived");
    const { body: archived } = await service.rest(`desktop_projects?id=eq.${projectId}&select=status`, home.accessToken());
    assert.deepEqual(archived, [{ status: "archived" }]);

    // an AI message in the project's chat goes out with the project's prompt
    await navigate("ai-chat");
    const listed = "//aside[@aria-label='Chats']//button[contains(., 'Medicines round')]";
    await click(driver, listed, "the chat Medicines round");
    await waitUntil("the project's chat open", async () => (await driver.findElement(By.xpath(listed)).getAttribute("aria-current")) === "true");
    await choose(driver, "select[aria-label='Provider']", "anthropic", "the provider picker");
    const askedSince = (await service.requestLog()).last;
    await typeInto(driver, "textarea[aria-label='Message']", ["Which dose for the round?", Key.ENTER], "the composer");
    const asked = await waitUntil("the AI request", async () => {
      const bodies = (await logSince(askedSince, { host: "api", method: "POST" })).filter((e) => /\/messages$|\/chat\/completions$/.test(e.path)).map((e) => e.body);
      return bodies.find((b) => JSON.stringify(b).includes("Which dose for the round?"));
    }, 30000).catch(async (err) => {
      throw new Error(`${err.message}; the page reads: ${JSON.stringify(await pageText(driver))}`);
    });
    const prompt = asked.system ?? asked.messages.filter((m) => m.role === "system").map((m) => m.content);
    assert.ok(JSON.stringify(prompt).includes(JSON.stringify("Answer as the ward's pharmacist.").slice(1, -1)), JSON.stringify(asked));
  });
});

// ---- MCP tools ----

describe("MCP tools", () => {
  test("restricted without the permission (the hub down or not), unavailable while the hub is down and back within 35 s", async () => {
    // In B the demo user is a plain member: no desktop.mcp.view.
    await switchAccount(B);
    await navigate("mcp-tools");
    await heading("Access restricted");
    await switchAccount(A);
    await heading("MCP Hub unavailable");
    assert.match(await pageText(driver), /The MCP Hub at 127\.0\.0\.1 is not responding\./);
    await service.clearSwitches();
    const cleared = Date.now();
    await heading("MCP Tools", 36000);
    assert.ok(Date.now() - cleared <= 35000, `the notice stayed ${Date.now() - cleared} ms`);
  });

  test("a held call is listed; Approve with '  ok  ' sends 'ok' and the item leaves; the expired one cannot be resolved; a refusal shows and the item stays", async () => {
    const held = await holdCall({ record_id: "r-17", change: "allergy: penicillin", api_key: "sk-e2e-not-shown" });
    await navigate("ai-chat");
    await navigate("mcp-tools");
    const item = await checkpointItem("desktop-agen");
    const itemXpath = checkpointXpath("desktop-agen");
    await press("Details", itemXpath);
    await waitForText(driver, "Taint context");
    const shown = await pageText(driver);
    assert.ok(!shown.includes("sk-e2e-not-shown") && !shown.includes("hs_dev_tok_"), "the taint context is masked");
    await shot("projects-mcp-tools-pending-checkpoint");

    // The expired one: marked, both buttons disabled.
    const expiredItems = await driver.findElements(By.xpath(`//li[starts-with(@aria-label, 'Checkpoint document-store')]`));
    assert.equal(expiredItems.length, 1);
    assert.match(await expiredItems[0].getText(), /\(expired\)/);
    const expired = "//li[starts-with(@aria-label, 'Checkpoint document-store')]";
    assert.equal(await driver.findElement(By.xpath(button("Approve", expired))).isEnabled(), false);
    assert.equal(await driver.findElement(By.xpath(button("Reject", expired))).isEnabled(), false);

    await typeInto(driver, `${itemXpath}//input[@placeholder='Reason (optional)']`, "  ok  ", "the checkpoint's reason");
    await press("Approve", itemXpath);
    await waitUntil("the held call's item to leave", async () => (await driver.findElements(By.xpath(`//li[.//*[starts-with(normalize-space(.), 'Agent: desktop-agen')]]`))).length === 0);
    assert.deepEqual(await checkpointRow(held), { status: "approved", resolution_reason: "ok" });

    // Another reviewer resolves the seeded checkpoint first; the page still offers it until its next poll.
    const seeded = await checkpointItem("heathstall-d");
    const other = await service.rest("rpc/resolve_checkpoint", home.accessToken(), {
      method: "POST",
      body: { p_checkpoint_id: seedIds.checkpoints.pending, p_approved: false, p_reason: "by another reviewer" },
    });
    assert.equal(other.status, 204);
    const seededXpath = checkpointXpath("heathstall-d");
    await press("Approve", seededXpath);
    await waitUntil("the refusal", async () => /Checkpoint already resolved/.test(await seeded.getText()), 10000);
    assert.ok(await seeded.isDisplayed());
    assert.equal(await driver.findElement(By.xpath(button("Approve", seededXpath))).isEnabled(), true);
    assert.deepEqual(await checkpointRow(seedIds.checkpoints.pending), { status: "rejected", resolution_reason: "by another reviewer" });
  });
});

// ---- tool calls in the AI chat ----

describe("'/tool' in the AI chat", () => {
  test("each verdict, a held call, a tool error, a JSON-RPC error and a hub 500: the card's texts; blocked content never in the page; arguments masked; nothing to the AI", async () => {
    await switchAccount(A);
    await navigate("ai-chat");
    await click(driver, "aside[aria-label='Chats'] button[aria-label='New Chat']", "New Chat");
    // found afresh each time: the conversation is drawn again once the new chat is stored
    const COMPOSER = "textarea[aria-label='Message']";
    await waitUntil("the hub's tools offered", async () => ((await driver.findElement(By.css(COMPOSER)).getAttribute("placeholder")) ?? "").includes("/tool"), 40000);
    // the page notes whether the blocked result's marker was ever in the document
    await driver.executeScript(`
      window.__markerSeen = false;
      new MutationObserver(() => { if (document.documentElement.outerHTML.includes(arguments[0])) window.__markerSeen = true; })
        .observe(document.documentElement, { subtree: true, childList: true, characterData: true, attributes: true });`, "HS-MCP-BLOCKED-CONTENT-7c1e");
    const since = (await service.requestLog()).last;

    const cases = [
      { command: '/tool read_record {"record_id":"r-1"}', tool: "read_record", shows: ["Record r-1: no open actions."] },
      { command: "/tool lookup_patient Jo", tool: "lookup_patient", shows: ["Warning", "PII", "Jo Example, jo@example.invalid"] },
      { command: "/tool fetch_policy", tool: "fetch_policy", shows: ["Sanitised", "CREDENTIALS", "Shared secret: [REDACTED by inspection]"] },
      { command: '/tool export_records {"ward":"7"}', tool: "export_records", shows: ["Blocked", "DATA_EXFILTRATION", "Bulk export of patient records is blocked by the account's policy"] },
      { command: '/tool amend_record {"record_id":"r-9","api_key":"sk-e2e-tool-secret"}', tool: "amend_record", shows: ["Awaiting human oversight approval"] },
      { command: "/tool web_search heathstall", tool: "web_search", shows: ["The search failed: the web-search server is disconnected"] },
      {
        command: "/tool read_record r-2",
        tool: "read_record",
        shows: ["Tool invocation failed"],
        sw: { host: "mcp", method: "POST", path: "/mcp", status: 200, body: { jsonrpc: "2.0", id: 1, error: { code: -32000, message: "The tool crashed" } }, times: 1 },
      },
      { command: "/tool read_record r-3", tool: "read_record", shows: ["Tool invocation failed"], sw: { host: "mcp", method: "POST", path: "/mcp", status: 500, body: { error: "down" }, times: 1 } },
    ];
    for (const c of cases) {
      if (c.sw) await service.switch(c.sw);
      const before = (await driver.findElements(By.css(`[aria-label='Tool call ${c.tool}']`))).length;
      await typeInto(driver, COMPOSER, [c.command, Key.ENTER], "the composer");
      let shown = "";
      await waitUntil(`the card of "${c.command}"`, async () => {
        const cards = await driver.findElements(By.css(`[aria-label='Tool call ${c.tool}']`));
        if (cards.length <= before) return false;
        shown = await cards[cards.length - 1].getText();
        return c.shows.every((t) => shown.includes(t));
      }, 30000).catch((err) => {
        throw new Error(`${err.message}; the card reads: ${JSON.stringify(shown)}`);
      });
    }
    await shot("projects-tool-cards");
    const page = await driver.getPageSource();
    assert.equal(await driver.executeScript("return window.__markerSeen;"), false, "the blocked result's content reached the page");
    assert.ok(!page.includes("HS-MCP-BLOCKED-CONTENT-7c1e"));
    assert.ok(!page.includes("sk-e2e-tool-secret"), "the arguments are masked");
    const ai = (await logSince(since, { host: "api", method: "POST" })).filter((e) => /\/messages$|\/chat\/completions$/.test(e.path));
    assert.deepEqual(ai, [], "a tool call sends nothing to the AI");
    const hub = (await logSince(since, { host: "mcp", method: "POST", path: "/mcp" })).filter((e) => e.body?.method === "tools/call");
    assert.equal(hub.length, cases.length);
  });
});

// ---- audit log ----

describe("audit log", () => {
  test("nothing fetched on open; the day bounds go out in UTC; a failure keeps the rows", async () => {
    const since = (await service.requestLog()).last;
    await navigate("audit-log");
    await heading("Audit Log");
    await waitForText(driver, "Set your filters and press Search to load audit entries.");

    await setValue(driver, "(//input[@type='date'])[1]", "2025-11-29", "the first day");
    await setValue(driver, "(//input[@type='date'])[2]", "2025-11-30", "the last day");
    await press("Search");
    await waitUntil("the rows", async () => (await driver.findElements(By.css("table tbody tr"))).length > 0);
    // one read since the screen opened: the search's (a read on open would come before it)
    const reads = await logSince(since, { host: "auth", method: "GET", path: "/rest/v1/audit_logs" });
    assert.equal(reads.length, 1, JSON.stringify(reads.map((r) => r.query)));
    const q = new URLSearchParams(reads[0].query);
    assert.deepEqual(q.getAll("created_at"), ["gte.2025-11-29T00:00:00.000Z", "lte.2025-11-30T23:59:59.999Z"]);
    assert.equal((await driver.findElements(By.css("table tbody tr"))).length, 200);
    await shot("projects-audit-log");

    await service.switch({ host: "auth", method: "GET", path: "/rest/v1/audit_logs", status: 500, body: { code: "XX000", message: "The audit store is unavailable" }, times: 1 });
    await typeInto(driver, "input[placeholder='e.g. usage_exported']", "login", "the event type");
    await press("Search");
    await waitForText(driver, "The audit store is unavailable");
    assert.equal((await driver.findElements(By.css("table tbody tr"))).length, 200);
  });
});
