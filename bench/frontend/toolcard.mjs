// The tool card of the AI chat, case tool-card of bench/frontend/bench.mjs:
// "/tool read_archive {...}" typed into the composer of the real program,
// whose hub (the development service's) answers 1 MiB of text in 64 items
// (and, second, 1 KiB in 64 items). Timed in the page from the hub's answer
// (the page's fetch of the tools/call resolved: a wrapper around fetch notes
// the moment) to the start of the first frame after the card's content is in
// the DOM (a mutation observer sees the card's 64 items, then a frame
// callback's time stamp), and to the start of the frame after that one (by
// then the first has been laid out and painted).
//
// Floor, in the same page and round: the page's own request sent again by
// fetch (same address, headers and body), its answer parsed the same way
// (Response.json), and its 64 texts written as text nodes by a plain DOM loop
// into elements with the card's classes, in the conversation's list where the
// card goes; timed the same way. Before each measurement the chat screen is
// left and opened again, so the conversation holds no earlier card; rounds
// alternate the order of card and floor; one warm-up round of each size is
// not counted.
//
// HS_BENCH_TOOL_SIZES=1MiB (or 1KiB) runs one size. HS_BENCH_TOOL_SPLIT=1
// also notes when the card's answer was parsed and when its render made its
// first and last elements, and forces the floor's layout right after its loop
// to time it (which changes the floor's frame: those runs are not the figure).
import { waitUntil } from "../../tests/e2e/support.mjs";
import { sleep } from "./pause.mjs";

const TOOL = "read_archive";
const ITEMS = 64;
const SIZES = [
  { name: "1 MiB", bytes: 1024 * 1024 },
  { name: "1 KiB", bytes: 1024 },
];

const median = (xs) => {
  const s = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  return s.length === 0 ? NaN : s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const round2 = (v) => (Number.isFinite(v) ? Math.round(v * 100) / 100 : null);

const navigate = (driver, screen) =>
  driver.executeScript(`window.dispatchEvent(new CustomEvent("heathstall:navigate", { detail: arguments[0] }));`, screen);

const composerReady = (driver) =>
  driver.executeScript(`const t = document.querySelector("textarea[aria-label='Message']"); return !!t && !t.disabled && !!document.querySelector("ol[aria-label='Messages']");`);

// The chat screen opened afresh: the conversation shows no tool card.
async function freshConversation(driver) {
  await navigate(driver, "projects");
  await waitUntil("the chat screen left", async () => !(await driver.executeScript("return !!document.querySelector(\"textarea[aria-label='Message']\");")), 20000, 50);
  await navigate(driver, "ai-chat");
  await waitUntil("the composer", () => composerReady(driver), 30000, 50);
  // let the screen settle: two frames without work of ours
  await driver.executeAsyncScript("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));");
  await sleep(300);
}

// The recorder: a fetch wrapper for the page's tools/call of the tool, and a
// mutation observer that sees the card's items arrive.
const INSTALL = `
  const [tool, items] = arguments;
  if (window.__toolBench) return;
  const b = (window.__toolBench = { run: null, request: null });
  const original = window.fetch.bind(window);
  window.fetch = (input, init) => {
    const p = original(input, init);
    const body = typeof init?.body === "string" ? init.body : "";
    if (b.run && !b.run.answer && body.includes('"method":"tools/call"') && body.includes(JSON.stringify(tool))) {
      // the page's own request, kept in the page to be sent again by the floor
      b.request = { url: String(input instanceof Request ? input.url : input), method: init.method, headers: init.headers, body };
      const run = b.run;
      p.then((res) => {
        run.answer = performance.now();
        requestAnimationFrame((ts) => (run.nextFrame = ts));
        if (window.__toolBenchSplit) {
          const json = res.json.bind(res);
          res.json = () => json().then((v) => ((run.parsed = performance.now()), v));
        }
      }, () => (run.failed = true));
    }
    return p;
  };
  // with the split: when the render makes the card's first and last elements after the answer was parsed
  const create = document.createElement.bind(document);
  document.createElement = (tag, options) => {
    const run = b.run;
    if (window.__toolBenchSplit && run && run.parsed !== undefined && run.inDom === undefined) {
      run.firstMade ??= performance.now();
      run.lastMade = performance.now();
    }
    return create(tag, options);
  };
  new MutationObserver(() => {
    const run = b.run;
    if (!run || run.inDom || !run.answer) return;
    const cards = document.querySelectorAll("[aria-label=" + JSON.stringify("Tool call " + tool) + "]");
    const card = cards[cards.length - 1];
    if (!card) return;
    const shown = card.querySelectorAll("div.font-mono.whitespace-pre-wrap");
    if (shown.length !== items) return;
    run.inDom = performance.now();
    run.chars = [...shown].reduce((n, el) => n + el.textContent.length, 0);
    requestAnimationFrame((ts) => {
      run.frame = ts;
      requestAnimationFrame((ts2) => (run.frameAfter = ts2));
    });
  }).observe(document.body, { subtree: true, childList: true, characterData: true });
`;

// Types the command into the composer and presses Enter, as the page's own events would.
async function send(driver, text) {
  await driver.executeScript(
    `const input = document.querySelector("textarea[aria-label='Message']");
     Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(input, arguments[0]);
     input.dispatchEvent(new Event("input", { bubbles: true }));`,
    text,
  );
  await sleep(50);
  await driver.executeScript(
    "document.querySelector(\"textarea[aria-label='Message']\").dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));",
  );
}

async function cardRun(driver, size) {
  await driver.executeScript("window.__toolBench.run = {};");
  await send(driver, `/tool ${TOOL} ${JSON.stringify({ bytes: size.bytes, items: ITEMS })}`);
  const run = await waitUntil(
    `the card of ${size.name}`,
    async () => {
      const r = await driver.executeScript("const r = window.__toolBench.run; return r && (r.failed || r.frameAfter !== undefined) ? r : null;");
      if (r?.failed) throw new Error("the page's tools/call failed");
      return r;
    },
    120000,
    50,
  );
  if (run.chars !== size.bytes) throw new Error(`the card showed ${run.chars} characters, expected ${size.bytes}`);
  return run;
}

// The page's request sent again, parsed, and drawn by a plain loop with the card's classes.
async function floorRun(driver, size) {
  const run = await driver.executeAsyncScript(
    `const [items, done] = arguments;
     const req = window.__toolBench.request;
     const list = document.querySelector("ol[aria-label='Messages']");
     const run = {};
     fetch(req.url, { method: req.method, headers: req.headers, body: req.body })
       .then((res) => {
         run.answer = performance.now();
         requestAnimationFrame((ts) => (run.nextFrame = ts));
         return res.json();
       })
       .then((answer) => {
         const li = document.createElement("li");
         const card = document.createElement("div");
         card.className = "flex w-full max-w-[75%] flex-col gap-2 rounded-xl border border-hs-border bg-hs-surface p-3";
         const result = document.createElement("div");
         result.className = "flex flex-col gap-1";
         let chars = 0;
         for (const item of answer.result.content) {
           const box = document.createElement("div");
           box.className = "max-h-60 overflow-auto rounded-md bg-hs-surface-alt p-2 font-mono text-xs whitespace-pre-wrap break-words text-hs-text";
           box.append(document.createTextNode(item.text));
           chars += item.text.length;
           result.append(box);
         }
         card.append(result);
         li.append(card);
         list.append(li);
         run.inDom = performance.now();
         run.chars = chars;
         run.items = result.children.length;
         if (window.__toolBenchSplit) {
           const t = performance.now();
           document.body.offsetHeight;
           run.layout = performance.now() - t;
         }
         requestAnimationFrame((ts) => {
           run.rafNow = performance.now();
           run.frame = ts;
           requestAnimationFrame((ts2) => {
             run.frameAfter = ts2;
             li.remove();
             requestAnimationFrame(() => done(run));
           });
         });
       })
       .catch((e) => done({ error: String(e) }));`,
    ITEMS,
  );
  if (run.error) throw new Error(`the floor failed: ${run.error}`);
  if (run.chars !== size.bytes || run.items !== ITEMS) throw new Error(`the floor drew ${run.items} items of ${run.chars} characters`);
  return run;
}

const figures = (r) => ({
  ...(r.layout !== undefined ? { layout: r.layout, rafLate: r.rafNow - r.frame } : {}),
  ...(r.parsed !== undefined ? { parsed: r.parsed - r.answer, firstMade: r.firstMade - r.answer, lastMade: r.lastMade - r.answer } : {}),
  toFrame: r.frame - r.answer,
  toFrameAfter: r.frameAfter - r.answer,
  toDom: r.inDom - r.answer,
  nextFrame: r.frame === r.nextFrame,
});

export async function toolCardBench(driver, { rounds, noteLoad }) {
  await driver.manage().setTimeouts({ script: 180000 });
  await navigate(driver, "ai-chat");
  await waitUntil("the chat list", () => driver.executeScript("return !!document.querySelector(\"aside[aria-label='Chats'] button[aria-label='New Chat']\");"), 30000, 50);
  await driver.executeScript("document.querySelector(\"aside[aria-label='Chats'] button[aria-label='New Chat']\").click();");
  await waitUntil("the composer", () => composerReady(driver), 30000, 50);
  await driver.executeScript(INSTALL, TOOL, ITEMS);
  if (process.env.HS_BENCH_TOOL_SPLIT === "1") await driver.executeScript("window.__toolBenchSplit = true;");
  const out = {};
  // HS_BENCH_TOOL_SIZES=1KiB (or 1MiB) runs one size only
  const only = process.env.HS_BENCH_TOOL_SIZES?.split(",");
  for (const size of SIZES.filter((x) => !only || only.includes(x.name.replace(" ", "")))) {
    const card = [];
    const floor = [];
    for (let i = 0; i <= rounds; i++) {
      noteLoad();
      const order = i % 2 ? ["floor", "card"] : ["card", "floor"];
      const pair = {};
      for (const which of order) {
        // the floor replays the card's request, so the warm-up round runs the card first
        await freshConversation(driver);
        pair[which] = figures(which === "card" ? await cardRun(driver, size) : await floorRun(driver, size));
      }
      if (i === 0) continue;
      card.push(pair.card);
      floor.push(pair.floor);
    }
    const m = (list, key) => median(list.map((r) => r[key]));
    out[size.name] = {
      rounds,
      card: { toFrame: round2(m(card, "toFrame")), toFrameAfter: round2(m(card, "toFrameAfter")), toDom: round2(m(card, "toDom")), nextFrame: card.filter((r) => r.nextFrame).length },
      floor: { toFrame: round2(m(floor, "toFrame")), toFrameAfter: round2(m(floor, "toFrameAfter")), toDom: round2(m(floor, "toDom")), nextFrame: floor.filter((r) => r.nextFrame).length },
      ratio: round2(m(card, "toFrame") / m(floor, "toFrame")),
      ratioFrameAfter: round2(m(card, "toFrameAfter") / m(floor, "toFrameAfter")),
      roundRatios: card.map((r, j) => round2(r.toFrame / floor[j].toFrame)),
      perRound: { card: card.map((r) => round2(r.toFrame)), floor: floor.map((r) => round2(r.toFrame)) },
      ...(card[0]?.parsed !== undefined ? { cardSplit: card.map((r) => ({ parsed: round2(r.parsed), firstMade: round2(r.firstMade), lastMade: round2(r.lastMade), toDom: round2(r.toDom), toFrame: round2(r.toFrame) })) } : {}),
      ...(floor[0]?.layout !== undefined ? { floorSplit: floor.map((r) => ({ toDom: round2(r.toDom), layout: round2(r.layout), toFrame: round2(r.toFrame), rafLate: round2(r.rafLate) })) } : {}),
    };
  }
  return out;
}
