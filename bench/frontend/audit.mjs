// The audit log's search in the real program against a fresh development
// service, beside a floor measured in the same page in the same run: the
// same request sent by a bare fetch, parsed, and its rows written by a plain
// DOM loop with the same elements, classes and texts (one shared formatter).
// Both are timed from the start to the animation frame after the rows went in
// ("hs:audit-search" to "hs:audit-rows-painted" for the screen).
//
// Each round empties the screen first (a search answered with no rows), so
// that screen and floor both draw their rows from nothing in the same place.
// Cases, rounds alternating screen and floor:
//   100k    account A with its 100,000 seeded entries (the newest 200 shown);
//   1k      account B with 1,000 entries of the demo user (the newest 200);
//   10k     a search answered with 10,000 entries (a switch on the service),
//           all of them drawn.
//
//   npm --prefix tools/devservice run build
//   HS_APP_BINARY=build/debug/src/heathstall-desktop \
//     xvfb-run -a -s "-screen 0 1280x1024x24" node bench/frontend/audit.mjs [--rounds 7] [--cases 100k,1k,10k]
//   HS_BENCH_AUDIT_SPLIT=1 also prints where a search's time goes (the
//   page's fetch sent, answered and read, the rows in the DOM, the frame
//   after, the screen's painted mark; the floor's answer, parse and rows).
import { createRequire } from "node:module";
import { loadavg } from "node:os";
import { DevService, Harness, seedIds, waitUntil } from "../../tests/e2e/support.mjs";
import { sleep } from "./pause.mjs";

// the WebDriver client of the end-to-end harness
const { By, until } = createRequire(new URL("../../tests/e2e/support.mjs", import.meta.url))("selenium-webdriver");

const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : fallback;
};
const rounds = Number(option("rounds", "7"));
const cases = option("cases", "100k,1k,10k").split(",");
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const A = seedIds.accounts.A.id;
const B = seedIds.accounts.B.id;
const demo = seedIds.users.demo.id;

let service;
let home;
let driver;
const loads = [];

async function setSelect(element, value) {
  await driver.executeScript(
    `const el = arguments[0];
     Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(el, arguments[1]);
     el.dispatchEvent(new Event("change", { bubbles: true }));`,
    element,
    value,
  );
}

async function switchAccount(accountId) {
  const nav = await driver.findElement(By.css("nav[aria-label='Main']"));
  await driver.actions().move({ origin: nav }).perform();
  const select = await driver.wait(until.elementLocated(By.css("select[aria-label='Account']")), 10000);
  await setSelect(select, accountId);
  await driver.actions().move({ x: 600, y: 400 }).perform();
  await sleep(500);
}

const navigate = (screen) =>
  driver.executeScript(`window.dispatchEvent(new CustomEvent("heathstall:navigate", { detail: arguments[0] }));`, screen);

// With HS_BENCH_AUDIT_SPLIT=1, where a search's time goes: the page's fetch of
// the entries sent and answered, the rows in the DOM and the frame after (a
// wrapper around fetch and a mutation observer, set up once).
const split = process.env.HS_BENCH_AUDIT_SPLIT === "1";
const SPLIT_RECORDER = `
  if (window.__auditSplit) return;
  const s = (window.__auditSplit = { run: null });
  const original = window.fetch.bind(window);
  window.fetch = (input, init) => {
    const url = String(input instanceof Request ? input.url : input);
    const p = original(input, init);
    const run = s.run;
    if (run && url.includes("/rest/v1/audit_logs") && run.sent === undefined) {
      run.sent = performance.now();
      p.then((res) => {
        run.answered = performance.now();
        // the page's own read of the body (the data client reads it as text)
        const text = res.text.bind(res);
        res.text = () => text().then((t) => ((run.read = performance.now()), t));
      });
    }
    return p;
  };
  // the render's first and last table rows made (React makes the elements before it commits them)
  const create = document.createElement.bind(document);
  document.createElement = (tag, options) => {
    const run = s.run;
    if (run && run.read !== undefined && run.inDom === undefined && (tag === "tr" || tag === "table")) {
      run.firstMade ??= performance.now();
      run.lastMade = performance.now();
    }
    return create(tag, options);
  };
  new MutationObserver(() => {
    const run = s.run;
    if (!run || run.inDom !== undefined || run.sent === undefined) return;
    if (document.querySelectorAll("table tbody tr").length !== run.rows) return;
    run.inDom = performance.now();
    requestAnimationFrame((ts) => (run.frame = ts));
  }).observe(document.body, { subtree: true, childList: true });
`;
const splits = {};

// One search on the screen: ms from the click's mark to the painted rows.
async function screenSearch(expectRows) {
  await driver.executeScript("performance.clearMarks('hs:audit-search'); performance.clearMarks('hs:audit-rows-painted');");
  if (split) {
    await driver.executeScript(SPLIT_RECORDER);
    await driver.executeScript("window.__auditSplit.run = { rows: arguments[0] };", expectRows);
  }
  // the log's last number only: the whole log (thousands of entries by now) sent just
  // before the click kept the service busy into the screen's own read
  const since = (await service.requestLog({ since: Number.MAX_SAFE_INTEGER })).last;
  await (await driver.findElement(By.xpath("//button[normalize-space(.)='Search']"))).click();
  let took = null;
  await waitUntil("the painted rows", async () => {
    took = await driver.executeScript(`
      const s = performance.getEntriesByName("hs:audit-search").at(-1);
      const p = performance.getEntriesByName("hs:audit-rows-painted").filter((m) => s && m.startTime > s.startTime).at(-1);
      return s && p ? p.startTime - s.startTime : null;`);
    return took !== null;
  }, 60000, 20);
  const rows = (await driver.findElements(By.css("table tbody tr"))).length;
  if (rows !== expectRows) throw new Error(`the screen drew ${rows} rows, expected ${expectRows}`);
  const [read] = (await service.requestLog({ since, host: "auth", method: "GET", path: "/rest/v1/audit_logs" })).entries;
  let parts = null;
  if (split) {
    parts = await waitUntil("the split of the search", () =>
      driver.executeScript(`
        const r = window.__auditSplit.run;
        const s = performance.getEntriesByName("hs:audit-search").at(-1).startTime;
        const p = performance.getEntriesByName("hs:audit-rows-painted").at(-1).startTime;
        return r.frame === undefined || r.read === undefined ? null :
          { sent: r.sent - s, answered: r.answered - s, read: r.read - s, firstMade: r.firstMade - s, lastMade: r.lastMade - s, inDom: r.inDom - s, frame: r.frame - s, mark: p - s };`), 10000, 20);
  }
  return { took, parts, request: `${read.path}?${read.query}` };
}

// The floor: the same request by a bare fetch, parsed, rows written by a plain loop.
async function floorSearch(request, expectRows) {
  const { took, rows, parts } = await driver.executeAsyncScript(
    `const [url, apikey, token, done] = arguments;
     const time = new Intl.DateTimeFormat("en-GB", { day: "2-digit", month: "2-digit", year: "numeric", hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" });
     // in the screen's place, which shows the empty result meanwhile
     const empty = [...document.querySelectorAll("p")].find((p) => p.textContent === "No audit entries match the current filters.");
     const host = empty?.parentElement?.parentElement ?? document.body;
     const t0 = performance.now();
     const parts = {};
     fetch(url, { headers: { apikey, Authorization: "Bearer " + token, Accept: "application/json" } })
       .then((r) => ((parts.answered = performance.now() - t0), r.json()))
       .then((entries) => {
         parts.parsed = performance.now() - t0;
         const table = document.createElement("table");
         table.className = "w-full table-fixed border-collapse text-sm";
         const body = document.createElement("tbody");
         for (const e of entries) {
           const tr = document.createElement("tr");
           tr.className = "border-b border-hs-border-light";
           const t = document.createElement("td");
           t.className = "py-1.5 pr-3 whitespace-nowrap text-hs-text-muted tabular-nums";
           t.textContent = time.format(Date.parse(e.created_at));
           const ev = document.createElement("td");
           ev.className = "py-1.5 pr-3";
           const pill = document.createElement("span");
           pill.className = "inline-block max-w-full truncate rounded bg-hs-surface-alt px-1.5 py-0.5 align-middle font-mono text-xs text-hs-text";
           pill.textContent = e.event_type;
           ev.append(pill);
           const d = document.createElement("td");
           d.className = "truncate py-1.5 text-hs-text";
           d.textContent = e.description ?? "-";
           tr.append(t, ev, d);
           body.append(tr);
         }
         table.append(body);
         host.append(table);
         parts.inDom = performance.now() - t0;
         requestAnimationFrame(() => {
           const took = performance.now() - t0;
           const rows = body.children.length;
           table.remove();
           requestAnimationFrame(() => done({ took, rows, parts }));
         });
       });`,
    `${service.origins.auth}${request}`,
    await anonKey(),
    home.accessToken(),
  );
  if (rows !== expectRows) throw new Error(`the floor drew ${rows} rows, expected ${expectRows}`);
  return { took, parts };
}

let cachedAnonKey = null;
async function anonKey() {
  if (!cachedAnonKey) {
    cachedAnonKey = await driver.executeScript("return window.__heathstall_settings.supabaseAnonKey;");
  }
  return cachedAnonKey;
}

// The screen emptied by a search answered with no rows, so that each
// measured search draws its rows from nothing, as the floor does.
async function emptyScreen() {
  await service.switch({ host: "auth", method: "GET", path: "/rest/v1/audit_logs", status: 200, body: [], times: 1 });
  await (await driver.findElement(By.xpath("//button[normalize-space(.)='Search']"))).click();
  await driver.wait(until.elementLocated(By.xpath("//p[normalize-space(.)='No audit entries match the current filters.']")), 60000);
}

// One round: the screen emptied, the floor, then the screen's search.
// `answer` (optional) is the rows the service answers both with.
async function round(expectRows, answer, request) {
  await emptyScreen();
  if (answer) await service.switch({ host: "auth", method: "GET", path: "/rest/v1/audit_logs", status: 200, body: answer, times: request ? 2 : 1 });
  const f = request ? await floorSearch(request, expectRows) : null;
  const s = await screenSearch(expectRows);
  return { screen: s.took, floor: f?.took ?? null, request: s.request, screenParts: s.parts, floorParts: f?.parts ?? null };
}

async function runCase(name, expectRows, answer) {
  const screen = [];
  const floor = [];
  // one unmeasured round first: code, connections and the query plan warm; it gives the request
  const { request } = await round(expectRows, answer, null);
  for (let i = 0; i < rounds; i++) {
    loads.push(loadavg()[0]);
    const r = await round(expectRows, answer, request);
    screen.push(r.screen);
    floor.push(r.floor);
    if (split) (splits[name] ??= []).push({ screen: r.screenParts, floor: r.floorParts });
  }
  if (split) {
    const keys = (list) => Object.keys(list.find((x) => x) ?? {});
    const med = (which) => Object.fromEntries(keys(splits[name].map((x) => x[which])).map((k) => [k, Math.round(median(splits[name].map((x) => x[which][k])) * 10) / 10]));
    console.log(`${name}, medians from the start (ms): screen ${JSON.stringify(med("screen"))}; floor ${JSON.stringify(med("floor"))}`);
  }
  const result = { name, screen: median(screen), floor: median(floor) };
  result.ratio = result.screen / result.floor;
  console.log(`${name}: screen ${result.screen.toFixed(1)} ms, floor ${result.floor.toFixed(1)} ms, ratio ${result.ratio.toFixed(2)}x (screen ${screen.map((x) => x.toFixed(0)).join(" ")}; floor ${floor.map((x) => x.toFixed(0)).join(" ")})`);
  return result;
}

function entries(n) {
  const out = [];
  const t0 = Date.parse("2025-11-30T12:00:00Z");
  const kinds = ["login", "file_uploaded", "member_invited", "mcp_tool_called", "usage_exported"];
  for (let i = 0; i < n; i++) {
    out.push({
      id: `b0000000-0000-4000-8000-${String(i).padStart(12, "0")}`,
      event_type: kinds[i % kinds.length],
      user_id: demo,
      resource_type: "bench",
      description: `Bench audit event #${i + 1}`,
      created_at: new Date(t0 - i * 60000).toISOString(),
    });
  }
  return out;
}

try {
  service = await DevService.start({ name: "bench-audit-devservice" });
  home = await Harness.start({ service });
  driver = await home.signedInSession();
  for (const account of [A, B]) {
    await driver.executeScript(`localStorage.setItem("heathstall-onboarding-" + arguments[0], "done");`, account);
  }
  await waitUntil("the onboarding checklist closed", async () => {
    const close = await driver.findElements(By.css("button[aria-label='Close onboarding']"));
    if (close.length === 0) return true;
    await close[0].click().catch(() => undefined);
    return false;
  }, 15000, 300);
  await service.insertAsService("audit_logs", entries(1000).map(({ id, ...e }) => ({ ...e, account_id: B })));

  const open = async (account) => {
    await switchAccount(account);
    await navigate("ai-chat");
    await navigate("audit-log");
    await driver.wait(until.elementLocated(By.xpath("//button[normalize-space(.)='Search']")), 20000);
  };
  const done = [];
  if (cases.includes("100k")) {
    await open(A);
    done.push(await runCase("100,000 entries (200 shown)", 200));
  }
  if (cases.includes("1k")) {
    await open(B);
    done.push(await runCase("1,000 entries (200 shown)", 200));
  }
  if (cases.includes("10k")) {
    await open(A);
    done.push(await runCase("10,000 entries drawn", 10000, entries(10000)));
  }

  console.log("");
  console.log(`| case | screen (median ms) | floor (median ms) | screen / floor |`);
  console.log(`|---|---:|---:|---:|`);
  for (const r of done) console.log(`| ${r.name} | ${r.screen.toFixed(1)} | ${r.floor.toFixed(1)} | ${r.ratio.toFixed(2)}x |`);
  const [big, small] = [done.find((r) => r.name.startsWith("100,000")), done.find((r) => r.name.startsWith("1,000"))];
  if (big && small) console.log(`100,000 / 1,000 (screen): ${(big.screen / small.screen).toFixed(2)}x`);
  if (split) {
    // the service's own time for each read of the entries, and whether each went with a preflight
    const { entries: log } = await service.requestLog({ host: "auth", path: "/rest/v1/audit_logs" });
    console.log(`the service's reads of audit_logs: ${log.map((e) => `${e.method} ${e.status} ${e.durationMs}ms${e.headers["x-client-info"] ? " (client)" : ""}`).join(", ")}`);
  }
  console.log(`rounds ${rounds}; load average ${Math.min(...loads).toFixed(1)}-${Math.max(...loads).toFixed(1)}`);
} finally {
  if (home) await home.stop().catch((e) => console.error(e));
  if (service) await service.stop().catch((e) => console.error(e));
}
