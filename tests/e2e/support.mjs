// What the end-to-end tests share:
//
// - DevService: a fresh development service (tools/devservice) with its own
//   Postgres, on ephemeral ports, with its test controls.
// - Harness: one temporary home (XDG folders), a private D-Bus session with
//   its own unlocked keyring, an http(s) handler that completes sign-ins
//   against the service, and a WebKitWebDriver process whose sessions start
//   the real heathstall-desktop binary on that home, as later launches by the
//   user would.
// - Page helpers (PAGE_HELPERS, call()), waits for the screens, screenshots,
//   and Teardown (every step of an after hook runs, whatever fails).
//
// Environment: HS_APP_BINARY (the program), HS_E2E_OUTPUT (artefacts; default
// tests/e2e/e2e-output). Needs Xvfb and dbus-daemon: each harness starts an X
// server and a session bus of its own.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import {
  createDecipheriv,
  createHash,
  createPrivateKey,
  createPublicKey,
  diffieHellman,
  hkdfSync,
  randomBytes,
} from "node:crypto";
import {
  appendFileSync,
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { Builder, By, Key, WebElement, error, until } from "selenium-webdriver";

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, "..", "..");
// As an absolute path without "." or ".." parts: runningPrograms() compares it
// with the path the kernel gives for a running program.
export const binary = process.env.HS_APP_BINARY ? resolve(process.env.HS_APP_BINARY) : undefined;
export const outputDir = process.env.HS_E2E_OUTPUT ?? join(here, "e2e-output");

// The fixed ids of the development service's seed.
export const seedIds = JSON.parse(readFileSync(join(repoRoot, "tools/devservice/seed/ids.json"), "utf8"));
export const DEMO_EMAIL = seedIds.users.demo.email;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolvePort, reject) => {
    const srv = createServer();
    srv.unref();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolvePort(port));
    });
  });
}

function portFree(port) {
  return new Promise((answer) => {
    const srv = createServer();
    srv.unref();
    srv.once("error", () => answer(false));
    srv.listen(port, "127.0.0.1", () => srv.close(() => answer(true)));
  });
}

// A base port whose six host ports are all free, below the ephemeral range (no
// outgoing connection takes one while a restartable service is down).
async function freeBasePort() {
  for (let attempt = 0; attempt < 100; attempt++) {
    const base = 20000 + Math.floor(Math.random() * 12000);
    let free = true;
    for (let i = 0; i < 6 && free; i++) free = await portFree(base + i);
    if (free) return base;
  }
  throw new Error("no free range of ports for the development service");
}

async function waitForDriver(url, deadlineMs) {
  const end = Date.now() + deadlineMs;
  for (;;) {
    try {
      const res = await fetch(`${url}/status`);
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    if (Date.now() > end) throw new Error(`WebKitWebDriver did not answer at ${url}`);
    await sleep(100);
  }
}

// Polls fn until it answers something truthy (which is returned).
export async function waitUntil(what, fn, timeoutMs = 20000, everyMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await fn();
      if (value) return value;
      last = value;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await sleep(everyMs);
  }
}

// The promise's outcome, or undefined once ms have passed.
export function withLimit(promise, ms) {
  let timer;
  return Promise.race([
    Promise.resolve(promise).catch(() => undefined),
    new Promise((r) => {
      timer = setTimeout(r, ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// Ends a child process by its pid (SIGTERM, then SIGKILL after graceMs) and
// waits for its exit.
async function endProcess(child, graceMs = 10000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once("exit", r));
  try {
    process.kill(child.pid, "SIGTERM");
  } catch {
    return;
  }
  const timer = setTimeout(() => {
    try {
      process.kill(child.pid, "SIGKILL");
    } catch {
      // gone
    }
  }, graceMs);
  await exited;
  clearTimeout(timer);
}

// Steps of an after hook, run last-added first. Each runs even when an
// earlier one failed or hangs (each gets a time limit), so servers and the
// driver are always closed and node never waits for ctest's limit.
export class Teardown {
  steps = [];
  add(name, fn) {
    this.steps.push({ name, fn });
  }
  async run(limitMs = 30000) {
    const failures = [];
    while (this.steps.length > 0) {
      const { name, fn } = this.steps.pop();
      let timer;
      try {
        await Promise.race([
          Promise.resolve().then(fn),
          new Promise((_, reject) => {
            timer = setTimeout(() => reject(new Error(`did not finish within ${limitMs} ms`)), limitMs);
          }),
        ]);
      } catch (err) {
        failures.push(`${name}: ${err?.message ?? err}`);
      } finally {
        clearTimeout(timer);
      }
    }
    if (failures.length > 0) console.warn(`teardown: ${failures.join("; ")}`);
  }
}

// ---------------------------------------------------------------------------
// The development service

export class DevService {
  // options: tokenLifetime (seconds), env (extra environment, e.g.
  // HEATHSTALL_DEV_RELEASE_FILE), name (for its log file under the output),
  // restartable (fixed ports, so that kill() and restart() can take the whole
  // service away and bring it back on the same ports and data).
  static async start({ tokenLifetime, env = {}, name = "devservice", restartable = false } = {}) {
    const s = new DevService();
    s.dataDir = mkdtempSync(join(tmpdir(), "hs-e2e-svc-"));
    mkdirSync(outputDir, { recursive: true });
    s.logFile = join(outputDir, `${name}.log`);
    writeFileSync(s.logFile, "");
    s.env = env;
    s.tokenLifetime = tokenLifetime;
    for (let attempt = 0; ; attempt++) {
      s.basePort = restartable ? await freeBasePort() : 0;
      try {
        await s.#spawn();
        return s;
      } catch (err) {
        // another process took a port of the range meanwhile
        if (!restartable || attempt >= 3) {
          await s.stop();
          throw err;
        }
      }
    }
  }

  async #spawn() {
    const args = [join(repoRoot, "tools/devservice/dist/main.js"), "--data", this.dataDir, "--port", String(this.basePort), "--test-controls"];
    if (this.tokenLifetime !== undefined) args.push("--token-lifetime", String(this.tokenLifetime));
    this.process = spawn(process.execPath, args, { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, ...this.env } });
    this.process.stderr.on("data", (chunk) => appendFileSync(this.logFile, chunk));
    const lines = createInterface({ input: this.process.stdout });
    const child = this.process;
    const readyLine = await new Promise((resolveLine, reject) => {
      const timer = setTimeout(() => reject(new Error("the development service did not get ready within 90 s")), 90000);
      child.once("exit", (code) => {
        clearTimeout(timer);
        reject(new Error(`the development service ended (${code}) before it was ready; see ${this.logFile}`));
      });
      lines.on("line", (line) => {
        if (!line.startsWith("{")) return;
        const parsed = JSON.parse(line);
        if (parsed.ready !== true) return;
        clearTimeout(timer);
        resolveLine(line);
      });
    }).catch(async (err) => {
      await endProcess(child, 20000);
      throw err;
    });
    const ready = JSON.parse(readyLine);
    if (this.readyLine === undefined) this.readyLine = readyLine;
    this.pid = ready.pid;
    this.origins = ready.origins;
  }

  // The whole service goes away (its process ends; its data stays).
  async kill() {
    this.thaw();
    await endProcess(this.process, 20000);
  }

  // The service stops taking requests (its process stopped): connections are
  // accepted and never answered, until thaw().
  freeze() {
    process.kill(this.pid, "SIGSTOP");
    this.frozen = true;
  }
  thaw() {
    if (!this.frozen) return;
    process.kill(this.pid, "SIGCONT");
    this.frozen = false;
  }

  // A restartable service comes back on the same ports and data.
  async restart() {
    if (!this.basePort) throw new Error("only a restartable development service can be started again");
    await this.#spawn();
  }

  // A test control on the auth origin: /__dev/...
  async control(method, path, body) {
    const res = await fetch(`${this.origins.auth}/__dev${path}`, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} /__dev${path} answered ${res.status}: ${text}`);
    return text === "" ? null : JSON.parse(text);
  }

  // A failure switch ({host, method, path, status, body, headers, delayMs, holdAnswerMs, cut, hold, times});
  // answers it with its id. A holding switch's requests wait, unhandled, until it is removed.
  switch(sw) {
    return this.control("POST", "/switches", sw);
  }
  switches() {
    return this.control("GET", "/switches").then((r) => r.switches);
  }
  removeSwitch(id) {
    return this.control("DELETE", `/switches/${encodeURIComponent(id)}`);
  }
  clearSwitches() {
    return this.control("DELETE", "/switches");
  }
  // The request log: {entries, last}; filters since (seq), host, method, path (prefix).
  requestLog(filter = {}) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(filter)) if (v !== undefined) q.set(k, String(v));
    return this.control("GET", `/log${q.size > 0 ? `?${q}` : ""}`);
  }
  clearLog() {
    return this.control("DELETE", "/log");
  }
  // No argument: the service clock; {offsetMs} or {advanceMs} moves it.
  clock(move) {
    return move === undefined ? this.control("GET", "/clock") : this.control("POST", "/clock", move);
  }
  reset() {
    return this.control("POST", "/reset");
  }
  // Rows written as the service would (no row rules; triggers and the change feed as usual).
  insertAsService(table, rows, onConflict) {
    return this.control("POST", "/insert", { table, rows, ...(onConflict ? { onConflict } : {}) }).then((r) => r.rows);
  }
  // Puts a chat (read with the token of a user who may read it) into a project, as the service
  // itself would: a chat's project is set when it is made, and no user's update moves it.
  async moveChatIntoProject(chatId, projectId, token) {
    const { status, body } = await this.rest(`desktop_chats?select=id,account_id,owner_id,title,is_team_chat&id=eq.${chatId}`, token);
    if (status !== 200 || body.length !== 1) throw new Error(`chat ${chatId} cannot be read: ${status}`);
    return this.insertAsService("desktop_chats", { ...body[0], project_id: projectId }, "id");
  }
  // The release feed's offer: {version?, notes?, pub_date?, file?}; null restores the start values.
  release(setting) {
    return setting === null ? this.control("DELETE", "/release") : this.control("PUT", "/release", setting);
  }

  // A data-API request (/rest/v1/...) as the user whose access token is given:
  // {status, body} (body parsed when JSON).
  async rest(path, token, { method = "GET", body, headers = {} } = {}) {
    const res = await fetch(`${this.origins.auth}/rest/v1/${path.replace(/^\//, "")}`, {
      method,
      headers: {
        apikey: token,
        Authorization: `Bearer ${token}`,
        ...(body === undefined ? {} : { "Content-Type": "application/json" }),
        ...headers,
      },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let parsed = text;
    try {
      parsed = text === "" ? null : JSON.parse(text);
    } catch {
      // not JSON
    }
    return { status: res.status, body: parsed };
  }

  // What the issuer's test hook answers for an authorization URL: the
  // callback URL it redirects to, signed in as the seeded user with `email`.
  async signInRedirect(authorizeUrl, email = DEMO_EMAIL) {
    const res = await fetch(authorizeUrl, { redirect: "manual", headers: { "X-Dev-Sign-In": email } });
    const location = res.headers.get("location");
    if (res.status !== 303 || !location) throw new Error(`the issuer's test hook answered ${res.status}`);
    return location;
  }

  async stop() {
    this.thaw();
    await endProcess(this.process, 20000);
    if (this.dataDir) rmSync(this.dataDir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

// A suite's start against a development service of its own: the service
// (`restartable`: kill() and restart() take it away whole and bring it back
// on its ports and data), a home with the program signed in (`harness`:
// Harness.start's options), both ended by `teardown`.
export async function startSignedIn(teardown, { name, restartable = false, ...harness }) {
  const service = await DevService.start({ name, restartable });
  teardown.add("service", () => service.stop());
  const home = await Harness.start({ service, ...harness });
  teardown.add("home", () => home.stop());
  const driver = await home.signedInSession();
  return { service, home, driver };
}

// ---------------------------------------------------------------------------
// The http(s) handler the harness registers: for an authorization URL it asks
// the issuer's test hook (signed in as the URL's login_hint, else the e-mail
// in its settings file) and starts the program again with the redirect as its
// only argument; a single-instance launch hands it to the driven instance.
// Every URL it is given is noted (without its query) in opened.log.
const URL_HANDLER = `
import { spawnSync } from "node:child_process";
import { appendFileSync, existsSync, readFileSync } from "node:fs";
const home = process.env.HS_E2E_HOME;
const note = (line) => appendFileSync(home + "/opened.log", line + "\\n");
const url = process.argv[2] ?? "";
let u;
try { u = new URL(url); } catch { note("unparsable"); process.exit(2); }
note(JSON.stringify({ at: Date.now(), url: u.origin + u.pathname }));
const settings = existsSync(home + "/url-handler.json") ? JSON.parse(readFileSync(home + "/url-handler.json", "utf8")) : {};
if (!u.pathname.endsWith("/authorize") || settings.follow === false) process.exit(0);
const email = u.searchParams.get("login_hint") || settings.email;
const res = await fetch(url, { redirect: "manual", headers: { "X-Dev-Sign-In": email } });
const location = res.headers.get("location") ?? "";
if (res.status !== 303 || !location.startsWith("uk.heathstall.desktop:")) {
  note(JSON.stringify({ at: Date.now(), refused: res.status }));
  process.exit(1);
}
// The launch of a user: no driver connection.
const env = { ...process.env };
delete env.WEBKIT_INSPECTOR_SERVER;
const run = spawnSync(process.env.HS_E2E_PROGRAM, [location], { env, stdio: "inherit", timeout: 60000 });
note(JSON.stringify({ at: Date.now(), launched: run.status }));
`;

// ---------------------------------------------------------------------------
// An X server of one harness's own (its display number comes on fd 3): each
// suite's windows, pointer, keyboard focus and key grabs are its own, so
// suites run side by side never cover each other's windows or take each
// other's hover (a suite's screenshots at 1920x1080 covered the whole shared
// display).
export async function startXvfb() {
  // -noreset: without it the server resets when its last client leaves, and a
  // program started again at that moment finds no display to open.
  const server = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  let errors = "";
  server.stderr.on("data", (c) => (errors += c));
  try {
    const number = await new Promise((resolve, reject) => {
      let out = "";
      const timer = setTimeout(() => reject(new Error(`Xvfb did not start: ${errors}`)), 15000);
      server.once("exit", (code) => reject(new Error(`Xvfb ended (${code}): ${errors}`)));
      server.stdio[3].on("data", (c) => {
        out += c;
        if (out.includes("\n")) {
          clearTimeout(timer);
          resolve(out.trim());
        }
      });
    });
    return { server, display: `:${number}` };
  } catch (err) {
    server.kill("SIGKILL");
    throw err;
  }
}

// ---------------------------------------------------------------------------
// The harness

// options of Harness.start and session(): env (extra environment of the
// program), service (a DevService: its ready line goes to the program),
// notifications (Harness.start only: a recording desktop notification server
// on the harness's bus, read with notifications()).
export class Harness {
  static async start({ service, env = {}, notifications = false, trayHost = false, windowManager = false } = {}) {
    if (!binary) throw new Error("HS_APP_BINARY must name the heathstall-desktop binary");
    const h = new Harness();
    h.service = service ?? null;
    h.baseEnv = env;
    h.home = mkdtempSync(join(tmpdir(), "hs-e2e-"));
    h.programs = new Set([binary]);
    h.sessions = new Set();
    try {
      for (const d of ["data", "config", "cache", "runtime"]) mkdirSync(join(h.home, d), { recursive: true, mode: 0o700 });
      h.xdg = {
        XDG_DATA_HOME: join(h.home, "data"),
        XDG_CONFIG_HOME: join(h.home, "config"),
        XDG_CACHE_HOME: join(h.home, "cache"),
        XDG_RUNTIME_DIR: join(h.home, "runtime"),
      };
      ({ server: h.xvfbProcess, display: h.display } = await startXvfb());
      if (windowManager) await h.#startWindowManager();
      await h.#startBus();
      if (notifications) await h.#startNotificationRecorder();
      if (trayHost) await h.#startTrayHost();
      await h.#startKeyring();
      h.#registerUrlHandler();
      const port = await freePort();
      h.driverProcess = spawn("WebKitWebDriver", [`--port=${port}`], {
        stdio: ["ignore", "inherit", "inherit"],
        env: h.#env(),
      });
      h.url = `http://127.0.0.1:${port}`;
      await waitForDriver(h.url, 30000);
    } catch (err) {
      await h.stop();
      throw err;
    }
    return h;
  }

  // The environment of the harness's children: its folders and bus. The web
  // process paints on the CPU (as the program does outside automation, which
  // draws without a GPU compositor): WebKit's painting threads on Xvfb's
  // software GL crashed it in the driver (a general protection fault of a
  // SkiaGPUWorker thread in swrast_dri.so) with other programs under test.
  #env(extra = {}) {
    const env = {
      ...process.env,
      ...this.xdg,
      ...(this.display ? { DISPLAY: this.display } : {}),
      NO_AT_BRIDGE: "1",
      WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1",
      DBUS_SESSION_BUS_ADDRESS: this.busAddress,
      ...(this.keyringControl ? { GNOME_KEYRING_CONTROL: this.keyringControl } : {}),
      ...extra,
    };
    delete env.DBUS_SESSION_BUS_PID;
    return env;
  }

  // A private session bus: the single-instance name and the keyring are this
  // harness's alone, so suites can run side by side.
  async #startBus() {
    this.busProcess = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], {
      stdio: ["ignore", "pipe", "inherit"],
      env: { ...process.env, ...this.xdg },
    });
    const lines = createInterface({ input: this.busProcess.stdout });
    this.busAddress = await new Promise((resolveLine, reject) => {
      const timer = setTimeout(() => reject(new Error("dbus-daemon printed no address")), 15000);
      this.busProcess.once("exit", (code) => reject(new Error(`dbus-daemon ended (${code})`)));
      lines.once("line", (line) => {
        clearTimeout(timer);
        resolveLine(line.trim());
      });
    });
  }

  // gnome-keyring's secret service with an unlocked login keyring (empty
  // password) in this home. Run in the foreground, the daemon closes its
  // standard output once it owns its names on the bus: until then a store
  // would start a second daemon that prompts (see scripts/with-keyring).
  async #startKeyring() {
    this.keyringProcess = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
      stdio: ["pipe", "pipe", "pipe"],
      env: this.#env(),
    });
    this.keyringProcess.stdin.end("\n");
    let printed = "";
    let errors = "";
    this.keyringProcess.stderr.on("data", (c) => (errors += c));
    this.keyringProcess.stdout.on("data", (c) => (printed += c));
    await new Promise((resolveReady, reject) => {
      const timer = setTimeout(() => reject(new Error(`gnome-keyring-daemon did not get ready: ${errors}`)), 60000);
      this.keyringProcess.once("exit", (code) => reject(new Error(`gnome-keyring-daemon ended (${code}): ${errors}`)));
      this.keyringProcess.stdout.once("end", () => {
        clearTimeout(timer);
        resolveReady();
      });
    });
    const control = /GNOME_KEYRING_CONTROL=(.*)/.exec(printed);
    if (control) this.keyringControl = control[1].trim();
  }

  // A desktop notification server of this harness's bus that only records:
  // every Notify call the program makes lands in notifications().
  async #startNotificationRecorder() {
    const python = existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    this.notified = [];
    this.recorderProcess = spawn(python, [join(here, "notification-recorder.py")], {
      stdio: ["ignore", "pipe", "pipe"],
      env: this.#env(),
    });
    let errors = "";
    this.recorderProcess.stderr.on("data", (c) => (errors += c));
    const lines = createInterface({ input: this.recorderProcess.stdout });
    await new Promise((resolveReady, reject) => {
      const timer = setTimeout(() => reject(new Error(`the notification recorder did not get ready: ${errors}`)), 15000);
      this.recorderProcess.once("exit", (code) => reject(new Error(`the notification recorder ended (${code}): ${errors}`)));
      lines.on("line", (line) => {
        const record = JSON.parse(line);
        if (record.ready) {
          clearTimeout(timer);
          resolveReady();
        } else if (record.notify) {
          this.notified.push({ ...record.notify, at: Date.now() });
        }
      });
    });
  }

  // A window manager on this harness's display (openbox with its stock
  // settings), as a desktop has one: it minimises (iconifies) and restores
  // windows, maps them and moves the input focus. Without it, as under any bare
  // Xvfb, a window cannot be minimised. Ready once it runs its start-up command.
  async #startWindowManager() {
    this.windowManagerProcess = spawn("openbox", ["--sm-disable", "--startup", "echo window-manager-ready"], {
      stdio: ["ignore", "pipe", "pipe"],
      env: this.#env(),
    });
    let errors = "";
    this.windowManagerProcess.stderr.on("data", (c) => (errors += c));
    const lines = createInterface({ input: this.windowManagerProcess.stdout });
    await new Promise((resolveReady, reject) => {
      const timer = setTimeout(() => reject(new Error(`the window manager did not get ready: ${errors}`)), 15000);
      this.windowManagerProcess.once("exit", (code) => reject(new Error(`the window manager ended (${code}): ${errors}`)));
      lines.on("line", (line) => {
        if (line.trim() === "window-manager-ready") {
          clearTimeout(timer);
          resolveReady();
        }
      });
    });
  }

  // Another program's window on this harness's display (a small GTK window of
  // tests/e2e/other-window.py), which takes the input focus once it is shown.
  // Answers { focused() (whether it holds the focus now), stop() }.
  async otherWindow() {
    const python = existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const child = spawn(python, [join(here, "other-window.py")], { stdio: ["ignore", "pipe", "pipe"], env: this.#env() });
    this.otherWindows = [...(this.otherWindows ?? []), child];
    let errors = "";
    child.stderr.on("data", (c) => (errors += c));
    let focused = false;
    let shown = false;
    createInterface({ input: child.stdout }).on("line", (line) => {
      const record = JSON.parse(line);
      if (record.shown) shown = true;
      if ("focused" in record) focused = record.focused;
    });
    await waitUntil("the other window shown", () => {
      if (child.exitCode !== null) throw new Error(`the other window ended (${child.exitCode}): ${errors}`);
      return shown;
    });
    return { focused: () => focused, stop: () => endProcess(child) };
  }

  // A status-notifier watcher of this harness's bus (what a desktop's tray
  // host offers): the program's tray icon counts as shown.
  async #startTrayHost() {
    const python = existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    this.trayItems = [];
    this.trayHostProcess = spawn(python, [join(here, "status-notifier-watcher.py")], {
      stdio: ["ignore", "pipe", "pipe"],
      env: this.#env(),
    });
    let errors = "";
    this.trayHostProcess.stderr.on("data", (c) => (errors += c));
    const lines = createInterface({ input: this.trayHostProcess.stdout });
    await new Promise((resolveReady, reject) => {
      const timer = setTimeout(() => reject(new Error(`the status-notifier watcher did not get ready: ${errors}`)), 15000);
      this.trayHostProcess.once("exit", (code) => reject(new Error(`the status-notifier watcher ended (${code}): ${errors}`)));
      lines.on("line", (line) => {
        const record = JSON.parse(line);
        if (record.ready) {
          clearTimeout(timer);
          resolveReady();
        } else if (record.item) {
          this.trayItems.push(record.item);
        }
      });
    });
  }

  // The tray items registered with the harness's tray host so far.
  trayIcons() {
    if (!this.trayItems) throw new Error("the harness was started without its tray host");
    return [...this.trayItems];
  }

  // No http(s) handler in this home: opening a web address fails, as on a
  // machine without a browser.
  removeUrlHandler() {
    rmSync(join(this.xdg.XDG_CONFIG_HOME, "mimeapps.list"), { force: true });
    rmSync(join(this.xdg.XDG_DATA_HOME, "applications", "hs-e2e-browser.desktop"), { force: true });
  }

  // The desktop notifications the program sent so far (with the recorder on):
  // [{id, app_name, summary, body, hints, at}], oldest first.
  notifications() {
    if (!this.notified) throw new Error("the harness was started without its notification recorder");
    return [...this.notified];
  }

  // The desktop entry of the handler and the XDG defaults for http and https
  // in this home's folders (GIO's default handler reads them).
  #registerUrlHandler() {
    const script = join(this.home, "url-handler.mjs");
    writeFileSync(script, `#!${process.execPath}\n${URL_HANDLER}`);
    chmodSync(script, 0o755);
    this.setUrlHandler({ email: DEMO_EMAIL, follow: true });
    const apps = join(this.xdg.XDG_DATA_HOME, "applications");
    mkdirSync(apps, { recursive: true });
    const entry = "hs-e2e-browser.desktop";
    writeFileSync(
      join(apps, entry),
      [
        "[Desktop Entry]",
        "Type=Application",
        "Name=HeathStall e2e browser",
        `Exec=${script} %u`,
        "MimeType=x-scheme-handler/http;x-scheme-handler/https;",
        "NoDisplay=true",
        "",
      ].join("\n"),
    );
    const env = this.#env({ XDG_CURRENT_DESKTOP: "", DE: "" });
    spawnSync("xdg-mime", ["default", entry, "x-scheme-handler/http", "x-scheme-handler/https"], { env, stdio: "ignore" });
    const list = join(this.xdg.XDG_CONFIG_HOME, "mimeapps.list");
    const text = existsSync(list) ? readFileSync(list, "utf8") : "";
    if (!text.includes(`x-scheme-handler/https=${entry}`)) {
      // No xdg-mime here: the same defaults, written directly.
      writeFileSync(list, `[Default Applications]\nx-scheme-handler/http=${entry}\nx-scheme-handler/https=${entry}\n`);
    }
  }

  // What the handler does with an authorization URL: {email} signs in as that
  // seeded user when the URL names none; {follow: false} only notes the URL.
  setUrlHandler(settings) {
    writeFileSync(join(this.home, "url-handler.json"), JSON.stringify(settings));
  }

  // The URLs handed to the handler so far: [{at, url}] (url without query).
  openedUrls() {
    const file = join(this.home, "opened.log");
    if (!existsSync(file)) return [];
    return readFileSync(file, "utf8")
      .split("\n")
      .filter((l) => l.startsWith("{"))
      .map((l) => JSON.parse(l));
  }

  // A copy of the program in this home (for the updater, which replaces the
  // program it runs as; never the build output).
  copyProgram(name = "heathstall-desktop") {
    const dir = join(this.home, "install");
    mkdirSync(dir, { recursive: true });
    const path = join(dir, name);
    copyFileSync(binary, path);
    chmodSync(path, 0o755);
    this.programs.add(path);
    return path;
  }

  // The program's environment for a session: the harness's folders, the
  // service's ready line, automation with single instance on, plus extras.
  programEnv(extra = {}) {
    return {
      HEATHSTALL_AUTOMATION: "1",
      HEATHSTALL_SINGLE_INSTANCE: "1",
      ...(this.service ? { HEATHSTALL_DEV_SERVICE: this.service.readyLine } : {}),
      ...this.baseEnv,
      ...extra,
    };
  }

  // A new session: the program is started on this home and its page has
  // loaded. options: env (extra environment, on top of Harness.start's),
  // args (the program's arguments, e.g. a deep link), program (another copy).
  async session({ env = {}, args = [], program = binary } = {}) {
    this.programs.add(program);
    // The driver starts a program with its own environment: a small launcher
    // per session gives each its own.
    const launcher = join(this.home, `launch-${Date.now()}-${Math.random().toString(16).slice(2, 8)}.sh`);
    const vars = { ...this.#env(this.programEnv(env)), HS_E2E_HOME: this.home, HS_E2E_PROGRAM: program };
    const quote = (v) => `'${String(v).replace(/'/g, `'\\''`)}'`;
    const exports = Object.entries(vars)
      .filter(([k]) => /^[A-Za-z_][A-Za-z0-9_]*$/.test(k))
      .map(([k, v]) => `export ${k}=${quote(v)}`)
      .join("\n");
    writeFileSync(launcher, `#!/bin/sh\n${exports}\nexec ${quote(program)} "$@"\n`);
    chmodSync(launcher, 0o700);
    const driver = await new Builder()
      .usingServer(this.url)
      .withCapabilities({
        // The name the program gives the automation session (its product name).
        browserName: "HeathStall",
        "webkitgtk:browserOptions": { binary: launcher, args },
      })
      .build();
    this.sessions.add(driver);
    await driver.wait(
      async () =>
        driver.executeScript(
          "return document.readyState === 'complete' && location.origin === 'heathstall://localhost' && !!document.querySelector('#root');",
        ),
      30000,
    );
    return driver;
  }

  // The program started on this home as a user starts it: no driver and no
  // automation switches (so with the product's web-view settings), the
  // service's ready line and the harness's folders, bus and keyring. Answers
  // the child process (output discarded); stop() ends it with the others.
  spawnProgram({ env = {}, args = [], program = binary } = {}) {
    this.programs.add(program);
    const vars = { ...this.#env(this.programEnv(env)), HS_E2E_HOME: this.home };
    delete vars.HEATHSTALL_AUTOMATION;
    delete vars.HEATHSTALL_SINGLE_INSTANCE;
    delete vars.WEBKIT_INSPECTOR_SERVER;
    return spawn(program, args, { env: vars, stdio: "ignore" });
  }

  // Ends a session and waits until its program has gone.
  async endSession(driver) {
    this.sessions.delete(driver);
    await withLimit(driver.quit(), 15000);
    await this.waitForProgramExit();
  }

  // Starts a session with no stored sign-in, signs in through the sign-in
  // screen (the e-mail typed there goes to the issuer as the login hint), and
  // waits for the shell.
  async signedInSession({ email = DEMO_EMAIL, ...options } = {}) {
    const driver = await this.session(options);
    await signInThroughScreen(driver, email);
    await waitForShell(driver, 60000);
    return driver;
  }

  // A later session on the same home and keyring: the stored session shows
  // the shell without a sign-in.
  async restoredSession(options = {}) {
    const driver = await this.session(options);
    await waitForShell(driver, 60000);
    return driver;
  }

  // The secret the program keeps in the credential store under `account`
  // (e.g. "supabase_heathstall_oauth_tokens"), read over this harness's bus;
  // null when there is none. Never print it: it holds tokens.
  keyringSecret(account, service = "uk.heathstall.desktop") {
    const run = spawnSync("secret-tool", ["lookup", "service", service, "account", account], {
      env: this.#env(),
      encoding: "utf8",
      timeout: 20000,
    });
    return run.status === 0 && run.stdout !== "" ? run.stdout : null;
  }

  // The access token of the stored sign-in (for direct requests to the
  // service as the signed-in user); null when signed out. Never print it.
  accessToken() {
    const text = this.keyringSecret("supabase_heathstall_oauth_tokens");
    return text ? JSON.parse(text).access_token : null;
  }

  // The pids of programs started for this home (the main process of each).
  runningPrograms() {
    const marker = `HS_E2E_HOME=${this.home}`;
    return readdirSync("/proc").filter((pid) => {
      if (!/^\d+$/.test(pid)) return false;
      try {
        const exe = readlinkSync(`/proc/${pid}/exe`).replace(/ \(deleted\)$/, "");
        if (![...this.programs].includes(exe)) return false;
        return readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(marker);
      } catch {
        return false; // gone, or not ours to read
      }
    });
  }

  // Waits until no program started for this harness's home is left running
  // (the driver ends a session's program on its own time).
  async waitForProgramExit(deadlineMs = 20000) {
    const end = Date.now() + deadlineMs;
    while (this.runningPrograms().length > 0) {
      if (Date.now() > end) throw new Error("the program of the ended session is still running");
      await sleep(100);
    }
  }

  // Everything ends whatever fails on the way; removing the home last, and a
  // home that cannot be removed is only reported.
  async stop() {
    for (const driver of this.sessions) await withLimit(driver.quit(), 15000);
    this.sessions.clear();
    await endProcess(this.driverProcess).catch(() => undefined);
    await this.waitForProgramExit().catch(() => undefined);
    // A program that outlived its session (for instance one the updater
    // started) is ended by its pid.
    for (const pid of this.runningPrograms()) {
      try {
        process.kill(Number(pid), "SIGTERM");
      } catch {
        // gone
      }
    }
    await this.waitForProgramExit(5000).catch(() => undefined);
    await endProcess(this.keyringProcess).catch(() => undefined);
    await endProcess(this.recorderProcess).catch(() => undefined);
    await endProcess(this.trayHostProcess).catch(() => undefined);
    for (const child of this.otherWindows ?? []) await endProcess(child).catch(() => undefined);
    await endProcess(this.windowManagerProcess).catch(() => undefined);
    await endProcess(this.busProcess).catch(() => undefined);
    await endProcess(this.xvfbProcess).catch(() => undefined);
    if (!this.home) return;
    // The web process can still be writing its shader cache for a moment, so
    // removal retries until the folder stays empty.
    try {
      rmSync(this.home, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
    } catch (err) {
      console.warn(`harness: the home ${this.home} was not removed: ${err.message}`);
    }
  }
}

// ---------------------------------------------------------------------------
// The page

// In the page: the bridge's message handler, called as the front end calls it
// (the "call" form: JSON text in, the JSON text of {ok} or {err} back), and a recorder of the
// events that the native side delivers through __heathstall_ipc.emit.
export const PAGE_HELPERS = `
  if (!window.__e2e) {
    const events = [];
    const ipc = window.__heathstall_ipc ?? (window.__heathstall_ipc = {
      resolve() {}, reject() {}, channel() {}, emit() {},
    });
    const original = ipc.emit.bind(ipc);
    ipc.emit = (name, payload) => { events.push({ name, payload }); return original(name, payload); };
    const channelMessages = [];
    const originalChannel = ipc.channel.bind(ipc);
    ipc.channel = (channelId, message) => {
      channelMessages.push({ id: channelId, message });
      return originalChannel(channelId, message);
    };
    // Every call the page sends through the bridge from now on, with its answer.
    const bridgeCalls = [];
    // The handler's script object is held from window below: one that nothing
    // outside holds is collected with the override on it, and the next read
    // of messageHandlers.ipc gives a fresh one without it.
    const handler = window.webkit.messageHandlers.ipc;
    const post = handler.postMessage.bind(handler);
    // The page's log lines (they hold no secret), as it writes them.
    const logLines = [];
    handler.postMessage = (text) => {
      let cmd = null;
      try {
        const parsed = JSON.parse(text);
        cmd = parsed.cmd;
        if (cmd === "plugin:log|log") logLines.push(String(parsed.args?.message ?? ""));
      } catch { /* not a call */ }
      const sent = post(text);
      Promise.resolve(sent).then(
        (reply) => bridgeCalls.push({ cmd, reply: typeof reply === "string" ? JSON.parse(reply) : reply }),
        (error) => bridgeCalls.push({ cmd, error: String(error) }),
      );
      return sent;
    };
    let id = 1000000;
    let channelId = 9000000;
    window.__e2e = {
      handler,
      events,
      channelMessages,
      bridgeCalls,
      logLines,
      // An id for {"__channel": id} arguments; its messages land in channelMessages.
      newChannel: () => channelId++,
      call: (cmd, args) => window.webkit.messageHandlers.ipc
        .postMessage(JSON.stringify({ kind: "call", id: id++, cmd, args: args ?? {} }))
        .then((reply) => (typeof reply === "string" ? JSON.parse(reply) : reply)),
    };
  }`;

// Calls a command from the page and answers {ok} or {err}.
export async function call(driver, cmd, args) {
  await driver.executeScript(PAGE_HELPERS);
  return driver.executeAsyncScript(
    "const done = arguments[arguments.length - 1]; window.__e2e.call(arguments[0], arguments[1]).then(done, e => done({ bridgeError: String(e) }));",
    cmd,
    args ?? {},
  );
}

// The events the page has heard since PAGE_HELPERS went in (optionally of one name).
export async function pageEvents(driver, name) {
  await driver.executeScript(PAGE_HELPERS);
  return driver.executeScript(
    "return window.__e2e.events.filter(e => arguments[0] === null || e.name === arguments[0]);",
    name ?? null,
  );
}

// The messages native sent to channels since the helpers went in: [{id, message}].
export async function channelMessages(driver, id) {
  await driver.executeScript(PAGE_HELPERS);
  return driver.executeScript(
    "return window.__e2e.channelMessages.filter(m => arguments[0] === null || m.id === arguments[0]);",
    id ?? null,
  );
}

// The bridge calls the page made since the helpers went in (optionally of one
// command): [{cmd, reply} or {cmd, error}], each once answered.
export async function bridgeCalls(driver, cmd) {
  await driver.executeScript(PAGE_HELPERS);
  return driver.executeScript(
    "return window.__e2e.bridgeCalls.filter(c => arguments[0] === null || c.cmd === arguments[0]);",
    cmd ?? null,
  );
}

// The log lines the page wrote since the helpers went in (optionally those
// that start with `prefix`, e.g. "[scheduler] ").
export async function pageLog(driver, prefix) {
  await driver.executeScript(PAGE_HELPERS);
  return driver.executeScript("return window.__e2e.logLines.filter((l) => l.startsWith(arguments[0]));", prefix ?? "");
}

// A channel id to pass as {"__channel": id}.
export async function newChannel(driver) {
  await driver.executeScript(PAGE_HELPERS);
  return driver.executeScript("return window.__e2e.newChannel();");
}

// The page's performance marks by name: {name: startTime in ms}.
export function marks(driver) {
  return driver.executeScript(
    "return Object.fromEntries(performance.getEntriesByType('mark').filter(m => m.name.startsWith('hs:')).map(m => [m.name, m.startTime]));",
  );
}

// The claims of a JWT (its payload), e.g. the session_id of an access token.
export function jwtClaims(token) {
  return JSON.parse(Buffer.from(token.split(".")[1], "base64url").toString("utf8"));
}

// Reloads the page and waits for the new document (the helpers go with the old one).
export async function reloadPage(driver) {
  await driver.executeScript("window.__e2eBeforeReload = true; location.reload();");
  await waitUntil(
    "the reloaded page",
    () =>
      driver.executeScript(
        "return !window.__e2eBeforeReload && document.readyState === 'complete' && location.origin === 'heathstall://localhost' && !!document.querySelector('#root');",
      ),
    30000,
  );
}

// The visible text of the page.
export function pageText(driver) {
  return driver.executeScript("return document.body.innerText;");
}

export async function waitForText(driver, text, timeoutMs = 20000) {
  await waitUntil(`the text "${text}"`, async () => (await pageText(driver)).includes(text), timeoutMs);
}

export async function waitForSignInScreen(driver, timeoutMs = 30000) {
  await driver.wait(until.elementLocated(By.id("signin-email")), timeoutMs, "the sign-in screen did not show");
}

// The signed-in shell: its main navigation, painted, and one frame more, by
// which the passive effects of the commit that drew it (its listeners) have run:
// the mark is named in the frame that paints it, which may come before them.
export async function waitForShell(driver, timeoutMs = 30000) {
  await waitUntil(
    "the signed-in shell",
    () =>
      driver.executeScript(
        "return !!document.querySelector('nav[aria-label=\"Main\"]') && performance.getEntriesByName('hs:shell-painted').length > 0;",
      ),
    timeoutMs,
  );
  // (A window hidden meanwhile draws no frame: then at most 100 ms.)
  await driver.executeAsyncScript(
    "const done = arguments[arguments.length - 1]; requestAnimationFrame(() => setTimeout(done, 0)); setTimeout(done, 100);",
  );
}

// ---------------------------------------------------------------------------
// Interacting with the page
//
// Every click, choice from a select, keystroke and pointer move of the suites
// goes through act() (click, typeInto, choose, hover, reveal, setValue,
// attachFile are its forms). It waits until the element is
//   displayed   connected, with a box, not hidden by display, visibility or an opacity of 0;
//   enabled     not disabled, aria-disabled or inert (for typing: not read-only);
//   at rest     the same box over two animation frames, and no transition or
//               (finite) animation running on it or on an ancestor;
//   not covered the element, or one of its descendants, is what
//               document.elementFromPoint finds where WebDriver will click it
//               (the centre of its first box in view; it is scrolled to the
//               middle of the view when that point is outside it or covered);
// then acts, and tries again (within the same limit) when WebDriver still
// finds it not interactable or intercepted, or the page has replaced it. One
// time limit for all of it; the failure names the condition never met, why,
// and for what element.

export const INTERACTION_LIMIT_MS = 30000;

// An element's readiness, in the page: the candidate that is ready (an
// element), or {unmet, detail, element}. arguments: the mode ("click",
// "type", "hover", "reveal", "file"), the locator ("css" or "xpath" and its
// text, found here: one round trip less per try; or null, null), then the
// candidates found by the driver (each an argument of its own: WebKit's
// driver hands the page elements only as arguments, not inside a list).
const READINESS = `
  const done = arguments[arguments.length - 1];
  const [mode, using, locator] = arguments;
  let candidates = Array.prototype.slice.call(arguments, 3, arguments.length - 1);
  if (using === "css") candidates = [...document.querySelectorAll(locator)];
  if (using === "xpath") {
    const found = document.evaluate(locator, document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
    candidates = [];
    for (let i = 0; i < found.snapshotLength; i++) candidates.push(found.snapshotItem(i));
  }
  const describe = (e) => {
    if (!e) return "nothing";
    if (!(e instanceof Element)) return String(e);
    let s = "<" + e.tagName.toLowerCase();
    for (const a of ["id", "role", "aria-label", "data-testid", "placeholder", "type", "name", "title"]) {
      const v = e.getAttribute(a);
      if (v) s += " " + a + '="' + v.slice(0, 60) + '"';
    }
    const cls = e.getAttribute("class");
    if (cls) s += ' class="' + (cls.length > 60 ? cls.slice(0, 60) + "…" : cls) + '"';
    s += ">";
    const text = (e.textContent || "").trim().replace(/\\s+/g, " ");
    if (text) s += text.length > 40 ? text.slice(0, 40) + "…" : text;
    return s;
  };
  // (a control revealed under the pointer may still be transparent)
  const displayed = (e, transparent) => {
    if (!e.isConnected) return "it is no longer in the page";
    for (let n = e; n; n = n.parentElement) {
      const s = getComputedStyle(n);
      if (s.display === "none") return n === e ? "display: none" : "inside " + describe(n) + ", which has display: none";
      if (!transparent && Number(s.opacity) === 0) return n === e ? "opacity: 0" : "inside " + describe(n) + ", which has opacity: 0";
    }
    const s = getComputedStyle(e);
    if (s.visibility !== "visible") return "visibility: " + s.visibility;
    const r = e.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) return "its box is " + r.width + "x" + r.height;
    return null;
  };
  const enabled = (e) => {
    if (e.matches(":disabled")) return "it is disabled";
    const off = e.closest('[aria-disabled="true"]');
    if (off) return off === e ? 'it is aria-disabled="true"' : "inside " + describe(off) + ', which is aria-disabled="true"';
    const inert = e.closest("[inert]");
    if (inert) return "inside " + describe(inert) + ", which is inert";
    if (mode === "type" && e.readOnly) return "it is read-only";
    return null;
  };
  const box = (e) => {
    const r = e.getBoundingClientRect();
    return [r.left, r.top, r.width, r.height];
  };
  const moving = (a, b) => a.some((v, i) => Math.abs(v - b[i]) >= 0.5);
  const animating = (e) => {
    const running = document.getAnimations().filter((a) => {
      const target = a.effect && a.effect.target;
      if (a.playState !== "running" || !target || !(target === e || target.contains(e))) return false;
      // one that never ends (a pulsing dot, a spinner) moves nothing by itself
      return a.effect.getComputedTiming().iterations !== Infinity;
    });
    if (running.length === 0) return null;
    const a = running[0];
    const kind =
      typeof CSSTransition !== "undefined" && a instanceof CSSTransition ? "a transition of " + a.transitionProperty
      : typeof CSSAnimation !== "undefined" && a instanceof CSSAnimation ? "the animation " + a.animationName
      : "an animation";
    return kind + " runs on " + (a.effect.target === e ? "it" : describe(a.effect.target));
  };
  // Where WebDriver clicks: the centre of the element's first box, clipped to the view.
  const point = (e) => {
    const r = e.getClientRects()[0] || e.getBoundingClientRect();
    const left = Math.max(0, r.left), right = Math.min(window.innerWidth, r.right);
    const top = Math.max(0, r.top), bottom = Math.min(window.innerHeight, r.bottom);
    if (right <= left || bottom <= top) return null;
    return [Math.floor((left + right) / 2), Math.floor((top + bottom) / 2)];
  };
  const covered = (e) => {
    const p = point(e);
    if (!p) return "it is outside the view";
    const hit = document.elementFromPoint(p[0], p[1]);
    if (hit && (hit === e || e.contains(hit))) return null;
    return "at (" + p[0] + ", " + p[1] + ") the page has " + describe(hit);
  };
  const frame = () =>
    new Promise((resolve) => {
      const timer = setTimeout(() => resolve(false), 1000);
      requestAnimationFrame(() => {
        clearTimeout(timer);
        resolve(true);
      });
    });
  (async () => {
    if (candidates.length === 0) return { unmet: "found", detail: "no element matches" };
    let first = null;
    let element = null;
    for (const e of candidates) {
      const why = mode === "file" ? (e.isConnected ? null : "it is no longer in the page") : displayed(e, mode === "reveal");
      const unmet = why ? { unmet: "displayed", detail: why } : enabled(e) ? { unmet: "enabled", detail: enabled(e) } : null;
      if (!unmet) {
        element = e;
        break;
      }
      first = first || { ...unmet, element: describe(e) };
    }
    if (!element) return first;
    const name = describe(element);
    // a file chooser's input is hidden behind its button by design
    if (mode === "file") return element;
    if (!point(element) || covered(element)) element.scrollIntoView({ block: "center", inline: "center" });
    const boxes = [box(element)];
    for (let i = 0; i < 2; i++) {
      if (!(await frame())) return { unmet: "at rest", detail: "no animation frame came within 1 s (is the window shown?)", element: name };
      boxes.push(box(element));
    }
    if (moving(boxes[0], boxes[1]) || moving(boxes[1], boxes[2]))
      return { unmet: "at rest", detail: "its box went " + boxes.map((b) => "[" + b.map((v) => Math.round(v)).join(", ") + "]").join(" -> "), element: name };
    const running = animating(element);
    if (running) return { unmet: "at rest", detail: running, element: name };
    const over = covered(element);
    if (over) return { unmet: "not covered", detail: over, element: name };
    return element;
  })().then(done, (err) => done({ unmet: "found", detail: "the check failed: " + err }));
`;

// A target as a locator: an XPath ("//…", "(…", "./…"), a CSS selector, or a By.
function locatorOf(target) {
  if (typeof target !== "string") return target;
  return /^(\/|\(|\.\/)/.test(target) ? By.xpath(target) : By.css(target);
}

// The elements a target stands for now: [] while there is none. A target may
// also be an element, or a function answering an element or a list of them.
async function candidatesOf(driver, target) {
  if (typeof target === "function") {
    const found = await target();
    return found === undefined || found === null ? [] : Array.isArray(found) ? found : [found];
  }
  if (target instanceof WebElement) return [target];
  return driver.findElements(locatorOf(target));
}

// The locator the page can use itself: [using, text], or null.
function pageLocator(target) {
  const locator = locatorOf(target);
  if (!(locator instanceof By)) return null;
  if (locator.using === "css selector") return ["css", locator.value];
  if (locator.using === "xpath") return ["xpath", locator.value];
  return null;
}

const describeTarget = (target) =>
  typeof target === "string" ? target : target instanceof By ? target.toString() : target instanceof WebElement ? "an element" : "the element";

// WebDriver's refusals that a later try can overcome.
const RETRIED = [error.ElementNotInteractableError, error.ElementClickInterceptedError, error.StaleElementReferenceError, error.NoSuchElementError, error.MoveTargetOutOfBoundsError];

// Waits until the target is ready for `mode` ("click", "type", "hover",
// "reveal", "file"), then runs perform(element); answers what perform answers.
// perform may answer act.again(reason) to be run again after a new wait (its
// outcome not yet what it should be). {effect}: a check of what the action
// does (truthy once done); while it has not come within effectMs (default
// 5 s) the action is made again after a new wait, for a control that a part
// of the screen still loading can move between the wait and the click (only
// where a second action does no harm; one that came late ends the wait).
export async function act(driver, target, what, perform, { mode = "click", limitMs = INTERACTION_LIMIT_MS, effect, effectMs = 5000 } = {}) {
  const name = what ?? describeTarget(target);
  const end = Date.now() + limitMs;
  let last = null;
  let performed = false;
  for (;;) {
    if (performed && effect && (await Promise.resolve().then(effect).catch(() => false))) return undefined;
    let state;
    try {
      const inPage = pageLocator(target);
      const found = inPage ? [] : await candidatesOf(driver, target);
      state = await driver.executeAsyncScript(READINESS, mode, inPage?.[0] ?? null, inPage?.[1] ?? null, ...found);
    } catch (err) {
      if (!RETRIED.some((kind) => err instanceof kind)) throw err;
      state = { unmet: "found", detail: `the page replaced it (${err.name})` };
    }
    if (state instanceof WebElement) {
      const element = state;
      try {
        const outcome = await perform(element);
        if (outcome instanceof Again) {
          last = { unmet: "done", detail: outcome.reason };
        } else if (!effect) {
          return outcome;
        } else {
          performed = true;
          if (await waitUntil("the effect", effect, effectMs).then(() => true, () => false)) return outcome;
          last = { unmet: "followed by its effect", detail: `nothing within ${effectMs} ms of the action` };
        }
      } catch (err) {
        if (!RETRIED.some((kind) => err instanceof kind)) throw err;
        last = { unmet: "interactable", detail: `WebDriver: ${err.message.split("\n")[0]}` };
      }
    } else {
      last = state;
    }
    if (Date.now() > end) {
      const about = last.element ? ` (${last.element})` : "";
      throw new Error(`${name}: never ${last.unmet} within ${limitMs} ms${about}: ${last.detail}`);
    }
    await sleep(50);
  }
}

class Again {
  constructor(reason) {
    this.reason = reason;
  }
}
act.again = (reason) => new Again(reason);

const limitOf = (options) => (typeof options === "number" ? { limitMs: options } : options ?? {});

// A click on the target once it is ready. {dom: true}: the page's own click
// (element.click()) in place of WebDriver's pointer, where the pointer's
// click cannot finish (it waits for the window to paint again after the
// press, which a window that hides or closes on it never does). {effect}: see act().
export async function click(driver, target, what, options) {
  const { dom = false, ...rest } = limitOf(options);
  await act(driver, target, what, (el) => (dom ? driver.executeScript("arguments[0].click();", el) : el.click()), rest);
}

// Keys typed into the target once it is ready (a string, or a list of strings
// and Key values). {replace: true}: what it holds is selected and deleted first.
export async function typeInto(driver, target, keys, what, options) {
  const { replace = false, ...rest } = limitOf(options);
  const list = Array.isArray(keys) ? keys : [keys];
  await act(
    driver,
    target,
    what,
    async (el) => {
      if (replace) await el.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
      if (list.length > 0) await el.sendKeys(...list);
    },
    { ...rest, mode: "type" },
  );
}

// An option of a select chosen as a user chooses it, once the select is ready
// and holds that option: `option` is its value, or {text}. Answers once the
// select holds it.
export async function choose(driver, select, option, what, options) {
  const wanted = typeof option === "string" ? { value: option } : option;
  const xpath = wanted.text !== undefined ? `./option[normalize-space(.)=${JSON.stringify(wanted.text)}]` : `./option[@value=${JSON.stringify(wanted.value)}]`;
  await act(
    driver,
    select,
    what,
    async (el) => {
      const [item] = await el.findElements(By.xpath(xpath));
      if (!item) return act.again(`it has no option ${JSON.stringify(wanted.text ?? wanted.value)}`);
      const value = await item.getAttribute("value");
      if ((await el.getAttribute("value")) !== value) await item.click();
      const now = await el.getAttribute("value");
      return now === value ? undefined : act.again(`it holds ${JSON.stringify(now)} after the choice`);
    },
    limitOf(options),
  );
}

// The pointer onto an element's centre. WebDriver's clicks move the page's
// pointer without its actions knowing: a move to where its actions last left
// the pointer sends the page nothing, so it comes from a pixel beside first.
const pointerOnto = (driver, el) => driver.actions().move({ origin: el, x: 1, y: 0 }).move({ origin: el }).perform();

// The pointer moved onto the target (its centre) once it is ready.
export async function hover(driver, target, what, options) {
  await act(driver, target, what, (el) => pointerOnto(driver, el), { ...limitOf(options), mode: "hover" });
}

// The pointer moved onto a control that shows only under the pointer (drawn
// transparent until its holder is hovered, as a bubble's actions are): the
// same wait, but for its opacity. A click on it follows with click().
export async function reveal(driver, target, what, options) {
  await act(driver, target, what, (el) => pointerOnto(driver, el), { ...limitOf(options), mode: "reveal" });
}

// A click on such a control: the pointer onto it, then the click once it shows.
export async function clickRevealed(driver, target, what, options) {
  await reveal(driver, target, what, options);
  await click(driver, target, what, options);
}

// A field set as typing would, for inputs WebDriver cannot type into (dates).
export async function setValue(driver, target, value, what, options) {
  await act(
    driver,
    target,
    what,
    (el) =>
      driver.executeScript(
        `const el = arguments[0];
         Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), "value").set.call(el, arguments[1]);
         el.dispatchEvent(new Event("input", { bubbles: true }));
         el.dispatchEvent(new Event("change", { bubbles: true }));`,
        el,
        value,
      ),
    { ...limitOf(options), mode: "type" },
  );
}

// A file handed to a file chooser's input (hidden behind its button: it is
// shown for the moment WebDriver needs, as WebDriver types into shown inputs only).
export async function attachFile(driver, target, path, what, options) {
  await act(
    driver,
    target,
    what,
    async (el) => {
      const hidden = await driver.executeScript(
        "const el = arguments[0]; const was = el.classList.contains('hidden'); el.classList.remove('hidden'); return was;",
        el,
      );
      try {
        await el.sendKeys(path);
      } finally {
        if (hidden) await driver.executeScript("arguments[0].classList.add('hidden');", el).catch(() => undefined);
      }
    },
    { ...limitOf(options), mode: "file" },
  );
}

// Types the e-mail on the sign-in screen and presses "Sign in".
export async function signInThroughScreen(driver, email = DEMO_EMAIL) {
  await waitForSignInScreen(driver);
  await typeInto(driver, "#signin-email", email, "the sign-in screen's e-mail", { replace: true });
  await click(driver, "//button[@type='submit' and normalize-space(.)='Sign in']", '"Sign in"');
}

// The accounts read refuses the signed-in person (PGRST301), taking the place
// of `failing`, the switch that failed it in passing; the page hears the
// network is back, reads again and shows the sign-in screen. (The refusal is
// put first: the first switch that matches answers, so none of the page's
// own retries gets through between the two.) Answers the refusing switch,
// for the caller to remove.
export async function refuseAccountsRead(driver, service, failing) {
  const refusing = await service.switch({
    host: "auth",
    method: "GET",
    path: "/rest/v1/accounts_memberships",
    status: 401,
    body: { code: "PGRST301", message: "JWT expired", details: null, hint: null },
  });
  await service.removeSwitch(failing.id);
  await driver.executeScript("window.dispatchEvent(new Event('online'));");
  await waitForSignInScreen(driver, 60000);
  return refusing;
}

// Signs in on the sign-in screen and waits for the shell.
export async function signInToShell(driver, email = DEMO_EMAIL) {
  await signInThroughScreen(driver, email);
  await waitForShell(driver, 60000);
}

// Signs out with Settings' "Sign Out" and waits for the sign-in screen.
export async function signOutThroughSettings(driver) {
  await navigate(driver, "settings");
  await click(driver, `//button[${xpathText("Sign Out")}]`, '"Sign Out"', {
    effect: async () => (await driver.findElements(By.id("signin-email"))).length > 0,
  });
  await waitForSignInScreen(driver, 30000);
}

// A screenshot of the window as tests/e2e/e2e-output/<name>.png (or under
// HS_E2E_OUTPUT); answers the file's path.
// Window sizes and themes that every screen is looked at in.
export const SHOT_SIZES = [
  [640, 480],
  [1920, 1080],
];
export const THEMES = ["light", "dark", "high-contrast"];

// The window's page at that size.
export async function windowSize(driver, width, height) {
  await driver.manage().window().setRect({ width, height });
  await waitUntil(`the page at ${width}x${height}`, async () => {
    const [w, h] = await driver.executeScript("return [window.innerWidth, window.innerHeight];");
    return w === width && h === height;
  });
}

// The theme's class on the document, then the colours' transitions run out
// (a shot taken at once shows controls half-way between two themes).
export async function setTheme(driver, theme) {
  await driver.executeScript(
    "const c = document.documentElement.classList; c.remove('dark', 'high-contrast'); if (arguments[0] !== 'light') c.add(arguments[0]);",
    theme,
  );
  await waitUntil("the theme's transitions done", () =>
    driver.executeScript("return document.getAnimations().every((a) => !(a instanceof CSSTransition));"),
  );
}

// Shoots the window at each size in each theme, as `${name}-WxH-theme`
// (after `arrange`, at each size), then puts size and theme back.
export async function themedShots(driver, name, arrange = async () => undefined) {
  const rect = await driver.manage().window().getRect();
  const classes = await driver.executeScript("return document.documentElement.className;");
  try {
    for (const [width, height] of SHOT_SIZES) {
      await windowSize(driver, width, height);
      await arrange();
      for (const theme of THEMES) {
        await setTheme(driver, theme);
        await screenshot(driver, `${name}-${width}x${height}-${theme}`);
      }
    }
  } finally {
    await driver.executeScript("document.documentElement.className = arguments[0];", classes);
    await driver.manage().window().setRect({ width: rect.width, height: rect.height });
  }
}

// Marks the accounts' onboarding checklists done (so that none shows from
// now on) and closes one that shows already.
export async function closeOnboarding(driver, accounts = []) {
  for (const account of accounts) {
    await driver.executeScript(`localStorage.setItem("heathstall-onboarding-" + arguments[0], "done");`, account);
  }
  await closeShownOnboarding(driver);
}

const CLOSE_ONBOARDING = "button[aria-label='Close onboarding']";

// The onboarding checklist, if it shows, closed by its button. It is loaded
// when first shown: while it loads the screen reads "Loading…" alone, and it
// shows once loaded even if its account was marked done meanwhile.
async function closeShownOnboarding(driver) {
  await waitUntil("the screen or the onboarding checklist", () =>
    driver.executeScript("const main = document.querySelector('main'); return !main || main.innerText.trim() !== 'Loading…';"),
  30000);
  // (it may also close on its own meanwhile: Esc pressed just before)
  let refused = null;
  await waitUntil(
    "the onboarding checklist closed",
    async () => {
      if ((await driver.findElements(By.css(CLOSE_ONBOARDING))).length === 0) return true;
      await click(driver, CLOSE_ONBOARDING, "the onboarding checklist's Close", { limitMs: 5000 }).catch((err) => (refused = err));
      return false;
    },
    INTERACTION_LIMIT_MS,
  ).catch((err) => {
    throw new Error(`${err.message}${refused ? `; ${refused.message}` : ""}`);
  });
}

// Answers once the page has drawn two more frames (the frame after a change
// the page makes on its own, e.g. a scroll on a new row), or after a second
// when no frames come (the window hidden).
export function afterFrames(driver, frames = 2) {
  return driver.executeAsyncScript(
    `const [count, done] = arguments;
     const timer = setTimeout(() => done(false), 1000);
     let left = count;
     const next = () => (--left <= 0 ? (clearTimeout(timer), done(true)) : requestAnimationFrame(next));
     requestAnimationFrame(next);`,
    frames,
  );
}

// Whether no transition or finite animation runs in the page.
const stillScript = `return document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getComputedTiming().iterations === Infinity);`;

export async function screenshot(driver, name) {
  mkdirSync(outputDir, { recursive: true });
  // The page's transitions run out (a shot taken at once shows controls
  // half-way between two colours; one that never ends is shot as it is) and
  // the latest changes are painted (no frames come while the window is hidden).
  await waitUntil("the page still", () => driver.executeScript(stillScript), 5000, 50).catch(() => undefined);
  await afterFrames(driver);
  const png = Buffer.from(await driver.takeScreenshot(), "base64");
  if (png.subarray(1, 4).toString() !== "PNG") throw new Error("the screenshot is not a PNG");
  const file = join(outputDir, `${name}.png`);
  writeFileSync(file, png);
  console.log(`screenshot: ${file}`);
  return file;
}

// A test step that, when it fails, first saves the window as it was beside the
// other screenshots ("<suite>-failed-<name>"). `driverOf` answers the suite's
// driver at the time of the failure.
export const shotOnFailure = (suite, driverOf) => (name, step) => async () => {
  try {
    await step();
  } catch (err) {
    await screenshot(driverOf(), `${suite}-failed-${name}`).catch(() => undefined);
    throw err;
  }
};

// ---------------------------------------------------------------------------
// Other users, through the data API

const devProfile = JSON.parse(readFileSync(join(repoRoot, "config/service/dev.json"), "utf8"));
const REDIRECT_URI = "uk.heathstall.desktop://oauth/callback";

// An access token of the seeded user with `email`, from the service's
// sign-in (PKCE) as the desktop's client: for a second user the test plays.
// Never print it.
export async function tokenOf(service, email) {
  const verifier = randomBytes(48).toString("base64url");
  const q = new URLSearchParams({
    response_type: "code",
    client_id: devProfile.oauthClientId,
    redirect_uri: REDIRECT_URI,
    scope: "openid email profile",
    state: "e2e",
    code_challenge: createHash("sha256").update(verifier).digest("base64url"),
    code_challenge_method: "S256",
  });
  const location = await service.signInRedirect(`${service.origins.auth}/auth/v1/authorize?${q}`, email);
  const code = new URL(location).searchParams.get("code");
  const res = await fetch(`${service.origins.auth}/auth/v1/token`, {
    method: "POST",
    headers: { "content-type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams({
      grant_type: "authorization_code",
      code,
      code_verifier: verifier,
      redirect_uri: REDIRECT_URI,
      client_id: devProfile.oauthClientId,
    }),
  });
  if (res.status !== 200) throw new Error(`the token of ${email}: the service answered ${res.status}`);
  return (await res.json()).access_token;
}

// ---------------------------------------------------------------------------
// The shell: its sidebar, screens and the team chat screen

export const xpathText = (text) => `normalize-space(.)=${JSON.stringify(text)}`;

export const NAV = 'nav[aria-label="Main"]';

// The sidebar's label of each screen.
const SCREEN_LABELS = {
  "ai-chat": "AI Chat",
  "team-chat": "Team Chat",
  projects: "Projects",
  "mcp-tools": "MCP Tools",
  "audit-log": "Audit Log",
  notifications: "Notifications",
  admin: "Admin Panel",
  settings: "Settings",
};

// The screen whose sidebar item is current ("AI Chat", …), or null.
export const currentScreen = (driver) =>
  driver.executeScript(`return document.querySelector('${NAV} [aria-current="page"]')?.getAttribute("aria-label") ?? null;`);

// The shell's navigation request, as other screens send it, until the
// sidebar shows that screen current (one sent before the shell listens is
// lost). Without the sidebar (hidden by Ctrl+B) it is sent once.
export async function navigate(driver, screen) {
  const label = SCREEN_LABELS[screen];
  await waitUntil(`the screen ${screen}`, () =>
    driver.executeScript(
      `window.dispatchEvent(new CustomEvent("heathstall:navigate", { detail: arguments[0] }));
       const nav = document.querySelector('${NAV}');
       return arguments[1] === null || !nav || nav.querySelector('[aria-current="page"]')?.getAttribute("aria-label") === arguments[1];`,
      screen,
      label ?? null,
    ),
  );
}

// The pointer off the sidebar, onto the middle of the screen, and the bar
// narrow again: the wide bar lies over the screen's left edge, and WebKit
// keeps the pointer where it last was.
export async function leaveSidebar(driver) {
  await hover(driver, "main", "the screen beside the sidebar");
  await waitUntil("the narrow sidebar", () =>
    driver.executeScript(
      `const nav = document.querySelector('${NAV}');
       return !nav || (!nav.hasAttribute("data-wide") && nav.getBoundingClientRect().width <= 60 &&
         !document.getAnimations().some((a) => a.playState === "running" && a.effect?.target === nav));`,
    ),
  );
}

// A screen chosen in the sidebar, as a user clicks it; the pointer leaves the bar after.
export async function goTo(driver, label) {
  await click(driver, `${NAV} [aria-label="${label}"]`, `the sidebar's "${label}"`);
  await waitUntil(`the screen "${label}"`, async () => (await currentScreen(driver)) === label);
  await leaveSidebar(driver);
}

// The active account chosen in the sidebar's picker (it shows in the wide
// bar, under the pointer): `account` is its id, or {text} its name. The
// pointer leaves the bar after.
export async function chooseAccount(driver, account) {
  await hover(driver, NAV, "the sidebar");
  await choose(driver, `${NAV} select[aria-label="Account"]`, account, "the sidebar's account picker");
  await leaveSidebar(driver);
}

// The team chat screen; a new account's onboarding checklist stands in front
// of every screen until it is closed.
export async function openTeamChat(driver) {
  await navigate(driver, "team-chat");
  await waitUntil(
    "the team chat screen",
    async () => {
      if ((await driver.findElements(By.xpath('//button[@role="tab" and normalize-space(.)="DMs"]'))).length > 0) return true;
      await closeShownOnboarding(driver);
      return false;
    },
    30000,
    200,
  );
}

// Types the text into the open thread's composer and presses Enter.
export async function send(driver, text) {
  await typeInto(driver, 'input[placeholder="Type a message…"]', [text, Key.ENTER], "the thread's composer");
}

// Waits until the outbox holds no row waiting or being sent (what a send
// left to the outbox has been delivered or has ended).
export async function waitForOutboxIdle(driver, timeoutMs = 60000) {
  let last = null;
  await waitUntil(
    "the outbox idle",
    async () => {
      last = (await call(driver, "vdk_outbox_status", { args: {} })).ok ?? null;
      return last && last.pending === 0 && last.in_flight === 0;
    },
    timeoutMs,
  ).catch((err) => {
    throw new Error(`${err.message}; status: ${JSON.stringify(last)}`);
  });
}

// The outbox state a bubble shows ("queued", "retrying", "failed", "sent", …).
export const bubbleState = (driver, text) =>
  driver.executeScript(
    `const li = [...document.querySelectorAll('ul[aria-label="Messages"] > li')]
       .find((l) => l.querySelector('div')?.textContent === arguments[0]);
     return li ? li.getAttribute('data-outbox') : null;`,
    text,
  );

export async function waitForBubble(driver, text, states, timeoutMs = 30000) {
  let last = null;
  await waitUntil(
    `the bubble "${text}" in ${states.join("/")}`,
    async () => states.includes((last = await bubbleState(driver, text))),
    timeoutMs,
  );
  return last;
}

// ---------------------------------------------------------------------------
// The conversations, the AI chat and the outbox, as a suite's steps use them

// The team messaging composer (a direct message's or a team chat's).
export const THREAD_COMPOSER = 'input[placeholder="Type a message…"]';
export const threadComposerText = (driver) => driver.findElement(By.css(THREAD_COMPOSER)).getAttribute("value");

// A tab of the team chat screen ("DMs", "Team Chats"), the screen opened first.
export async function openTab(driver, name) {
  await openTeamChat(driver);
  await click(driver, `//button[@role="tab" and ${xpathText(name)}]`, `the ${name} tab`);
}

// The direct messages with the person of that name open.
export async function openDm(driver, name) {
  await openTab(driver, "DMs");
  await click(
    driver,
    `//ul[@aria-label="Conversations"]//button[contains(normalize-space(.), ${JSON.stringify(name)})]`,
    `${name}'s conversation`,
  );
  await waitUntil(`${name}'s thread`, () =>
    driver.executeScript(`return !!document.querySelector('section[aria-label="Direct messages"]');`),
  );
}

// The team chat of that title open.
export async function openTeam(driver, title) {
  await openTab(driver, "Team Chats");
  await click(
    driver,
    `//ul[@aria-label="Team chats"]//button[contains(normalize-space(.), ${JSON.stringify(title)})]`,
    `the team chat ${title}`,
  );
  await waitUntil(`the team chat ${title}`, () =>
    driver.executeScript(`return !!document.querySelector('section[aria-label="Team chat"]');`),
  );
}

// The AI chat of that title open (its conversation's header reads the title),
// with `provider` picked when one is given.
export async function openAiChat(driver, title, { provider } = {}) {
  await navigate(driver, "ai-chat");
  await click(
    driver,
    `//aside[@aria-label="Chats"]//button[contains(normalize-space(.), ${JSON.stringify(title)})]`,
    `the chat ${title}`,
  );
  await waitUntil(`the chat ${title} open`, () =>
    driver.executeScript(
      `return [...document.querySelectorAll("section[aria-label='Conversation'] header h2")].some((h) => h.textContent === arguments[0]);`,
      title,
    ),
  );
  if (provider) await choose(driver, "select[aria-label='Provider']", provider, "the provider picker");
}

// Asks the open AI chat, from an empty composer (a text given back stays in it).
export const AI_COMPOSER = "textarea[aria-label='Message']";
export const ask = (driver, text) =>
  typeInto(driver, AI_COMPOSER, [text, Key.ENTER], "the AI chat's composer", { replace: true });

// The open AI chat's bubbles: [role, text].
export const aiBubbles = (driver) =>
  driver.executeScript(
    "return [...document.querySelectorAll('ol[aria-label=\"Messages\"] > li[data-role]')].map((li) => [li.dataset.role, li.innerText]);",
  );

// The status bar's queue count ("Queue · N"), or null when it shows none.
export const queueCount = (driver) =>
  driver.executeScript(`
    const b = [...document.querySelectorAll('footer button')].find((e) => /^Queue · \\d+$/.test(e.textContent.trim()));
    return b ? Number(b.textContent.trim().split('· ')[1]) : null;`);

// The outbox's rows (`with_payload`: their payloads too), and a line of their
// channels, states, attempts and last errors for a failure message.
export const outboxRows = async (driver, { withPayload = false } = {}) =>
  (await call(driver, "vdk_outbox_list", { args: { limit: 500, ...(withPayload ? { with_payload: true } : {}) } })).ok
    ?.rows ?? [];
// A row's state as a waiting row: a try that finds the service away holds it
// in flight for a moment, and puts it back pending without using an attempt.
export const waitingState = (state) => (state === "in_flight" ? "pending" : state);
export const outboxRowsText = async (driver) =>
  JSON.stringify((await outboxRows(driver)).map((r) => [r.channel, r.state, r.attempts, r.last_error]));

// The connection tracker's state of the "ai" channel ("online", "degraded", "offline").
export const aiState = async (driver) => (await call(driver, "vdk_connection_state", {})).ok?.ai;

// The whole (restartable) service goes away; the page notices (the AI channel offline).
export async function takeServiceAway(driver, service) {
  await service.kill();
  await waitUntil("the AI channel offline", async () => (await aiState(driver)) === "offline", 30000);
}

// The program is quit and started again on the same home (the session's
// `env` added): the new session, at the shell, not the sign-in screen.
export async function restartProgram(home, driver, env = {}) {
  await home.endSession(driver);
  const next = await home.session({ env });
  await waitForShell(next, 60000);
  assert.ok(!(await pageText(next)).includes("Continue with SSO"), "no sign-in screen");
  return next;
}

// ---------------------------------------------------------------------------
// The stored rows, as the service holds them (through `service.rest` with a user's token)

async function storedRows(service, token, query) {
  const r = await service.rest(query, token);
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body;
}

// The direct messages from one user to another after `since` (ISO), oldest first.
export const storedDms = (service, token, senderId, recipientId, since) =>
  storedRows(
    service,
    token,
    `desktop_direct_messages?select=content,created_at&sender_id=eq.${senderId}&recipient_id=eq.${recipientId}&created_at=gt.${encodeURIComponent(since)}&order=created_at.asc`,
  );

// A chat's messages after `since` (ISO), oldest first.
export const storedChatMessages = (service, token, chatId, since) =>
  storedRows(
    service,
    token,
    `desktop_messages?select=id,content,role,sender_id,created_at&chat_id=eq.${chatId}&created_at=gt.${encodeURIComponent(since)}&order=created_at.asc`,
  );

// ---------------------------------------------------------------------------
// End-to-end encryption

// A command from the page that must succeed: its {ok} value.
async function callOk(driver, cmd, args) {
  const r = await call(driver, cmd, args);
  if (!r || !("ok" in r)) throw new Error(`${cmd}: ${JSON.stringify(r)}`);
  return r.ok;
}

// This device becomes one of the seeded devices (an entry of
// tools/devservice/seed/device-keys.json's devices, e.g. the demo user's
// laptop), as the rest of the system provisions it: the vault password item
// in the credential store, the private key in the vault, the device id in
// the store. The program then opens the envelopes and group keys sealed to it.
export async function provision(driver, device) {
  let password = await callOk(driver, "keychain_get_item", { key: "stronghold_vault_password" });
  if (!password) {
    password = randomBytes(48).toString("hex");
    await callOk(driver, "keychain_set_item", { key: "stronghold_vault_password", value: password });
  }
  const folder = await callOk(driver, "plugin:path|resolve_directory", { directory: 14 });
  const snapshotPath = `${folder.replace(/\/+$/, "")}/keys.stronghold`;
  const client = "heathstall-desktop";
  await callOk(driver, "plugin:vault|initialize", { snapshotPath, password });
  await callOk(driver, "plugin:vault|create_client", { snapshotPath, client });
  const value = [...Buffer.from(JSON.stringify(device.privateJwk), "utf8")];
  await callOk(driver, "plugin:vault|save_store_record", { snapshotPath, client, key: "device_private_key", value });
  await callOk(driver, "plugin:vault|save", { snapshotPath });
  const rid = await callOk(driver, "plugin:store|load", { path: "device-config.json" });
  await callOk(driver, "plugin:store|set", { rid, key: "device_id", value: device.deviceId });
  await callOk(driver, "plugin:store|save", { rid });
}

// Opens AES-256-GCM content {iv, ciphertext} (base64; the tag at the end of
// the ciphertext) with a raw key: the plain bytes.
export function gcmOpen(key, { iv, ciphertext }) {
  const data = Buffer.from(ciphertext, "base64");
  const d = createDecipheriv("aes-256-gcm", key, Buffer.from(iv, "base64"));
  d.setAuthTag(data.subarray(data.length - 16));
  return Buffer.concat([d.update(data.subarray(0, data.length - 16)), d.final()]);
}

// Opens a direct message's envelope as its recipient would (ECDH P-256 with
// the envelope's ephemeral key, HKDF-SHA256, AES-256-GCM): the plain text.
const E2EE_INFO = Buffer.from("heathstall-e2ee-v1", "utf8");
const rawPublic = (jwk) =>
  Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, "base64url"), Buffer.from(jwk.y, "base64url")]);
export function openEnvelope(envelope, recipientPrivate) {
  const shared = diffieHellman({
    privateKey: createPrivateKey({ key: { kty: "EC", crv: "P-256", ...recipientPrivate }, format: "jwk" }),
    publicKey: createPublicKey({
      key: { kty: "EC", crv: "P-256", x: envelope.ephemeral_pub.x, y: envelope.ephemeral_pub.y },
      format: "jwk",
    }),
  });
  const key = Buffer.from(hkdfSync("sha256", shared, rawPublic(envelope.ephemeral_pub), E2EE_INFO, 32));
  return gcmOpen(key, envelope).toString("utf8");
}
