// What the end-to-end tests share: a WebKitWebDriver process whose sessions
// start the real heathstall-desktop binary with the folders of one temporary
// home, and the page-side helpers that call commands and record events.
import { spawn } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Builder } from "selenium-webdriver";

export const binary = process.env.HS_APP_BINARY;

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.unref();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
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
    await new Promise((r) => setTimeout(r, 100));
  }
}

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
    let id = 1000000;
    window.__e2e = {
      events,
      call: (cmd, args) => window.webkit.messageHandlers.ipc
        .postMessage(JSON.stringify({ kind: "call", id: id++, cmd, args: args ?? {} }))
        .then((reply) => (typeof reply === "string" ? JSON.parse(reply) : reply)),
    };
  }`;

// A driver process with its own temporary home; each session() starts the
// program anew on the same folders, as a later launch by the user would.
export class Harness {
  static async start() {
    if (!binary) throw new Error("HS_APP_BINARY must name the heathstall-desktop binary");
    const h = new Harness();
    h.home = mkdtempSync(join(tmpdir(), "hs-e2e-"));
    const port = await freePort();
    h.driverProcess = spawn("WebKitWebDriver", [`--port=${port}`], {
      stdio: ["ignore", "inherit", "inherit"],
      env: {
        ...process.env,
        // Only this harness lets the program be driven.
        HEATHSTALL_AUTOMATION: "1",
        XDG_DATA_HOME: join(h.home, "data"),
        XDG_CONFIG_HOME: join(h.home, "config"),
        XDG_CACHE_HOME: join(h.home, "cache"),
      },
    });
    h.url = `http://127.0.0.1:${port}`;
    await waitForDriver(h.url, 30000);
    return h;
  }

  // A new session: the program is started and its page has loaded.
  async session() {
    const driver = await new Builder()
      .usingServer(this.url)
      .withCapabilities({
        // The name the program gives the automation session (its product name).
        browserName: "HeathStall",
        "webkitgtk:browserOptions": { binary, args: [] },
      })
      .build();
    await driver.wait(
      async () =>
        driver.executeScript(
          "return document.readyState === 'complete' && location.origin === 'heathstall://localhost' && !!document.querySelector('#root');",
        ),
      30000,
    );
    return driver;
  }

  // Waits until no program started for this harness's home is left running
  // (the driver ends a session's program on its own time).
  async waitForProgramExit(deadlineMs = 20000) {
    const marker = `XDG_DATA_HOME=${join(this.home, "data")}`;
    const running = () =>
      readdirSync("/proc").filter((pid) => {
        if (!/^\d+$/.test(pid)) return false;
        try {
          const argv0 = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0];
          if (argv0 !== binary) return false;
          return readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(marker);
        } catch {
          return false; // gone, or not ours to read
        }
      });
    const end = Date.now() + deadlineMs;
    while (running().length > 0) {
      if (Date.now() > end) throw new Error("the program of the ended session is still running");
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  async stop() {
    if (this.driverProcess) {
      const p = this.driverProcess;
      const exited = new Promise((resolve) => p.once("exit", resolve));
      if (p.exitCode === null && p.signalCode === null) {
        p.kill("SIGTERM");
        await exited;
      }
    }
    if (!this.home) return;
    // The program ends with its session (waited for here, at most a while);
    // its web process can still be writing its shader cache for a moment, so
    // removal retries until the folder stays empty.
    await this.waitForProgramExit().catch(() => undefined);
    rmSync(this.home, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  }
}

// Calls a command from the page and answers {ok} or {err}.
export function call(driver, cmd, args) {
  return driver.executeAsyncScript(
    "const done = arguments[arguments.length - 1]; window.__e2e.call(arguments[0], arguments[1]).then(done, e => done({ bridgeError: String(e) }));",
    cmd,
    args ?? {},
  );
}

