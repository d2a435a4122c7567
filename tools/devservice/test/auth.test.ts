// The issuer with the real sign-in client library: discovery, the
// authorization-code flow with PKCE S256, state and iss checks, refresh
// rotation, logout, and the refusals.
import { createHmac, createPublicKey } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import * as oauth from "oauth4webapi";
import {
  createLocalJWKSet,
  decodeJwt,
  decodeProtectedHeader,
  generateKeyPair,
  importJWK,
  jwtVerify,
  SignJWT,
  type JWK,
  type JWTPayload,
} from "jose";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { createAuth, REDIRECT_URI } from "../src/auth/index.js";
import { PhoenixSocket } from "./support/phoenix.js";
import { startService, type RunningService } from "./support/service.js";
import {
  authorize,
  callbackOf,
  discover,
  exchange,
  insecure,
  refresh,
  signIn,
  startAttempt,
} from "./support/signin.js";

let svc: RunningService;
beforeAll(async () => {
  svc = await startService({ tokenLifetimeSeconds: 900 });
}, 180_000);
afterAll(async () => svc?.stop());

// Whether the service takes the token as a bearer.
const accepted = async (token: string): Promise<boolean> => {
  const r = await fetch(`${svc.origins.api}/v1/anthropic/v1/models`, { headers: { Authorization: `Bearer ${token}` } });
  return r.status === 200;
};

describe("discovery and keys", () => {
  it("announces the issuer at the actual auth origin, S256 only, the iss parameter and the endpoints", async () => {
    const as = await discover(svc);
    expect(as.issuer).toBe(`${svc.origins.auth}/auth/v1`);
    expect(as.code_challenge_methods_supported).toEqual(["S256"]);
    expect(as.authorization_response_iss_parameter_supported).toBe(true);
    expect(as.end_session_endpoint).toBe(`${as.issuer}/logout`);
    expect(as.grant_types_supported).toEqual(["authorization_code", "refresh_token"]);
    // what an OpenID Connect issuer must announce
    expect(as.id_token_signing_alg_values_supported).toEqual(["ES256"]);
    expect(as.scopes_supported).toContain("openid");
    expect(as.response_types_supported).toEqual(["code"]);
    expect(as.subject_types_supported).toEqual(["public"]);
  });

  it("keeps one signing key per data folder", async () => {
    const jwks = async () =>
      (await (await fetch(`${svc.issuer}/.well-known/jwks.json`)).json()) as {
        keys: { kid: string; alg: string; d?: string }[];
      };
    const before = await jwks();
    expect(before.keys).toHaveLength(1);
    expect(before.keys[0]!.alg).toBe("ES256");
    expect(before.keys[0]!.d).toBeUndefined();
    const config = {
      profile: svc.profile,
      origins: svc.origins,
      dataDir: svc.dataDir,
      testControls: true,
      tokenLifetimeSeconds: 60,
    };
    const again = await createAuth(config, svc.db, { now: Date.now });
    try {
      const t = await signIn(svc, svc.ids.users.demo.email);
      const { protectedHeader } = await jwtVerify(t.access_token, createLocalJWKSet(before as never), {
        issuer: again.issuer,
      });
      expect(protectedHeader.kid).toBe(before.keys[0]!.kid);
    } finally {
      await again.close?.();
    }
  });
});

describe("sign-in", () => {
  it("signs in a seeded user: the token's claims, its lifetime and a device session row", async () => {
    const a = await startAttempt(svc);
    const callback = await callbackOf(a.url, svc.ids.users.demo.email);
    expect(`${callback.protocol}//${callback.host}${callback.pathname}`).toBe(REDIRECT_URI);
    expect(callback.searchParams.get("state")).toBe(a.state);
    expect(callback.searchParams.get("iss")).toBe(svc.issuer);
    const result = await oauth.processAuthorizationCodeResponse(a.as, a.client, await exchange(a, callback));
    expect(result.token_type).toBe("bearer");
    expect(result.expires_in).toBe(900);
    expect(result.scope).toBe("email profile");
    expect(result.refresh_token).toBeTruthy();
    const claims = decodeJwt(result.access_token);
    expect(claims).toMatchObject({
      sub: svc.ids.users.demo.id,
      email: svc.ids.users.demo.email,
      role: "authenticated",
      aud: "authenticated",
      iss: svc.issuer,
      user_metadata: { full_name: svc.ids.users.demo.name },
      app_metadata: expect.any(Object),
    });
    expect(claims.exp! - claims.iat!).toBe(900);
    const rows = await svc.sql<{ user_id: string; revoked_at: Date | null }>(
      "select user_id::text, revoked_at from public.desktop_device_sessions where id = $1",
      [claims.session_id],
    );
    expect(rows).toEqual([{ user_id: svc.ids.users.demo.id, revoked_at: null }]);
    expect(await accepted(result.access_token)).toBe(true);
  });

  it("shows a page of the seeded users, the hinted one first, and completes from its form", async () => {
    const a = await startAttempt(svc, svc.ids.users.teammate.email);
    const page = await fetch(a.url);
    expect(page.status).toBe(200);
    const html = await page.text();
    for (const u of Object.values(svc.ids.users)) expect(html).toContain(u.email);
    const first = /<button[^>]*value="([^"]+)"[^>]*>/.exec(html)!;
    expect(first[1]).toBe(svc.ids.users.teammate.email);
    expect(first[0]).toContain("autofocus");
    const form = new URLSearchParams(
      [...html.matchAll(/<input type="hidden" name="([^"]+)" value="([^"]*)">/g)].map((m) => [
        m[1]!,
        m[2]!.replace(/&amp;/g, "&"),
      ]),
    );
    form.set("email", svc.ids.users.teammate.email);
    const posted = await fetch(a.url, { method: "POST", body: form, redirect: "manual" });
    expect(posted.status).toBe(303);
    const result = await oauth.processAuthorizationCodeResponse(
      a.as,
      a.client,
      await exchange(a, new URL(posted.headers.get("location")!)),
    );
    expect(decodeJwt(result.access_token).sub).toBe(svc.ids.users.teammate.id);
  });

  it("the sign-in form asked for JSON answers the redirect address instead of a 303 (a sign-in without a browser)", async () => {
    const a = await startAttempt(svc);
    const form = new URLSearchParams(new URL(a.url).searchParams);
    form.set("email", svc.ids.users.demo.email);
    const posted = await fetch(new URL(a.url).origin + new URL(a.url).pathname, {
      method: "POST",
      body: form,
      headers: { Accept: "application/json" },
      redirect: "manual",
    });
    expect(posted.status).toBe(200);
    const { redirect_to } = (await posted.json()) as { redirect_to: string };
    expect(redirect_to.startsWith(`${REDIRECT_URI}?`)).toBe(true);
    const result = await oauth.processAuthorizationCodeResponse(
      a.as,
      a.client,
      await exchange(a, new URL(redirect_to)),
    );
    expect(decodeJwt(result.access_token).sub).toBe(svc.ids.users.demo.id);
  });

  it("a sign-in with the scope openid gets a signed ID token with the nonce; one without gets none", async () => {
    const jwks = createLocalJWKSet((await (await fetch(`${svc.issuer}/.well-known/jwks.json`)).json()) as never);
    const cases: { scope: string; nonce?: string; form?: boolean }[] = [
      { scope: "openid email profile", nonce: oauth.generateRandomNonce() },
      { scope: "openid", nonce: oauth.generateRandomNonce(), form: true },
      { scope: "openid email" },
      { scope: "email profile" },
    ];
    for (const c of cases) {
      const label = JSON.stringify(c);
      const a = await startAttempt(svc, undefined, { scope: c.scope, ...(c.nonce ? { nonce: c.nonce } : {}) });
      let callback: URL;
      if (c.form) {
        // through the sign-in page's form, which carries the nonce on
        const html = await (await fetch(a.url)).text();
        const form = new URLSearchParams(
          [...html.matchAll(/<input type="hidden" name="([^"]+)" value="([^"]*)">/g)].map((m) => [
            m[1]!,
            m[2]!.replace(/&amp;/g, "&"),
          ]),
        );
        form.set("email", svc.ids.users.demo.email);
        callback = new URL(
          (await fetch(a.url, { method: "POST", body: form, redirect: "manual" })).headers.get("location")!,
        );
      } else callback = await callbackOf(a.url, svc.ids.users.demo.email);
      const result = await oauth.processAuthorizationCodeResponse(a.as, a.client, await exchange(a, callback), {
        expectedNonce: c.nonce ?? oauth.expectNoNonce,
        requireIdToken: c.scope.split(" ").includes("openid"),
      });
      if (!c.scope.split(" ").includes("openid")) {
        expect(result.id_token, label).toBeUndefined();
        continue;
      }
      const { payload, protectedHeader } = await jwtVerify(result.id_token!, jwks, {
        issuer: svc.issuer,
        audience: svc.profile.oauthClientId,
        currentDate: new Date(),
      });
      expect(protectedHeader.alg, label).toBe("ES256");
      expect(payload, label).toMatchObject({ sub: svc.ids.users.demo.id, auth_time: expect.any(Number) });
      expect(payload.nonce, label).toBe(c.nonce);
      expect(payload.email, label).toBe(c.scope.includes("email") ? svc.ids.users.demo.email : undefined);
      // the ID token is no access token
      expect(await accepted(result.id_token!), label).toBe(false);
    }
    // a nonce that cannot be one is refused at the authorization
    const bad = await startAttempt(svc, undefined, { scope: "openid", nonce: "x".repeat(513) });
    const refused = new URL((await authorize(bad.url, svc.ids.users.demo.email)).headers.get("location")!);
    expect(refused.searchParams.get("error")).toBe("invalid_request");
  });

  it("the client library checks state and iss", async () => {
    const a = await startAttempt(svc);
    const callback = await callbackOf(a.url, svc.ids.users.demo.email);
    expect(() => oauth.validateAuthResponse(a.as, a.client, callback, oauth.generateRandomState())).toThrow(/state/);
    const forged = new URL(callback);
    forged.searchParams.set("iss", "http://127.0.0.1:1/auth/v1");
    expect(() => oauth.validateAuthResponse(a.as, a.client, forged, a.state)).toThrow(/iss/);
    const noIss = new URL(callback);
    noIss.searchParams.delete("iss");
    expect(() => oauth.validateAuthResponse(a.as, a.client, noIss, a.state)).toThrow(/iss/);
  });
});

describe("refusals", () => {
  const tokenError = async (r: Response) => ({ status: r.status, body: (await r.json()) as { error: string } });

  it("refuses a wrong verifier, a reused code (ending the session it made) and an expired code", async () => {
    const wrong = await startAttempt(svc);
    const r1 = await exchange(
      wrong,
      await callbackOf(wrong.url, svc.ids.users.demo.email),
      oauth.generateRandomCodeVerifier(),
    );
    expect(await tokenError(r1)).toEqual({ status: 400, body: expect.objectContaining({ error: "invalid_grant" }) });

    const reused = await startAttempt(svc);
    const cb = await callbackOf(reused.url, svc.ids.users.demo.email);
    const first = await oauth.processAuthorizationCodeResponse(reused.as, reused.client, await exchange(reused, cb));
    expect(await accepted(first.access_token)).toBe(true);
    expect(await tokenError(await exchange(reused, cb))).toEqual({
      status: 400,
      body: expect.objectContaining({ error: "invalid_grant" }),
    });
    expect(await accepted(first.access_token)).toBe(false);

    const late = await startAttempt(svc);
    const lateCb = await callbackOf(late.url, svc.ids.users.demo.email);
    svc.moveClock(61_000);
    try {
      expect(await tokenError(await exchange(late, lateCb))).toEqual({
        status: 400,
        body: expect.objectContaining({ error: "invalid_grant" }),
      });
    } finally {
      svc.moveClock(-61_000);
    }
  });

  it("refuses another redirect, another client and a request without S256", async () => {
    const cases: { change: Record<string, string | null>; status: number; redirected?: string }[] = [
      { change: { redirect_uri: "uk.heathstall.desktop://oauth/other" }, status: 400 },
      { change: { redirect_uri: "http://127.0.0.1:9/callback" }, status: 400 },
      { change: { client_id: "00000000-0000-4000-8000-000000000000" }, status: 400 },
      { change: { code_challenge_method: "plain" }, status: 303, redirected: "invalid_request" },
      { change: { code_challenge: null, code_challenge_method: null }, status: 303, redirected: "invalid_request" },
      { change: { response_type: "token" }, status: 303, redirected: "unsupported_response_type" },
    ];
    for (const c of cases) {
      const a = await startAttempt(svc);
      for (const [k, v] of Object.entries(c.change)) {
        if (v === null) a.url.searchParams.delete(k);
        else a.url.searchParams.set(k, v);
      }
      const r = await authorize(a.url, svc.ids.users.demo.email);
      expect(r.status, JSON.stringify(c.change)).toBe(c.status);
      if (c.redirected) {
        const loc = new URL(r.headers.get("location")!);
        expect(loc.href.startsWith(REDIRECT_URI)).toBe(true);
        expect(loc.searchParams.get("error")).toBe(c.redirected);
        expect(loc.searchParams.get("code")).toBeNull();
      } else {
        expect(r.headers.get("location")).toBeNull();
      }
    }
    // A code asked for with the registered redirect cannot be redeemed with another one.
    const a = await startAttempt(svc);
    const params = oauth.validateAuthResponse(
      a.as,
      a.client,
      await callbackOf(a.url, svc.ids.users.demo.email),
      a.state,
    );
    const r = await oauth.authorizationCodeGrantRequest(
      a.as,
      a.client,
      oauth.None(),
      params,
      "uk.heathstall.desktop://oauth/other",
      a.verifier,
      insecure,
    );
    expect(await tokenError(r)).toEqual({ status: 400, body: expect.objectContaining({ error: "invalid_grant" }) });
  });

  it("answers the sign-in shortcut only with test controls", async () => {
    const plain = await startService({ testControls: false });
    try {
      const a = await startAttempt(plain);
      const r = await authorize(a.url, plain.ids.users.demo.email);
      expect(r.status).toBe(200);
      expect(r.headers.get("content-type")).toMatch(/text\/html/);
    } finally {
      await plain.stop();
    }
  }, 60_000);
});

describe("token lifecycle", () => {
  it("rotates refresh tokens; a reused one is refused and ends the session", async () => {
    const t = await signIn(svc, svc.ids.users.demo.email);
    const next = await refresh(t, t.refresh_token);
    expect(next.refresh_token).not.toBe(t.refresh_token);
    expect(decodeJwt(next.access_token).session_id).toBe(t.session_id);
    expect(await accepted(next.access_token)).toBe(true);
    await expect(refresh(t, t.refresh_token)).rejects.toMatchObject({ error: "invalid_grant" });
    expect(await accepted(next.access_token)).toBe(false);
    await expect(refresh(t, next.refresh_token!)).rejects.toMatchObject({ error: "invalid_grant" });
    const revocations = await svc.sql("select 1 from public.desktop_session_revocations where session_id = $1", [
      t.session_id,
    ]);
    expect(revocations).toHaveLength(1);
  });

  it("a Bearer logout ends the session: its tokens and refresh token stop working", async () => {
    const t = await signIn(svc, svc.ids.users.teammate.email);
    const r = await fetch(t.as.end_session_endpoint!, {
      method: "POST",
      headers: { Authorization: `Bearer ${t.access_token}` },
    });
    expect(r.status).toBe(204);
    expect(await accepted(t.access_token)).toBe(false);
    await expect(refresh(t, t.refresh_token)).rejects.toMatchObject({ error: "invalid_grant" });
    const rows = await svc.sql<{ revoked: boolean }>(
      "select revoked_at is not null as revoked from public.desktop_device_sessions where id = $1",
      [t.session_id],
    );
    expect(rows).toEqual([{ revoked: true }]);
    const bad = await fetch(t.as.end_session_endpoint!, {
      method: "POST",
      headers: { Authorization: "Bearer not-a-token" },
    });
    expect(bad.status).toBe(401);
  });

  it("a token past its lifetime by the service clock, or of a revoked session, is refused", async () => {
    const t = await signIn(svc, svc.ids.users.demo.email);
    svc.moveClock(901_000);
    try {
      expect(await accepted(t.access_token)).toBe(false);
    } finally {
      svc.moveClock(-901_000);
    }
    expect(await accepted(t.access_token)).toBe(true);
    await svc.sql("insert into public.desktop_session_revocations (session_id, user_id) values ($1, $2)", [
      t.session_id,
      svc.ids.users.demo.id,
    ]);
    await expect.poll(() => accepted(t.access_token), { timeout: 3000, interval: 50 }).toBe(false);
  });
});

// Every surface that takes a bearer, against each kind of forged or lapsed
// token: none may pass anywhere, while the real token passes everywhere.
describe("forged and lapsed tokens on every surface", () => {
  const b64 = (v: unknown) => Buffer.from(JSON.stringify(v)).toString("base64url");
  const A = () => svc.ids.accounts.A.id;
  const anon = () => svc.profile.supabaseAnonKey;

  const surfaces: { name: string; accepts: (token: string) => Promise<boolean> }[] = [
    {
      name: "data API (bearer)",
      accepts: async (t) =>
        (
          await fetch(`${svc.origins.auth}/rest/v1/accounts?select=id`, {
            headers: { apikey: anon(), Authorization: `Bearer ${t}` },
          })
        ).status === 200,
    },
    {
      name: "data API (apikey)",
      accepts: async (t) =>
        (await fetch(`${svc.origins.auth}/rest/v1/accounts?select=id`, { headers: { apikey: t } })).status === 200,
    },
    {
      name: "storage",
      accepts: async (t) =>
        (
          await fetch(`${svc.origins.auth}/storage/v1/object/desktop-files/${svc.ids.projects.alpha!.storagePath}`, {
            headers: { apikey: anon(), Authorization: `Bearer ${t}` },
          })
        ).status === 200,
    },
    {
      name: "realtime socket",
      accepts: (t) =>
        PhoenixSocket.open(svc.origins.auth, t).then(
          (s) => (s.close(), true),
          () => false,
        ),
    },
    {
      name: "realtime join",
      accepts: async (t) => {
        const s = await PhoenixSocket.open(svc.origins.auth, anon());
        try {
          const { reply } = await s.join("forgery-probe", { config: { postgres_changes: [] }, access_token: t });
          return (reply[4] as { status?: string }).status === "ok";
        } finally {
          s.close();
        }
      },
    },
    {
      name: "AI proxy",
      accepts: async (t) =>
        (await fetch(`${svc.origins.api}/v1/anthropic/v1/models`, { headers: { Authorization: `Bearer ${t}` } }))
          .status === 200,
    },
    {
      name: "data plane",
      accepts: async (t) =>
        (
          await fetch(`${svc.origins.api}/anthropic/v1/messages`, {
            method: "POST",
            headers: { "Content-Type": "application/json", Authorization: `Bearer ${t}` },
            body: JSON.stringify({
              model: "claude-sonnet-4-5-20250929",
              max_tokens: 16,
              messages: [{ role: "user", content: "hi" }],
            }),
          })
        ).status === 200,
    },
    {
      name: "web application",
      accepts: async (t) =>
        (
          await fetch(`${svc.origins.app}/api/gateway/config`, {
            headers: { Authorization: `Bearer ${t}`, "X-Account-Id": A() },
          })
        ).status === 200,
    },
    {
      name: "MCP hub",
      accepts: async (t) =>
        (
          await fetch(`${svc.origins.mcp}/mcp`, {
            method: "POST",
            headers: { "Content-Type": "application/json", Authorization: `Bearer ${t}`, "X-Account-Id": A() },
            body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/list", params: {} }),
          })
        ).status === 200,
    },
    {
      name: "gateway",
      accepts: async (t) => {
        const form = new FormData();
        form.append("file", new Blob(["notes\n"], { type: "text/plain" }), "notes.txt");
        return (
          (
            await fetch(`${svc.origins.gateway}/analyse`, {
              method: "POST",
              headers: { Authorization: `Bearer ${t}` },
              body: form,
            })
          ).status === 200
        );
      },
    },
  ];

  let real: string;
  let claims: JWTPayload;
  let kid: string;
  let signingKey: CryptoKey;
  let publicJwk: JWK;
  beforeAll(async () => {
    real = (await signIn(svc, svc.ids.users.demo.email)).access_token;
    claims = decodeJwt(real);
    kid = decodeProtectedHeader(real).kid!;
    const privateJwk = JSON.parse(readFileSync(join(svc.dataDir, "issuer", "signing-key.json"), "utf8")) as JWK;
    signingKey = (await importJWK(privateJwk, "ES256")) as CryptoKey;
    const { d: _d, ...pub } = privateJwk;
    publicJwk = pub;
  });
  const signWith = (key: CryptoKey, payload: JWTPayload) =>
    new SignJWT(payload).setProtectedHeader({ alg: "ES256", kid, typ: "JWT" }).sign(key);
  const [head, body, signature] = [0, 1, 2].map((i) => () => real.split(".")[i]!);

  const forgeries: { name: string; token: () => Promise<string> }[] = [
    {
      name: "a flipped signature",
      token: async () =>
        `${head()}.${body()}.${signature().slice(0, -4)}${signature().endsWith("AAAA") ? "BBBB" : "AAAA"}`,
    },
    {
      name: "another key under the same kid",
      token: async () => signWith((await generateKeyPair("ES256")).privateKey, claims),
    },
    { name: 'alg "none"', token: async () => `${b64({ alg: "none", typ: "JWT" })}.${body()}.` },
    {
      name: "HS256 keyed with the public key",
      token: async () => {
        const unsigned = `${b64({ alg: "HS256", kid, typ: "JWT" })}.${body()}`;
        const pem = createPublicKey({ key: publicJwk as never, format: "jwk" }).export({ type: "spki", format: "pem" });
        return `${unsigned}.${createHmac("sha256", pem).update(unsigned).digest("base64url")}`;
      },
    },
    {
      name: "changed claims under the real signature",
      token: async () => `${head()}.${b64({ ...claims, sub: svc.ids.users.teammate.id })}.${signature()}`,
    },
    { name: "another audience", token: () => signWith(signingKey, { ...claims, aud: "service_role" }) },
    { name: "another issuer", token: () => signWith(signingKey, { ...claims, iss: "http://127.0.0.1:1/auth/v1" }) },
    { name: "no session", token: () => signWith(signingKey, { ...claims, session_id: undefined }) },
  ];

  it("the real token passes every surface, and tokens signed with the real key pass only with its claims", async () => {
    for (const s of surfaces) expect.soft(await s.accepts(real), s.name).toBe(true);
    // the forgeries below that use the real key are refused for their claims alone
    expect(await surfaces[0]!.accepts(await signWith(signingKey, claims))).toBe(true);
  });

  for (const f of forgeries) {
    it(`refuses ${f.name} everywhere`, async () => {
      const token = await f.token();
      for (const s of surfaces) expect.soft(await s.accepts(token), s.name).toBe(false);
    });
  }

  it("refuses a token expired by the clock control everywhere, and takes it again once the clock is back", async () => {
    const clock = (body: unknown) =>
      fetch(`${svc.origins.auth}/__dev/clock`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
    expect((await clock({ advanceMs: 901_000 })).status).toBe(200);
    try {
      for (const s of surfaces) expect.soft(await s.accepts(real), s.name).toBe(false);
    } finally {
      await clock({ offsetMs: 0 });
    }
    for (const s of surfaces) expect.soft(await s.accepts(real), `again: ${s.name}`).toBe(true);
  });
});
