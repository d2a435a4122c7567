// The development service (tools/devservice) for the page's tests: the real
// service with its Postgres, started on ephemeral loopback ports with its test
// controls, and the page pointed at it. Sign-in goes through the page's real
// auth module; the "browser" completes the authorization with the service's
// test shortcut for the e-mail address the sign-in names.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { devSettings } from "./devSettings";
import { installNative, type FakeNative } from "./native";

const DEVSERVICE = resolve(process.cwd(), "../tools/devservice");
const MAIN = join(DEVSERVICE, "dist/main.js");

export type HostName = "auth" | "api" | "app" | "mcp" | "gateway" | "packages";

export interface SeedUser {
  id: string;
  email: string;
  name: string;
}

// The parts of tools/devservice/seed/ids.json the page's tests read.
export interface SeedIds {
  users: Record<"demo" | "teammate" | "viewer" | "ownerB" | "outsider", SeedUser>;
  accounts: Record<"A" | "B" | "C" | "personal", { id: string; slug: string; name: string }>;
  sessions: Record<string, string>;
  devices: Record<string, { keyId: string; deviceId: string; user: string; account: string }>;
  alerts: Record<string, string>;
  releases: Record<string, string>;
  invitations: Record<string, string>;
  [key: string]: unknown;
}

export const seedIds = (): SeedIds => JSON.parse(readFileSync(join(DEVSERVICE, "seed/ids.json"), "utf8")) as SeedIds;

export interface LogEntry {
  seq: number;
  host: HostName;
  method: string;
  path: string;
  query: string;
  headers: Record<string, string>;
  status: number | null;
}

export interface Switch {
  host: HostName;
  method?: string;
  path: string;
  status?: number;
  body?: unknown;
  cut?: boolean;
  delayMs?: number;
  times?: number;
}

function newestSource(dir: string): number {
  let newest = 0;
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    const s = statSync(path);
    newest = Math.max(newest, s.isDirectory() ? newestSource(path) : s.mtimeMs);
  }
  return newest;
}

// Builds the service when its output is missing or older than its sources
// (one test file at a time: the others wait on the lock).
function ensureBuilt(): void {
  const fresh = () =>
    existsSync(MAIN) &&
    statSync(MAIN).mtimeMs >= Math.max(...["src", "schema", "seed"].map((d) => newestSource(join(DEVSERVICE, d))));
  if (fresh()) return;
  const lock = join(DEVSERVICE, ".build-lock");
  for (;;) {
    try {
      mkdirSync(lock);
      break;
    } catch {
      spawnSync("sleep", ["0.2"]);
      if (fresh()) return;
    }
  }
  try {
    if (fresh()) return;
    const npm = (args: string[]) => {
      const r = spawnSync("npm", ["--prefix", DEVSERVICE, ...args], { stdio: "inherit" });
      if (r.status !== 0) throw new Error(`npm ${args.join(" ")} failed for the development service`);
    };
    if (!existsSync(join(DEVSERVICE, "node_modules"))) npm(["ci", "--no-audit", "--no-fund"]);
    npm(["run", "build"]);
  } finally {
    rmSync(lock, { recursive: true, force: true });
  }
}

export class DevService {
  readonly ids = seedIds();
  private constructor(
    private readonly child: ChildProcess,
    private readonly dataDir: string,
    readonly origins: Record<HostName, string>,
  ) {}

  static async start(): Promise<DevService> {
    ensureBuilt();
    const dataDir = mkdtempSync(join(tmpdir(), "hs-frontend-devservice-"));
    const child = spawn(process.execPath, [MAIN, "--data", dataDir, "--port", "0", "--test-controls"], {
      stdio: ["ignore", "pipe", process.env.DEVSERVICE_TEST_LOG ? "inherit" : "ignore"],
    });
    const origins = await new Promise<Record<HostName, string>>((resolveReady, reject) => {
      const lines = createInterface({ input: child.stdout! });
      lines.on("line", (line) => {
        try {
          const ready = JSON.parse(line) as { ready?: boolean; origins?: Record<HostName, string> };
          if (ready.ready && ready.origins) resolveReady(ready.origins);
        } catch {
          // not the ready line
        }
      });
      child.once("exit", (code) => reject(new Error(`the development service ended (${code}) before it was ready`)));
      child.once("error", reject);
    });
    return new DevService(child, dataDir, origins);
  }

  async stop(): Promise<void> {
    if (this.child.exitCode === null) {
      const ended = new Promise<void>((r) => this.child.once("exit", () => r()));
      this.child.kill("SIGTERM");
      await ended;
    }
    rmSync(this.dataDir, { recursive: true, force: true });
  }

  // The page's settings, naming this instance's hosts.
  settings() {
    const o = this.origins;
    return {
      ...devSettings(),
      serviceDomain: "127.0.0.1",
      oidcIssuer: `${o.auth}/auth/v1`,
      supabaseUrl: o.auth,
      dataPlaneUrl: o.api,
      aiProxyUrl: `${o.api}/v1`,
      webAppUrl: o.app,
      mcpHubUrl: o.mcp,
      gatewayUrl: o.gateway,
      updaterEndpoint: `${o.packages}/api/packages/heathstall/generic/heathstall-desktop/latest/latest.json`,
    };
  }

  pointPageAt(): void {
    window.__heathstall_settings = Object.freeze(this.settings());
  }

  // ---- test controls ----

  private async control<T>(method: string, path: string, body?: unknown): Promise<T> {
    const r = await fetch(`${this.origins.auth}/__dev${path}`, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!r.ok) throw new Error(`${method} /__dev${path} answered ${r.status}: ${await r.text()}`);
    return (await r.json()) as T;
  }

  reset = () => this.control("POST", "/reset");
  insert = <T = Record<string, unknown>>(table: string, rows: object | object[], onConflict?: string) =>
    this.control<{ rows: T[] }>("POST", "/insert", { table, rows, ...(onConflict ? { onConflict } : {}) }).then((r) => r.rows);
  addSwitch = (s: Switch) => this.control("POST", "/switches", s);
  clearSwitches = () => this.control("DELETE", "/switches");
  clearLog = () => this.control<{ last: number }>("DELETE", "/log").then((r) => r.last);
  log = (filter: { since?: number; host?: HostName; method?: string; path?: string } = {}) => {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(filter)) if (v !== undefined) q.set(k, String(v));
    return this.control<{ entries: LogEntry[] }>("GET", `/log?${q}`).then((r) => r.entries);
  };

  // A sign-in answered for `email` (the authorization's redirect, as the browser would follow it).
  async authorize(url: string, email: string): Promise<string> {
    const r = await fetch(url, { headers: { "X-Dev-Sign-In": email }, redirect: "manual" });
    const location = r.headers.get("location");
    if (!location) throw new Error(`the authorization answered ${r.status} without a redirect`);
    return location;
  }

  // The native stand-in whose system browser signs in as the login hint's user.
  installApp(): FakeNative {
    const native = installNative();
    native.on("plugin:opener|open_url", (args) => {
      const url = String(args.url);
      const email = new URL(url).searchParams.get("login_hint");
      if (email) void this.authorize(url, email).then((redirect) => native.emit("deep-link://new-url", [redirect]));
      return null;
    });
    return native;
  }
}
