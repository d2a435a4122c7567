// The issuer of the development service (OpenID Connect discovery, the
// authorization-code flow with PKCE S256 for the desktop's public client,
// refresh-token rotation, Bearer logout, JWKS) and the bearer check every other
// part uses. Access tokens are ES256 JWTs whose `session_id` names a row of
// desktop_device_sessions; a code asked for with the scope "openid" also gets
// an ID token (ES256, audience the client, with the request's nonce; a refresh
// answers none); ending that session (logout, a revocation, a reused
// refresh token) makes its tokens fail from the next request on.
import { createHash, randomBytes, randomUUID, timingSafeEqual } from "node:crypto";
import type { IncomingMessage, ServerResponse } from "node:http";
import os from "node:os";
import path from "node:path";
import { compactVerify, jwtVerify, SignJWT } from "jose";
import { bearerOf, HttpError, readBody, sendJson, sendText } from "../http.js";
import type { Auth, BearerCheck, Claims, Clock, Db, DevConfig, HostName, HostRouter, ServiceModule } from "../types.js";
import { loadOrCreateSigningKey, type SigningKey } from "./keys.js";
import { errorPage, signInPage, type PageUser } from "./page.js";
import { RefreshStore } from "./refresh-store.js";

export const REDIRECT_URI = "uk.heathstall.desktop://oauth/callback";
export const CODE_LIFETIME_MS = 60_000;
// The header of the sign-in shortcut for automated tests (only with --test-controls).
export const DEV_SIGN_IN_HEADER = "x-dev-sign-in";

const VERIFIED_CACHE_LIMIT = 4096;
const REVOCATION_RELOAD_MS = 2000;
const FORM_LIMIT = 64 * 1024;

export interface SessionControl {
  // The issuer as discovery announces it (the actual auth origin + "/auth/v1").
  readonly issuer: string;
  // Ends a device session: its access tokens fail from the next request on and
  // its refresh tokens stop working. With `revocationFor`, a row goes into
  // desktop_session_revocations as well (what the desktop's revocation watch
  // listens for).
  endSession(sessionId: string, options?: { revocationFor?: string }): Promise<void>;
}

export type Issuer = Auth & ServiceModule & SessionControl;

export function isSessionControl(auth: Auth): auth is Auth & SessionControl {
  return typeof (auth as Partial<SessionControl>).endSession === "function";
}

interface UserRow {
  id: string;
  email: string;
  name: string;
  app_metadata: Record<string, unknown>;
  user_metadata: Record<string, unknown>;
}

interface CodeEntry {
  user: UserRow;
  redirectUri: string;
  challenge: string;
  scope: string;
  nonce: string | undefined;
  authTime: number;
  expiresAt: number;
  used: boolean;
  sessionId?: string;
}

interface AuthorizationRequest {
  clientId: string;
  redirectUri: string;
  responseType: string;
  scope: string;
  state: string | undefined;
  challenge: string;
  challengeMethod: string;
  loginHint: string | undefined;
  nonce: string | undefined;
}

class OAuthError extends Error {
  constructor(
    readonly status: number,
    readonly error: string,
    readonly description: string,
  ) {
    super(description);
  }
}

const VERIFIER_SHAPE = /^[A-Za-z0-9\-._~]{43,128}$/;
const NONCE_LIMIT = 512;
const CHALLENGE_SHAPE = /^[A-Za-z0-9_-]{43}$/;

const s256 = (verifier: string): string => createHash("sha256").update(verifier, "ascii").digest("base64url");

function sameText(a: string, b: string): boolean {
  const x = Buffer.from(a);
  const y = Buffer.from(b);
  return x.length === y.length && timingSafeEqual(x, y);
}

function platformOf(userAgent: string | undefined): string {
  const ua = userAgent ?? "";
  if (/Windows/i.test(ua)) return "Windows";
  if (/Mac OS X|Macintosh/i.test(ua)) return "macOS";
  if (/Linux|X11/i.test(ua)) return "Linux";
  return "Unknown";
}

const displayName = (u: UserRow): string => {
  const m = u.user_metadata;
  return u.name || (typeof m.name === "string" ? m.name : "") || u.email;
};

export async function createAuth(config: DevConfig, db: Db, clock: Clock): Promise<Issuer> {
  const basePath = new URL(config.profile.oidcIssuer).pathname.replace(/\/+$/, "");
  const issuer = config.origins.auth + basePath;
  const dir = path.join(config.dataDir, "issuer");
  const key: SigningKey = await loadOrCreateSigningKey(dir);
  const refreshTokens = await RefreshStore.open(dir, clock.now());
  const codes = new Map<string, CodeEntry>();
  const verified = new Map<string, Claims>();

  // ---- Revoked sessions: a cache the bearer check reads without a query.
  let revoked = new Set<string>();
  // Sessions this issuer ended itself: marked before their rows are written,
  // so a reload that reads the tables in between must not drop them.
  const endedHere = new Set<string>();
  // Sessions revoked while a reload reads the tables: kept over its result.
  let addedDuringReload: Set<string> | null = null;
  const markRevoked = (sid: string): void => {
    revoked.add(sid);
    addedDuringReload?.add(sid);
  };
  let warnedLoad = false;
  let closed = false;
  const reloadRevoked = async (): Promise<void> => {
    if (addedDuringReload || closed) return; // one reload at a time
    const added = (addedDuringReload = new Set());
    try {
      const rows = await db.asService(
        async (c) =>
          (
            await c.query<{ sid: string }>(
              `select session_id::text as sid from public.desktop_session_revocations
             union select id::text from public.desktop_device_sessions where revoked_at is not null`,
            )
          ).rows,
      );
      const next = new Set(rows.map((r) => r.sid));
      for (const sid of added) next.add(sid);
      for (const sid of endedHere) next.add(sid);
      revoked = next;
      warnedLoad = false;
    } catch (err) {
      if (!warnedLoad && !closed) console.error(`[issuer] revoked sessions cannot be read: ${(err as Error).message}`);
      warnedLoad = true;
    } finally {
      addedDuringReload = null;
    }
  };
  await reloadRevoked();
  const timer = setInterval(() => void reloadRevoked(), REVOCATION_RELOAD_MS);
  timer.unref();
  // A revocation that any writer commits reaches the cache through the change feed.
  let stopListening: (() => Promise<void>) | null = null;
  try {
    stopListening = await db.listen("realtime_changes", (payload) => {
      const id = Number(payload);
      if (!Number.isSafeInteger(id)) return;
      void db
        .asService(async (c) => {
          const r = await c.query<{ table_name: string; record: Record<string, unknown> | null }>(
            `select table_name, record from realtime.changes where id = $1`,
            [id],
          );
          const row = r.rows[0];
          if (!row?.record) return;
          if (row.table_name === "desktop_session_revocations" && row.record.session_id != null) {
            markRevoked(String(row.record.session_id));
          } else if (row.table_name === "desktop_device_sessions" && row.record.revoked_at != null) {
            markRevoked(String(row.record.id));
          }
        })
        .catch(() => undefined);
    });
  } catch (err) {
    console.error(`[issuer] change feed not available: ${(err as Error).message}`);
  }

  // ---- Users (seeded by the data folder's seed).
  const listUsers = (): Promise<UserRow[]> =>
    db.asService(
      async (c) =>
        (
          await c.query<UserRow>(
            `select id::text as id, email, coalesce(name, '') as name, app_metadata, user_metadata
           from auth.users order by created_at, email`,
          )
        ).rows,
    );
  const userBy = async (column: "email" | "id", value: string): Promise<UserRow | undefined> =>
    db.asService(async (c) => {
      const where = column === "email" ? "lower(email) = lower($1)" : "id::text = $1";
      const r = await c.query<UserRow>(
        `select id::text as id, email, coalesce(name, '') as name, app_metadata, user_metadata
         from auth.users where ${where}`,
        [value],
      );
      return r.rows[0];
    });

  // ---- Tokens.
  const nowSeconds = (): number => Math.floor(clock.now() / 1000);
  const mintAccessToken = async (user: UserRow, sessionId: string): Promise<string> => {
    const iat = nowSeconds();
    return new SignJWT({
      email: user.email,
      role: "authenticated",
      app_metadata: user.app_metadata,
      user_metadata: user.user_metadata,
      session_id: sessionId,
    })
      .setProtectedHeader({ alg: "ES256", kid: key.kid, typ: "JWT" })
      .setSubject(user.id)
      .setAudience("authenticated")
      .setIssuer(issuer)
      .setIssuedAt(iat)
      .setExpirationTime(iat + config.tokenLifetimeSeconds)
      .setJti(randomUUID())
      .sign(key.privateKey);
  };
  const scopesOf = (scope: string): Set<string> => new Set(scope.split(" ").filter((x) => x !== ""));
  // The ID token of a sign-in whose scope holds "openid".
  const mintIdToken = async (user: UserRow, entry: CodeEntry): Promise<string> => {
    const iat = nowSeconds();
    const scopes = scopesOf(entry.scope);
    return new SignJWT({
      auth_time: Math.floor(entry.authTime / 1000),
      ...(entry.nonce !== undefined ? { nonce: entry.nonce } : {}),
      ...(scopes.has("email") ? { email: user.email } : {}),
      ...(scopes.has("profile") ? { name: displayName(user) } : {}),
    })
      .setProtectedHeader({ alg: "ES256", kid: key.kid, typ: "JWT" })
      .setSubject(user.id)
      .setAudience(config.profile.oauthClientId)
      .setIssuer(issuer)
      .setIssuedAt(iat)
      .setExpirationTime(iat + config.tokenLifetimeSeconds)
      .sign(key.privateKey);
  };
  const tokenAnswer = async (user: UserRow, sessionId: string, scope: string, signIn?: CodeEntry) => ({
    access_token: await mintAccessToken(user, sessionId),
    token_type: "bearer",
    expires_in: config.tokenLifetimeSeconds,
    refresh_token: await refreshTokens.issue(sessionId, user.id, scope, clock.now()),
    scope,
    ...(signIn && scopesOf(scope).has("openid") ? { id_token: await mintIdToken(user, signIn) } : {}),
  });

  const endSession = async (sessionId: string, options: { revocationFor?: string } = {}): Promise<void> => {
    endedHere.add(sessionId);
    markRevoked(sessionId);
    for (const [token, claims] of verified) if (claims.session_id === sessionId) verified.delete(token);
    await refreshTokens.endFamily(sessionId);
    await db.asService(async (c) => {
      await c.query(
        `update public.desktop_device_sessions set revoked_at = to_timestamp($2::double precision / 1000)
         where id::text = $1 and revoked_at is null`,
        [sessionId, clock.now()],
      );
      if (options.revocationFor) {
        await c.query(`insert into public.desktop_session_revocations (session_id, user_id) values ($1, $2)`, [
          sessionId,
          options.revocationFor,
        ]);
      }
    });
  };

  const fail = (message: string): BearerCheck => ({ ok: false, code: "PGRST301", message });
  const verify = async (token: string): Promise<BearerCheck> => {
    let claims = verified.get(token);
    if (!claims) {
      try {
        const { payload } = await jwtVerify(token, key.publicKey, {
          issuer,
          audience: "authenticated",
          algorithms: ["ES256"],
          currentDate: new Date(clock.now()),
        });
        if (
          typeof payload.sub !== "string" ||
          typeof payload.session_id !== "string" ||
          typeof payload.exp !== "number"
        ) {
          return fail("JWT claims are incomplete");
        }
        claims = payload as unknown as Claims;
      } catch (err) {
        const code = (err as { code?: string }).code;
        return fail(code === "ERR_JWT_EXPIRED" ? "JWT expired" : "JWT invalid");
      }
      if (verified.size >= VERIFIED_CACHE_LIMIT) verified.delete(verified.keys().next().value!);
      verified.set(token, claims);
    }
    if (claims.exp * 1000 <= clock.now()) {
      verified.delete(token);
      return fail("JWT expired");
    }
    if (revoked.has(claims.session_id))
      return { ok: false, code: "PGRST301", message: "JWT session has been revoked", revoked: true };
    return { ok: true, claims };
  };

  // ---- Endpoints.
  const discovery = () => ({
    issuer,
    authorization_endpoint: `${issuer}/authorize`,
    token_endpoint: `${issuer}/token`,
    jwks_uri: `${issuer}/.well-known/jwks.json`,
    end_session_endpoint: `${issuer}/logout`,
    response_types_supported: ["code"],
    response_modes_supported: ["query"],
    grant_types_supported: ["authorization_code", "refresh_token"],
    code_challenge_methods_supported: ["S256"],
    token_endpoint_auth_methods_supported: ["none"],
    scopes_supported: ["openid", "email", "profile"],
    subject_types_supported: ["public"],
    id_token_signing_alg_values_supported: ["ES256"],
    claims_supported: [
      "sub",
      "iss",
      "aud",
      "exp",
      "iat",
      "auth_time",
      "nonce",
      "email",
      "name",
      "role",
      "app_metadata",
      "user_metadata",
      "session_id",
    ],
    authorization_response_iss_parameter_supported: true,
  });

  // Reads the authorization request's parameters; a repeated one is refused.
  const readAuthorizationRequest = (get: (name: string) => string[]): AuthorizationRequest => {
    const one = (name: string): string | undefined => {
      const v = get(name);
      if (v.length > 1) throw new OAuthError(400, "invalid_request", `The parameter ${name} is repeated`);
      return v[0];
    };
    return {
      clientId: one("client_id") ?? "",
      redirectUri: one("redirect_uri") ?? "",
      responseType: one("response_type") ?? "",
      scope: one("scope") ?? "",
      state: one("state"),
      challenge: one("code_challenge") ?? "",
      challengeMethod: one("code_challenge_method") ?? "",
      loginHint: one("login_hint"),
      nonce: one("nonce"),
    };
  };

  // The sign-in form's answer is a 303 to the redirect address; a post that
  // asks for JSON (the desktop's demo sign-in, which has no browser to follow
  // it) gets that address as {redirect_to} instead.
  const redirectTo = (
    res: ServerResponse,
    request: AuthorizationRequest,
    params: Record<string, string>,
    asJson = false,
  ): void => {
    const q = new URLSearchParams(params);
    if (request.state !== undefined) q.set("state", request.state);
    q.set("iss", issuer);
    const location = `${request.redirectUri}?${q.toString()}`;
    if (asJson) {
      sendJson(res, 200, { redirect_to: location }, { "Cache-Control": "no-store" });
      return;
    }
    res.writeHead(303, { Location: location, "Cache-Control": "no-store" });
    res.end();
  };

  // Checks an authorization request. A wrong client or redirect is answered
  // here (never redirected to); the other faults go back to the redirect.
  const checkAuthorization = (res: ServerResponse, request: AuthorizationRequest): boolean => {
    if (request.clientId !== config.profile.oauthClientId) {
      sendText(res, 400, errorPage("The client is not known to this issuer."), "text/html; charset=utf-8");
      return false;
    }
    if (request.redirectUri !== REDIRECT_URI) {
      sendText(
        res,
        400,
        errorPage("The redirect address is not registered for this client."),
        "text/html; charset=utf-8",
      );
      return false;
    }
    const refuse = (error: string, description: string): false => {
      redirectTo(res, request, { error, error_description: description });
      return false;
    };
    if (request.responseType !== "code")
      return refuse("unsupported_response_type", "Only response_type=code is supported");
    if (request.challengeMethod !== "S256")
      return refuse("invalid_request", "PKCE with code_challenge_method=S256 is required");
    if (!CHALLENGE_SHAPE.test(request.challenge))
      return refuse("invalid_request", "The code_challenge is not an S256 challenge");
    if (request.nonce !== undefined && (request.nonce === "" || request.nonce.length > NONCE_LIMIT)) {
      return refuse("invalid_request", `The nonce must be 1 to ${NONCE_LIMIT} characters`);
    }
    return true;
  };

  const completeSignIn = (res: ServerResponse, request: AuthorizationRequest, user: UserRow, asJson = false): void => {
    const now = clock.now();
    for (const [code, entry] of codes) if (entry.expiresAt + CODE_LIFETIME_MS <= now) codes.delete(code);
    const code = randomBytes(32).toString("base64url");
    codes.set(code, {
      user,
      redirectUri: request.redirectUri,
      challenge: request.challenge,
      scope: request.scope,
      nonce: request.nonce,
      authTime: now,
      expiresAt: now + CODE_LIFETIME_MS,
      used: false,
    });
    redirectTo(res, request, { code }, asJson);
  };

  const authorizeGet = async (req: IncomingMessage, res: ServerResponse, url: URL): Promise<void> => {
    const request = readAuthorizationRequest((n) => url.searchParams.getAll(n));
    if (!checkAuthorization(res, request)) return;
    const shortcut = req.headers[DEV_SIGN_IN_HEADER];
    if (config.testControls && typeof shortcut === "string") {
      const user = await userBy("email", shortcut.trim());
      if (!user)
        throw new HttpError(400, {
          error: "unknown_user",
          error_description: "No seeded user has that e-mail address",
        });
      completeSignIn(res, request, user);
      return;
    }
    const users = (await listUsers()).map((u): PageUser => ({ id: u.id, email: u.email, name: displayName(u) }));
    const params: Record<string, string> = {};
    for (const name of [
      "response_type",
      "client_id",
      "redirect_uri",
      "scope",
      "state",
      "code_challenge",
      "code_challenge_method",
      "nonce",
    ]) {
      const v = url.searchParams.get(name);
      if (v !== null) params[name] = v;
    }
    res.writeHead(200, {
      "Content-Type": "text/html; charset=utf-8",
      "Cache-Control": "no-store",
      "Content-Security-Policy": "default-src 'none'; style-src 'unsafe-inline'",
      "X-Frame-Options": "DENY",
    });
    res.end(signInPage(users, params, request.loginHint));
  };

  const readForm = async (req: IncomingMessage): Promise<URLSearchParams> => {
    const type = String(req.headers["content-type"] ?? "");
    if (!/^application\/x-www-form-urlencoded\b/i.test(type)) {
      throw new OAuthError(400, "invalid_request", "The body must be application/x-www-form-urlencoded");
    }
    return new URLSearchParams((await readBody(req, FORM_LIMIT)).toString("utf8"));
  };

  const authorizePost = async (req: IncomingMessage, res: ServerResponse): Promise<void> => {
    const form = await readForm(req);
    const request = readAuthorizationRequest((n) => form.getAll(n));
    if (!checkAuthorization(res, request)) return;
    const user = await userBy("email", form.get("email") ?? "");
    if (!user) {
      sendText(res, 400, errorPage("No seeded user has that e-mail address."), "text/html; charset=utf-8");
      return;
    }
    completeSignIn(res, request, user, /\bapplication\/json\b/i.test(String(req.headers.accept ?? "")));
  };

  const token = async (req: IncomingMessage, res: ServerResponse): Promise<void> => {
    const form = await readForm(req);
    const one = (name: string): string | undefined => {
      const v = form.getAll(name);
      if (v.length > 1) throw new OAuthError(400, "invalid_request", `The parameter ${name} is repeated`);
      return v[0];
    };
    const grant = one("grant_type");
    if (one("client_id") !== config.profile.oauthClientId)
      throw new OAuthError(401, "invalid_client", "Unknown client");
    const now = clock.now();
    if (grant === "authorization_code") {
      const code = one("code") ?? "";
      const entry = codes.get(code);
      if (!entry) throw new OAuthError(400, "invalid_grant", "The authorization code is unknown or has expired");
      if (entry.used) {
        // A second use of a code: the session it started ends too.
        if (entry.sessionId) await endSession(entry.sessionId, { revocationFor: entry.user.id });
        throw new OAuthError(400, "invalid_grant", "The authorization code has already been used");
      }
      entry.used = true;
      if (entry.expiresAt <= now) throw new OAuthError(400, "invalid_grant", "The authorization code has expired");
      if (one("redirect_uri") !== entry.redirectUri)
        throw new OAuthError(400, "invalid_grant", "The redirect_uri differs from the authorization request's");
      const verifier = one("code_verifier") ?? "";
      if (!VERIFIER_SHAPE.test(verifier) || !sameText(s256(verifier), entry.challenge)) {
        throw new OAuthError(400, "invalid_grant", "The code_verifier does not match the code_challenge");
      }
      const sessionId = randomUUID();
      entry.sessionId = sessionId;
      const version = req.headers["x-desktop-version"];
      await db.asService((c) =>
        c.query(
          `insert into public.desktop_device_sessions (id, user_id, device_name, platform, app_version, created_at, last_seen)
           values ($1, $2, $3, $4, $5, to_timestamp($6::double precision / 1000), to_timestamp($6::double precision / 1000))`,
          [
            sessionId,
            entry.user.id,
            `HeathStall Desktop on ${os.hostname()}`,
            platformOf(req.headers["user-agent"]),
            typeof version === "string" ? version : null,
            now,
          ],
        ),
      );
      sendJson(res, 200, await tokenAnswer(entry.user, sessionId, entry.scope, entry), {
        "Cache-Control": "no-store",
        Pragma: "no-cache",
      });
      return;
    }
    if (grant === "refresh_token") {
      const presented = one("refresh_token") ?? "";
      if (!presented) throw new OAuthError(400, "invalid_request", "refresh_token is required");
      const outcome = await refreshTokens.consume(presented, now);
      if (outcome.kind === "reused") {
        await endSession(outcome.sid, { revocationFor: outcome.sub });
        throw new OAuthError(400, "invalid_grant", "The refresh token has already been used; its session has ended");
      }
      if (outcome.kind !== "ok")
        throw new OAuthError(400, "invalid_grant", "The refresh token is unknown or has expired");
      if (revoked.has(outcome.sid)) {
        await refreshTokens.endFamily(outcome.sid);
        throw new OAuthError(400, "invalid_grant", "The session has ended");
      }
      const user = await userBy("id", outcome.sub);
      if (!user) throw new OAuthError(400, "invalid_grant", "The user no longer exists");
      await db.asService((c) =>
        c.query(
          `update public.desktop_device_sessions set last_seen = to_timestamp($2::double precision / 1000) where id::text = $1`,
          [outcome.sid, now],
        ),
      );
      sendJson(res, 200, await tokenAnswer(user, outcome.sid, outcome.scope), {
        "Cache-Control": "no-store",
        Pragma: "no-cache",
      });
      return;
    }
    throw new OAuthError(400, "unsupported_grant_type", "Only authorization_code and refresh_token are supported");
  };

  // Bearer logout: a token this issuer signed ends its session, expired or not.
  const logout = async (req: IncomingMessage, res: ServerResponse): Promise<void> => {
    const bearer = bearerOf(req);
    if (!bearer) throw new HttpError(401, { error: "invalid_token", error_description: "A bearer token is required" });
    let claims: { iss?: unknown; session_id?: unknown };
    try {
      const { payload } = await compactVerify(bearer, key.publicKey, { algorithms: ["ES256"] });
      claims = JSON.parse(new TextDecoder().decode(payload)) as typeof claims;
    } catch {
      throw new HttpError(401, { error: "invalid_token", error_description: "The token was not issued here" });
    }
    if (claims.iss !== issuer || typeof claims.session_id !== "string") {
      throw new HttpError(401, { error: "invalid_token", error_description: "The token was not issued here" });
    }
    await endSession(claims.session_id);
    res.writeHead(204, { "Cache-Control": "no-store" });
    res.end();
  };

  const routes: Record<
    string,
    Partial<Record<string, (req: IncomingMessage, res: ServerResponse, url: URL) => Promise<void> | void>>
  > = {
    "/.well-known/openid-configuration": { GET: (_q, res) => sendJson(res, 200, discovery()) },
    "/.well-known/jwks.json": { GET: (_q, res) => sendJson(res, 200, { keys: [key.publicJwk] }) },
    "/authorize": { GET: authorizeGet, POST: authorizePost },
    "/token": { POST: token },
    "/logout": { POST: logout },
  };

  return {
    issuer,
    endSession,
    verify,
    noteRevoked: markRevoked,
    isPublishableKey: (k: string) => k === config.profile.supabaseAnonKey,
    register(hosts: Record<HostName, HostRouter>) {
      hosts.auth.route("*", basePath, async (req, res, url) => {
        const sub = url.pathname.slice(basePath.length) || "/";
        const byMethod = routes[sub];
        const method = req.method === "HEAD" ? "GET" : (req.method ?? "GET");
        const handler = byMethod?.[method];
        if (!byMethod)
          throw new HttpError(404, { error: "not_found", error_description: `No issuer endpoint ${url.pathname}` });
        if (!handler)
          throw new HttpError(
            405,
            { error: "method_not_allowed", error_description: `${req.method} is not allowed here` },
            { Allow: Object.keys(byMethod).join(", ") },
          );
        try {
          await handler(req, res, url);
        } catch (err) {
          if (err instanceof OAuthError) {
            sendJson(
              res,
              err.status,
              { error: err.error, error_description: err.description },
              { "Cache-Control": "no-store" },
            );
            return;
          }
          throw err;
        }
      });
    },
    async close() {
      closed = true;
      clearInterval(timer);
      await stopListening?.();
    },
  };
}
