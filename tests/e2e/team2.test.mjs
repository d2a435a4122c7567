// End-to-end: team messaging in a plain (row-rules only) account, in the real
// program against a fresh development service. The demo user signs in; the
// teammate is played by this test through the data API and the realtime
// client. Plain direct messages both ways, the teammate's presence dot,
// cancel and retry from the outbox queue panel, and desktop notifications
// for a mention and for direct messages, read from a recording notification
// server on the harness's own session bus.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { createClient } from "@supabase/supabase-js";
import WebSocket from "ws";
import { By } from "selenium-webdriver";
import {
  DevService,
  Harness,
  Teardown,
  bubbleState,
  bridgeCalls,
  call,
  click,
  navigate,
  openTeamChat,
  repoRoot,
  screenshot,
  seedIds,
  send,
  tokenOf,
  waitForBubble,
  waitForText,
  waitUntil,
  xpathText,
  shotOnFailure,
} from "./support.mjs";

const devProfile = JSON.parse(readFileSync(join(repoRoot, "config/service/dev.json"), "utf8"));
const U = seedIds.users;
const ACCOUNT_A = seedIds.accounts.A.id;
const TEAM_CHAT = seedIds.chats.teamA;

const teardown = new Teardown();
let service;
let home;
let driver;
let samToken;

// On a failure the window as it was, beside the other screenshots.
const step = shotOnFailure("team2", () => driver);

// ---- the teammate ----
async function samPosts(table, body) {
  const r = await service.rest(table, samToken, { method: "POST", body, headers: { Prefer: "return=minimal" } });
  assert.equal(r.status, 201, JSON.stringify(r.body));
}
const samWritesDm = (text) =>
  samPosts("desktop_direct_messages", { sender_id: U.teammate.id, recipient_id: U.demo.id, content: { plaintext: text } });
const samWritesInTeamChat = (text) =>
  samPosts("desktop_messages", { chat_id: TEAM_CHAT, sender_id: U.teammate.id, role: "user", content: { plaintext: text } });

async function storedDmTexts() {
  const r = await service.rest(
    `desktop_direct_messages?select=content&sender_id=eq.${U.demo.id}&recipient_id=eq.${U.teammate.id}`,
    samToken,
  );
  assert.equal(r.status, 200);
  return r.body.map((row) => row.content?.plaintext);
}

// The teammate's own realtime client, as the desktop makes one (the token on
// the socket, set before any join).
async function realtimeClientOf(token) {
  const client = createClient(service.origins.auth, devProfile.supabaseAnonKey, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    realtime: { transport: WebSocket },
    global: { headers: { Authorization: `Bearer ${token}` } },
  });
  await client.realtime.setAuth(token);
  return client;
}

// ---- the page ----
const partnerPresence = () =>
  driver.executeScript(
    `const dot = document.querySelector('section[aria-label="Direct messages"] header p [data-presence]');
     return dot ? dot.getAttribute('data-presence') : null;`,
  );

const QUEUE_PANEL = '//aside[@aria-label="Outbox queue"]';
async function openQueuePanel() {
  await click(driver, `//footer//button[starts-with(normalize-space(.), "Queue · ")]`, "the queue count in the status bar");
  await waitUntil("the queue panel", async () => (await driver.findElements(By.xpath(QUEUE_PANEL))).length > 0);
}
const queueRow = (channel) => `${QUEUE_PANEL}//li[.//span[${xpathText(channel)}]]`;

// The desktop notifications recorded since `from` (an index into the list).
const notifiedSince = (from) => home.notifications().slice(from);
async function waitForNotification(from, summary) {
  return waitUntil(`the desktop notification "${summary}"`, () =>
    notifiedSince(from).find((n) => n.summary === summary),
  );
}

before(async () => {
  service = await DevService.start({ name: "team2-devservice" });
  teardown.add("service", () => service.stop());
  home = await Harness.start({ service, notifications: true });
  teardown.add("home", () => home.stop());
  samToken = await tokenOf(service, U.teammate.email);
  driver = await home.signedInSession();
  teardown.add("session", () => home.endSession(driver));
});

after(() => teardown.run());

describe("plain direct messages", () => {
  test("the account keeps its texts readable by the service: both ways as {plaintext}", step("dm-plain", async () => {
    const mode = await service.rest(`desktop_chat_settings?select=encryption_mode&account_id=eq.${ACCOUNT_A}`, samToken);
    assert.deepEqual(mode.body, [{ encryption_mode: "rls_only" }]);

    await openTeamChat(driver);
    await click(driver, `//ul[@aria-label="Conversations"]//button[contains(., "Sam Taylor")]`, "Sam's conversation");
    await waitUntil("the thread", async () => (await bubbleState(driver, "Sent you the notes.")) !== null);
    const text = "Plain hello to Sam";
    await send(driver, text);
    await waitForBubble(driver, text, ["sent"]);
    const r = await service.rest(
      `desktop_direct_messages?select=recipient_id,content&sender_id=eq.${U.demo.id}&order=created_at.desc&limit=1`,
      samToken,
    );
    assert.deepEqual(r.body, [{ recipient_id: U.teammate.id, content: { plaintext: text } }]);

    await samWritesDm("Plain reply from Sam");
    await waitForBubble(driver, "Plain reply from Sam", ["sent"]);
  }));

  test("the teammate's presence dot: online once Sam joins the account's presence, offline once Sam leaves", step("presence", async () => {
    assert.equal(await partnerPresence(), "offline");
    const client = await realtimeClientOf(samToken);
    teardown.add("sam's realtime", () => client.removeAllChannels());
    const channel = client.channel(`presence:${ACCOUNT_A}`, { config: { presence: { key: U.teammate.id } } });
    await new Promise((resolve, reject) => {
      channel.subscribe((status, err) => {
        if (status === "SUBSCRIBED") resolve();
        else if (status === "CHANNEL_ERROR" || status === "TIMED_OUT") reject(err ?? new Error(status));
      });
    });
    const tracked = await channel.track({
      userId: U.teammate.id,
      status: "online",
      customMessage: "On call",
      lastSeen: new Date().toISOString(),
    });
    assert.equal(tracked, "ok");
    await waitUntil("Sam shown online", async () => (await partnerPresence()) === "online");
    const header = await driver.findElement(By.css('section[aria-label="Direct messages"] header')).getText();
    assert.match(header, /Online/);
    await screenshot(driver, "team2-dm-plain-presence");

    await client.removeChannel(channel);
    await waitUntil("Sam shown offline", async () => (await partnerPresence()) === "offline");
  }));
});

describe("the outbox queue panel", () => {
  // a failed case leaves no switch behind for the next
  afterEach(() => service.clearSwitches());
  test("a queued direct message cancelled from the panel never reaches the service", step("panel-cancel", async () => {
    const down = await service.switch({
      host: "auth",
      method: "POST",
      path: "/rest/v1/desktop_direct_messages",
      status: 503,
      times: 1000,
    });
    const text = "Cancelled before delivery";
    await send(driver, text);
    await waitForBubble(driver, text, ["retrying"], 20000);
    await openQueuePanel();
    await waitUntil("the row listed", async () => (await driver.findElements(By.xpath(queueRow("im")))).length > 0);
    await bridgeCalls(driver, "vdk_outbox_cancel"); // from here on the page's calls are recorded
    // Cancel is refused while the row is in flight (the button is then
    // disabled): it is pressed until the row has gone.
    const rowGone = async () => (await driver.findElements(By.xpath(queueRow("im")))).length === 0;
    await click(driver, `${queueRow("im")}//button[${xpathText("Cancel")}]`, "the row's Cancel", { effect: rowGone }).catch(async (err) => {
      const answers = (await bridgeCalls(driver, "vdk_outbox_cancel")).map((c) => c.reply ?? c.error);
      throw new Error(`${err.message}; the cancel's answers: ${JSON.stringify(answers)}`);
    });
    await waitUntil("the row cancelled", rowGone, 30000, 250);
    await waitForText(driver, "Queue is empty.");
    await waitUntil("the bubble gone", async () => (await bubbleState(driver, text)) === null);
    await click(driver, `${QUEUE_PANEL}//button[@aria-label="Close queue viewer"]`, "Close queue viewer");

    await service.removeSwitch(down.id);
    // The conversation's next message goes out; the cancelled one would have gone first.
    const next = "Sent after the cancelled one";
    await send(driver, next);
    await waitForBubble(driver, next, ["sent"], 40000);
    const stored = await storedDmTexts();
    assert.ok(stored.includes(next), JSON.stringify(stored));
    assert.ok(!stored.includes(text), JSON.stringify(stored));
  }));

  test("a failed team-chat message retried from the panel is delivered", step("panel-retry", async () => {
    await click(driver, `//button[@role="tab" and ${xpathText("Team Chats")}]`, "the Team Chats tab");
    await click(driver, `//ul[@aria-label="Team chats"]//button[contains(., "Care team")]`, "the Care team chat");
    await waitUntil("the thread", async () => (await bubbleState(driver, "On it, I will post a summary by noon.")) !== null);
    await service.switch({ host: "auth", method: "POST", path: "/rest/v1/desktop_messages", status: 503, times: 1 });
    const text = "Retried from the queue";
    await send(driver, text);
    await waitForBubble(driver, text, ["failed"]);
    await openQueuePanel();
    const row = await driver.wait(async () => (await driver.findElements(By.xpath(queueRow("chat"))))[0], 20000);
    assert.match(await row.getText(), /failed/);
    // a failed row offers Retry alone
    assert.equal((await row.findElements(By.xpath(`.//button[${xpathText("Cancel")}]`))).length, 0);
    await screenshot(driver, "team2-queue-panel-failed");
    await click(driver, `${queueRow("chat")}//button[${xpathText("Retry")}]`, "Retry in the panel");
    await waitForBubble(driver, text, ["sent"]);
    await waitForText(driver, "Queue is empty.");
    await click(driver, `${QUEUE_PANEL}//button[@aria-label="Close queue viewer"]`, "Close queue viewer");
    const r = await service.rest(`desktop_messages?select=content&chat_id=eq.${TEAM_CHAT}&sender_id=eq.${U.demo.id}`, samToken);
    assert.equal(r.body.filter((row) => row.content?.plaintext === text).length, 1, JSON.stringify(r.body));
  }));
});

describe("desktop notifications", () => {
  test("a mention in a team chat that is not on screen: \"Mention\", with sound", step("mention", async () => {
    // the direct messages again: the team chat is no longer on screen
    await click(driver, `//button[@role="tab" and ${xpathText("DMs")}]`, "the DMs tab");
    const from = home.notifications().length;
    await samWritesInTeamChat("@demo can you check the rota for tonight?");
    const n = await waitForNotification(from, "Mention");
    assert.equal(n.body, "You were mentioned in a chat");
    assert.equal(n.hints["sound-name"], "default");
  }));

  test("a direct message while another screen is open: \"New Message\"", step("dm-alert", async () => {
    await navigate(driver, "notifications");
    await waitUntil("the notifications screen", async () =>
      (await driver.findElements(By.css('section[aria-label="Direct messages"]'))).length === 0,
    );
    const from = home.notifications().length;
    await samWritesDm("Are you free for a call?");
    const n = await waitForNotification(from, "New Message");
    assert.equal(n.body, "You have a new direct message");
  }));

  test("direct messages switched off give none; a silent mention comes without sound", step("prefs", async () => {
    await service.insertAsService(
      "desktop_notification_prefs",
      [
        { user_id: U.demo.id, type: "direct_message", enabled: false, silent: false },
        { user_id: U.demo.id, type: "mention", enabled: true, silent: true },
      ],
      "user_id,type",
    );
    const from = home.notifications().length;
    const { last } = await service.requestLog({ host: "auth" });
    await samWritesDm("This one stays quiet");
    // The program has its answer for the direct message's preference ...
    await waitUntil("the direct message's preference read", async () => {
      const { entries } = await service.requestLog({
        host: "auth",
        method: "GET",
        path: "/rest/v1/desktop_notification_prefs",
        since: last,
      });
      return entries.some((e) => e.query.includes("direct_message") && e.status === 200);
    });
    // ... and a mention after it is shown, silent: by then the quiet
    // message had its turn.
    await samWritesInTeamChat('@"Demo User" the rota is done');
    const n = await waitForNotification(from, "Mention");
    assert.equal(n.hints["sound-name"], undefined);
    assert.deepEqual(
      notifiedSince(from).map((x) => x.summary),
      ["Mention"],
    );
  }));

  test("a body with markup reaches a markup-reading server escaped: it shows as written", step("markup", async () => {
    const from = home.notifications().length;
    const summary = "Sam <i>& co</i>";
    const body = '<b>Sam</b> & <a href="https://example.invalid/">you</a>';
    assert.deepEqual(await call(driver, "plugin:notification|notify", { options: { title: summary, body } }), { ok: null });
    const n = await waitForNotification(from, summary);
    assert.equal(n.body, "&lt;b&gt;Sam&lt;/b&gt; &amp; &lt;a href=&quot;https://example.invalid/&quot;&gt;you&lt;/a&gt;");
  }));
});
