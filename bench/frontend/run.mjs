// Front-end benchmarks in the real program: each case drives the app through
// WebKitWebDriver against a fresh development service (the end-to-end
// harness) and measures in the page, next to a floor measured in the same run.
//
//   cd tests/e2e && HS_APP_BINARY=$PWD/../../build/release/src/heathstall-desktop \
//     xvfb-run -a -s "-screen 0 1280x1024x24" node ../../bench/frontend/run.mjs [case ...]
//
// Cases: chat-stream, chat-open. Each prints one JSON line of figures.
import { DevService, Harness, seedIds, sleep, waitUntil } from "../../tests/e2e/support.mjs";

const quantile = (values, q) => {
  const s = [...values].sort((a, b) => a - b);
  if (s.length === 0) return null;
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const round = (v) => (v === null ? null : Math.round(v * 100) / 100);

const click = (driver, css) => driver.executeScript("document.querySelector(arguments[0]).click();", css);

// A signed-in program on the chat screen with a provider chosen.
async function chatScreen(driver) {
  const closing = await waitUntil("the onboarding checklist", () =>
    driver.executeScript("const b = document.querySelector(\"button[aria-label='Close onboarding']\"); if (b) b.click(); return !!b;"),
    30000,
  );
  if (!closing) throw new Error("no onboarding checklist");
  await waitUntil("the chat list", () => driver.executeScript("return !!document.querySelector(\"aside[aria-label='Chats']\");"));
}

async function pickProvider(driver) {
  await waitUntil("the provider picker", () => driver.executeScript("return !!document.querySelector(\"select[aria-label='Provider']\");"), 30000);
  await driver.executeScript(`
    const select = document.querySelector("select[aria-label='Provider']");
    const set = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set;
    set.call(select, "anthropic");
    select.dispatchEvent(new Event("change", { bubbles: true }));
  `);
}

// Types into the composer and presses Enter (as the page's own events would).
async function ask(driver, text) {
  await driver.executeScript(
    `const input = document.querySelector("textarea[aria-label='Message']");
     const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
     set.call(input, arguments[0]);
     input.dispatchEvent(new Event("input", { bubbles: true }));`,
    text,
  );
  await sleep(50);
  await driver.executeScript(
    "document.querySelector(\"textarea[aria-label='Message']\").dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));",
  );
}

// A 20,000-character Markdown reply at 100 pieces a second: from a piece's
// arrival at the page to the start of the frame after the one that drew it.
// Floor: from the arrival to the start of the frame after the next one (what
// drawing the piece at once in the next frame would give). Long tasks: gaps
// between frames over 50 ms while the reply streams.
async function chatStream(driver) {
  await chatScreen(driver);
  await click(driver, "aside[aria-label='Chats'] button[aria-label='New Chat']");
  await pickProvider(driver);
  await driver.executeScript(`
    const b = window.__bench = { arrivals: [], drawn: [], floor: [], frames: [], total: 0, streaming: false };
    const ipc = window.__heathstall_ipc;
    const original = ipc.channel.bind(ipc);
    ipc.channel = (id, m) => {
      const t = performance.now();
      if (m && m.type === "delta" && typeof m.text === "string") {
        b.total += m.text.length;
        b.arrivals.push([t, b.total]);
        b.streaming = true;
        requestAnimationFrame(() => requestAnimationFrame((ts) => b.floor.push(ts - t)));
      }
      if (m && m.type === "message_stop") b.streaming = false;
      return original(id, m);
    };
    new MutationObserver(() => {
      const li = document.querySelector("li[data-streaming='true']");
      if (!li) return;
      const length = Number(li.dataset.length);
      if (b.drawn.length && b.drawn[b.drawn.length - 1][1] === length) return;
      const entry = [performance.now(), length, null];
      b.drawn.push(entry);
      requestAnimationFrame((ts) => (entry[2] = ts));
    }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-length"] });
    let last = null;
    const tick = (ts) => {
      if (b.streaming && last !== null) b.frames.push(ts - last);
      last = ts;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  `);
  await ask(driver, "A long markdown answer HS-REPLY-CHARS=20000");
  await waitUntil(
    "the stored reply",
    () => driver.executeScript("return window.__bench.arrivals.length > 0 && !document.querySelector(\"li[data-streaming='true']\");"),
    120000,
    200,
  );
  const b = await driver.executeScript("return window.__bench;");
  // each piece: the first drawn state that holds it
  const latencies = [];
  let j = 0;
  for (const [t, total] of b.arrivals) {
    while (j < b.drawn.length && b.drawn[j][1] < total) j++;
    if (j >= b.drawn.length || b.drawn[j][2] === null) break;
    latencies.push(b.drawn[j][2] - t);
  }
  const frame = quantile(b.frames, 0.5);
  return {
    case: "chat-stream",
    pieces: b.arrivals.length,
    drawnStates: b.drawn.length,
    measured: latencies.length,
    frameMs: round(frame),
    p50Ms: round(quantile(latencies, 0.5)),
    p95Ms: round(quantile(latencies, 0.95)),
    floorP50Ms: round(quantile(b.floor, 0.5)),
    floorP95Ms: round(quantile(b.floor, 0.95)),
    framesOver50Ms: b.frames.filter((f) => f > 50).length,
    longestFrameMs: round(Math.max(...b.frames)),
  };
}

// Opening a chat of 5,000 messages: from the click on it to the start of the
// frame after its last bubble was drawn; floor: a plain fetch of the same rows
// from the data API and their parse, in the page. Then, with it open, a
// keystroke in the composer: from the key to the start of the frame after the
// composer drew it.
async function chatOpen(driver, service) {
  const ids = seedIds;
  const [chat] = await service.insertAsService("desktop_chats", [
    { account_id: ids.accounts.A.id, owner_id: ids.users.demo.id, title: "Five thousand messages" },
  ]);
  const start = Date.now() - 5000 * 1000;
  const rows = Array.from({ length: 5000 }, (_, i) => ({
    chat_id: chat.id,
    sender_id: i % 2 ? null : ids.users.demo.id,
    role: i % 2 ? "assistant" : "user",
    content: { plaintext: i % 2 ? `Reply ${i}: **bold**, a list:\n\n- one\n- two\n\n\`code ${i}\`` : `Question ${i} about the ward rota?` },
    created_at: new Date(start + i * 1000).toISOString(),
  }));
  for (let i = 0; i < rows.length; i += 1000) await service.insertAsService("desktop_messages", rows.slice(i, i + 1000));
  await chatScreen(driver);
  const tokens = JSON.parse((await driver.executeAsyncScript(
    "const done = arguments[arguments.length - 1]; window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({ kind: 'call', id: 777001, cmd: 'keychain_get_item', args: { key: 'heathstall_oauth_tokens' } })).then((r) => done(JSON.parse(r).ok));",
  )) ?? "{}");
  const floors = [];
  const runs = [];
  for (let round = 0; round < 5; round++) {
    // the floor: one plain read of the rows (as pages of 1,000, as the service caps them) and their parse
    floors.push(
      await driver.executeAsyncScript(
        `const [url, key, token, done] = arguments;
         const t = performance.now();
         Promise.all([0, 1, 2, 3, 4].map((p) =>
           fetch(url + "&offset=" + p * 1000 + "&limit=1000", { headers: { apikey: key, authorization: "Bearer " + token } }).then((r) => r.text()).then((s) => JSON.parse(s)),
         )).then((parts) => done(parts.flat().length === 5000 ? performance.now() - t : -1), () => done(-1));`,
        `${service.origins.auth}/rest/v1/desktop_messages?select=id,chat_id,sender_id,content,role,tokens_used,provider,model,created_at&chat_id=eq.${chat.id}&order=created_at.asc,id.asc`,
        await driver.executeScript("return window.__heathstall_settings.supabaseAnonKey;"),
        tokens.access_token,
      ),
    );
    // open another chat, then the long one
    await driver.executeScript(
      "[...document.querySelectorAll(\"aside[aria-label='Chats'] nav button\")].find((b) => b.innerText.includes('Welcome to HeathStall')).click();",
    );
    await sleep(1500);
    const elapsed = await driver.executeAsyncScript(
      `const [title, done] = arguments;
       const button = [...document.querySelectorAll("aside[aria-label='Chats'] nav button")].find((b) => b.innerText.includes(title));
       let t0 = 0;
       const seen = () => {
         const items = document.querySelectorAll("ol[aria-label='Messages'] > li[data-role]");
         const lastItem = items[items.length - 1];
         return lastItem && lastItem.innerText.includes("Reply 4999");
       };
       const obs = new MutationObserver(() => {
         if (!seen()) return;
         obs.disconnect();
         requestAnimationFrame((ts) => done(ts - t0));
       });
       obs.observe(document.body, { subtree: true, childList: true, characterData: true });
       t0 = performance.now();
       button.click();
       setTimeout(() => done(-1), 60000);`,
      "Five thousand messages",
    );
    runs.push(elapsed);
    await sleep(500);
  }
  // keystrokes with the long chat open
  const keys = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const input = document.querySelector("textarea[aria-label='Message']");
     const out = [];
     let i = 0;
     const one = () => {
       if (i++ >= 40) return done(out);
       const t = performance.now();
       const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
       set.call(input, input.value + "x");
       input.dispatchEvent(new Event("input", { bubbles: true }));
       requestAnimationFrame((ts) => { out.push(ts - t); setTimeout(one, 30); });
     };
     one();`,
  );
  const floor = quantile(floors.filter((f) => f > 0), 0.5);
  const open = quantile(runs.filter((r) => r > 0), 0.5);
  return {
    case: "chat-open",
    rows: 5000,
    openP50Ms: round(open),
    openRunsMs: runs.map(round),
    floorP50Ms: round(floor),
    floorRunsMs: floors.map(round),
    budgetMs: round(1.3 * floor + 150),
    ratio: round(open / floor),
    keystrokeP50Ms: round(quantile(keys, 0.5)),
    keystrokeP95Ms: round(quantile(keys, 0.95)),
  };
}

const CASES = { "chat-stream": chatStream, "chat-open": chatOpen };

const wanted = process.argv.slice(2).length ? process.argv.slice(2) : Object.keys(CASES);
for (const name of wanted) {
  const run = CASES[name];
  if (!run) throw new Error(`no case ${name}; cases: ${Object.keys(CASES).join(", ")}`);
  const service = await DevService.start({ name: `bench-${name}` });
  const home = await Harness.start({ service });
  try {
    const driver = await home.signedInSession();
    try {
      console.log(JSON.stringify(await run(driver, service)));
    } finally {
      await home.endSession(driver);
    }
  } finally {
    await home.stop();
    await service.stop();
  }
}
