// End-to-end: the whole service away, in the real program. The development
// service's process is stopped (issuer, data API, realtime, AI proxy and data
// plane all gone) and started again on the same ports and data, twice: once
// with the encrypted account active (Brook Legal, "full_e2ee": a direct
// message to Bailey and the team chat "Case strategy"), once with the plain
// one (Acme Health, "rls_only": an AI question, direct messages to Sam and the
// team chat "Care team"). What is typed while the service is gone shows at
// once as queued, stays through a thread read again, a reload of the page and
// a restart of the program while the service is still gone (the shell, not
// the sign-in screen, with the queued bubbles and the status bar's queue
// count), and once the service is back it is delivered once each, in the
// order typed, with no user action; the AI question is answered once.
//
// The program runs with HEATHSTALL_RETRY_SCALE_PCT=1, so every retry delay of
// the outbox is 1 % of the product's: the whole retry schedule (12 attempts
// of a direct message, 500 ms doubled up to 60 s: about 6 minutes) passes in
// under 4 s, and each outage here lasts far longer. No row may end failed.
//
// Then: a send that can be neither decided nor sealed (a conversation whose
// encryption mode this session never read, after a start without the
// service) is refused with the reason and its text stays in its own
// conversation; and, against a service whose tokens live 70 s, live updates
// come back after the access token expired while the issuer's token route was
// failing (a teammate's message reaches the open thread without a reload).
// The status bar's "IM" dot following the socket is offline.test.mjs's.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { By } from "selenium-webdriver";
import {
  DevService,
  Harness,
  Teardown,
  aiBubbles,
  ask,
  call,
  chooseAccount,
  closeOnboarding,
  gcmOpen,
  openAiChat,
  openDm,
  openEnvelope,
  openTeam,
  openTeamChat,
  outboxRows,
  outboxRowsText,
  pageLog,
  pageText,
  provision,
  queueCount,
  reloadPage,
  repoRoot,
  restartProgram,
  screenshot,
  seedIds,
  send,
  shotOnFailure,
  startSignedIn,
  storedChatMessages,
  storedDms,
  takeServiceAway,
  threadComposerText,
  tokenOf,
  waitForBubble,
  waitForOutboxIdle,
  waitForShell,
  waitForText,
  waitUntil,
  waitingState,
} from "./support.mjs";

const keys = JSON.parse(readFileSync(join(repoRoot, "tools/devservice/seed/device-keys.json"), "utf8"));
const U = seedIds.users;
const A = seedIds.accounts.A;
const B = seedIds.accounts.B;
const UNREACHABLE = "Cannot reach the HeathStall service.";
const THEME_KEY = "heathstall-theme";
const SIZES = [
  [640, 480],
  [1920, 1080],
];

const teardown = new Teardown();
let service;
let home;
let driver = null;
const step = shotOnFailure("outage", () => driver);

before(async () => {
  ({ service, home, driver } = await startSignedIn(teardown, {
    name: "outage-devservice",
    restartable: true,
    env: { HEATHSTALL_RETRY_SCALE_PCT: "1", HEATHSTALL_PROBE_INTERVAL_MS: "200" },
  }));
  await provision(driver, keys.devices.demoLaptop);
  // no account's onboarding checklist stands in front of the screens
  await closeOnboarding(driver, [A.id, B.id]);
});
after(() => teardown.run());

// ---- the page ----

// The account in force, chosen in the sidebar's picker.
const switchAccount = (accountId) => chooseAccount(driver, accountId);

// The bubbles of the open thread: [text, outbox state].
const bubbles = () =>
  driver.executeScript(
    `return [...document.querySelectorAll('ul[aria-label="Messages"] > li')].map((l) => [l.querySelector('div')?.textContent ?? null, l.getAttribute('data-outbox')]);`,
  );
const waiting = (state) => state === "queued" || state === "retrying";
const UNAVAILABLE = "[Encrypted — not available on this device]";

async function assertNothingFailed(what) {
  const rows = await outboxRows(driver);
  assert.deepEqual(
    rows.filter((r) => r.state === "failed_terminal").map((r) => [r.channel, r.last_error]),
    [],
    `${what}: no row failed`,
  );
}

// ---- the stored rows, as the service holds them ----

describe("the whole service away", () => {
  test(
    "the encrypted account: direct messages and a team-chat message typed offline are kept, queued, and delivered once, in order",
    step("encrypted", async () => {
      await switchAccount(B.id);
      await openTeamChat(driver);
      // One message delivered in each conversation while the service answers (what a send needs is read then).
      await openDm(driver, U.ownerB.name);
      await send(driver, "Before the outage, to Bailey");
      await waitForBubble(driver, "Before the outage, to Bailey", ["sent"]);
      await openTeam(driver, "Case strategy");
      await send(driver, "Before the outage, to the case team");
      await waitForBubble(driver, "Before the outage, to the case team", ["sent"]);
      const since = new Date().toISOString();

      await takeServiceAway(driver, service);
      const dms = ["Sealed while offline, first", "Sealed while offline, second"];
      const team = "Sealed for the case team while offline";
      await openDm(driver, U.ownerB.name);
      for (const text of dms) {
        await send(driver, text);
        await waitForBubble(driver, text, ["queued", "retrying"]);
      }
      await openTeam(driver, "Case strategy");
      await send(driver, team);
      await waitForBubble(driver, team, ["queued", "retrying"]);
      await waitUntil("the queue count", async () => (await queueCount(driver)) === 3);
      await screenshot(driver, "outage-encrypted-queued");

      // A thread read again (another conversation and back), then a reload of the page.
      await openDm(driver, U.ownerB.name);
      for (const text of dms) await waitForBubble(driver, text, ["queued", "retrying"]);
      await reloadPage(driver);
      await waitForShell(driver);
      await openTeamChat(driver);
      await openTeam(driver, "Case strategy");
      // This device cannot open its own queued message of an encrypted team
      // chat once the page has been reloaded: the chat's group key is read
      // from the service. The bubble stays, queued, with the placeholder.
      await waitUntil(
        "the queued team-chat bubble after the reload",
        async () => (await bubbles()).some(([text, state]) => [team, UNAVAILABLE].includes(text) && waiting(state)),
      );

      driver = await restartProgram(home, driver);
      await waitForText(driver, UNREACHABLE, 30000);
      await waitUntil("the queue count after the restart", async () => (await queueCount(driver)) === 3, 20000);
      await openTeamChat(driver);
      await openDm(driver, U.ownerB.name);
      for (const text of dms) await waitForBubble(driver, text, ["queued", "retrying"], 20000);
      await screenshot(driver, "outage-encrypted-after-restart");
      await assertNothingFailed("after the restart");

      await service.restart();
      for (const text of dms) await waitForBubble(driver, text, ["sent"], 60000);
      await waitUntil("the queue emptied", async () => (await queueCount(driver)) === null, 60000);
      await screenshot(driver, "outage-encrypted-delivered");

      const bailey = await tokenOf(service, U.ownerB.email);
      const storedDm = await storedDms(service, bailey, U.demo.id, U.ownerB.id, since);
      const opened = storedDm.map((r) => openEnvelope(r.content["bailey-laptop"], keys.devices.ownerBLaptop.privateJwk));
      assert.deepEqual(opened, dms, "each direct message once, in the order typed");
      const storedTeam = await storedChatMessages(service, bailey, seedIds.chats.teamB, since);
      const teamKey = Buffer.from(keys.groupKeys.teamB, "base64");
      assert.deepEqual(
        storedTeam.map((r) => gcmOpen(teamKey, r.content).toString("utf8")),
        [team],
        "the team-chat message once",
      );
      assert.deepEqual(await outboxRows(driver), [], `the outbox is empty: ${await outboxRowsText(driver)}`);
    }),
  );
  test(
    "the plain account: an AI question and messages typed offline are kept through a restart and delivered once, in order; the AI answers once",
    step("plain", async () => {
      await switchAccount(A.id);
      await openDm(driver, U.teammate.name);
      await send(driver, "Before the outage, to Sam");
      await waitForBubble(driver, "Before the outage, to Sam", ["sent"]);
      await openTeam(driver, "Care team");
      await send(driver, "Before the outage, to the care team");
      await waitForBubble(driver, "Before the outage, to the care team", ["sent"]);
      await openAiChat(driver, "Welcome to HeathStall", { provider: "anthropic" });
      await ask(driver, "Before the outage, a question");
      await waitUntil("the answer before the outage", async () =>
        (await aiBubbles(driver)).some(([role, text]) => role === "assistant" && text.includes("Before the outage, a question")), 30000);
      const since = new Date().toISOString();

      await takeServiceAway(driver, service);
      const question = "Asked while the service is away";
      await ask(driver, question);
      // queued, with no answer from the service: the question shows with its outbox note, nothing streams
      await waitUntil("the queued question", async () =>
        (await aiBubbles(driver)).some(([role, text]) => role === "user" && text.includes(question) && text.includes("Queued")));
      await screenshot(driver, "outage-plain-ai-queued");
      await openTeamChat(driver);
      const dms = ["Plain while offline, first", "Plain while offline, second"];
      const team = ["Care team while offline, first", "Care team while offline, second"];
      await openDm(driver, U.teammate.name);
      for (const text of dms) {
        await send(driver, text);
        await waitForBubble(driver, text, ["queued", "retrying"]);
      }
      await openTeam(driver, "Care team");
      for (const text of team) {
        await send(driver, text);
        await waitForBubble(driver, text, ["queued", "retrying"]);
      }
      await waitUntil("the queue count", async () => (await queueCount(driver)) === 5);
      await screenshot(driver, "outage-plain-queued");

      // A thread read again (another conversation and back), then a reload of the page.
      await openDm(driver, U.teammate.name);
      for (const text of dms) await waitForBubble(driver, text, ["queued", "retrying"]);
      await reloadPage(driver);
      await waitForShell(driver);
      await openTeamChat(driver);
      await openTeam(driver, "Care team");
      for (const text of team) await waitForBubble(driver, text, ["queued", "retrying"]);

      driver = await restartProgram(home, driver);
      await waitForText(driver, UNREACHABLE, 30000);
      await waitUntil("the queue count after the restart", async () => (await queueCount(driver)) === 5, 20000);
      await openTeamChat(driver);
      await openTeam(driver, "Care team");
      for (const text of team) await waitForBubble(driver, text, ["queued", "retrying"], 20000);
      await openDm(driver, U.teammate.name);
      for (const text of dms) await waitForBubble(driver, text, ["queued", "retrying"], 20000);
      await screenshot(driver, "outage-plain-after-restart");
      // The thread's queued bubbles and the lists last read, in the three themes at both sizes.
      for (const theme of ["light", "dark", "high-contrast"]) {
        await driver.executeScript("localStorage.setItem(arguments[0], arguments[1]);", THEME_KEY, theme);
        await reloadPage(driver);
        await waitForShell(driver);
        await openDm(driver, U.teammate.name);
        for (const text of dms) await waitForBubble(driver, text, ["queued", "retrying"], 20000);
        for (const [width, height] of SIZES) {
          await driver.manage().window().setRect({ x: 0, y: 0, width, height });
          await screenshot(driver, `outage-queued-${theme}-${width}x${height}`);
        }
      }
      await driver.executeScript("localStorage.removeItem(arguments[0]);", THEME_KEY);
      await reloadPage(driver);
      await waitForShell(driver);
      await driver.manage().window().setRect({ x: 0, y: 0, width: 1024, height: 768 });
      await openDm(driver, U.teammate.name);

      // A send this start cannot decide (the account's mode was never read
      // since the start, and the service does not answer) is refused with the
      // reason, and its text stays in its own conversation.
      const refused = "Typed after the restart, not sent";
      await send(driver, refused);
      const alert = await waitUntil("the refusal under the composer", async () => {
        const [el] = await driver.findElements(By.css('section[aria-label="Direct messages"] [role="alert"]'));
        return el ? el.getText() : false;
      }, 15000);
      assert.equal(alert, "Cannot send: the account's encryption mode could not be read");
      assert.equal(await threadComposerText(driver), refused);
      await screenshot(driver, "outage-plain-refused");
      // Bailey's conversation (a member of the other account, named from its members last read)
      await openDm(driver, U.ownerB.name);
      assert.equal(await threadComposerText(driver), "", "another conversation's composer");
      await openDm(driver, U.teammate.name);
      assert.equal(await threadComposerText(driver), refused, "the text is back in its own conversation");

      // The outage has lasted far longer than the whole (scaled) retry
      // schedule: no attempt was used, nothing failed.
      const rows = await outboxRows(driver);
      assert.equal(rows.length, 5, await outboxRowsText(driver));
      assert.deepEqual(rows.map((r) => [waitingState(r.state), r.attempts]), rows.map(() => ["pending", 0]), await outboxRowsText(driver));

      await service.restart();
      for (const text of dms) await waitForBubble(driver, text, ["sent"], 60000);
      await waitUntil("the queue emptied", async () => (await queueCount(driver)) === null, 60000);
      await screenshot(driver, "outage-plain-delivered");
      assert.equal(await threadComposerText(driver), refused, "the refused text was not sent");

      const sam = await tokenOf(service, U.teammate.email);
      assert.deepEqual((await storedDms(service, sam, U.demo.id, U.teammate.id, since)).map((r) => r.content.plaintext), dms, "each direct message once, in order");
      assert.deepEqual(
        (await storedChatMessages(service, sam, seedIds.chats.teamA, since)).map((r) => r.content.plaintext),
        team,
        "each team-chat message once, in order",
      );
      const demo = home.accessToken();
      // (the answer before the outage may be stored after `since`: the chat shows it as it streams)
      const asked = async () =>
        (await storedChatMessages(service, demo, seedIds.chats.demoAi, since)).filter((r) => !JSON.stringify(r.content).includes("Before the outage"));
      const answered = await waitUntil("the question and its answer stored", async () => {
        const rows = await asked();
        return rows.some((r) => r.role === "assistant") ? rows : null;
      }, 30000);
      // every row of the outbox has ended: nothing more is stored
      await waitForOutboxIdle(driver);
      const stored = await asked();
      assert.deepEqual(stored.map((r) => r.role), ["user", "assistant"], JSON.stringify(answered));
      assert.equal(stored[0].content.plaintext, question);
      assert.ok(JSON.stringify(stored[1].content).includes(question), "the answer is to the question");
      await openAiChat(driver, "Welcome to HeathStall", { provider: "anthropic" });
      await waitUntil("the answer in the chat", async () =>
        (await aiBubbles(driver)).filter(([role, text]) => role === "assistant" && text.includes(question)).length === 1, 30000);
      await screenshot(driver, "outage-plain-ai-answered");
      assert.deepEqual(await outboxRows(driver), [], `the outbox is empty: ${await outboxRowsText(driver)}`);
    }),
  );
});

// Live updates after a token that expired while no refresh could reach the
// issuer: the service closes the expired token's channels, and the page joins
// them again once a refresh gets a new token. Its own service, whose tokens
// live 70 s (the page refreshes within 60 s of expiry).
describe("live updates after an expiry that no refresh reached", () => {
  const TOKEN_PATH = "/auth/v1/token";
  const TOKEN_LIFETIME_S = 70;
  const inner = new Teardown();
  let svc;
  let home2;
  let page = null;
  const innerStep = shotOnFailure("outage-tokens", () => page);

  before(async () => {
    svc = await DevService.start({ name: "outage-tokens-devservice", tokenLifetime: TOKEN_LIFETIME_S });
    inner.add("service", () => svc.stop());
    home2 = await Harness.start({ service: svc });
    inner.add("home", () => home2.stop());
    page = await home2.signedInSession();
  });
  after(() => inner.run());

  test(
    "a teammate's message reaches the open thread without a reload",
    innerStep("resumed", async () => {
      const saved = driver;
      driver = page;
      try {
        await openDm(driver, U.teammate.name);
        // The DM channel joined on the service: a join still on its way when
        // the clock moves is refused, not closed.
        await waitUntil("the DM channel joined", async () => (await svc.control("GET", "/realtime")).joined.includes("desktop-dms"), 30000);
        // The page's log from here on: it names each channel the service closes.
        const logged = (await pageLog(page)).length;
        const closedByService = async (channel) =>
          (await pageLog(page)).slice(logged).some((l) => l === `[realtime] ${channel} was closed by the service`);
        const tokenPosts = async (since) => (await svc.requestLog({ since, host: "auth", method: "POST", path: TOKEN_PATH })).entries;
        const failing = await svc.switch({ host: "auth", method: "POST", path: TOKEN_PATH, status: 503, body: { error: "temporarily_unavailable" } });
        const since = (await svc.requestLog()).last;
        // A refresh refused by the failing issuer before the service's clock
        // moves: the page makes one refresh at a time, so none answered before
        // the switch is still on its way (to be issued on the moved clock), and
        // the token the page holds was issued before the clock moved. (The
        // scheduler's request, sent again until the page's token is old enough
        // to refresh.)
        await waitUntil("a refresh refused by the failing issuer", async () => {
          if ((await tokenPosts(since)).some((e) => e.switchId === failing.id)) return true;
          await call(page, "plugin:event|emit", { event: "scheduler://token-refresh-needed", payload: null });
          return false;
        }, 70000, 1000);
        // The service's clock passes the expiry of every token it has issued.
        await svc.clock({ advanceMs: (TOKEN_LIFETIME_S + 1) * 1000 });
        await waitUntil("the DM channel closed by the service", () => closedByService("desktop-dms"), 20000);
        assert.ok(!(await pageText(page)).includes("Continue with SSO"), "still signed in");

        await svc.removeSwitch(failing.id);
        // A refresh that works: the revocation watch's (it asks the issuer again
        // while its channel's token is refused), or the scheduler's next request.
        await call(page, "plugin:event|emit", { event: "scheduler://token-refresh-needed", payload: null });
        await waitUntil("a refresh that works", async () => (await tokenPosts(since)).some((e) => e.status === 200), 30000, 250);

        const text = `After the expiry, from Sam ${Date.now()}`;
        await svc.insertAsService("desktop_direct_messages", [
          { sender_id: U.teammate.id, recipient_id: U.demo.id, content: { plaintext: text } },
        ]);
        await waitForText(page, text, 30000);
        await screenshot(page, "outage-tokens-resumed");
      } finally {
        driver = saved;
      }
    }),
  );
});
