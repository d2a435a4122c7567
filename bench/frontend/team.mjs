// The team messaging cases of bench/frontend/bench.mjs. This device is
// provisioned as the demo user's laptop (store, credential and vault commands,
// as tests/e2e/team.test.mjs does it), then:
//   team-open  an encrypted team chat of 500 rows (AES-GCM under a group key
//              wrapped for this device): from the click on it to the frame
//              after its texts were drawn, on its first opening in a fresh page
//              (one vault open) and on its reopening (no vault open), against
//              in the same page: a raw vault open (initialize, load_client,
//              get_store_record), a raw WebCrypto loop (the private key
//              imported, the wrapped group key opened, 500 AES-GCM decrypts)
//              and the same screen opening a plain chat of the same 500 texts;
//   dm-seal    a direct message sealed in the compliance mode for 4 devices and
//              the compliance key (the page's "hs:dm-seal-start" to
//              "hs:dm-seal-done"), against a raw loop of 5 seals in the same
//              page (one-off key pair, ECDH, HKDF, AES-GCM, exports).
import {
  createCipheriv,
  createPublicKey,
  diffieHellman,
  generateKeyPairSync,
  hkdfSync,
  randomBytes,
} from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { PAGE_HELPERS, call, reloadPage, repoRoot, screenshot, seedIds, waitForShell, waitUntil } from "../../tests/e2e/support.mjs";
import { sleep } from "./pause.mjs";

const keys = JSON.parse(readFileSync(join(repoRoot, "tools/devservice/seed/device-keys.json"), "utf8"));
const U = seedIds.users;
const ACCOUNT_A = seedIds.accounts.A.id;
const ROWS = 500;
// WebDriver locators and the Enter key, without the client library's helpers.
const By = { css: (css) => ({ css }), xpath: (xpath) => ({ xpath }) };
const ENTER = "\uE007";

const quantile = (values, q) => {
  const s = [...values].filter((v) => typeof v === "number" && v >= 0).sort((a, b) => a - b);
  if (s.length === 0) return null;
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const median = (values) => quantile(values, 0.5);
const round = (v) => (v === null || v === undefined ? null : Math.round(v * 100) / 100);

// ---- sealing here (node:crypto), for the seeded rows ----
const INFO = Buffer.from("heathstall-e2ee-v1", "utf8");
const rawPublic = (jwk) => Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, "base64url"), Buffer.from(jwk.y, "base64url")]);
const pub = (jwk) => createPublicKey({ key: { kty: "EC", crv: "P-256", x: jwk.x, y: jwk.y }, format: "jwk" });
function gcmSeal(key, plain) {
  const iv = randomBytes(12);
  const c = createCipheriv("aes-256-gcm", key, iv);
  const body = Buffer.concat([c.update(plain), c.final(), c.getAuthTag()]);
  return { iv: iv.toString("base64"), ciphertext: body.toString("base64") };
}
function sealBytes(bytes, recipientPublic) {
  const pair = generateKeyPairSync("ec", { namedCurve: "P-256" });
  const e = pair.publicKey.export({ format: "jwk" });
  const ephemeral = { kty: "EC", crv: "P-256", x: e.x, y: e.y, ext: true, key_ops: [] };
  const shared = diffieHellman({ privateKey: pair.privateKey, publicKey: pub(recipientPublic) });
  const key = Buffer.from(hkdfSync("sha256", shared, rawPublic(ephemeral), INFO, 32));
  return { ephemeral_pub: ephemeral, ...gcmSeal(key, bytes) };
}

async function ok(driver, cmd, args) {
  const r = await call(driver, cmd, args);
  if (!r || !("ok" in r)) throw new Error(`${cmd}: ${JSON.stringify(r)}`);
  return r.ok;
}

const VAULT_CLIENT = "heathstall-desktop";

// This device becomes the demo user's laptop. Answers the vault's path.
async function provision(driver, device) {
  let password = await ok(driver, "keychain_get_item", { key: "stronghold_vault_password" });
  if (!password) {
    password = randomBytes(48).toString("hex");
    await ok(driver, "keychain_set_item", { key: "stronghold_vault_password", value: password });
  }
  const folder = await ok(driver, "plugin:path|resolve_directory", { directory: 14 });
  const snapshotPath = `${folder.replace(/\/+$/, "")}/keys.stronghold`;
  await ok(driver, "plugin:vault|initialize", { snapshotPath, password });
  await ok(driver, "plugin:vault|create_client", { snapshotPath, client: VAULT_CLIENT });
  const value = [...Buffer.from(JSON.stringify(device.privateJwk), "utf8")];
  await ok(driver, "plugin:vault|save_store_record", { snapshotPath, client: VAULT_CLIENT, key: "device_private_key", value });
  await ok(driver, "plugin:vault|save", { snapshotPath });
  const rid = await ok(driver, "plugin:store|load", { path: "device-config.json" });
  await ok(driver, "plugin:store|set", { rid, key: "device_id", value: device.deviceId });
  await ok(driver, "plugin:store|save", { rid });
  return snapshotPath;
}

// In the page: every bridge call from now on with its send and answer times.
const CALL_TIMES = `
  if (!window.__benchCalls) {
    const calls = (window.__benchCalls = []);
    const handler = window.webkit.messageHandlers.ipc;
    // held: a handler's script object that nothing holds is collected with the override on it
    window.__benchCallsHandler = handler;
    const post = handler.postMessage.bind(handler);
    handler.postMessage = (text) => {
      let cmd = null;
      try { cmd = JSON.parse(text).cmd; } catch { /* not a call */ }
      const entry = { cmd, sent: performance.now(), answered: null };
      calls.push(entry);
      const sent = post(text);
      Promise.resolve(sent).then(() => (entry.answered = performance.now()), () => (entry.answered = performance.now()));
      return sent;
    };
  }`;

async function openTeamChats(driver) {
  await waitUntil("the team chat screen", async () => {
    for (const close of await driver.findElements(By.css('button[aria-label="Close onboarding"]'))) {
      await close.click().catch(() => undefined);
    }
    if ((await driver.findElements(By.xpath('//button[@role="tab" and normalize-space(.)="DMs"]'))).length > 0) return true;
    await driver.executeScript('window.dispatchEvent(new CustomEvent("heathstall:navigate", { detail: "team-chat" }));');
    return false;
  }, 30000, 500);
}

async function clickTab(driver, label) {
  await waitUntil(`the ${label} tab`, async () => {
    const [tab] = await driver.findElements(By.xpath(`//button[@role="tab" and normalize-space(.)=${JSON.stringify(label)}]`));
    if (!tab) return false;
    await tab.click().catch(() => undefined);
    return (await tab.getAttribute("aria-selected")) === "true";
  }, 20000, 200);
}

// From the click on the chat's entry to the start of the frame after the one
// in which its first and last rows show their texts.
const OPEN_CHAT = `
  const [title, first, last, done] = arguments;
  const button = [...document.querySelectorAll('ul[aria-label="Team chats"] button')].find((b) => b.innerText.includes(title));
  if (!button) return done({ failed: "no entry " + title });
  const textOf = (li) => li?.querySelector("div")?.textContent ?? null;
  const seen = () => {
    const items = document.querySelectorAll('ul[aria-label="Messages"] > li');
    return items.length >= 1 && textOf(items[0]) === first && textOf(items[items.length - 1]) === last;
  };
  let t0 = 0;
  let finished = false;
  const obs = new MutationObserver(() => {
    if (finished || !seen()) return;
    finished = true;
    obs.disconnect();
    requestAnimationFrame((ts) => done(ts - t0));
  });
  obs.observe(document.body, { subtree: true, childList: true, characterData: true });
  t0 = performance.now();
  button.click();
  setTimeout(() => { if (!finished) { finished = true; obs.disconnect(); const items = document.querySelectorAll('ul[aria-label="Messages"] > li'); done({ failed: "not painted in 60 s", rows: items.length, first: textOf(items[0]), last: textOf(items[items.length - 1]) }); } }, 60000);`;

// The page's own vault open, raw: the three commands, one after another.
const RAW_VAULT = `
  const [snapshotPath, client, done] = arguments;
  const call = window.__e2e.call;
  call("keychain_get_item", { key: "stronghold_vault_password" }).then(async (p) => {
    const t0 = performance.now();
    const a = await call("plugin:vault|initialize", { snapshotPath, password: p.ok });
    const b = await call("plugin:vault|load_client", { snapshotPath, client });
    const c = await call("plugin:vault|get_store_record", { snapshotPath, client, key: "device_private_key" });
    const t1 = performance.now();
    done("ok" in a && "ok" in b && "ok" in c && Array.isArray(c.ok) ? t1 - t0 : { failed: JSON.stringify([a, b, c]).slice(0, 300) });
  }, (e) => done({ failed: String(e) }));`;

// The WebCrypto work of the encrypted chat, bare: the private JWK imported,
// the wrapped group key opened (ECDH, HKDF, AES-GCM) and imported, then the
// rows decrypted (base64 in, text out): one after another, and all at once.
const RAW_DECRYPTS = `
  const [privateJwk, wrapped, rows, done] = arguments;
  const subtle = crypto.subtle;
  const ECDH = { name: "ECDH", namedCurve: "P-256" };
  const INFO = new TextEncoder().encode("heathstall-e2ee-v1");
  const b64 = (t) => { const s = atob(t); const o = new Uint8Array(s.length); for (let i = 0; i < s.length; i++) o[i] = s.charCodeAt(i); return o; };
  const groupKey = async () => {
    const priv = await subtle.importKey("jwk", privateJwk, ECDH, false, ["deriveBits"]);
    const { kty, crv, x, y } = wrapped.ephemeral_pub;
    const eph = await subtle.importKey("jwk", { kty, crv, x, y, ext: true }, ECDH, true, []);
    const shared = await subtle.deriveBits({ name: "ECDH", public: eph }, priv, 256);
    const salt = await subtle.exportKey("raw", eph);
    const material = await subtle.importKey("raw", shared, "HKDF", false, ["deriveKey"]);
    const mk = await subtle.deriveKey({ name: "HKDF", hash: "SHA-256", salt, info: INFO }, material, { name: "AES-GCM", length: 256 }, false, ["encrypt", "decrypt"]);
    const raw = await subtle.decrypt({ name: "AES-GCM", iv: b64(wrapped.iv) }, mk, b64(wrapped.ciphertext));
    return subtle.importKey("raw", raw, { name: "AES-GCM" }, false, ["encrypt", "decrypt"]);
  };
  const one = async (key, r) => new TextDecoder().decode(await subtle.decrypt({ name: "AES-GCM", iv: b64(r.iv) }, key, b64(r.ciphertext)));
  (async () => {
    let t0 = performance.now();
    let key = await groupKey();
    let n = 0;
    for (const r of rows) n += (await one(key, r)).length > 0 ? 1 : 0;
    const sequential = performance.now() - t0;
    t0 = performance.now();
    key = await groupKey();
    const texts = await Promise.all(rows.map((r) => one(key, r)));
    const together = performance.now() - t0;
    done(n === rows.length && texts.length === rows.length ? { sequential, together } : { failed: "decrypts" });
  })().catch((e) => done({ failed: String(e) }));`;

// Five seals as the page seals a direct message: one after another, and
// four together then the fifth (the page's own order).
const RAW_SEALS = `
  const [text, publics, done] = arguments;
  const subtle = crypto.subtle;
  const ECDH = { name: "ECDH", namedCurve: "P-256" };
  const INFO = new TextEncoder().encode("heathstall-e2ee-v1");
  const b64 = (buf) => { const d = new Uint8Array(buf); let s = ""; for (let i = 0; i < d.length; i += 0x8000) s += String.fromCharCode(...d.subarray(i, i + 0x8000)); return btoa(s); };
  const seal = async (jwk) => {
    const eph = await subtle.generateKey(ECDH, true, ["deriveBits"]);
    const { kty, crv, x, y } = jwk;
    const recipient = await subtle.importKey("jwk", { kty, crv, x, y, ext: true }, ECDH, true, []);
    const shared = await subtle.deriveBits({ name: "ECDH", public: recipient }, eph.privateKey, 256);
    const salt = await subtle.exportKey("raw", eph.publicKey);
    const material = await subtle.importKey("raw", shared, "HKDF", false, ["deriveKey"]);
    const key = await subtle.deriveKey({ name: "HKDF", hash: "SHA-256", salt, info: INFO }, material, { name: "AES-GCM", length: 256 }, false, ["encrypt", "decrypt"]);
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const ciphertext = await subtle.encrypt({ name: "AES-GCM", iv }, key, new TextEncoder().encode(text));
    return { ephemeral_pub: await subtle.exportKey("jwk", eph.publicKey), iv: b64(iv), ciphertext: b64(ciphertext) };
  };
  (async () => {
    let t0 = performance.now();
    for (const p of publics) await seal(p);
    const sequential = performance.now() - t0;
    t0 = performance.now();
    await Promise.all(publics.slice(0, 4).map(seal));
    await seal(publics[4]);
    const pageOrder = performance.now() - t0;
    done({ sequential, pageOrder });
  })().catch((e) => done({ failed: String(e) }));`;

const textOfRow = (i) => `Handover row ${i}: bed ${1 + (i % 28)} reviewed, observations stable, plan unchanged for the night.`;

export async function teamBench(driver, service, { rounds = 5, cases = ["team-open", "dm-seal"] } = {}) {
  await driver.manage().setTimeouts({ script: 180000 });
  const device = keys.devices.demoLaptop;
  const snapshotPath = await provision(driver, device);
  const result = {};

  if (cases.includes("team-open")) {
    const groupKey = randomBytes(32);
    const wrapped = sealBytes(groupKey, device.publicJwk);
    const [enc, plain] = await service.insertAsService("desktop_chats", [
      { account_id: ACCOUNT_A, owner_id: U.demo.id, title: "Sealed handover 500", is_team_chat: true },
      { account_id: ACCOUNT_A, owner_id: U.demo.id, title: "Plain handover 500", is_team_chat: true },
    ]);
    await service.insertAsService("desktop_chat_group_keys", [{ chat_id: enc.id, device_id: device.deviceId, wrapped_key: wrapped }]);
    const start = Date.now() - ROWS * 60000;
    const sealedRows = [];
    const rowsOf = (chatId, sealed) =>
      Array.from({ length: ROWS }, (_, i) => {
        const content = sealed ? gcmSeal(groupKey, Buffer.from(textOfRow(i), "utf8")) : { plaintext: textOfRow(i) };
        if (sealed) sealedRows.push(content);
        return {
          chat_id: chatId,
          sender_id: i % 2 ? U.teammate.id : U.demo.id,
          role: "user",
          content,
          created_at: new Date(start + i * 60000).toISOString(),
        };
      });
    await service.insertAsService("desktop_messages", rowsOf(enc.id, true));
    await service.insertAsService("desktop_messages", rowsOf(plain.id, false));

    const first = [];
    const reopen = [];
    const plainOpen = [];
    const vaultFirst = [];
    const vaultReopen = [];
    const vaultPage = [];
    const pageVault = [];
    const rawVault = [];
    const rawSequential = [];
    const rawTogether = [];
    const painted = (title) =>
      driver.executeAsyncScript(OPEN_CHAT, title, textOfRow(0), textOfRow(ROWS - 1)).then((ms) => {
        if (typeof ms !== "number") throw new Error(`${title}: ${JSON.stringify(ms)}`);
        return ms;
      });
    const neutral = async () => {
      await driver.executeScript(
        "[...document.querySelectorAll('ul[aria-label=\"Team chats\"] button')].find((b) => b.innerText.includes('Care team')).click();",
      );
      await waitUntil("the Care team thread", () =>
        driver.executeScript(
          "return [...document.querySelectorAll('ul[aria-label=\"Messages\"] > li div')].some((d) => d.textContent === 'On it, I will post a summary by noon.');",
        ),
      );
      await sleep(300);
    };
    const vaultCalls = () =>
      driver.executeScript("return window.__benchCalls.filter((c) => c.cmd && c.cmd.startsWith('plugin:vault|')).map((c) => [c.cmd, c.sent, c.answered]);");
    // One warm-up round is not counted.
    for (let r = -1; r < rounds; r++) {
      await reloadPage(driver);
      await waitForShell(driver, 60000);
      await driver.executeScript(CALL_TIMES);
      await driver.executeScript(PAGE_HELPERS);
      await openTeamChats(driver);
      await clickTab(driver, "Team Chats");
      await neutral();
      for (const which of r % 2 ? ["plain", "enc"] : ["enc", "plain"]) {
        if (which === "plain") {
          const ms = await painted("Plain handover 500");
          if (r >= 0) plainOpen.push(ms);
        } else {
          const before = (await vaultCalls()).length;
          const ms = await painted("Sealed handover 500");
          const calls = (await vaultCalls()).slice(before);
          const opens = calls.filter((c) => c[0] === "plugin:vault|initialize").length;
          const init = calls.find((c) => c[0] === "plugin:vault|initialize");
          const record = calls.find((c) => c[0] === "plugin:vault|get_store_record");
          if (r >= 0) {
            first.push(ms);
            vaultFirst.push(opens);
            if (init && record?.[2]) pageVault.push(record[2] - init[1]);
          }
        }
        await neutral();
      }
      {
        const before = (await vaultCalls()).length;
        const ms = await painted("Sealed handover 500");
        const opens = (await vaultCalls()).slice(before).filter((c) => c[0] === "plugin:vault|initialize").length;
        if (r >= 0) {
          reopen.push(ms);
          vaultReopen.push(opens);
        }
        await neutral();
      }
      // the page's own vault opens since the recorder went in (before the raw one below)
      const pageOpens = (await vaultCalls()).filter((c) => c[0] === "plugin:vault|initialize").length;
      if (r >= 0) vaultPage.push(pageOpens);
      const v = await driver.executeAsyncScript(RAW_VAULT, snapshotPath, VAULT_CLIENT);
      if (typeof v !== "number") throw new Error(`raw vault open: ${JSON.stringify(v)}`);
      const loop = await driver.executeAsyncScript(RAW_DECRYPTS, device.privateJwk, wrapped, sealedRows);
      if (loop.failed) throw new Error(`raw decrypts: ${loop.failed}`);
      if (r >= 0) {
        rawVault.push(v);
        rawSequential.push(loop.sequential);
        rawTogether.push(loop.together);
      }
      if (process.env.HS_BENCH_DEBUG) console.log(JSON.stringify({ r, first: first.at(-1), reopen: reopen.at(-1), plain: plainOpen.at(-1), opens: [vaultFirst.at(-1), vaultReopen.at(-1)], pageVault: pageVault.at(-1), v, loop }));
    }
    await screenshot(driver, "bench-team-open").catch(() => undefined);
    const loopFloor = Math.min(median(rawSequential), median(rawTogether));
    const m = {
      first: median(first),
      reopen: median(reopen),
      plain: median(plainOpen),
      rawVault: median(rawVault),
      pageVault: median(pageVault),
      loop: loopFloor,
    };
    result["team-open"] = {
      rows: ROWS,
      firstOpenP50Ms: round(m.first),
      reopenP50Ms: round(m.reopen),
      plainOpenP50Ms: round(m.plain),
      rawVaultOpenP50Ms: round(m.rawVault),
      pageVaultOpenP50Ms: round(m.pageVault),
      rawLoopSequentialP50Ms: round(median(rawSequential)),
      rawLoopTogetherP50Ms: round(median(rawTogether)),
      budgetMs: round(m.rawVault + 1.5 * (m.loop + m.plain)),
      // the open less one vault open, over the loop and the plain render (goal <= 1.5)
      ratio: round((m.first - m.rawVault) / (m.loop + m.plain)),
      reopenRatio: round(m.reopen / (m.loop + m.plain)),
      vaultOpensFirst: vaultFirst,
      vaultOpensReopen: vaultReopen,
      vaultOpensPage: vaultPage,
      runs: { first: first.map(round), reopen: reopen.map(round), plain: plainOpen.map(round), rawVault: rawVault.map(round), pageVault: pageVault.map(round), rawSequential: rawSequential.map(round), rawTogether: rawTogether.map(round) },
    };
  }

  if (cases.includes("dm-seal")) {
    // Sam gets a second device: 4 devices of the two users, and the compliance key.
    const pair = generateKeyPairSync("ec", { namedCurve: "P-256" });
    const e = pair.publicKey.export({ format: "jwk" });
    const extra = { kty: "EC", crv: "P-256", x: e.x, y: e.y, ext: true, key_ops: [] };
    await service.insertAsService("desktop_user_device_keys", [
      { account_id: ACCOUNT_A, user_id: U.teammate.id, device_id: "sam-desktop", public_key: extra, key_fingerprint: "bench-sam-desktop", platform: "Linux", last_seen_at: new Date().toISOString() },
    ]);
    await service.insertAsService(
      "desktop_chat_settings",
      [{ account_id: ACCOUNT_A, encryption_mode: "compliance_e2ee", mode_set_at: new Date().toISOString(), mode_set_by: U.demo.id }],
      "account_id",
    );
    const publics = [keys.devices.demoLaptop.publicJwk, keys.devices.demoWorkstation.publicJwk, keys.devices.teammateLaptop.publicJwk, extra, keys.devices.complianceA.publicJwk];
    await reloadPage(driver);
    await waitForShell(driver, 60000);
    await openTeamChats(driver);
    await clickTab(driver, "DMs");
    await waitUntil("Sam's conversation", async () => {
      const [b] = await driver.findElements(By.xpath('//ul[@aria-label="Conversations"]//button[contains(., "Sam Taylor")]'));
      if (!b) return false;
      await b.click().catch(() => undefined);
      return (await driver.findElements(By.css('input[placeholder="Type a message…"]'))).length > 0;
    });
    const page = [];
    const envelopes = [];
    const rawSeq = [];
    const rawOrder = [];
    for (let r = -1; r < rounds * 2; r++) {
      for (const which of r % 2 ? ["raw", "page"] : ["page", "raw"]) {
        const text = `Sealed note ${r + 1} for the compliance review`;
        if (which === "raw") {
          const t = await driver.executeAsyncScript(RAW_SEALS, text, publics);
          if (t.failed) throw new Error(`raw seals: ${t.failed}`);
          if (r >= 0) {
            rawSeq.push(t.sequential);
            rawOrder.push(t.pageOrder);
          }
          continue;
        }
        await driver.executeScript("performance.clearMarks('hs:dm-seal-start'); performance.clearMarks('hs:dm-seal-done');");
        const input = await driver.findElement(By.css('input[placeholder="Type a message…"]'));
        await input.sendKeys(text, ENTER);
        const m = await waitUntil("the seal marks", () =>
          driver.executeScript(
            "const s = performance.getEntriesByName('hs:dm-seal-start')[0]; const d = performance.getEntriesByName('hs:dm-seal-done')[0]; return s && d ? { ms: d.startTime - s.startTime, envelopes: s.detail?.envelopes } : null;",
          ), 30000, 20);
        await waitUntil("the sent bubble", () =>
          driver.executeScript(
            "return [...document.querySelectorAll('ul[aria-label=\"Messages\"] > li')].some((l) => l.querySelector('div')?.textContent === arguments[0] && l.getAttribute('data-outbox') === 'sent');",
            text,
          ), 30000);
        if (r >= 0) {
          page.push(m.ms);
          envelopes.push(m.envelopes);
        }
      }
    }
    result["dm-seal"] = {
      envelopes,
      pageP50Ms: round(median(page)),
      rawSequentialP50Ms: round(median(rawSeq)),
      rawPageOrderP50Ms: round(median(rawOrder)),
      ratioSequential: round(median(page) / median(rawSeq)),
      ratioPageOrder: round(median(page) / median(rawOrder)),
      runs: { page: page.map(round), rawSequential: rawSeq.map(round), rawPageOrder: rawOrder.map(round) },
    };
  }
  return result;
}
