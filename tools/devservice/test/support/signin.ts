// Sign-in through the issuer with the real client library, as the desktop
// does it (PKCE S256, state, iss), completed by the test shortcut header.
import * as oauth from "oauth4webapi";
import { decodeJwt } from "jose";
import { REDIRECT_URI } from "../../src/auth/index.js";
import type { RunningService } from "./service.js";

export const insecure = { [oauth.allowInsecureRequests]: true } as const;

export async function discover(svc: RunningService): Promise<oauth.AuthorizationServer> {
  const issuer = new URL(svc.issuer);
  return oauth.processDiscoveryResponse(
    issuer,
    await oauth.discoveryRequest(issuer, { algorithm: "oidc", ...insecure }),
  );
}

export interface Attempt {
  as: oauth.AuthorizationServer;
  client: oauth.Client;
  verifier: string;
  state: string;
  url: URL;
}

export async function startAttempt(
  svc: RunningService,
  loginHint?: string,
  extra: { scope?: string; nonce?: string } = {},
): Promise<Attempt> {
  const as = await discover(svc);
  const client: oauth.Client = { client_id: svc.profile.oauthClientId };
  const verifier = oauth.generateRandomCodeVerifier();
  const state = oauth.generateRandomState();
  const url = new URL(as.authorization_endpoint!);
  url.searchParams.set("response_type", "code");
  url.searchParams.set("client_id", client.client_id);
  url.searchParams.set("redirect_uri", REDIRECT_URI);
  url.searchParams.set("scope", extra.scope ?? "email profile");
  if (extra.nonce !== undefined) url.searchParams.set("nonce", extra.nonce);
  url.searchParams.set("state", state);
  url.searchParams.set("code_challenge", await oauth.calculatePKCECodeChallenge(verifier));
  url.searchParams.set("code_challenge_method", "S256");
  if (loginHint) url.searchParams.set("login_hint", loginHint);
  return { as, client, verifier, state, url };
}

// The authorization request answered by the shortcut: the callback URL.
export async function authorize(url: URL, email: string): Promise<Response> {
  return fetch(url, { headers: { "X-Dev-Sign-In": email }, redirect: "manual" });
}

export async function callbackOf(url: URL, email: string): Promise<URL> {
  const r = await authorize(url, email);
  if (r.status !== 303) throw new Error(`authorize answered ${r.status}: ${await r.text()}`);
  return new URL(r.headers.get("location")!);
}

export async function exchange(a: Attempt, callback: URL, verifier = a.verifier): Promise<Response> {
  const params = oauth.validateAuthResponse(a.as, a.client, callback, a.state);
  return oauth.authorizationCodeGrantRequest(a.as, a.client, oauth.None(), params, REDIRECT_URI, verifier, insecure);
}

export interface Tokens {
  access_token: string;
  refresh_token: string;
  session_id: string;
  as: oauth.AuthorizationServer;
  client: oauth.Client;
}

export async function signIn(svc: RunningService, email: string): Promise<Tokens> {
  const a = await startAttempt(svc);
  const result = await oauth.processAuthorizationCodeResponse(
    a.as,
    a.client,
    await exchange(a, await callbackOf(a.url, email)),
  );
  return {
    access_token: result.access_token,
    refresh_token: result.refresh_token!,
    session_id: String(decodeJwt(result.access_token).session_id),
    as: a.as,
    client: a.client,
  };
}

export async function refresh(
  t: Pick<Tokens, "as" | "client">,
  refreshToken: string,
): Promise<oauth.TokenEndpointResponse> {
  return oauth.processRefreshTokenResponse(
    t.as,
    t.client,
    await oauth.refreshTokenGrantRequest(t.as, t.client, oauth.None(), refreshToken, insecure),
  );
}
