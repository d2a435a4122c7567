// The development service for the messaging tests: the instance of
// ./devservice (one per test file, real Postgres, test controls) with the
// seed's key fixtures, tokens of the seeded users signed in through the
// issuer's test shortcut, and data-API clients that play other users.
import { createHash, randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import { DevService as Instance } from "./devservice";
import { devSettings } from "./devSettings";

const DEVSERVICE = resolve(process.cwd(), "../tools/devservice");
export const REDIRECT_URI = "uk.heathstall.desktop://oauth/callback";

type Json = any; // eslint-disable-line @typescript-eslint/no-explicit-any

export interface SeedUser {
  id: string;
  email: string;
  name: string;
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

export interface DevService {
  origins: Record<"auth" | "api" | "app" | "mcp" | "gateway" | "packages", string>;
  ids: Json;
  // seed/device-keys.json: every named device's key pair, and the raw group keys (base64) of the team chats
  keys: { devices: Record<string, SeedDeviceKeys>; groupKeys: Record<string, string> };
  user(name: string): SeedUser;
  // A fresh access token of a seeded user (signed in through the issuer's test shortcut).
  token(user: string): Promise<string>;
  // The keychain record the page's auth module loads at start.
  tokenRecord(user: string): Promise<string>;
  // A data-API client signed in as that user (a second user, scripted).
  client(user: string): Promise<SupabaseClient>;
  dev(path: string, init?: { method?: string; body?: unknown }): Promise<{ status: number; json: Json }>;
  insert(table: string, rows: unknown, onConflict?: string): Promise<Json[]>;
  switchOn(sw: Record<string, unknown>): Promise<{ id: string }>;
  clearSwitches(): Promise<void>;
  reset(): Promise<void>;
  stop(): Promise<void>;
}

function readJson(path: string): Json {
  return JSON.parse(readFileSync(path, "utf8"));
}

export async function startDevService(): Promise<DevService> {
  const instance = await Instance.start();
  const origins = instance.origins;
  const settings = devSettings();
  const ids = readJson(join(DEVSERVICE, "seed/ids.json"));
  const keys = readJson(join(DEVSERVICE, "seed/device-keys.json"));
  const user = (name: string): SeedUser => {
    const u = ids.users[name];
    if (!u) throw new Error(`no seeded user ${name}`);
    return u;
  };

  const token = async (name: string) => {
    const verifier = randomBytes(48).toString("base64url");
    const challenge = createHash("sha256").update(verifier).digest("base64url");
    const q = new URLSearchParams({
      response_type: "code",
      client_id: settings.oauthClientId,
      redirect_uri: REDIRECT_URI,
      scope: "openid email profile",
      state: "state",
      code_challenge: challenge,
      code_challenge_method: "S256",
    });
    const r = await fetch(`${origins.auth}/auth/v1/authorize?${q}`, {
      headers: { "x-dev-sign-in": user(name).email },
      redirect: "manual",
    });
    if (r.status !== 303) throw new Error(`authorize answered ${r.status}`);
    const code = new URL(r.headers.get("location")!).searchParams.get("code")!;
    const t = await fetch(`${origins.auth}/auth/v1/token`, {
      method: "POST",
      headers: { "content-type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams({
        grant_type: "authorization_code",
        code,
        code_verifier: verifier,
        redirect_uri: REDIRECT_URI,
        client_id: settings.oauthClientId,
      }),
    });
    if (t.status !== 200) throw new Error(`token answered ${t.status}`);
    return ((await t.json()) as { access_token: string }).access_token;
  };

  const dev = async (path: string, init: { method?: string; body?: unknown } = {}) => {
    const r = await fetch(`${origins.auth}/__dev${path}`, {
      method: init.method ?? (init.body === undefined ? "GET" : "POST"),
      headers: init.body === undefined ? {} : { "content-type": "application/json" },
      body: init.body === undefined ? undefined : JSON.stringify(init.body),
    });
    const text = await r.text();
    return { status: r.status, json: text ? JSON.parse(text) : null };
  };

  return {
    origins,
    ids,
    keys,
    user,
    token,
    async tokenRecord(name) {
      const access = await token(name);
      return JSON.stringify({
        access_token: access,
        refresh_token: "",
        expires_at_unix_seconds: Math.floor(Date.now() / 1000) + 3600,
        token_type: "bearer",
        scope: "openid email profile",
      });
    },
    async client(name) {
      const access = await token(name);
      return createClient(origins.auth, settings.supabaseAnonKey, {
        auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
        accessToken: async () => access,
      });
    },
    dev,
    async insert(table, rows, onConflict) {
      const r = await dev("/insert", { body: { table, rows, ...(onConflict ? { onConflict } : {}) } });
      if (r.status !== 201) throw new Error(`insert into ${table} answered ${r.status}: ${JSON.stringify(r.json)}`);
      return r.json.rows;
    },
    async switchOn(sw) {
      const r = await dev("/switches", { body: sw });
      if (r.status !== 201) throw new Error(`switch answered ${r.status}`);
      return r.json;
    },
    async clearSwitches() {
      await dev("/switches", { method: "DELETE" });
    },
    async reset() {
      const r = await dev("/reset", { method: "POST", body: {} });
      if (r.status !== 200) throw new Error(`reset answered ${r.status}`);
    },
    stop: () => instance.stop(),
  };
}

// Points the page's settings at the service (before the page's modules are imported).
export function pointSettingsAtDevService(service: DevService): void {
  window.__heathstall_settings = Object.freeze({
    ...devSettings(),
    oidcIssuer: `${service.origins.auth}/auth/v1`,
    supabaseUrl: service.origins.auth,
    dataPlaneUrl: service.origins.api,
    aiProxyUrl: `${service.origins.api}/v1`,
    webAppUrl: service.origins.app,
    mcpHubUrl: service.origins.mcp,
    gatewayUrl: service.origins.gateway,
  });
}
