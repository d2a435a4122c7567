// End-to-end: delivery in the order typed, on a service that fails as a real
// one does, in the real program.
//
// - Three direct messages typed in a row, the first one's first delivery
//   answered 503 with a Retry-After: while it waits, the two typed after it
//   wait with it, and the service's table holds the three in the order typed.
//   (The outbox draws the wait between none and the Retry-After's 20 s, so a
//   claim that passed the waiting row by would send the later two first
//   unless the draw was shorter than their typing.)
// - The service refuses the access token (401) while its issuer cannot
//   renew it: the bubble and the queue panel say the rows wait for the
//   sign-in to be renewed (shot at 640x480 and 1920x1080 in the three
//   themes), and once the issuer answers the page's renewal brings the rows
//   back without any user action.
// - Messages queued and one failed while the service is gone, the program quit
//   and started again, still offline, once the stored token's life has
//   passed by this machine's clock (a service of its own whose tokens live
//   70 s): the thread shows the queued bubbles and the failed one with Retry,
//   and the status bar counts the three; back online, everything is
//   delivered (the expired token renewed), the failed one when retried.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { By } from "selenium-webdriver";
import {
  DevService,
  Harness,
  Teardown,
  click,
  closeOnboarding,
  openDm,
  queueCount,
  restartProgram,
  screenshot,
  seedIds,
  send,
  shotOnFailure,
  takeServiceAway,
  themedShots,
  tokenOf,
  waitForBubble,
  waitForOutboxIdle,
  waitForText,
  waitUntil,
  xpathText,
} from "./support.mjs";

const U = seedIds.users;
const A = seedIds.accounts.A;
const DM_PATH = "/rest/v1/desktop_direct_messages";
const TOKEN_PATH = "/auth/v1/token";
const UNREACHABLE = "Cannot reach the HeathStall service.";
// The page's words for rows that wait for the next token.
const WAITING_NOTE = "Queued · renewing sign-in";
const WAITING_BANNER = "Renewing your sign-in. Queued messages go once it is renewed.";
const QUEUE_PANEL = '//aside[@aria-label="Outbox queue"]';

const teardown = new Teardown();
let service;
let home;
let driver = null;
// the first home's session has ended (the restart case runs on a home of its own)
let firstEnded = false;
const step = shotOnFailure("order", () => driver);

before(async () => {
  service = await DevService.start({ name: "order-devservice" });
  teardown.add("service", () => service.stop());
  home = await Harness.start({ service });
  teardown.add("home", () => home.stop());
  driver = await home.signedInSession();
  const first = driver;
  teardown.add("session", () => !firstEnded && home.endSession(first));
  await closeOnboarding(driver, [A.id, seedIds.accounts.B.id]);
});
after(() => teardown.run());

// The direct messages from the demo user to Sam stored after `since` (ISO), in
// the order the service numbered them.
async function storedToSam(svc, token, since) {
  const r = await svc.rest(
    `desktop_direct_messages?select=content,seq,created_at&sender_id=eq.${U.demo.id}&recipient_id=eq.${U.teammate.id}` +
      `&created_at=gt.${encodeURIComponent(since)}&order=seq.asc`,
    token,
  );
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.map((row) => row.content.plaintext);
}

// The bubble showing `text`: its outbox state and the words under it.
const bubbleNote = (text) =>
  driver.executeScript(
    `const li = [...document.querySelectorAll('ul[aria-label="Messages"] > li')]
       .find((l) => l.querySelector('div')?.textContent === arguments[0]);
     return li ? { state: li.getAttribute('data-outbox'), note: li.lastElementChild?.textContent ?? '' } : null;`,
    text,
  );

async function openQueuePanel() {
  await click(driver, `//footer//button[starts-with(normalize-space(.), "Queue · ")]`, "the queue count in the status bar");
  await waitUntil("the queue panel", async () => (await driver.findElements(By.xpath(QUEUE_PANEL))).length > 0);
}

describe("the order typed", () => {
  test(
    "three direct messages typed in a row, the first one's first delivery answered 503: stored in the order typed",
    step("503-first", async () => {
      await openDm(driver, U.teammate.name);
      await send(driver, "Before the three");
      await waitForBubble(driver, "Before the three", ["sent"]);
      const since = new Date().toISOString();
      const sinceLog = (await service.requestLog()).last;
      // The first delivery of the first message is answered 503, to come back
      // within 20 s (the outbox draws its wait up to that); the two after it
      // are typed while it waits.
      await service.switch({
        host: "auth",
        method: "POST",
        path: DM_PATH,
        status: 503,
        body: { message: "Service Unavailable" },
        headers: { "Retry-After": "20" },
        times: 1,
      });
      const texts = ["Do not sign the contract", "until legal has read it", "and tell Sam first"];
      const posts = async () =>
        (await service.requestLog({ since: sinceLog, host: "auth", method: "POST", path: DM_PATH })).entries;
      await send(driver, texts[0]);
      await waitForBubble(driver, texts[0], ["retrying", "sent"]);
      for (const text of texts.slice(1)) await send(driver, text);
      for (const text of texts) await waitForBubble(driver, text, ["sent"], 60000);
      await waitForOutboxIdle(driver);

      const sam = await tokenOf(service, U.teammate.email);
      assert.deepEqual(await storedToSam(service, sam, since), texts, "the three stored in the order typed");
      // the first again once its wait was over, then each after the one before it was stored
      assert.deepEqual((await posts()).map((e) => e.status), [503, 201, 201, 201]);
    }),
  );
});

describe("a token the service refuses", () => {
  test(
    "the rows say they wait for the sign-in to be renewed, and go once the issuer renews it",
    step("token-refused", async () => {
      await openDm(driver, U.teammate.name);
      const sinceLog = (await service.requestLog()).last;
      const refused = home.accessToken();
      // the data API refuses the token in force; the issuer cannot renew it for now
      const refusing = await service.switch({
        host: "auth",
        method: "POST",
        path: DM_PATH,
        status: 401,
        body: { code: "PGRST301", message: "JWT expired", details: null, hint: null },
      });
      const issuerDown = await service.switch({
        host: "auth",
        method: "POST",
        path: TOKEN_PATH,
        status: 503,
        body: { error: "temporarily_unavailable" },
      });
      const text = "Sent while the token is refused";
      await send(driver, text);
      await waitUntil(`"${WAITING_NOTE}" under the bubble`, async () => {
        const shown = await bubbleNote(text);
        return shown?.state === "queued" && shown.note === WAITING_NOTE;
      });
      // the page asked for a new token at once
      await waitUntil("a refresh asked after the refusal", async () =>
        (await service.requestLog({ since: sinceLog, host: "auth", method: "POST", path: TOKEN_PATH })).entries.length > 0,
      );
      await themedShots(driver, "order-waiting-for-token-thread");
      await openQueuePanel();
      await waitForText(driver, WAITING_BANNER);
      assert.equal(
        await driver.findElement(By.xpath(`${QUEUE_PANEL}//li//span[${xpathText("waiting for sign-in")}]`)).getText(),
        "waiting for sign-in",
      );
      await themedShots(driver, "order-waiting-for-token-queue");
      await click(driver, `${QUEUE_PANEL}//button[@aria-label="Close queue viewer"]`, "Close queue viewer");

      // The issuer answers again and the data API takes the new token: the row
      // goes, with no action of the user's.
      await service.removeSwitch(issuerDown.id);
      await service.removeSwitch(refusing.id);
      await waitForBubble(driver, text, ["sent"], 60000);
      await waitForOutboxIdle(driver);
      assert.notEqual(home.accessToken(), refused, "a new token");
      const posts = (await service.requestLog({ since: sinceLog, host: "auth", method: "POST", path: DM_PATH })).entries;
      assert.equal(posts.at(-1).status, 201, JSON.stringify(posts.map((e) => e.status)));
      assert.equal(posts.filter((e) => e.status === 201).length, 1, "stored once");
      assert.equal(posts.at(-1).sub, U.demo.id);
    }),
  );
});

describe("a restart offline after the token's life", () => {
  let svc;
  let homeB;

  before(async () => {
    svc = await DevService.start({ name: "order-offline-devservice", restartable: true, tokenLifetime: 70 });
    teardown.add("offline service", () => svc.stop());
    homeB = await Harness.start({ service: svc, env: { HEATHSTALL_PROBE_INTERVAL_MS: "200" } });
    teardown.add("offline home", () => homeB.stop());
    // the first home's session ends: one program drives at a time
    await home.endSession(driver);
    firstEnded = true;
    driver = await homeB.signedInSession();
    teardown.add("offline session", () => homeB.endSession(driver));
    await closeOnboarding(driver, [A.id, seedIds.accounts.B.id]);
  });

  test(
    "the queued and the failed messages show in their thread and in the count, then go",
    step("restart-offline", async () => {
      await openDm(driver, U.teammate.name);
      await send(driver, "Before the restart");
      await waitForBubble(driver, "Before the restart", ["sent"]);
      const since = new Date().toISOString();
      // one message the service refuses for good
      const failed = "Refused before the restart";
      await svc.switch({ host: "auth", method: "POST", path: DM_PATH, status: 400, body: { code: "22023", message: "refused" }, times: 1 });
      await send(driver, failed);
      await waitForBubble(driver, failed, ["failed"]);

      await takeServiceAway(driver, svc);
      const queued = ["Queued before the restart, first", "Queued before the restart, second"];
      for (const text of queued) {
        await send(driver, text);
        await waitForBubble(driver, text, ["queued", "retrying"]);
      }
      await waitUntil("the queue count", async () => (await queueCount(driver)) === 3);
      // no refresh reaches the issuer: the stored token's life runs out by this machine's clock
      const stored = () => JSON.parse(homeB.keyringSecret("supabase_heathstall_oauth_tokens"));
      const expiresAt = stored().expires_at_unix_seconds;
      await waitUntil("the stored token's life passed", async () => Date.now() / 1000 > expiresAt + 1, 90000);

      driver = await restartProgram(homeB, driver);
      await waitForText(driver, UNREACHABLE, 30000);
      assert.ok(stored().expires_at_unix_seconds < Date.now() / 1000, "the stored token has expired");
      await waitUntil("the queue count after the restart", async () => (await queueCount(driver)) === 3, 30000);
      await openDm(driver, U.teammate.name);
      for (const text of queued) await waitForBubble(driver, text, ["queued", "retrying"], 20000);
      await waitForBubble(driver, failed, ["failed"], 20000);
      const retry = `//ul[@aria-label="Messages"]/li[.//div[${xpathText(failed)}]]//button[${xpathText("Retry")}]`;
      assert.equal((await driver.findElements(By.xpath(retry))).length, 1, "the failed one offers Retry");
      await screenshot(driver, "order-offline-after-restart");

      // Back: the service refuses the expired token, the page renews it, and the rows go.
      await svc.restart();
      for (const text of queued) await waitForBubble(driver, text, ["sent"], 90000);
      await click(driver, retry, "Retry on the failed message");
      await waitForBubble(driver, failed, ["sent"], 60000);
      await waitForOutboxIdle(driver);
      await waitUntil("the queue emptied", async () => (await queueCount(driver)) === null, 30000);
      const sam = await tokenOf(svc, U.teammate.email);
      assert.deepEqual(await storedToSam(svc, sam, since), [...queued, failed], "each once; the retried one last");
    }),
  );
});
