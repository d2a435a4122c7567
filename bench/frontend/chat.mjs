// The AI chat's front-end cases of bench/frontend/bench.mjs: each drives a
// signed-in program (its onboarding closed) on the chat screen and measures
// in the page, beside a floor measured in the same run.
import { screenshot, seedIds, waitUntil } from "../../tests/e2e/support.mjs";
import { sleep } from "./pause.mjs";

const quantile = (values, q) => {
  const s = [...values].sort((a, b) => a - b);
  if (s.length === 0) return null;
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const round = (v) => (v === null ? null : Math.round(v * 100) / 100);

const click = (driver, css) => driver.executeScript("document.querySelector(arguments[0]).click();", css);

// A native command called from the page, as the page's bridge sends it; answers {ok} or {err}.
const command = (driver, cmd, args = {}) =>
  driver.executeAsyncScript(
    `const [cmd, args, done] = arguments;
     window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({ kind: "call", id: 777000 + Math.floor(Math.random() * 1000), cmd, args }))
       .then((r) => done(JSON.parse(r)), (e) => done({ err: String(e) }));`,
    cmd,
    args,
  );

// A signed-in program on the chat screen. A send streams only once the
// connection monitor has found the AI service reachable; before its first
// probe has answered, a send goes to the outbox (and its reply comes back
// through the outbox's write-back, with no piece streamed to the page).
async function chatScreen(driver) {
  await waitUntil("the chat list", () => driver.executeScript("return !!document.querySelector(\"aside[aria-label='Chats']\");"));
  await waitUntil('the AI connection "online"', async () => (await command(driver, "vdk_connection_state")).ok?.ai === "online", 60000, 200);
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
// arrival at the page to the start of the frame after the one that drew it
// (by then that frame is painted), and to the end of the drawing frame's own
// work on the page's thread (the first task after it: render, style, layout
// and, without the GPU compositor, paint). Floor: from the arrival to the
// start of the frame after the next one (what drawing the piece at once in
// the next frame would give). Long tasks: gaps between frames over 50 ms
// while the reply streams.
export async function chatStream(driver) {
  await chatScreen(driver);
  await click(driver, "aside[aria-label='Chats'] button[aria-label='New Chat']");
  await pickProvider(driver);
  await driver.executeScript(`
    const b = window.__bench = { arrivals: [], drawn: [], floor: [], frames: [], idleFrames: [], handler: [], total: 0, streaming: false };
    const ipc = window.__heathstall_ipc;
    const original = ipc.channel.bind(ipc);
    b.calls = 0;
    ipc.channel = b.wrapper = (id, m) => {
      const t = performance.now();
      b.calls++;
      const isDelta = m && m.type === "delta" && typeof m.text === "string";
      if (isDelta) {
        b.total += m.text.length;
        b.arrivals.push([t, b.total]);
        b.streaming = true;
        requestAnimationFrame(() => requestAnimationFrame((ts) => b.floor.push(ts - t)));
      }
      if (m && m.type === "message_stop") b.streaming = false;
      const out = original(id, m);
      if (isDelta) b.handler.push(performance.now() - t);
      return out;
    };
    new MutationObserver(() => {
      const li = document.querySelector("li[data-streaming='true']");
      if (!li) return;
      const length = Number(li.dataset.length);
      if (b.drawn.length && b.drawn[b.drawn.length - 1][1] === length) return;
      const entry = [performance.now(), length, null, null];
      b.drawn.push(entry);
      requestAnimationFrame((ts) => (entry[2] = ts));
      // the end of the drawing frame's work on the page's thread (its style,
      // layout and paint): the first task after it
      setTimeout(() => (entry[3] = performance.now()), 0);
    }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-length"] });
    let last = null;
    b.layout = [];
    b.frameWork = [];
    b.script = [];
    const tick = (ts) => {
      if (arguments[0] && b.streaming) {
        // where a streaming frame's time goes: the script run up to this frame
        // (React's work after the last frame's state update), then the style and
        // layout it left, forced here
        const t = performance.now();
        b.script.push(t - ts);
        document.body.offsetHeight;
        b.layout.push(performance.now() - t);
        // and the frame's own work on the page's thread (the state update's
        // render, style, layout and paint), up to the first task after it
        setTimeout(() => b.frameWork.push(performance.now() - t), 0);
      }
      if (last !== null) (b.streaming ? b.frames : b.arrivals.length === 0 ? b.idleFrames : []).push(ts - last);
      last = ts;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  `, process.env.HS_BENCH_CHAT_SPLIT === "1");
  // frames of the chat screen before the reply, for comparison
  await sleep(3000);
  await ask(driver, "A long markdown answer HS-REPLY-CHARS=20000");
  await waitUntil(
    "the stored reply",
    // the last piece in (the stream's stop seen) and the streaming bubble gone; the
    // first piece alone is not enough: it is in before its bubble is drawn
    () =>
      driver.executeScript(
        "const b = window.__bench; return b.arrivals.length > 0 && !b.streaming && !document.querySelector(\"li[data-streaming='true']\");",
      ),
    120000,
    200,
  ).catch(async (err) => {
    await screenshot(driver, "bench-chat-stream-failed");
    const state = await driver.executeScript(`
      const b = window.__bench;
      const li = document.querySelector("li[data-streaming='true']");
      return { bench: !!b, arrivals: b?.arrivals.length, drawn: b?.drawn.length, frames: b?.frames.length, calls: b?.calls,
        wrapped: window.__heathstall_ipc?.channel === b?.wrapper, streamingLi: !!li, length: li?.dataset.length,
        last: [...document.querySelectorAll("ol[aria-label='Messages'] > li")].slice(-1).map((e) => e.outerHTML.slice(0, 300)) };`);
    console.error("chat-stream state:", JSON.stringify(state));
    throw err;
  });
  const b = await driver.executeScript("return window.__bench;");
  // each piece: the first drawn state that holds it
  const latencies = [];
  const painted = [];
  let j = 0;
  for (const [t, total] of b.arrivals) {
    while (j < b.drawn.length && b.drawn[j][1] < total) j++;
    if (j >= b.drawn.length || b.drawn[j][2] === null) break;
    latencies.push(b.drawn[j][2] - t);
    if (b.drawn[j][3] !== null) painted.push(b.drawn[j][3] - t);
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
    paintedP50Ms: round(quantile(painted, 0.5)),
    paintedP95Ms: round(quantile(painted, 0.95)),
    idleFrameP50Ms: round(quantile(b.idleFrames, 0.5)),
    idleFrameP95Ms: round(quantile(b.idleFrames, 0.95)),
    handlerP50Ms: round(quantile(b.handler, 0.5)),
    handlerP95Ms: round(quantile(b.handler, 0.95)),
    frames: b.frames.length,
    ...(b.layout.length ? { splitFrames: b.layout.length, layoutP50Ms: round(quantile(b.layout, 0.5)), layoutMaxMs: round(Math.max(...b.layout)), lateP50Ms: round(quantile(b.script, 0.5)), frameWorkP50Ms: round(quantile(b.frameWork, 0.5)), frameWorkP95Ms: round(quantile(b.frameWork, 0.95)) } : {}),
    framesOver50Ms: b.frames.filter((f) => f > 50).length,
    longestFrameMs: round(Math.max(...b.frames)),
  };
}

// Opening a chat of 5,000 messages: from the click on it to the start of the
// frame after its last bubble was drawn; floor: a plain fetch of the same rows
// from the data API and their parse, in the page. Then, with it open, a
// keystroke in the composer: from the key to the start of the frame after the
// composer drew it.
export async function chatOpen(driver, service) {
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
  // the chat list was read before the chat existed: load the page again
  await driver.navigate().refresh();
  await chatScreen(driver);
  await waitUntil(
    "the long chat in the list",
    () => driver.executeScript("return [...document.querySelectorAll(\"aside[aria-label='Chats'] nav button\")].some((b) => b.innerText.includes('Five thousand messages'));"),
    60000,
    200,
  );
  const tokens = JSON.parse((await command(driver, "keychain_get_item", { key: "heathstall_oauth_tokens" })).ok ?? "{}");
  const floors = [];
  const runs = [];
  // The program may open the newest chat (the long one) by itself: its first
  // drawing can take long in a slow build, so scripts get time to finish.
  await driver.manage().setTimeouts({ script: 180000 });
  const settings = await driver.executeScript("return { url: window.__heathstall_settings.supabaseUrl, key: window.__heathstall_settings.supabaseAnonKey };");
  for (let r = 0; r < 5; r++) {
    // open another chat first, and let the page settle
    await driver.executeScript(
      "[...document.querySelectorAll(\"aside[aria-label='Chats'] nav button\")].find((b) => b.innerText.includes('Welcome to HeathStall')).click();",
    );
    await sleep(1500);
    // the floor: one plain read of the rows (as pages of 1,000, as the service caps them) and their parse
    floors.push(
      await driver.executeAsyncScript(
        `const [url, key, token, done] = arguments;
         const t = performance.now();
         Promise.all([0, 1, 2, 3, 4].map((p) =>
           fetch(url + "&offset=" + p * 1000 + "&limit=1000", { headers: { apikey: key, authorization: "Bearer " + token } }).then((r) => r.text()).then((s) => JSON.parse(s)),
         )).then((parts) => done(parts.flat().length === 5000 ? performance.now() - t : -1), () => done(-2));`,
        `${settings.url.replace(/\/$/, "")}/rest/v1/desktop_messages?select=id,chat_id,sender_id,content,role,tokens_used,provider,model,created_at&chat_id=eq.${chat.id}&order=created_at.asc,id.asc`,
        settings.key,
        tokens.access_token,
      ),
    );
    await sleep(300);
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
  // keystrokes with the long chat open, once its drawing has settled
  await sleep(3000);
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
