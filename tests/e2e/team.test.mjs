// End-to-end: team messaging in the real program against a fresh development
// service. The demo user signs in; this device is provisioned as the demo
// user's laptop through the store, credential and vault commands (outside the
// program, as the rest of the system does it); the teammate is played by this
// test through the data API with its own envelope code (node:crypto). Direct
// messages both ways with end-to-end encryption, a send while the data API is
// down (queued in the outbox, retried, delivered), an encrypted team chat, a
// team-chat send that fails at its first attempt and is retried, a tampered
// row, and a chat without a group key on this device (the send is refused and
// its text kept).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  createCipheriv,
  createPrivateKey,
  createPublicKey,
  diffieHellman,
  generateKeyPairSync,
  hkdfSync,
  randomBytes,
} from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { By } from "selenium-webdriver";
import {
  DevService,
  Harness,
  Teardown,
  bubbleState,
  call,
  click,
  gcmOpen,
  openTeamChat,
  provision,
  repoRoot,
  screenshot,
  seedIds,
  send,
  tokenOf,
  typeInto,
  waitForBubble,
  waitUntil,
  xpathText,
  shotOnFailure,
} from "./support.mjs";

const keys = JSON.parse(readFileSync(join(repoRoot, "tools/devservice/seed/device-keys.json"), "utf8"));
const U = seedIds.users;
const ACCOUNT_A = seedIds.accounts.A.id;

// ---- the envelope, independently of the program ----
const INFO = Buffer.from("heathstall-e2ee-v1", "utf8");
const rawPublic = (jwk) =>
  Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, "base64url"), Buffer.from(jwk.y, "base64url")]);
const pub = (jwk) => createPublicKey({ key: { kty: "EC", crv: "P-256", x: jwk.x, y: jwk.y }, format: "jwk" });
const priv = (jwk) => createPrivateKey({ key: { kty: "EC", crv: "P-256", x: jwk.x, y: jwk.y, d: jwk.d }, format: "jwk" });
const messageKey = (shared, eph) => Buffer.from(hkdfSync("sha256", shared, rawPublic(eph), INFO, 32));

function gcmSeal(key, plain) {
  const iv = randomBytes(12);
  const c = createCipheriv("aes-256-gcm", key, iv);
  const body = Buffer.concat([c.update(plain), c.final(), c.getAuthTag()]);
  return { iv: iv.toString("base64"), ciphertext: body.toString("base64") };
}
function open(envelope, recipientPrivate) {
  const shared = diffieHellman({ privateKey: priv(recipientPrivate), publicKey: pub(envelope.ephemeral_pub) });
  return gcmOpen(messageKey(shared, envelope.ephemeral_pub), envelope).toString("utf8");
}
function seal(text, recipientPublic) {
  const pair = generateKeyPairSync("ec", { namedCurve: "P-256" });
  const e = pair.publicKey.export({ format: "jwk" });
  const ephemeral = { kty: "EC", crv: "P-256", x: e.x, y: e.y, ext: true, key_ops: [] };
  const shared = diffieHellman({ privateKey: pair.privateKey, publicKey: pub(recipientPublic) });
  return { ephemeral_pub: ephemeral, ...gcmSeal(messageKey(shared, ephemeral), Buffer.from(text, "utf8")) };
}

// ---- the page ----
async function ok(driver, cmd, args) {
  const started = Date.now();
  const r = await call(driver, cmd, args);
  console.log(`[team-e2e] ${cmd}: ${Date.now() - started} ms`);
  assert.ok(r && "ok" in r, `${cmd}: ${JSON.stringify(r)}`);
  return r.ok;
}

const teardown = new Teardown();
let service;
let home;
let driver;
let samToken;

// On a failure the window as it was, beside the other screenshots.
const step = shotOnFailure("team", () => driver);

before(async () => {
  service = await DevService.start({ name: "team-devservice" });
  teardown.add("service", () => service.stop());
  home = await Harness.start({ service });
  teardown.add("home", () => home.stop());
  samToken = await tokenOf(service, U.teammate.email);
  driver = await home.signedInSession();
  teardown.add("session", () => home.endSession(driver));
  await provision(driver, keys.devices.demoLaptop);
  // The account switches to end-to-end encryption.
  await service.insertAsService(
    "desktop_chat_settings",
    [{ account_id: ACCOUNT_A, encryption_mode: "full_e2ee", mode_set_at: new Date().toISOString(), mode_set_by: U.demo.id }],
    "account_id",
  );
});

after(() => teardown.run());

describe("direct messages with the teammate", () => {
  test("an encrypted message goes out through the outbox, sealed for every device of both users", step("dm-encrypted", async () => {
    await openTeamChat(driver);
    await click(driver, `//ul[@aria-label="Conversations"]//button[contains(., "Sam Taylor")]`, "Sam's conversation");
    await waitUntil("the thread", async () => (await bubbleState(driver, "Sent you the notes.")) !== null);
    const text = "Encrypted hello to Sam";
    await send(driver, text);
    await waitForBubble(driver, text, ["sent"]);

    const r = await service.rest(
      `desktop_direct_messages?select=sender_id,recipient_id,content&sender_id=eq.${U.demo.id}&order=created_at.desc&limit=1`,
      samToken,
    );
    assert.equal(r.status, 200);
    const [row] = r.body;
    assert.equal(row.recipient_id, U.teammate.id);
    assert.equal(row.content.plaintext, undefined, "no text in clear");
    assert.deepEqual(Object.keys(row.content).sort(), ["demo-laptop", "demo-workstation", "sam-laptop"]);
    assert.equal(open(row.content["sam-laptop"], keys.devices.teammateLaptop.privateJwk), text);
    assert.equal(open(row.content["demo-workstation"], keys.devices.demoWorkstation.privateJwk), text);
  }));

  test("the teammate's sealed reply shows opened", step("dm-reply", async () => {
    const text = "Sealed reply from Sam";
    const content = Object.fromEntries(
      ["demoLaptop", "demoWorkstation", "teammateLaptop"].map((d) => [keys.devices[d].deviceId, seal(text, keys.devices[d].publicJwk)]),
    );
    const r = await service.rest("desktop_direct_messages", samToken, {
      method: "POST",
      body: { sender_id: U.teammate.id, recipient_id: U.demo.id, content },
      headers: { Prefer: "return=minimal" },
    });
    assert.equal(r.status, 201, JSON.stringify(r.body));
    await waitForBubble(driver, text, ["sent"]);
    await screenshot(driver, "team-dm-encrypted");
  }));

  test("written while the data API is down: queued in the outbox, retried, then delivered", step("dm-offline", async () => {
    // the data API refuses direct messages until the switch is removed
    const down = await service.switch({
      host: "auth",
      method: "POST",
      path: "/rest/v1/desktop_direct_messages",
      status: 503,
      times: 1000,
    });
    const text = "Written while the service is down";
    await send(driver, text);
    await waitForBubble(driver, text, ["retrying"], 20000);
    const listed = await ok(driver, "vdk_outbox_list", { args: { limit: 500 } });
    assert.ok(
      listed.rows.some((row) => row.channel === "im" && row.conversation_id === [U.demo.id, U.teammate.id].sort().join(":")),
      JSON.stringify(listed),
    );
    await screenshot(driver, "team-dm-retrying");
    const [sw] = (await service.switches()).filter((s) => s.id === down.id);
    assert.ok(sw.hits >= 1);
    await service.removeSwitch(down.id);
    await waitForBubble(driver, text, ["sent"], 40000);
    const stored = await service.rest(
      `desktop_direct_messages?select=id&sender_id=eq.${U.demo.id}&recipient_id=eq.${U.teammate.id}`,
      samToken,
    );
    // the seeded one, the first encrypted one and this one
    assert.equal(stored.body.length, 3);
  }));
});

describe("the encrypted team chat", () => {
  test("a message is sealed with the chat's group key and shown; a first attempt that fails is retried", step("team-chat", async () => {
    await click(driver, `//button[@role="tab" and ${xpathText("Team Chats")}]`, "the Team Chats tab");
    await click(driver, `//ul[@aria-label="Team chats"]//button[contains(., "Care team")]`, "the Care team chat");
    await waitUntil("the thread", async () => (await bubbleState(driver, "On it, I will post a summary by noon.")) !== null);
    const text = "Encrypted note to the care team";
    await send(driver, text);
    await waitForBubble(driver, text, ["sent"]);
    const r = await service.rest(
      `desktop_messages?select=content&chat_id=eq.${seedIds.chats.teamA}&order=created_at.desc&limit=1`,
      samToken,
    );
    const [row] = r.body;
    assert.equal(row.content.plaintext, undefined);
    assert.equal(gcmOpen(Buffer.from(keys.groupKeys.teamA, "base64"), row.content).toString("utf8"), text);

    await service.switch({ host: "auth", method: "POST", path: "/rest/v1/desktop_messages", status: 503, times: 1 });
    const failing = "Sent again after a failure";
    await send(driver, failing);
    await waitForBubble(driver, failing, ["failed"]);
    await screenshot(driver, "team-chat-failed");
    await click(
      driver,
      `//ul[@aria-label="Messages"]/li[div[${xpathText(failing)}]]//button[${xpathText("Retry")}]`,
      "the Retry button",
    );
    await waitForBubble(driver, failing, ["sent"]);
    await screenshot(driver, "team-chat-screen");
  }));

  test("a tampered row shows the integrity failure; a chat without a group key refuses the send and keeps its text", step("team-chat-keys", async () => {
    const sealed = gcmSeal(Buffer.from(keys.groupKeys.teamA, "base64"), Buffer.from("Altered on the way", "utf8"));
    const data = Buffer.from(sealed.ciphertext, "base64");
    data[0] ^= 1;
    await service.insertAsService("desktop_messages", [
      { chat_id: seedIds.chats.teamA, sender_id: U.teammate.id, role: "user", content: { ...sealed, ciphertext: data.toString("base64") } },
    ]);
    await waitUntil("the tampered row", async () =>
      (await bubbleState(driver, "[Encrypted — decryption failed: message integrity check failed]")) !== null,
    );

    // a new team chat has no group key on this device
    await click(driver, '//button[@aria-label="New team chat"]', "New team chat");
    await typeInto(driver, 'input[placeholder="Chat title…"]', "Night shift", "the chat's title");
    await click(driver, '//form[@aria-label="New team chat"]//button[@role="checkbox" and contains(., "Sam Taylor")]', "Sam in the form");
    await click(driver, `//form[@aria-label="New team chat"]//button[${xpathText("Create")}]`, "Create");
    await waitUntil("the new chat open", async () =>
      (await driver.findElements(By.xpath(`//section[@aria-label="Team chat"]//button[${xpathText("Night shift")}]`))).length > 0,
    );
    await send(driver, "Nobody can read this yet");
    const alert = await waitUntil("the refusal under the composer", async () => {
      const [el] = await driver.findElements(By.css('[role="alert"]'));
      return el ? el.getText() : false;
    });
    assert.match(alert, /No group key available for this chat on this device/);
    const input = await driver.findElement(By.css('input[placeholder="Type a message…"]'));
    assert.equal(await input.getAttribute("value"), "Nobody can read this yet");
    await screenshot(driver, "team-chat-no-group-key");
  }));
});
