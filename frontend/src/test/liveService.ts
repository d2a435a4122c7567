// The development service (tools/devservice, built) for the page's tests that
// need the real data API, realtime, storage, gateway and AI proxy: one
// instance per test file, every host on an ephemeral port, test controls on.
// The page is signed in as a seeded user by putting a token record from the
// service's issuer into the native stand-in's credential store.
import { spawn, type ChildProcess } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { devSettings } from "./devSettings";
import type { FakeNative } from "./native";

const ROOT = resolve(process.cwd(), "..");
const MAIN = join(ROOT, "tools/devservice/dist/main.js");
const IDS = join(ROOT, "tools/devservice/seed/ids.json");
export const REDIRECT_URI = "uk.heathstall.desktop://oauth/callback";

export type HostName = "auth" | "api" | "app" | "mcp" | "gateway" | "packages";

// The seed's fixed ids (tools/devservice/seed/ids.json).
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type SeedIds = any;

export interface HttpAnswer {
  status: number;
  headers: Record<string, string | string[] | undefined>;
  text: string;
  json: any; // eslint-disable-line @typescript-eslint/no-explicit-any
}

// A plain HTTP request from the test process (not the page's fetch).
export function http(url: string, init: { method?: string; headers?: Record<string, string>; body?: string } = {}): Promise<HttpAnswer> {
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

export interface LogEntry {
  seq: number;
  host: HostName;
  method: string;
  path: string;
  query: string;
  headers: Record<string, string>;
  status: number | null;
  body?: any; // eslint-disable-line @typescript-eslint/no-explicit-any
}

export interface TokenRecord {
  access_token: string;
  refresh_token: string;
  expires_at_unix_seconds: number;
  token_type: string;
  scope: string;
}

export class LiveService {
  origins!: Record<HostName, string>;
  ids: SeedIds = JSON.parse(readFileSync(IDS, "utf8"));
  private child: ChildProcess | null = null;
  private dataDir = "";

  static async start(): Promise<LiveService> {
    if (!existsSync(MAIN)) {
      throw new Error(
        "the development service is not built: run `npm --prefix tools/devservice ci && npm --prefix tools/devservice run build` first",
      );
    }
    const s = new LiveService();
    s.dataDir = mkdtempSync(join(tmpdir(), "hs-page-devservice-"));
    const child = spawn(process.execPath, [MAIN, "--data", s.dataDir, "--port", "0", "--test-controls"], {
      stdio: ["ignore", "pipe", "pipe"],
    });
    s.child = child;
    let stderr = "";
    child.stderr!.on("data", (c: Buffer) => {
      stderr = (stderr + c.toString("utf8")).slice(-4000);
    });
    s.origins = await new Promise<Record<HostName, string>>((ok, fail) => {
      let out = "";
      const onData = (c: Buffer) => {
        out += c.toString("utf8");
        const line = out.split("\n").find((l) => l.startsWith("{"));
        if (!line) return;
        child.stdout!.off("data", onData);
        try {
          ok((JSON.parse(line) as { origins: Record<HostName, string> }).origins);
        } catch (err) {
          fail(err);
        }
      };
      child.stdout!.on("data", onData);
      child.once("exit", (code) => fail(new Error(`the development service ended (${code}) before it was ready:\n${stderr}`)));
    });
    return s;
  }

  async stop(): Promise<void> {
    const child = this.child;
    this.child = null;
    if (child && child.exitCode === null) {
      await new Promise<void>((done) => {
        child.once("exit", () => done());
        child.kill("SIGTERM");
      });
    }
    rmSync(this.dataDir, { recursive: true, force: true });
  }

  // The settings the page gets when the program runs against this instance.
  settings(): Record<string, string> {
    const o = this.origins;
    return {
      ...devSettings(),
      oidcIssuer: `${o.auth}/auth/v1`,
      supabaseUrl: o.auth,
      dataPlaneUrl: o.api,
      aiProxyUrl: `${o.api}/v1`,
      webAppUrl: o.app,
      mcpHubUrl: o.mcp,
      gatewayUrl: o.gateway,
    };
  }

  pointPageAt(): void {
    window.__heathstall_settings = Object.freeze(this.settings());
  }

  // A token record of a seeded user, through the issuer's sign-in shortcut.
  async tokensFor(email: string): Promise<TokenRecord> {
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
    const authorize = await http(`${this.origins.auth}/auth/v1/authorize?${q}`, { headers: { "x-dev-sign-in": email } });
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

  // Stores a seeded user's tokens where the page's auth module reads them.
  async signInPage(native: FakeNative, user = "demo"): Promise<TokenRecord> {
    const record = await this.tokensFor(this.ids.users[user].email);
    native.keychain.set("heathstall_oauth_tokens", JSON.stringify(record));
    return record;
  }

  // ---- test controls ----

  async dev(path: string, body?: unknown, method?: string): Promise<HttpAnswer> {
    return http(`${this.origins.auth}/__dev${path}`, {
      method: method ?? (body === undefined ? "GET" : "POST"),
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  }

  async reset(): Promise<void> {
    await this.dev("/reset", undefined, "POST");
    await this.dev("/switches", undefined, "DELETE");
    await this.dev("/log", undefined, "DELETE");
  }

  async insert(table: string, rows: unknown, onConflict?: string): Promise<any[]> {
    const r = await this.dev("/insert", onConflict ? { table, rows, onConflict } : { table, rows });
    if (r.status !== 201) throw new Error(`insert into ${table} answered ${r.status}: ${r.text}`);
    return r.json.rows;
  }

  async switchOn(spec: Record<string, unknown>): Promise<string> {
    const r = await this.dev("/switches", spec);
    if (r.status !== 201) throw new Error(`switch answered ${r.status}: ${r.text}`);
    return r.json.id as string;
  }

  async flags(values: Record<string, unknown>): Promise<void> {
    const r = await this.dev("/flags", values);
    if (r.status !== 200) throw new Error(`flags answered ${r.status}: ${r.text}`);
  }

  async log(filter: { host?: HostName; method?: string; path?: string; since?: number } = {}): Promise<LogEntry[]> {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(filter)) if (v !== undefined) q.set(k, String(v));
    return (await this.dev(`/log?${q}`)).json.entries as LogEntry[];
  }

  // Rows as the service holds them (read with the data API as a seeded user).
  async rows(user: string, table: string, query: string): Promise<any[]> {
    const record = await this.tokensFor(this.ids.users[user].email);
    const r = await http(`${this.origins.auth}/rest/v1/${table}?${query}`, {
      headers: { apikey: devSettings().supabaseAnonKey, authorization: `Bearer ${record.access_token}` },
    });
    if (r.status !== 200) throw new Error(`read of ${table} answered ${r.status}: ${r.text}`);
    return r.json as any[];
  }
}
