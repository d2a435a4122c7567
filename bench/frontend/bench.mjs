// Front-end figures of the real program against a fresh development service,
// each beside a floor measured in the same run. It uses the end-to-end
// harness (tests/e2e/support.mjs): one signed-in home whose stored session
// every launch restores.
//
// Cases (--cases, comma-separated; default all):
//   launch  cold launch through WebKitWebDriver to the painted signed-in shell
//           ("hs:shell-painted"), and in the same program, page loads (a
//           reload) to the painted shell against the same bundle painting a
//           static root ("#static-root": the whole bundle evaluated, one fixed
//           line painted, "hs:static-painted"), rounds alternating;
//   idle    the program started as a user starts it (no driver, the
//           product's web-view settings) with the stored session, left idle:
//           memory of all its processes (RSS, PSS, anonymous, summed from
//           /proc/PID/smaps_rollup over the process and its descendants, as
//           bench/startup_memory.sh sums them) after the settle time, then its
//           CPU over the idle window; beside the bare default WebKitGTK window
//           of bench/startup_memory.sh (hs_bench_startup_bare --idle, fresh
//           HOME), the same way, rounds alternating;
//   cpu     under the driver, the same program's CPU over the idle window with
//           the signed-in shell against the static root page;
//   chat-stream, chat-open  the AI chat (bench/frontend/chat.mjs): a streamed
//           20,000-character Markdown reply, piece arrival to its painted
//           frame against drawing it in the next frame; opening a chat of
//           5,000 messages against a plain fetch and parse of its rows, and
//           keystrokes with it open; both drawn as a user's program draws,
//           without the GPU compositor (HS_BENCH_CHAT_COMPOSITED=1: the
//           driver's default);
//   admin-encryption
//           the admin panel's Encryption tab over 1,000 device keys: from the
//           tab's creation ("hs:admin-encryption-start") to the frame that
//           shows its first answers ("hs:admin-encryption-painted"), against
//           the floor of the same three reads sent bare from the page (fetch,
//           together, the compliance key's second read after its first) plus
//           the tab's own render (answers taken, "hs:admin-encryption-answers",
//           to painted), rounds alternating;
//   admin-audit
//           the admin panel's Audit tab: 20 keys typed 50 ms apart into the
//           event filter (each prefix an event type of 200 seeded rows, so
//           every answer has 200 rows), from the last key to the first frame
//           whose DOM shows its rows (a watcher's animation-frame callback in
//           every frame), against the floor of the final filter's read sent
//           bare from the page plus the tab's own render of that answer
//           ("hs:admin-audit-answers" to that frame); every frame is checked
//           for a stale one (an earlier prefix's rows shown after a later
//           one's), rounds alternating.
//   team-open, dm-seal  team messaging (bench/frontend/team.mjs): opening an
//           encrypted team chat of 500 rows on its first opening in a page
//           (one vault open) and its reopening (none) against a raw vault
//           open, a raw WebCrypto loop and the plain chat's open in the same
//           page; a direct message sealed for 4 devices and the compliance
//           key against a raw loop of 5 seals.
//   tool-card  the AI chat's tool card (bench/frontend/toolcard.mjs): "/tool
//           read_archive" answered by the hub with 1 MiB of text in 64 items,
//           and with 1 KiB, from the page's fetch of the answer resolved to
//           the start of the frame after the card's items are in the DOM,
//           against the same request sent again, parsed the same way and
//           drawn by a plain DOM loop with the card's classes.
// Later front-end waves add their cases to CASES below.
//
//   npm --prefix tools/devservice run build
//   HS_APP_BINARY=build-rel/src/heathstall-desktop HS_BENCH_BARE=build-rel/bench/hs_bench_startup_bare \
//     xvfb-run -a -s "-screen 0 1280x1024x24" node bench/frontend/bench.mjs [--rounds 5] [--cases launch,idle,cpu] \
//       [--idle-seconds 60] [--settle-seconds 10]
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { randomUUID } from "node:crypto";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { DevService, Harness, seedIds, waitForShell, waitUntil } from "../../tests/e2e/support.mjs";
import { sleep } from "./pause.mjs";
import { chatOpen, chatStream } from "./chat.mjs";
import { teamBench } from "./team.mjs";
import { toolCardBench } from "./toolcard.mjs";

const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : fallback;
};
const rounds = Number(option("rounds", "5"));
// The chat cases run only when named: they add 5,000 rows to the service and take minutes.
const cases = option("cases", "launch,idle,cpu,admin-encryption,admin-audit,team-open,dm-seal,tool-card").split(",");
const idleSeconds = Number(option("idle-seconds", "60"));
const settleSeconds = Number(option("settle-seconds", "10"));
const bare = process.env.HS_BENCH_BARE;
const STATIC_ROOT = "#static-root";
const CLOCK_TICKS = 100; // USER_HZ on Linux

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const fixed = (x, digits = 0) => (Number.isFinite(x) ? x.toFixed(digits) : "n/a");
const loads = [];
const noteLoad = () => loads.push(loadavg()[0]);

// ---- processes

// The process and all its descendants (by parent pid).
function processTree(root) {
  const parents = new Map();
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const ppid = stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1];
      parents.set(pid, ppid);
    } catch {
      // gone
    }
  }
  const tree = [String(root)];
  for (let i = 0; i < tree.length; i++) for (const [pid, ppid] of parents) if (ppid === tree[i]) tree.push(pid);
  return tree;
}

// MiB of RSS, PSS and anonymous memory summed over the tree.
function memoryOf(root) {
  const sum = { rss: 0, pss: 0, anon: 0, processes: 0 };
  for (const pid of processTree(root)) {
    try {
      const text = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
      const kb = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, "m").exec(text)?.[1] ?? 0);
      sum.rss += kb("Rss") / 1024;
      sum.pss += kb("Pss") / 1024;
      sum.anon += kb("Anonymous") / 1024;
      sum.processes += 1;
    } catch {
      // gone, or a kernel thread
    }
  }
  return sum;
}

// CPU seconds (user + system, threads included) of the tree so far.
function cpuSecondsOf(root) {
  let ticks = 0;
  for (const pid of processTree(root)) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      ticks += Number(fields[11]) + Number(fields[12]); // utime, stime
    } catch {
      // gone
    }
  }
  return ticks / CLOCK_TICKS;
}

// Per cent of one core used by the tree over the window (processes that end
// meanwhile are not counted; none should at idle).
async function cpuPercentOver(root, seconds) {
  const before = cpuSecondsOf(root);
  const t0 = performance.now();
  await sleep(seconds * 1000);
  const wall = (performance.now() - t0) / 1000;
  return ((cpuSecondsOf(root) - before) / wall) * 100;
}

async function endChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
  await exited;
  clearTimeout(timer);
}

// ---- the page

const markOf = (driver, name) =>
  driver.executeScript("return window.__benchBeforeReload ? null : (performance.getEntriesByName(arguments[0])[0]?.startTime ?? null);", name);

// Reloads the page with the given fragment and answers the time from the new
// document's start to the mark.
async function reloadTo(driver, fragment, mark) {
  await driver.executeScript(
    "history.replaceState(null, '', location.pathname + arguments[0]); window.__benchBeforeReload = true; location.reload();",
    fragment,
  );
  return waitUntil(`the mark ${mark}`, () => markOf(driver, mark), 60000, 50);
}

async function closeOnboarding(driver) {
  const find = () => driver.findElements({ css: 'button[aria-label="Close onboarding"]' });
  if (!(await waitUntil("the onboarding checklist", async () => (await find()).length > 0, 10000).catch(() => false))) return;
  await waitUntil(
    "the onboarding checklist closed",
    async () => {
      const buttons = await find();
      if (buttons.length === 0) return true;
      await driver.executeScript("arguments[0].click();", buttons[0]);
      return false;
    },
    10000,
    300,
  );
}

// ---- set-up: a service, a home signed in once

const service = await DevService.start({ name: "bench-frontend-devservice" });
const home = await Harness.start({ service });
const results = {};
try {
  {
    const driver = await home.signedInSession();
    await closeOnboarding(driver);
    await home.endSession(driver);
  }

  // ---- launch
  if (cases.includes("launch")) {
    const cold = [];
    const toDocument = [];
    const shell = [];
    const floor = [];
    // One warm-up launch is not counted.
    for (let round = 0; round <= rounds; round++) {
      noteLoad();
      const t0 = Date.now();
      const driver = await home.session();
      await waitForShell(driver, 60000);
      const [origin, painted] = await driver.executeScript(
        "return [performance.timeOrigin, performance.getEntriesByName('hs:shell-painted')[0].startTime];",
      );
      const pair = [];
      // The floor and the shell alternate in order within the round.
      for (const which of round % 2 ? ["shell", "static"] : ["static", "shell"]) {
        pair.push([which, which === "static" ? await reloadTo(driver, STATIC_ROOT, "hs:static-painted") : await reloadTo(driver, "", "hs:shell-painted")]);
      }
      await home.endSession(driver);
      if (round === 0) continue;
      cold.push(origin + painted - t0);
      toDocument.push(origin - t0);
      for (const [which, ms] of pair) (which === "static" ? floor : shell).push(ms);
    }
    results.launch = { cold, toDocument, shell, floor };
    const m = {
      cold: median(cold),
      toDocument: median(toDocument),
      shell: median(shell),
      floor: median(floor),
    };
    console.log(`\nlaunch (median of ${rounds}; load average ${fixed(median(loads), 1)}):`);
    console.log(`  cold launch to the painted signed-in shell: ${fixed(m.cold)} ms (launch to document start ${fixed(m.toDocument)} ms)`);
    console.log(`  page load to the painted shell: ${fixed(m.shell)} ms; to the static root painted: ${fixed(m.floor)} ms; ratio ${fixed(m.shell / m.floor, 2)}x`);
    console.log(
      `  launch to paint, shell against static root (launch to document start added to both): ${fixed(m.toDocument + m.shell)} / ${fixed(m.toDocument + m.floor)} ms = ${fixed((m.toDocument + m.shell) / (m.toDocument + m.floor), 2)}x`,
    );
  }

  // ---- idle (no driver): memory, then CPU
  if (cases.includes("idle")) {
    if (!bare) throw new Error("HS_BENCH_BARE must name hs_bench_startup_bare for the idle case");
    const rows = { program: [], bare: [] };
    for (let round = 0; round < rounds; round++) {
      for (const which of round % 2 ? ["bare", "program"] : ["program", "bare"]) {
        noteLoad();
        let child;
        let folder = null;
        if (which === "program") {
          const since = (await service.requestLog()).last;
          child = home.spawnProgram();
          // Signed in: its account load reached the service.
          await waitUntil(
            "the program's account load",
            async () => (await service.requestLog({ since, host: "auth", method: "GET", path: "/rest/v1/accounts_memberships" })).entries.length > 0,
            60000,
            200,
          );
        } else {
          folder = mkdtempSync(join(tmpdir(), "hs-bench-bare-"));
          for (const d of ["data", "config", "cache", "state"]) mkdirSync(join(folder, d));
          child = spawn(bare, ["--idle"], {
            stdio: "ignore",
            env: {
              ...process.env,
              HOME: folder,
              XDG_DATA_HOME: join(folder, "data"),
              XDG_CONFIG_HOME: join(folder, "config"),
              XDG_CACHE_HOME: join(folder, "cache"),
              XDG_STATE_HOME: join(folder, "state"),
              NO_COLOR: "1",
            },
          });
        }
        try {
          await sleep(settleSeconds * 1000);
          const memory = memoryOf(child.pid);
          const cpu = await cpuPercentOver(child.pid, idleSeconds);
          rows[which].push({ ...memory, cpu });
        } finally {
          await endChild(child);
          if (which === "program") await home.waitForProgramExit(20000);
          if (folder) rmSync(folder, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
        }
      }
    }
    results.idle = rows;
    const med = (which, key) => median(rows[which].map((r) => r[key]));
    console.log(`\nidle, no driver (median of ${rounds}; settle ${settleSeconds} s, CPU over ${idleSeconds} s; load average ${fixed(median(loads), 1)}):`);
    console.log("  row | processes | RSS MiB | PSS MiB | anonymous MiB | CPU % of a core");
    for (const which of ["bare", "program"]) {
      const ratio = (key) => (which === "bare" ? "" : ` (${fixed(med(which, key) / med("bare", key), 2)}x)`);
      console.log(
        `  ${which === "bare" ? "bare default WebKitGTK window" : "program, signed-in shell"} | ${fixed(med(which, "processes"))} | ${fixed(med(which, "rss"), 1)}${ratio("rss")} | ${fixed(med(which, "pss"), 1)}${ratio("pss")} | ${fixed(med(which, "anon"), 1)}${ratio("anon")} | ${fixed(med(which, "cpu"), 2)}`,
      );
    }
    console.log(`  CPU above the bare window: ${fixed(med("program", "cpu") - med("bare", "cpu"), 2)} % of a core`);
  }

  // ---- cpu under the driver: shell against static root in the same program
  if (cases.includes("cpu")) {
    const shell = [];
    const floor = [];
    const driver = await home.session();
    try {
      await waitForShell(driver, 60000);
      for (let round = 0; round < rounds; round++) {
        for (const which of round % 2 ? ["shell", "static"] : ["static", "shell"]) {
          noteLoad();
          if (which === "static") await reloadTo(driver, STATIC_ROOT, "hs:static-painted");
          else await reloadTo(driver, "", "hs:shell-painted");
          await sleep(settleSeconds * 1000);
          const [pid] = home.runningPrograms();
          (which === "static" ? floor : shell).push(await cpuPercentOver(Number(pid), idleSeconds));
        }
      }
    } finally {
      await home.endSession(driver);
    }
    results.cpu = { shell, floor };
    console.log(`\ncpu under the driver (median of ${rounds}; CPU over ${idleSeconds} s after ${settleSeconds} s; load average ${fixed(median(loads), 1)}):`);
    console.log(`  signed-in shell ${fixed(median(shell), 2)} %, static root ${fixed(median(floor), 2)} % of a core; above the static root ${fixed(median(shell) - median(floor), 2)} %`);
  }
  // ---- admin-encryption: the Encryption tab against its bare reads
  if (cases.includes("admin-encryption")) {
    const total = [];
    const floor = [];
    const bareReads = [];
    const render = [];
    const driver = await home.restoredSession();
    const account = seedIds.accounts.A.id;
    const tab = (label) => driver.findElement({ xpath: `//*[@role='tab' and normalize-space(.)='${label}']` });
    const encryptionMarks = () =>
      driver.executeScript(
        "const m = (n) => performance.getEntriesByName(n).at(-1)?.startTime; return { start: m('hs:admin-encryption-start'), answers: m('hs:admin-encryption-answers'), painted: m('hs:admin-encryption-painted') };",
      );
    // The tab's three reads as bare requests from the page: ms until every body is read.
    const bare = (token) =>
      driver.executeAsyncScript(
        `const [token, account, done] = arguments;
         const s = window.__heathstall_settings;
         const get = (q) => fetch(s.supabaseUrl + "/rest/v1/" + q, { headers: { apikey: s.supabaseAnonKey, Authorization: "Bearer " + token } }).then((r) => r.text());
         const since = new Date(Date.now() - 720 * 3600 * 1000).toISOString();
         const t0 = performance.now();
         Promise.all([
           get("desktop_chat_settings?select=encryption_mode,mode_set_at,mode_set_by&account_id=eq." + account),
           get("desktop_account_compliance_keys?select=key_fingerprint,created_at,created_by,rotated_at&account_id=eq." + account).then(() =>
             get("desktop_user_device_keys?select=id&account_id=eq." + account + "&device_id=eq.__compliance__&revoked_at=is.null&last_seen_at=gte." + encodeURIComponent(since) + "&limit=1")),
           get("desktop_user_device_keys?select=id,user_id,device_id,key_fingerprint,platform,created_at,last_seen_at,revoked_at&account_id=eq." + account + "&order=created_at.desc"),
         ]).then(() => done(performance.now() - t0), (e) => done({ failed: String(e) }));`,
        token,
        account,
      );
    try {
      await waitForShell(driver, 60000);
      await closeOnboarding(driver);
      await driver.executeScript("window.dispatchEvent(new CustomEvent('heathstall:navigate', { detail: 'admin' }));");
      await waitUntil("the admin panel", async () => (await driver.findElements({ css: "[role=tab]" })).length === 10, 30000);
      const token = home.accessToken();
      // One warm-up round is not counted.
      for (let round = -1; round < rounds; round++) {
        for (const which of round % 2 ? ["bare", "tab"] : ["tab", "bare"]) {
          noteLoad();
          if (which === "bare") {
            const ms = await bare(token);
            if (typeof ms !== "number") throw new Error(`the bare reads failed: ${JSON.stringify(ms)}`);
            if (round >= 0) bareReads.push(ms);
            continue;
          }
          await (await tab("Team")).click();
          await waitUntil("the Team tab", async () => (await (await tab("Team")).getAttribute("aria-selected")) === "true");
          await driver.executeScript("for (const n of ['start', 'answers', 'painted']) performance.clearMarks('hs:admin-encryption-' + n);");
          await (await tab("Encryption")).click();
          const m = await waitUntil("the painted Encryption tab", async () => {
            const got = await encryptionMarks();
            return typeof got.painted === "number" && typeof got.answers === "number" ? got : null;
          }, 60000, 20);
          if (process.env.HS_BENCH_DEBUG) console.log(JSON.stringify(m), JSON.stringify(await driver.executeScript("return performance.getEntriesByType('mark').filter(e => e.name.startsWith('hs:admin')).map(e => [e.name, Math.round(e.startTime)])")));
          if (round >= 0) {
            total.push(m.painted - m.start);
            render.push(m.painted - m.answers);
          }
        }
      }
    } finally {
      await home.endSession(driver);
    }
    for (let i = 0; i < total.length; i++) floor.push(bareReads[i] + render[i]);
    results.adminEncryption = { total, bareReads, render, floor };
    console.log(`\nadmin Encryption tab, 1,000 device keys (median of ${rounds}; load average ${fixed(median(loads), 1)}):`);
    console.log(
      `  creation to painted ${fixed(median(total), 1)} ms; floor ${fixed(median(floor), 1)} ms (bare reads ${fixed(median(bareReads), 1)} + render ${fixed(median(render), 1)}); ratio ${fixed(median(total) / median(floor), 2)} (goal <= 1.25)`,
    );
  }
  // ---- admin-audit: keystrokes in the Audit tab's event filter
  if (cases.includes("admin-audit")) {
    const KEYS = "benchkeystrokesabcde"; // 20 keys; each prefix is an event type with 200 rows
    const ROWS = 200;
    const account = seedIds.accounts.A.id;
    const user = seedIds.users.demo.id;
    // Old dates, so that the unfiltered list (the newest rows) shows none of them.
    const base = Date.parse("2001-01-01T00:00:00.000Z");
    for (let k = 1; k <= KEYS.length; k++) {
      const rows = [];
      for (let i = 0; i < ROWS; i++) {
        rows.push({
          id: randomUUID(),
          account_id: account,
          event_type: KEYS.slice(0, k),
          user_id: user,
          resource_type: "bench",
          description: `Keystroke bench row ${i + 1} of prefix ${k}`,
          created_at: new Date(base + (k * ROWS + i) * 1000).toISOString(),
        });
      }
      await service.control("POST", "/insert", { table: "audit_logs", rows });
    }
    const total = [];
    const bareReads = [];
    const render = [];
    const floor = [];
    const staleFrames = [];
    const keyGap = [];
    const keyGapMax = [];
    const markLag = [];
    const driver = await home.restoredSession();
    const tab = (label) => driver.findElement({ xpath: `//*[@role='tab' and normalize-space(.)='${label}']` });
    // The final filter's read as one bare request from the page: ms until its rows are parsed.
    const bare = (token) =>
      driver.executeAsyncScript(
        `const [token, account, type, done] = arguments;
         const s = window.__heathstall_settings;
         const t0 = performance.now();
         fetch(s.supabaseUrl + "/rest/v1/audit_logs?select=id,event_type,user_id,resource_type,description,created_at&account_id=eq." + account +
             "&event_type=eq." + encodeURIComponent(type) + "&order=created_at.desc&limit=200",
           { headers: { apikey: s.supabaseAnonKey, Authorization: "Bearer " + token } })
           .then((r) => r.json())
           .then((rows) => done(rows.length === 200 ? performance.now() - t0 : { rows: rows.length }), (e) => done({ failed: String(e) }));`,
        token,
        account,
        KEYS,
      );
    // Types the keys 50 ms apart into the event filter (input events as a keystroke gives them) and
    // watches every frame: which prefix's rows the table shows (the first row's event type), until
    // the last key's rows have been painted and 500 ms more have passed.
    const typeKeys = () =>
      driver.executeAsyncScript(
        `const [keys, done] = arguments;
         const input = document.querySelector('input[aria-label="Event type"]');
         const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
         const shown = () => {
           const cell = document.querySelector("tbody tr td:nth-child(2)");
           const text = cell ? cell.textContent : "";
           return text !== "" && keys.startsWith(text) ? text.length : 0;
         };
         for (const n of ["answers", "painted"]) performance.clearMarks("hs:admin-audit-" + n);
         const frames = [];
         let lastKey = null;
         const keyTimes = [];
         let finalAt = null;
         const watch = (t) => {
           frames.push([performance.now(), shown()]);
           if (finalAt === null && lastKey !== null && frames.at(-1)[1] === keys.length) finalAt = performance.now();
           if (finalAt !== null && performance.now() - finalAt > 500) {
             const marks = (n) => performance.getEntriesByName("hs:admin-audit-" + n).map((e) => e.startTime).filter((x) => x > lastKey);
             done({ lastKey, keyTimes, frames, answers: marks("answers"), painted: marks("painted") });
             return;
           }
           if (performance.now() - (lastKey ?? performance.now()) > 30000) { done({ failed: "no final frame", frames }); return; }
           requestAnimationFrame(watch);
         };
         requestAnimationFrame(watch);
         const t0 = performance.now() + 20;
         for (let k = 1; k <= keys.length; k++) {
           setTimeout(function key() {
             const left = t0 + (k - 1) * 50 - performance.now();
             if (left > 0.5) { setTimeout(key, left); return; }
             keyTimes.push(performance.now());
             if (k === keys.length) lastKey = keyTimes.at(-1);
             setValue.call(input, keys.slice(0, k));
             input.dispatchEvent(new Event("input", { bubbles: true }));
           }, Math.max(0, t0 + (k - 1) * 50 - performance.now()));
         }`,
        KEYS,
      );
    const clearFilter = async () => {
      if ((await driver.executeScript("return document.querySelector('input[aria-label=\"Event type\"]').value;")) === "") return;
      await driver.executeScript("performance.clearMarks('hs:admin-audit-painted');");
      await driver.executeScript(
        `const input = document.querySelector('input[aria-label="Event type"]');
         Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, "");
         input.dispatchEvent(new Event("input", { bubbles: true }));`,
      );
      await waitUntil(
        "the unfiltered audit list",
        () => driver.executeScript("return performance.getEntriesByName('hs:admin-audit-painted').length > 0 && !(document.querySelector('tbody tr td:nth-child(2)')?.textContent ?? '').startsWith('b');"),
        30000,
        50,
      );
      await sleep(300);
    };
    try {
      await closeOnboarding(driver);
      await driver.executeScript("window.dispatchEvent(new CustomEvent('heathstall:navigate', { detail: 'admin' }));");
      await waitUntil("the admin panel", async () => (await driver.findElements({ css: "[role=tab]" })).length === 10, 30000);
      await (await tab("Audit")).click();
      await waitUntil("the audit list", async () => (await driver.findElements({ css: 'input[aria-label="Event type"]' })).length === 1 && (await driver.findElements({ css: "tbody tr" })).length > 0, 30000);
      const token = home.accessToken();
      // One warm-up round is not counted.
      for (let round = -1; round < rounds; round++) {
        for (const which of round % 2 ? ["bare", "keys"] : ["keys", "bare"]) {
          noteLoad();
          if (which === "bare") {
            const ms = await bare(token);
            if (typeof ms !== "number") throw new Error(`the bare read failed: ${JSON.stringify(ms)}`);
            if (round >= 0) bareReads.push(ms);
            continue;
          }
          await clearFilter();
          const got = await typeKeys();
          if (got.failed) throw new Error(`keystrokes: ${got.failed}`);
          // The last key's rows painted: the first frame whose DOM holds them (its animation-frame
          // callback; the tab's own painted mark comes from an effect and can fall a frame later).
          const painted = got.frames.find(([t, n]) => t > got.lastKey && n === KEYS.length)[0];
          const answers = got.answers.filter((t) => t <= painted).at(-1);
          const gaps = got.keyTimes.slice(1).map((t, i) => t - got.keyTimes[i]);
          // A stale frame: one that shows an earlier prefix's rows after a later prefix's were shown.
          let highest = 0;
          let stale = 0;
          for (const [, n] of got.frames) {
            if (n === 0) continue;
            if (n < highest) stale++;
            highest = Math.max(highest, n);
          }
          if (process.env.HS_BENCH_DEBUG) console.log(JSON.stringify({ lastKey: got.lastKey, gaps: gaps.map(Math.round), painted, answers, marks: [got.answers, got.painted], shown: got.frames.map(([t, n]) => [Math.round(t - got.lastKey), n]).filter((f, i, a) => i === 0 || f[1] !== a[i - 1][1]) }));
          if (round >= 0) {
            total.push(painted - got.lastKey);
            render.push(painted - answers);
            staleFrames.push(stale);
            keyGap.push(median(gaps));
            keyGapMax.push(Math.max(...gaps));
            markLag.push((got.painted.find((t) => t >= painted) ?? NaN) - painted);
          }
        }
      }
    } finally {
      await home.endSession(driver);
    }
    for (let i = 0; i < total.length; i++) floor.push(bareReads[i] + render[i]);
    results.adminAudit = { total, bareReads, render, floor, staleFrames, keyGap, keyGapMax, markLag };
    console.log(`\nadmin Audit tab, 20 keystrokes 50 ms apart, 200-row answers (median of ${rounds}; load average ${fixed(median(loads), 1)}):`);
    console.log(
      `  last key to its rows painted ${fixed(median(total), 1)} ms; floor ${fixed(median(floor), 1)} ms (bare request ${fixed(median(bareReads), 1)} + render ${fixed(median(render), 1)}); ratio ${fixed(median(total) / median(floor), 2)} (goal <= 1.3), median of the rounds' own ratios ${fixed(median(total.map((t, i) => t / floor[i])), 2)}; stale frames ${staleFrames.reduce((a, b) => a + b, 0)} in ${staleFrames.length} rounds; key gaps median ${fixed(median(keyGap), 1)} ms, largest ${fixed(Math.max(...keyGapMax), 1)} ms; the tab's painted mark ${fixed(median(markLag), 1)} ms after that frame`,
    );
  }
  // ---- the AI chat
  for (const [name, run] of [
    ["chat-stream", chatStream],
    ["chat-open", chatOpen],
  ]) {
    if (!cases.includes(name)) continue;
    noteLoad();
    // A user's program draws its page without the GPU compositor (its web
    // view's hardware acceleration policy); a session under the driver keeps
    // WebKit's default for the sake of screenshots. These cases measure
    // drawing, so they draw as a user's program does, unless
    // HS_BENCH_CHAT_COMPOSITED=1 asks for the driver's default.
    const composited = process.env.HS_BENCH_CHAT_COMPOSITED === "1";
    const driver = await home.session({ env: composited ? {} : { WEBKIT_DISABLE_COMPOSITING_MODE: "1" } });
    try {
      await waitForShell(driver, 60000);
      results[name] = await run(driver, service);
    } finally {
      await home.endSession(driver);
    }
    noteLoad();
    console.log(`\n${name} (load average ${fixed(median(loads), 1)}): ${JSON.stringify(results[name])}`);
  }
  // ---- team messaging
  const teamCases = ["team-open", "dm-seal"].filter((c) => cases.includes(c));
  if (teamCases.length > 0) {
    noteLoad();
    const driver = await home.session();
    try {
      await waitForShell(driver, 60000);
      Object.assign(results, await teamBench(driver, service, { rounds, cases: teamCases }));
    } finally {
      await home.endSession(driver);
    }
    noteLoad();
    for (const name of teamCases) console.log(`\n${name} (load average ${fixed(median(loads), 1)}): ${JSON.stringify(results[name])}`);
  }
  // ---- the tool card
  if (cases.includes("tool-card")) {
    noteLoad();
    const driver = await home.session();
    try {
      await waitForShell(driver, 60000);
      await closeOnboarding(driver);
      results.toolCard = await toolCardBench(driver, { rounds, noteLoad });
    } finally {
      await home.endSession(driver);
    }
    noteLoad();
    console.log(`\ntool card, 64 items, answer to the frame after its items are in the DOM (median of ${rounds}; load average ${fixed(Math.min(...loads), 1)}-${fixed(Math.max(...loads), 1)}):`);
    for (const [size, r] of Object.entries(results.toolCard)) {
      console.log(
        `  ${size}: card ${fixed(r.card.toFrame, 1)} ms, floor ${fixed(r.floor.toFrame, 1)} ms, ratio ${fixed(r.ratio, 2)}x (goal <= 1.3 for 1 MiB); to the frame after that ${fixed(r.card.toFrameAfter, 1)} / ${fixed(r.floor.toFrameAfter, 1)} ms = ${fixed(r.ratioFrameAfter, 2)}x; answer to the items in the DOM ${fixed(r.card.toDom, 1)} / ${fixed(r.floor.toDom, 1)} ms; drawn in the next frame in ${r.card.nextFrame} / ${r.floor.nextFrame} of ${r.rounds} rounds; per round card ${r.perRound.card.join(" ")}, floor ${r.perRound.floor.join(" ")}`,
      );
    }
  }
  console.log(`\nraw: ${JSON.stringify(results)}`);
} finally {
  await home.stop();
  await service.stop();
}
