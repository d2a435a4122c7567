// The whole development service in the test process (as main.js starts it:
// every host on its own ephemeral port, test controls on), with signed-in
// data-API clients for the seeded users.
import { createHash, randomBytes } from "node:crypto";
import { mkdtempSync, rmSync, chmodSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import WebSocket from "ws";
import { DEFAULT_PROFILE, startService, type RunningService } from "../../src/main.js";
import { seedIds, type SeedIds } from "../../src/seed/seed.js";

export const ANON_KEY = DEFAULT_PROFILE.supabaseAnonKey;
export const REDIRECT_URI = "uk.heathstall.desktop://oauth/callback";

export interface Harness {
  svc: RunningService;
  ids: SeedIds;
  auth: string; // the auth origin
  token(user: keyof SeedIds["users"]): Promise<string>;
  client(user: keyof SeedIds["users"] | null): Promise<SupabaseClient>;
  // A client with the given bearer (or none) and the publishable key as apikey.
  clientWith(token: string | null): SupabaseClient;
  dev(path: string, init?: { method?: string; body?: unknown }): Promise<{ status: number; json: any }>; // eslint-disable-line @typescript-eslint/no-explicit-any -- the answer's JSON as it comes
  rest(path: string, init?: RequestInit & { token?: string | null }): Promise<Response>;
  stop(): Promise<void>;
}

export async function signInToken(authOrigin: string, clientId: string, email: string): Promise<string> {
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
  const r = await fetch(`${authOrigin}/auth/v1/authorize?${q}`, {
    headers: { "x-dev-sign-in": email },
    redirect: "manual",
  });
  if (r.status !== 303) throw new Error(`authorize answered ${r.status}`);
  const code = new URL(r.headers.get("location")!).searchParams.get("code")!;
  const t = await fetch(`${authOrigin}/auth/v1/token`, {
    method: "POST",
    headers: { "content-type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams({
      grant_type: "authorization_code",
      code,
      code_verifier: verifier,
      redirect_uri: REDIRECT_URI,
      client_id: clientId,
    }),
  });
  if (t.status !== 200) throw new Error(`token answered ${t.status}`);
  return ((await t.json()) as { access_token: string }).access_token;
}

export async function startHarness(options: { tokenLifetimeSeconds?: number } = {}): Promise<Harness> {
  const dataDir = mkdtempSync(join(tmpdir(), "devservice-test-"));
  chmodSync(dataDir, 0o711);
  const log = (line: string) => {
    if (process.env.DEVSERVICE_TEST_LOG) console.error(line);
  };
  const svc = await startService({ dataDir, port: 0, testControls: true, profile: DEFAULT_PROFILE, log, ...options });
  const ids = seedIds();
  const auth = svc.origins.auth;
  const tokens = new Map<string, string>();
  const clientWith = (token: string | null) =>
    createClient(auth, ANON_KEY, {
      auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
      global: token ? { headers: { Authorization: `Bearer ${token}` } } : {},
      realtime: { transport: WebSocket as never },
    });
  const token = async (user: keyof SeedIds["users"]) => {
    let t = tokens.get(user);
    if (!t) {
      t = await signInToken(auth, DEFAULT_PROFILE.oauthClientId, ids.users[user].email);
      tokens.set(user, t);
    }
    return t;
  };
  return {
    svc,
    ids,
    auth,
    token,
    clientWith,
    async client(user) {
      return clientWith(user === null ? null : await token(user));
    },
    async dev(path, init = {}) {
      const r = await fetch(`${auth}/__dev${path}`, {
        method: init.method ?? (init.body === undefined ? "GET" : "POST"),
        headers: init.body === undefined ? {} : { "content-type": "application/json" },
        body: init.body === undefined ? undefined : JSON.stringify(init.body),
      });
      const text = await r.text();
      return { status: r.status, json: text ? JSON.parse(text) : null };
    },
    async rest(path, init = {}) {
      const headers = new Headers(init.headers);
      if (!headers.has("apikey")) headers.set("apikey", ANON_KEY);
      if (init.token) headers.set("authorization", `Bearer ${init.token}`);
      return fetch(`${auth}${path}`, { ...init, headers });
    },
    async stop() {
      await svc.close();
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}
