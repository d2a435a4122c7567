// The development service (tools/devservice) for the page's tests: the real
// service with its Postgres, started on ephemeral loopback ports with its test
// controls, and the page pointed at it. `devServiceForFile()` gives a test
// file its own instance; each test starts from the seed with `reset()`.
//
// A seeded user is signed in one way: `tokens(user)` takes the issuer's test
// shortcut for the user's e-mail address (authorization code with PKCE), and
// `signInPage` puts that token record where the page's auth module reads it
// at start. Tests of the page's own sign-in use `installApp()`, whose system
// browser answers the authorization for the login hint's address.
//
// The fixture's own requests are plain HTTP from the test process, never the
// page's fetch (which tests may watch or stub).
//
// For tests of the service being gone, `halt()` stops its process (every
// request of the page is refused) and `resume()` starts it again on the same
// ports with the same data; `freeze()` stops it without closing its sockets
// (requests are taken and never answered) until `thaw()`.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { request } from "node:http";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import { afterAll, beforeAll } from "vitest";
import { devSettings } from "./devSettings";
import { installNative, type FakeNative, type Handler } from "./native";

const DEVSERVICE = resolve(process.cwd(), "../tools/devservice");
const MAIN = join(DEVSERVICE, "dist/main.js");
export const REDIRECT_URI = "uk.heathstall.desktop://oauth/callback";

type Json = any; // eslint-disable-line @typescript-eslint/no-explicit-any

export type HostName = "auth" | "api" | "app" | "mcp" | "gateway" | "packages";

export interface SeedUser {
  id: string;
  email: string;
  name: string;
}

// tools/devservice/seed/ids.json: the seed's fixed ids (the parts most tests read, typed).
export interface SeedIds {
  users: Record<string, SeedUser>;
  accounts: Record<string, { id: string; slug: string; name: string }>;
  sessions: Record<string, string>;
  devices: Record<string, { keyId: string; deviceId: string; user: string; account: string }>;
  alerts: Record<string, string>;
  releases: Record<string, string>;
  invitations: Record<string, string>;
  [key: string]: Json;
}

export interface SeedDeviceKeys {
  keyId: string;
  deviceId: string;
  userId: string;
  accountId: string;
  fingerprint: string;
  publicJwk: JsonWebKey;
  privateJwk: JsonWebKey;
}

// tools/devservice/seed/device-keys.json: every named device's key pair, and
// the raw group keys (base64) of the team chats.
export interface SeedKeys {
  devices: Record<string, SeedDeviceKeys>;
  groupKeys: Record<string, string>;
}

export interface HttpAnswer {
  status: number;
  headers: Record<string, string | string[] | undefined>;
  text: string;
  json: Json;
}

export interface LogEntry {
  seq: number;
  host: HostName;
  method: string;
  path: string;
  query: string;
  headers: Record<string, string>;
  status: number | null;
  body?: Json;
}

// A failure switch: the next matching requests get this answer (or are cut, or delayed).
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

export interface TokenRecord {
  access_token: string;
  refresh_token: string;
  expires_at_unix_seconds: number;
  token_type: string;
  scope: string;
}

const readJson = (path: string): Json => JSON.parse(readFileSync(path, "utf8"));

// A plain HTTP request from the test process (not the page's fetch).
export function http(
  url: string,
  init: { method?: string; headers?: Record<string, string>; body?: string } = {},
): Promise<HttpAnswer> {
  return new Promise((resolvePromise, reject) => {
    const req = request(url, { method: init.method ?? "GET", headers: init.headers }, (res) => {
      const chunks: Buffer[] = [];
      res.on("data", (c: Buffer) => chunks.push(c));
      res.on("end", () => {
        const text = Buffer.concat(chunks).toString("utf8");
        let json: unknown = null;
        try {
          json = text ? JSON.parse(text) : null;
        } catch {
          json = null;
        }
        resolvePromise({ status: res.statusCode ?? 0, headers: res.headers, text, json });
      });
    });
    req.on("error", reject);
    if (init.body !== undefined) req.write(init.body);
    req.end();
  });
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

const HOSTS = 6;

function portFree(port: number): Promise<boolean> {
  return new Promise((answer) => {
    const server = createServer();
    server.once("error", () => answer(false));
    server.listen(port, "127.0.0.1", () => server.close(() => answer(true)));
  });
}

// The first of `count` consecutive free loopback ports, picked at random.
async function freePortRun(count: number): Promise<number> {
  for (;;) {
    // below the kernel's ephemeral range (32768 and up), so that no outgoing
    // connection of another process takes one of them while the service is halted
    const base = 20_000 + Math.floor(Math.random() * 12_000);
    let free = true;
    for (let p = base; p < base + count && free; p++) free = await portFree(p);
    if (free) return base;
  }
}

export class DevService {
  readonly ids: SeedIds = readJson(join(DEVSERVICE, "seed/ids.json"));
  private seedKeys: SeedKeys | null = null;
  private child: ChildProcess | null = null;
  private dataDir = "";
  private origins_: Record<HostName, string> | null = null;

  static async start(): Promise<DevService> {
    const s = new DevService();
    await s.start();
    return s;
  }

  get origins(): Record<HostName, string> {
    if (!this.origins_) throw new Error("the development service is not started");
    return this.origins_;
  }

  get keys(): SeedKeys {
    return (this.seedKeys ??= readJson(join(DEVSERVICE, "seed/device-keys.json")));
  }

  user(name: string): SeedUser {
    const u = this.ids.users[name];
    if (!u) throw new Error(`no seeded user ${name}`);
    return u;
  }

  // The first of the six ports the service was started on (0: ephemeral ones).
  private basePort = 0;

  async start(): Promise<void> {
    ensureBuilt();
    this.dataDir = mkdtempSync(join(tmpdir(), "hs-frontend-devservice-"));
    // a run of free ports of its own, so that it can be started again on them
    for (let tries = 0; ; tries++) {
      this.basePort = await freePortRun(HOSTS);
      try {
        await this.launch();
        return;
      } catch (err) {
        // another process took one of the ports meanwhile
        if (tries >= 4 || !/EADDRINUSE/.test(String(err))) throw err;
      }
    }
  }

  // Stops the service's process (its data stays, for `resume()`).
  async halt(): Promise<void> {
    await this.end();
  }

  // Starts it again on the same ports with the same data.
  async resume(): Promise<void> {
    if (this.child) return;
    await this.launch();
  }

  // The process stops taking requests: they are accepted and never answered.
  freeze(): void {
    this.child?.kill("SIGSTOP");
  }

  thaw(): void {
    this.child?.kill("SIGCONT");
  }

  private async launch(): Promise<void> {
    const child = spawn(
      process.execPath,
      [MAIN, "--data", this.dataDir, "--port", String(this.basePort), "--test-controls"],
      {
        stdio: ["ignore", "pipe", "pipe"],
      },
    );
    this.child = child;
    let stderr = "";
    child.stderr!.on("data", (c: Buffer) => {
      if (process.env.DEVSERVICE_TEST_LOG) process.stderr.write(c);
      stderr = (stderr + c.toString("utf8")).slice(-4000);
    });
    this.origins_ = await new Promise<Record<HostName, string>>((ready, fail) => {
      const lines = createInterface({ input: child.stdout! });
      lines.on("line", (line) => {
        try {
          const said = JSON.parse(line) as { ready?: boolean; origins?: Record<HostName, string> };
          if (said.ready && said.origins) ready(said.origins);
        } catch {
          // not the ready line
        }
      });
      child.once("exit", (code) =>
        fail(new Error(`the development service ended (${code}) before it was ready:\n${stderr}`)),
      );
      child.once("error", fail);
    });
  }

  private async end(): Promise<void> {
    const child = this.child;
    this.child = null;
    if (child && child.exitCode === null) {
      const ended = new Promise<void>((done) => child.once("exit", () => done()));
      // a frozen process takes the signal only once it runs again
      child.kill("SIGCONT");
      child.kill("SIGTERM");
      await ended;
    }
  }

  async stop(): Promise<void> {
    await this.end();
    if (this.dataDir) rmSync(this.dataDir, { recursive: true, force: true });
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

  // Points the page's settings at this instance (before the page's modules are imported).
  pointPageAt(): void {
    window.__heathstall_settings = Object.freeze(this.settings());
  }

  // ---- signing in ----

  // A fresh token record of a seeded user, through the issuer's sign-in shortcut.
  async tokens(user: string): Promise<TokenRecord> {
    const clientId = devSettings().oauthClientId;
    const verifier = randomBytes(48).toString("base64url");
    const challenge = createHash("sha256").update(verifier).digest("base64url");
    const q = new URLSearchParams({
      response_type: "code",
      client_id: clientId,
      redirect_uri: REDIRECT_URI,
      scope: "email profile",
      state: "state",
      code_challenge: challenge,
      code_challenge_method: "S256",
    });
    const authorize = await http(`${this.origins.auth}/auth/v1/authorize?${q}`, {
      headers: { "x-dev-sign-in": this.user(user).email },
    });
    if (authorize.status !== 303) throw new Error(`authorize answered ${authorize.status}`);
    const code = new URL(String(authorize.headers.location)).searchParams.get("code")!;
    const token = await http(`${this.origins.auth}/auth/v1/token`, {
      method: "POST",
      headers: { "content-type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams({
        grant_type: "authorization_code",
        code,
        code_verifier: verifier,
        redirect_uri: REDIRECT_URI,
        client_id: clientId,
      }).toString(),
    });
    if (token.status !== 200) throw new Error(`token answered ${token.status}`);
    const t = token.json as { access_token: string; refresh_token: string; expires_in: number };
    return {
      access_token: t.access_token,
      refresh_token: t.refresh_token,
      expires_at_unix_seconds: Math.floor(Date.now() / 1000) + t.expires_in,
      token_type: "bearer",
      scope: "email profile",
    };
  }

  // Stores a seeded user's tokens where the page's auth module reads them at start.
  async signInPage(native: FakeNative, user = "demo"): Promise<TokenRecord> {
    const record = await this.tokens(user);
    native.keychain.set("heathstall_oauth_tokens", JSON.stringify(record));
    return record;
  }

  // A data-API client signed in as that user (another user, scripted by the test).
  async client(user: string): Promise<SupabaseClient> {
    const { access_token } = await this.tokens(user);
    return createClient(this.origins.auth, devSettings().supabaseAnonKey, {
      auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
      accessToken: async () => access_token,
    });
  }

  // Rows as the service holds them (read with the data API as a seeded user).
  async rows(user: string, table: string, query: string): Promise<Json[]> {
    const { access_token } = await this.tokens(user);
    const r = await http(`${this.origins.auth}/rest/v1/${table}?${query}`, {
      headers: { apikey: devSettings().supabaseAnonKey, authorization: `Bearer ${access_token}` },
    });
    if (r.status !== 200) throw new Error(`read of ${table} answered ${r.status}: ${r.text}`);
    return r.json as Json[];
  }

  // A sign-in answered for `email` (the authorization's redirect, as the browser would follow it).
  async authorize(url: string, email: string): Promise<string> {
    const r = await http(url, { headers: { "x-dev-sign-in": email } });
    const location = r.headers.location;
    if (!location) throw new Error(`the authorization answered ${r.status} without a redirect`);
    return String(location);
  }

  // The native stand-in whose system browser signs in as the login hint's user.
  installApp(handlers?: Record<string, Handler>): FakeNative {
    const native = installNative(handlers);
    native.on("plugin:opener|open_url", (args) => {
      const url = String(args.url);
      const email = new URL(url).searchParams.get("login_hint");
      if (email) void this.authorize(url, email).then((redirect) => native.emit("deep-link://new-url", [redirect]));
      return null;
    });
    return native;
  }

  // ---- test controls ----

  async dev(path: string, body?: unknown, method?: string): Promise<HttpAnswer> {
    return http(`${this.origins.auth}/__dev${path}`, {
      method: method ?? (body === undefined ? "GET" : "POST"),
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  }

  private async control(path: string, body?: unknown, method?: string): Promise<Json> {
    const r = await this.dev(path, body, method);
    if (r.status < 200 || r.status > 299)
      throw new Error(
        `${method ?? (body === undefined ? "GET" : "POST")} /__dev${path} answered ${r.status}: ${r.text}`,
      );
    return r.json;
  }

  // Back to the seed: the rows, the flags, no switches, an empty request log.
  async reset(): Promise<void> {
    await this.control("/reset", {});
    await this.clearSwitches();
    await this.clearLog();
  }

  async insert<T = Json>(table: string, rows: object | object[], onConflict?: string): Promise<T[]> {
    return (await this.control("/insert", onConflict ? { table, rows, onConflict } : { table, rows })).rows as T[];
  }

  // Turns a failure switch on; answers its id.
  async switchOn(s: Switch): Promise<string> {
    return (await this.control("/switches", s)).id as string;
  }

  async clearSwitches(): Promise<void> {
    await this.control("/switches", undefined, "DELETE");
  }

  // Sets the service's clock this far from the real one (0: the real clock).
  async clock(offsetMs: number): Promise<void> {
    await this.control("/clock", { offsetMs });
  }

  async flags(values: Record<string, unknown>): Promise<void> {
    await this.control("/flags", values);
  }

  // Empties the request log; answers the last sequence number given out.
  async clearLog(): Promise<number> {
    return (await this.control("/log", undefined, "DELETE")).last as number;
  }

  async log(filter: { since?: number; host?: HostName; method?: string; path?: string } = {}): Promise<LogEntry[]> {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(filter)) if (v !== undefined) q.set(k, String(v));
    return (await this.control(`/log?${q}`)).entries as LogEntry[];
  }
}

// The test file's own instance: started before its first test, stopped after
// its last (the limits guard against a hang on a busy machine: the service
// starts and stops its own Postgres).
export function devServiceForFile(): DevService {
  const service = new DevService();
  beforeAll(() => service.start(), 180_000);
  afterAll(() => service.stop(), 120_000);
  return service;
}
