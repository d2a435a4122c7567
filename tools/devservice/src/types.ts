// The pieces every part of the development service shares: its settings,
// the database handle, bearer checks, the service clock and the per-host
// routers that each part registers its paths on.
import type { IncomingMessage, ServerResponse } from "node:http";
import type { Duplex } from "node:stream";
import type { PoolClient } from "pg";

// One listening port per host of the real service.
export type HostName = "auth" | "api" | "app" | "mcp" | "gateway" | "packages";
export const HOST_NAMES: readonly HostName[] = ["auth", "api", "app", "mcp", "gateway", "packages"];

// config/service/dev.json as the app is built with it.
export interface ServiceProfile {
  profile: string;
  serviceDomain: string;
  oidcIssuer: string;
  oauthClientId: string;
  supabaseUrl: string;
  supabaseAnonKey: string;
  dataPlaneUrl: string;
  aiProxyUrl: string;
  webAppUrl: string;
  mcpHubUrl: string;
  gatewayUrl: string;
  updaterEndpoint: string;
  updaterPubkey: string;
}

export interface DevConfig {
  profile: ServiceProfile;
  // The origins actually listened on (port 0 gives ephemeral ports).
  origins: Record<HostName, string>;
  dataDir: string;
  testControls: boolean;
  tokenLifetimeSeconds: number;
}

// Claims of an access token the issuer signed.
export interface Claims {
  sub: string;
  role: string;
  aud: string;
  iss: string;
  email?: string;
  session_id: string;
  iat: number;
  exp: number;
  app_metadata?: Record<string, unknown>;
  user_metadata?: Record<string, unknown>;
  [claim: string]: unknown;
}

export interface Db {
  // One transaction with row rules off: what the service itself does.
  asService<T>(fn: (c: PoolClient) => Promise<T>): Promise<T>;
  // The same with no other work of the database under way (it waits for the
  // work in flight and holds new work until it ends): for a reset.
  asServiceAlone<T>(fn: (c: PoolClient) => Promise<T>): Promise<T>;
  // One transaction as role `authenticated` with request.jwt.claims set to the
  // claims (so auth.uid() is their sub), or as `anon` when claims is null.
  asUser<T>(claims: Claims | null, fn: (c: PoolClient) => Promise<T>): Promise<T>;
  // LISTEN on a dedicated connection; the returned function stops listening.
  listen(channel: string, onPayload: (payload: string) => void): Promise<() => Promise<void>>;
}

export type BearerCheck =
  | { ok: true; claims: Claims }
  // `revoked`: the token itself holds, but its session has ended.
  | { ok: false; code: "PGRST301"; message: string; revoked?: true };

export interface Auth {
  // Signed by the issuer, unexpired by the service clock, session not revoked.
  verify(token: string): Promise<BearerCheck>;
  isPublishableKey(key: string): boolean;
  // A committed revocation of a device session, told by whoever reads it
  // first: from then on its tokens fail.
  noteRevoked?(sessionId: string): void;
}

export interface Clock {
  // Unix milliseconds, moved by the test controls' clock offset.
  now(): number;
}

export interface Ctx {
  config: DevConfig;
  db: Db;
  auth: Auth;
  clock: Clock;
}

export type Handler = (req: IncomingMessage, res: ServerResponse, url: URL, ctx: Ctx) => Promise<void> | void;
export type UpgradeHandler = (req: IncomingMessage, socket: Duplex, head: Buffer, url: URL, ctx: Ctx) => void;

export interface HostRouter {
  // First match in registration order wins. A prefix "/x" matches "/x" and
  // "/x/..."; method "*" matches any method.
  route(method: string, pathPrefix: string, handler: Handler): void;
  upgrade(path: string, handler: UpgradeHandler): void;
}

// A part of the service: registers its routes once the database is up.
export interface ServiceModule {
  register(hosts: Record<HostName, HostRouter>, ctx: Ctx): void | Promise<void>;
  close?(): Promise<void>;
}
