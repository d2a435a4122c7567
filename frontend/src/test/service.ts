// A small service on 127.0.0.1 for the page's tests: an OpenID Connect issuer
// (discovery, authorization with PKCE S256, the code and refresh grants with
// refresh-token rotation, a bearer logout) and the few data-API paths the
// foundation reads. Switches make it refuse, fail or drop what a test needs.
import { createHash, randomBytes } from "node:crypto";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";

export const REDIRECT_URI = "uk.heathstall.desktop://oauth/callback";

export interface TestUser {
  id: string;
  email: string;
  user_metadata?: Record<string, unknown>;
}

export interface MembershipRow {
  account_id: string;
  account_role: string;
  accounts: { id: string; name: string | null; slug: string; is_personal_account: boolean } | null;
}

export type RefreshMode = "ok" | "refuse" | "unavailable" | "rate-limited" | "drop";

export interface Switches {
  // how the token endpoint answers a refresh
  refresh: RefreshMode;
  omitRefreshToken: boolean;
  omitExpiresIn: boolean;
  expiresIn: number;
  // the issuer's clock against this machine's, in seconds (its tokens' iat and exp)
  clockOffsetSeconds: number;
  // a successful refresh answers only after this promise settles
  holdRefresh: Promise<void> | null;
  authorizeError: { error: string; error_description?: string } | null;
  endSession: boolean;
  logoutStatus: number;
  memberships: Map<string, MembershipRow[]>;
  permissions: Map<string, string[]>;
  deviceSessionsError: { status: number; code: string } | null;
}

interface Grant {
  user: TestUser;
  challenge: string;
  clientId: string;
}

function b64url(data: Buffer | string): string {
  return Buffer.from(data).toString("base64url");
}

export function makeJwt(claims: Record<string, unknown>): string {
  return `${b64url(JSON.stringify({ alg: "ES256", typ: "JWT" }))}.${b64url(JSON.stringify(claims))}.${b64url("sig")}`;
}

async function body(req: IncomingMessage): Promise<string> {
  const chunks: Buffer[] = [];
  for await (const chunk of req) chunks.push(chunk as Buffer);
  return Buffer.concat(chunks).toString("utf8");
}

function json(res: ServerResponse, status: number, value: unknown, headers: Record<string, string> = {}): void {
  res.writeHead(status, { "content-type": "application/json", ...headers });
  res.end(JSON.stringify(value));
}

export class TestService {
  server!: Server;
  origin = "";
  clientId = "";
  user: TestUser = { id: "00000000-0000-4000-8000-000000000001", email: "demo@heathstall.test" };
  switches: Switches = TestService.defaultSwitches();
  // counts of token requests by grant, and every request path
  tokenRequests = { authorization_code: 0, refresh_token: 0 };
  requests: Array<{ method: string; path: string; authorization?: string }> = [];
  logouts: string[] = [];
  private codes = new Map<string, Grant>();
  private refreshTokens = new Map<string, TestUser>();
  private accessTokens = new Set<string>();

  static defaultSwitches(): Switches {
    return {
      refresh: "ok",
      omitRefreshToken: false,
      omitExpiresIn: false,
      expiresIn: 3600,
      clockOffsetSeconds: 0,
      holdRefresh: null,
      authorizeError: null,
      endSession: true,
      logoutStatus: 204,
      memberships: new Map(),
      permissions: new Map(),
      deviceSessionsError: null,
    };
  }

  get issuer(): string {
    return `${this.origin}/auth/v1`;
  }

  static async start(clientId: string): Promise<TestService> {
    const service = new TestService();
    service.clientId = clientId;
    service.server = createServer((req, res) => {
      service.handle(req, res).catch((err: unknown) => {
        res.writeHead(500);
        res.end(String(err));
      });
    });
    // No realtime here: a socket's upgrade is refused.
    service.server.on("upgrade", (_req, socket) => socket.destroy());
    await new Promise<void>((resolve) => service.server.listen(0, "127.0.0.1", resolve));
    service.origin = `http://127.0.0.1:${(service.server.address() as AddressInfo).port}`;
    return service;
  }

  async stop(): Promise<void> {
    this.server.closeAllConnections();
    await new Promise<void>((resolve) => this.server.close(() => resolve()));
  }

  reset(): void {
    this.switches = TestService.defaultSwitches();
    this.tokenRequests = { authorization_code: 0, refresh_token: 0 };
    this.requests = [];
    this.logouts = [];
  }

  // A token answer as the issuer gives it after a sign-in of `user`.
  issueTokens(user: TestUser = this.user): { access_token: string; refresh_token: string } {
    const now = Math.floor(Date.now() / 1000) + this.switches.clockOffsetSeconds;
    const access = makeJwt({
      iss: this.issuer,
      sub: user.id,
      email: user.email,
      role: "authenticated",
      aud: "authenticated",
      iat: now,
      exp: now + this.switches.expiresIn,
      session_id: b64url(randomBytes(8)),
      user_metadata: user.user_metadata ?? {},
    });
    const refresh = b64url(randomBytes(24));
    this.accessTokens.add(access);
    this.refreshTokens.set(refresh, user);
    return { access_token: access, refresh_token: refresh };
  }

  revokeAccessToken(token: string): void {
    this.accessTokens.delete(token);
  }

  // The browser: follows the authorization URL and gives the redirect it ends at.
  async browse(url: string): Promise<string> {
    const res = await fetch(url, { redirect: "manual" });
    const location = res.headers.get("location");
    if (!location) throw new Error(`the authorization answered ${res.status} without a redirect`);
    return location;
  }

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const url = new URL(req.url ?? "/", this.origin);
    this.requests.push({ method: req.method ?? "GET", path: url.pathname, authorization: req.headers.authorization });
    const path = url.pathname;

    if (path === "/auth/v1/.well-known/openid-configuration") {
      return json(res, 200, {
        issuer: this.issuer,
        authorization_endpoint: `${this.issuer}/authorize`,
        token_endpoint: `${this.issuer}/token`,
        ...(this.switches.endSession ? { end_session_endpoint: `${this.issuer}/logout` } : {}),
        response_types_supported: ["code"],
        code_challenge_methods_supported: ["S256"],
        authorization_response_iss_parameter_supported: true,
      });
    }
    if (path === "/auth/v1/authorize") return this.authorize(url, res);
    if (path === "/auth/v1/token" && req.method === "POST")
      return this.token(new URLSearchParams(await body(req)), req, res);
    if (path === "/auth/v1/logout" && req.method === "POST") {
      this.logouts.push(req.headers.authorization ?? "");
      res.writeHead(this.switches.logoutStatus);
      res.end();
      return;
    }
    if (path.startsWith("/rest/v1/")) return this.rest(url, req, res);
    res.writeHead(404);
    res.end();
  }

  private authorize(url: URL, res: ServerResponse): void {
    const p = url.searchParams;
    const redirect = new URL(p.get("redirect_uri") ?? "");
    if (p.get("client_id") !== this.clientId || redirect.href !== REDIRECT_URI) {
      res.writeHead(400);
      res.end("bad client");
      return;
    }
    const state = p.get("state");
    if (state) redirect.searchParams.set("state", state);
    redirect.searchParams.set("iss", this.issuer);
    if (this.switches.authorizeError) {
      for (const [k, v] of Object.entries(this.switches.authorizeError)) if (v) redirect.searchParams.set(k, v);
    } else {
      if (p.get("response_type") !== "code" || p.get("code_challenge_method") !== "S256") {
        res.writeHead(400);
        res.end("bad request");
        return;
      }
      const code = b64url(randomBytes(16));
      const hint = p.get("login_hint");
      const user = hint ? { ...this.user, email: hint } : this.user;
      this.codes.set(code, { user, challenge: p.get("code_challenge") ?? "", clientId: p.get("client_id") ?? "" });
      redirect.searchParams.set("code", code);
    }
    res.writeHead(302, { location: redirect.href });
    res.end();
  }

  private tokenAnswer(user: TestUser): Record<string, unknown> {
    const tokens = this.issueTokens(user);
    return {
      access_token: tokens.access_token,
      token_type: "Bearer",
      ...(this.switches.omitExpiresIn ? {} : { expires_in: this.switches.expiresIn }),
      ...(this.switches.omitRefreshToken ? {} : { refresh_token: tokens.refresh_token }),
      scope: "email profile",
    };
  }

  private async token(form: URLSearchParams, req: IncomingMessage, res: ServerResponse): Promise<void> {
    const grant = form.get("grant_type");
    if (form.get("client_id") !== this.clientId) return json(res, 401, { error: "invalid_client" });
    if (grant === "authorization_code") {
      this.tokenRequests.authorization_code += 1;
      const code = this.codes.get(form.get("code") ?? "");
      this.codes.delete(form.get("code") ?? "");
      const verifier = form.get("code_verifier") ?? "";
      const challenge = b64url(createHash("sha256").update(verifier).digest());
      if (!code || code.challenge !== challenge || form.get("redirect_uri") !== REDIRECT_URI) {
        return json(res, 400, { error: "invalid_grant" });
      }
      return json(res, 200, this.tokenAnswer(code.user));
    }
    if (grant === "refresh_token") {
      this.tokenRequests.refresh_token += 1;
      const mode = this.switches.refresh;
      if (mode === "drop") {
        req.socket.destroy();
        return;
      }
      if (mode === "unavailable") return json(res, 503, { error: "temporarily_unavailable" });
      if (mode === "rate-limited") return json(res, 429, { error: "slow_down" });
      const user = this.refreshTokens.get(form.get("refresh_token") ?? "");
      if (mode === "refuse" || !user) return json(res, 400, { error: "invalid_grant" });
      if (this.switches.holdRefresh) await this.switches.holdRefresh;
      // an answer without a refresh token leaves the one given in force (no rotation)
      if (!this.switches.omitRefreshToken) this.refreshTokens.delete(form.get("refresh_token") ?? "");
      return json(res, 200, this.tokenAnswer(user));
    }
    return json(res, 400, { error: "unsupported_grant_type" });
  }

  private userOf(req: IncomingMessage): TestUser | null {
    const bearer = (req.headers.authorization ?? "").replace(/^Bearer /, "");
    if (!this.accessTokens.has(bearer)) return null;
    const claims = JSON.parse(Buffer.from(bearer.split(".")[1], "base64url").toString("utf8")) as {
      sub: string;
      email: string;
    };
    return { id: claims.sub, email: claims.email };
  }

  private async rest(url: URL, req: IncomingMessage, res: ServerResponse): Promise<void> {
    const user = this.userOf(req);
    if (!user) return json(res, 401, { code: "PGRST301", message: "JWT expired", details: null, hint: null });
    const table = url.pathname.slice("/rest/v1/".length);
    if (table === "accounts_memberships") {
      const userId = (url.searchParams.get("user_id") ?? "").replace(/^eq\./, "");
      if (userId !== user.id) return json(res, 200, []);
      return json(res, 200, this.switches.memberships.get(user.id) ?? []);
    }
    if (table === "rpc/get_current_user_desktop_permissions") {
      const args = JSON.parse((await body(req)) || "{}") as { p_account_id?: string };
      return json(res, 200, this.switches.permissions.get(args.p_account_id ?? "") ?? []);
    }
    if (table === "desktop_device_sessions") {
      const e = this.switches.deviceSessionsError;
      if (e) return json(res, e.status, { code: e.code, message: "refused", details: null, hint: null });
      return json(res, 200, [{ id: "s1" }]);
    }
    if (table === "desktop_chats" && req.method === "POST") {
      const row = JSON.parse(await body(req)) as Record<string, unknown>;
      return json(res, 201, { id: "chat-1", title: row.title, created_at: new Date(0).toISOString() });
    }
    json(res, 404, { code: "PGRST205", message: `unknown table ${table}` });
  }
}
