// From Enter to the queued bubble painted, with the whole development service
// down, against the same send with the service up, in the same run and the
// same program: an AI question (Acme Health's chat "Welcome to HeathStall"),
// a plain direct message (to Sam, Acme Health: "rls_only") and an encrypted
// one (to Bailey, Brook Legal: "full_e2ee"; this device provisioned as the
// demo user's laptop, so the message is sealed for every device of both).
//
// Each send is timed in the page: a key listener (capture phase, before the
// composer's own) notes Enter; a mutation observer notes the bubble of the
// text in the thread; the time is that of the animation frame after it went
// in. After the account switch and the thread's opening each case waits 4 s
// (the screen's reads settle; with the service down the query cache's two
// retries end within 3 s), and 300 ms between rounds. Every case sends once before its timed rounds (so what a send reads
// has been read once in the session, as after any earlier message), then
// `--rounds` times with the service up; then the service's process is
// stopped, and each case sends `--rounds` times again. The service comes
// back at the end, so that the queued rows go out.
//
//   npm --prefix tools/devservice run build
//   HS_APP_BINARY=build/debug/src/heathstall-desktop \
//     xvfb-run -a -s "-screen 0 1280x1024x24" node bench/frontend/queued.mjs [--rounds 7] [--cases ai,dm,dm-encrypted]
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { loadavg } from "node:os";
import { join } from "node:path";
import { DevService, Harness, provision, repoRoot, seedIds, waitUntil } from "../../tests/e2e/support.mjs";
import { sleep } from "./pause.mjs";

// the WebDriver client of the end-to-end harness
const { By, Key } = createRequire(new URL("../../tests/e2e/support.mjs", import.meta.url))("selenium-webdriver");

const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : fallback;
};
const rounds = Number(option("rounds", "7"));
const cases = option("cases", "ai,dm,dm-encrypted").split(",");
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const SETTLE_MS = 4000;
const BETWEEN_MS = 300;
const keys = JSON.parse(readFileSync(join(repoRoot, "tools/devservice/seed/device-keys.json"), "utf8"));
const U = seedIds.users;
const A = seedIds.accounts.A.id;
const B = seedIds.accounts.B.id;

let service;
let home;
let driver;
const loads = [];

const navigate = (screen) =>
  driver.executeScript(`window.dispatchEvent(new CustomEvent("heathstall:navigate", { detail: arguments[0] }));`, screen);

async function click(xpath, what) {
  await waitUntil(what, async () => {
    const [el] = await driver.findElements(By.xpath(xpath));
    if (!el) return false;
    return el.click().then(() => true, () => false);
  }, 20000);
}

// The account picker of the main navigation, widened as a pointer over it would.
async function chooseAccount(accountId) {
  await waitUntil(`the account ${accountId}`, () =>
    driver.executeScript(
      `const nav = document.querySelector('nav[aria-label="Main"]');
       const select = nav?.querySelector('select[aria-label="Account"]');
       if (!select) {
         nav?.dispatchEvent(new MouseEvent("mouseover", { bubbles: true, relatedTarget: document.body }));
         return false;
       }
       if (select.value !== arguments[0]) {
         Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, arguments[0]);
         select.dispatchEvent(new Event("change", { bubbles: true }));
       }
       nav.dispatchEvent(new MouseEvent("mouseout", { bubbles: true, relatedTarget: document.body }));
       return select.value === arguments[0];`,
      accountId,
    ),
  );
}

async function openDm(name) {
  await waitUntil("the team chat screen", async () => {
    if ((await driver.findElements(By.xpath('//button[@role="tab" and normalize-space(.)="DMs"]'))).length > 0) return true;
    await navigate("team-chat");
    return false;
  }, 30000, 300);
  await click('//button[@role="tab" and normalize-space(.)="DMs"]', "the DMs tab");
  await click(`//ul[@aria-label="Conversations"]//button[contains(normalize-space(.), ${JSON.stringify(name)})]`, `${name}'s conversation`);
  await waitUntil("the thread", () => driver.executeScript(`return !!document.querySelector('section[aria-label="Direct messages"]');`));
}

async function openAiChat(title) {
  await navigate("ai-chat");
  await click(`//aside[@aria-label="Chats"]//button[contains(normalize-space(.), ${JSON.stringify(title)})]`, `the chat ${title}`);
  const [picker] = await waitUntil("the provider picker", async () => {
    const found = await driver.findElements(By.css("select[aria-label='Provider']"));
    return found.length > 0 ? found : null;
  });
  if ((await picker.getAttribute("value")) !== "anthropic") await picker.findElement(By.css("option[value='anthropic']")).click();
}

// Enter to the frame after the bubble of `text` went in (ms), for the thread
// whose bubbles `bubbleSelector` finds.
const TIMER = `
  const [text, bubbleSelector] = arguments;
  window.__queued = { text, enter: null, painted: null };
  const run = window.__queued;
  const onKey = (e) => {
    if (e.key === "Enter" && run.enter === null) run.enter = performance.now();
  };
  document.addEventListener("keydown", onKey, true);
  const seen = () => [...document.querySelectorAll(bubbleSelector)].some((el) => el.textContent.includes(text));
  const observer = new MutationObserver(() => {
    if (run.enter === null || run.seen) return;
    if (!seen()) return;
    run.seen = true;
    observer.disconnect();
    document.removeEventListener("keydown", onKey, true);
    requestAnimationFrame((ts) => (run.painted = ts));
  });
  observer.observe(document.body, { subtree: true, childList: true, characterData: true });`;

const CASES = {
  ai: {
    account: A,
    open: () => openAiChat("Welcome to HeathStall"),
    input: "textarea[aria-label='Message']",
    bubbles: "ol[aria-label='Messages'] > li[data-role='user']",
    // the composer is free again (a streamed reply has ended; a queued send has settled)
    settled: async () => {
      const input = await driver.findElement(By.css("textarea[aria-label='Message']"));
      return (await input.isEnabled()) && (await driver.findElements(By.css("li[data-streaming='true']"))).length === 0;
    },
  },
  dm: {
    account: A,
    open: () => openDm(U.teammate.name),
    input: "input[placeholder='Type a message…']",
    bubbles: "ul[aria-label='Messages'] > li > div",
    settled: async () => true,
  },
  "dm-encrypted": {
    account: B,
    open: () => openDm(U.ownerB.name),
    input: "input[placeholder='Type a message…']",
    bubbles: "ul[aria-label='Messages'] > li > div",
    settled: async () => true,
  },
};

let serial = 0;
async function sendOnce(c, label) {
  const text = `${label} ${serial++} ${Date.now()}`;
  await waitUntil("the composer settled", c.settled, 60000, 50);
  await driver.executeScript(TIMER, text, c.bubbles);
  const input = await driver.findElement(By.css(c.input));
  await input.sendKeys(text, Key.ENTER);
  const took = await waitUntil("the bubble painted", () =>
    driver.executeScript("const r = window.__queued; return r.painted !== null && r.enter !== null ? r.painted - r.enter : null;"), 30000, 10);
  return took;
}

async function phase(label) {
  const out = {};
  for (const name of cases) {
    const c = CASES[name];
    await chooseAccount(c.account);
    await c.open();
    // The screen's reads after the switch settle first (with the service down,
    // the query cache's two retries end within 3 s), up and down alike.
    await sleep(SETTLE_MS);
    const times = [];
    for (let i = 0; i < rounds; i++) {
      loads.push(loadavg()[0]);
      times.push(await sendOnce(c, `${name} ${label}`));
      await sleep(BETWEEN_MS);
    }
    out[name] = times;
  }
  return out;
}

try {
  service = await DevService.start({ name: "bench-queued-devservice", restartable: true });
  home = await Harness.start({ service, env: { HEATHSTALL_PROBE_INTERVAL_MS: "200" } });
  driver = await home.signedInSession();
  await provision(driver, keys.devices.demoLaptop);
  for (const account of [A, B]) {
    await driver.executeScript(`localStorage.setItem("heathstall-onboarding-" + arguments[0], "done");`, account);
  }
  await waitUntil("the onboarding checklist closed", async () => {
    const close = await driver.findElements(By.css("button[aria-label='Close onboarding']"));
    if (close.length === 0) return true;
    await close[0].click().catch(() => undefined);
    return false;
  }, 20000, 200);

  // One send of each case while the service answers: what a send reads is then known.
  for (const name of cases) {
    const c = CASES[name];
    await chooseAccount(c.account);
    await c.open();
    await sendOnce(c, `${name} first`);
  }
  const up = await phase("up");
  await service.kill();
  await waitUntil("the AI channel offline", async () => {
    const state = await driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({ kind: "call", id: 777000 + Math.floor(Math.random() * 1000), cmd: "vdk_connection_state", args: {} }))
         .then((r) => done(JSON.parse(r).ok?.ai ?? null), () => done(null));`,
    );
    return state === "offline";
  }, 30000, 100);
  const down = await phase("down");

  let met = true;
  for (const name of cases) {
    const u = median(up[name]);
    const d = median(down[name]);
    const ratio = d / u;
    const ok = ratio <= 1.2 && d < 100;
    met &&= ok;
    console.log(
      `${name}: down ${d.toFixed(1)} ms, up ${u.toFixed(1)} ms, ratio ${ratio.toFixed(2)}x (down ${down[name].map((x) => x.toFixed(0)).join(" ")}; up ${up[name].map((x) => x.toFixed(0)).join(" ")}) ${ok ? "met" : "NOT met"}`,
    );
  }
  console.log(`target at most 1.2x and under 100 ms: ${met ? "met" : "not met"}; load ${Math.min(...loads).toFixed(1)}-${Math.max(...loads).toFixed(1)}`);
  await service.restart();
} finally {
  await home?.stop().catch(() => undefined);
  await service?.stop().catch(() => undefined);
}
