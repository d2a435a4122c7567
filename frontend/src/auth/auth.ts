// The auth module: OpenID Connect sign-in (authorization code with PKCE S256)
// in the system browser, the answer coming back as a deep link; the token
// record in the credential store; refreshes shortly before expiry; sign-out.
//
// Never log a token, the verifier, the state, the code or a URL's query.
import * as oauth from "oauth4webapi";
import { settings } from "../shared";
import {
  deepLinkGetCurrent,
  errorMessage,
  keychain_remove_item,
  keychain_set_item,
  listenNative,
  log,
  openUrl,
  withoutQuery,
  type KeychainKey,
} from "../bridge";
import { abandonWait, clearBufferedCallback, deliverCallback, waitForCallback } from "./callback";
import {
  KeychainError,
  OAuthCodeExchangeError,
  OAuthDiscoveryError,
  OAuthStateMismatchError,
  SignInCancelledError,
} from "./errors";
import { readItem, readStoredRecord, takeEarlyStoredRecord, TOKENS_KEY } from "./storedRecord";
import { setSupabaseToken } from "./supabase";
import { tokenUserFromToken, type TokenUser } from "./tokenUser";

export const OAUTH_REDIRECT_URI = "uk.heathstall.desktop://oauth/callback";
export const OAUTH_SCOPE = "email profile";
export const REFRESH_MARGIN_SECONDS = 60;
// A sign-in whose browser tab was closed gives up after this long.
export const CALLBACK_TIMEOUT_MS = 10 * 60 * 1000;

const VERIFIER_KEY: KeychainKey = "heathstall_oauth_code_verifier";
const STATE_KEY: KeychainKey = "heathstall_oauth_state";

// The token record, stored as JSON with the keys in this order.
export interface StoredTokens {
  access_token: string;
  refresh_token: string;
  expires_at_unix_seconds: number;
  token_type: string;
  scope: string;
}

export type AuthEvent = "signed-in" | "signed-out" | "token-refreshed";

// ---- state of the process ----

let cached: StoredTokens | null = null;
let signingIn = false;
// Each sign-in's number; a cancel moves it on, so the abandoned one stops at
// its next step and leaves the flag to the next.
let signInAttempt = 0;
let refreshInFlight: Promise<StoredTokens | null> | null = null;
let discovered: oauth.AuthorizationServer | null = null;
let captureStarted = false;
const listeners: Record<AuthEvent, Set<() => void>> = {
  "signed-in": new Set(),
  "signed-out": new Set(),
  "token-refreshed": new Set(),
};

const nowSeconds = () => Math.floor(Date.now() / 1000);

// ---- events ----

export function subscribe(event: AuthEvent, listener: () => void): () => void {
  // Each subscription is its own entry, in the order added.
  const entry = () => listener();
  listeners[event].add(entry);
  return () => listeners[event].delete(entry);
}

function fire(event: AuthEvent): void {
  for (const listener of [...listeners[event]]) {
    try {
      listener();
    } catch (err) {
      log.error(`[auth] A listener of "${event}" failed: ${errorMessage(err)}`);
    }
  }
}

// ---- the issuer ----

function issuerUrl(): URL {
  return new URL(settings.oidcIssuer);
}

// Plain http only to an issuer on this machine (the development service).
function httpOptions(): { [oauth.allowInsecureRequests]?: boolean } {
  const url = issuerUrl();
  const loopback = url.hostname === "127.0.0.1" || url.hostname === "localhost" || url.hostname === "[::1]";
  return url.protocol === "http:" && loopback ? { [oauth.allowInsecureRequests]: true } : {};
}

const client: oauth.Client = { client_id: settings.oauthClientId, token_endpoint_auth_method: "none" };

export async function getAuthorizationServer(): Promise<oauth.AuthorizationServer> {
  if (discovered) return discovered;
  const issuer = issuerUrl();
  log.info(`[auth] Fetching OIDC discovery from ${settings.oidcIssuer}`);
  try {
    const response = await oauth.discoveryRequest(issuer, httpOptions());
    const as = await oauth.processDiscoveryResponse(issuer, response);
    log.debug(
      `[auth] Discovery complete: authorization_endpoint=${as.authorization_endpoint ?? ""}, token_endpoint=${as.token_endpoint ?? ""}`,
    );
    discovered = as;
    return as;
  } catch (err) {
    throw new OAuthDiscoveryError(settings.oidcIssuer, errorMessage(err));
  }
}

// ---- the credential store ----

async function writeItem(key: KeychainKey, value: string): Promise<void> {
  try {
    await keychain_set_item(key, value);
  } catch (err) {
    throw new KeychainError(key, errorMessage(err));
  }
}

async function removeItem(key: KeychainKey): Promise<void> {
  try {
    await keychain_remove_item(key);
  } catch {
    // ignored
  }
}

async function takeItem(key: KeychainKey): Promise<string | null> {
  const value = await readItem(key);
  await removeItem(key);
  return value;
}

function parseRecord(text: string): StoredTokens | null {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (value === null || typeof value !== "object") return null;
  const r = value as Record<string, unknown>;
  if (typeof r.access_token !== "string" || typeof r.expires_at_unix_seconds !== "number") return null;
  return {
    access_token: r.access_token,
    refresh_token: typeof r.refresh_token === "string" ? r.refresh_token : "",
    expires_at_unix_seconds: r.expires_at_unix_seconds,
    token_type: typeof r.token_type === "string" ? r.token_type : "bearer",
    scope: typeof r.scope === "string" ? r.scope : "",
  };
}

// The stored record's writes and removals, one after another: the native
// side runs two credential calls in no fixed order, and a removal that
// overtook a write would leave a signed-out session stored.
let recordStore: Promise<unknown> = Promise.resolve();
function inStoreOrder<T>(op: () => Promise<T>): Promise<T> {
  const run = recordStore.then(op, op);
  recordStore = run.catch(() => undefined);
  return run;
}

// Sign-outs so far: a refresh that began before one never stores its tokens.
let signOuts = 0;

async function saveRecord(record: StoredTokens): Promise<void> {
  await inStoreOrder(() => writeItem(TOKENS_KEY, JSON.stringify(record)));
  cached = record;
  setSupabaseToken(record.access_token);
  log.debug("[auth] Tokens saved to keychain");
}

async function clearRecord(): Promise<void> {
  await inStoreOrder(() => removeItem(TOKENS_KEY));
  cached = null;
  setSupabaseToken(null);
  log.debug("[auth] Tokens cleared from keychain");
}

// Puts the store back to the session held when its turn comes (after a
// write that lost to a sign-out or a sign-in).
async function putBackRecord(): Promise<void> {
  await inStoreOrder(() => {
    const now = cached;
    return now ? writeItem(TOKENS_KEY, JSON.stringify(now)) : removeItem(TOKENS_KEY);
  }).catch(() => undefined);
}

function buildRecord(
  answer: oauth.TokenEndpointResponse,
  refreshTokenFallback: string,
  scopeFallback: string,
): StoredTokens {
  return {
    access_token: answer.access_token,
    refresh_token: answer.refresh_token ?? refreshTokenFallback,
    // whole seconds: a fractional lifetime is cut to the second before
    expires_at_unix_seconds: Math.floor(nowSeconds() + (answer.expires_in ?? 3600)),
    token_type: answer.token_type.toLowerCase(),
    scope: answer.scope ?? scopeFallback,
  };
}

// ---- start-up ----

function takeDeepLinks(urls: unknown, label: string): void {
  const list = Array.isArray(urls) ? urls : typeof urls === "string" ? [urls] : [];
  for (const url of list) {
    if (typeof url !== "string" || !url.includes("/oauth/callback")) continue;
    log.debug(`${label}${withoutQuery(url)}`);
    deliverCallback(url);
  }
}

export async function init(): Promise<void> {
  // The stored record is read while the deep links are taken: the two do not
  // wait for each other. The first start takes the read begun as the page loaded.
  const reading = takeEarlyStoredRecord() ?? readStoredRecord();
  if (!captureStarted) {
    captureStarted = true;
    const current = deepLinkGetCurrent().then(
      (urls) => takeDeepLinks(urls, "[auth] Cold-start deep link: "),
      (err: unknown) => log.error(`[auth] Cold-start deep link check failed: ${errorMessage(err)}`),
    );
    const listening = listenNative("deep-link://new-url", (urls) => takeDeepLinks(urls, "[auth] Deep link received: "));
    await Promise.all([current, listening]);
    log.debug("[auth] Deep link listener registered");
  }
  const stored = await reading;
  if (stored === null) {
    cached = null;
    log.debug("[auth] No stored session found");
    return;
  }
  const record = parseRecord(stored);
  if (!record) {
    log.debug("[auth] Failed to parse stored tokens — clearing");
    await clearRecord();
    return;
  }
  cached = record;
  setSupabaseToken(record.access_token);
  log.debug(`[auth] Loaded stored session (expires_at=${record.expires_at_unix_seconds})`);
}

// ---- sign-in ----

function randomBase64Url(bytes: number): string {
  const data = crypto.getRandomValues(new Uint8Array(bytes));
  let binary = "";
  for (const b of data) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

function makeVerifier(): string {
  const verifier = randomBase64Url(64).slice(0, 64);
  if (verifier.length < 43 || verifier.length > 128) throw new Error("PKCE verifier length must be 43–128");
  return verifier;
}

function validateCallback(as: oauth.AuthorizationServer, callback: string, state: string): URLSearchParams {
  try {
    return oauth.validateAuthResponse(as, client, new URL(callback), state);
  } catch (err) {
    if (err instanceof oauth.AuthorizationResponseError) {
      const description = err.error_description ? ` — ${err.error_description}` : "";
      throw new OAuthCodeExchangeError(`Authorization failed: ${err.error}${description}`);
    }
    if (err instanceof Error && err.message.includes("state")) throw new OAuthStateMismatchError(err.message);
    throw err;
  }
}

// Abandons the sign-in under way (its wait for the browser included): it
// returns a `SignInCancelledError`, and the next press starts a fresh one.
export function cancelSignIn(): void {
  if (!signingIn) return;
  signInAttempt += 1;
  signingIn = false;
  log.info("[auth] Sign-in cancelled");
  abandonWait(new SignInCancelledError());
}

// The code of the error a sign-in fails with when no browser could be opened.
export const BROWSER_UNAVAILABLE = "BROWSER_UNAVAILABLE";

// How a sign-in reaches the issuer's sign-in page: the system browser, or
// (the development service's demo login) the program itself.
export type AuthorizationOpener = (authorizationUrl: string) => Promise<void>;

const openInBrowser: AuthorizationOpener = async (href) => {
  try {
    await openUrl(href);
  } catch (err) {
    throw Object.assign(new Error(`Could not open the browser: ${errorMessage(err)}`), { code: BROWSER_UNAVAILABLE });
  }
  log.info("[auth] Browser opened — waiting for deep-link callback");
};

export async function signIn(
  loginHint?: string,
  open: AuthorizationOpener = openInBrowser,
): Promise<{ error: Error | null }> {
  if (signingIn) return { error: new Error("Sign-in already in progress") };
  signingIn = true;
  const attempt = ++signInAttempt;
  const going = () => {
    if (attempt !== signInAttempt) throw new SignInCancelledError();
  };
  log.info("[auth] Starting sign-in flow");
  try {
    const as = await getAuthorizationServer();
    going();
    if (!as.authorization_endpoint) throw new Error("Discovery document missing authorization_endpoint");

    const verifier = makeVerifier();
    const state = randomBase64Url(32);
    await writeItem(VERIFIER_KEY, verifier);
    await writeItem(STATE_KEY, state);

    const url = new URL(as.authorization_endpoint);
    url.searchParams.set("response_type", "code");
    url.searchParams.set("client_id", settings.oauthClientId);
    url.searchParams.set("redirect_uri", OAUTH_REDIRECT_URI);
    url.searchParams.set("scope", OAUTH_SCOPE);
    url.searchParams.set("state", state);
    url.searchParams.set("code_challenge", await oauth.calculatePKCECodeChallenge(verifier));
    url.searchParams.set("code_challenge_method", "S256");
    if (loginHint) url.searchParams.set("login_hint", loginHint);
    log.debug(`[auth] Authorization URL: ${withoutQuery(url.href)}`);

    // A callback left over from an earlier attempt (or the link that started
    // the program) belongs to no verifier of ours: only this attempt's counts.
    clearBufferedCallback();
    going();
    await open(url.href);
    going();

    const callback = await waitForCallback(CALLBACK_TIMEOUT_MS);
    going();
    log.info(`[auth] Callback received: ${withoutQuery(callback)}`);

    const storedState = await takeItem(STATE_KEY);
    if (!storedState) throw new OAuthStateMismatchError("No stored state found");
    const storedVerifier = await takeItem(VERIFIER_KEY);
    if (!storedVerifier) throw new OAuthCodeExchangeError("No PKCE verifier found");

    const params = validateCallback(as, callback, storedState);
    log.debug("[auth] Authorization response validated");
    log.info("[auth] Exchanging authorization code for tokens");

    const response = await oauth.authorizationCodeGrantRequest(
      as,
      client,
      oauth.None(),
      params,
      OAUTH_REDIRECT_URI,
      storedVerifier,
      httpOptions(),
    );
    const answer = await oauth.processAuthorizationCodeResponse(as, client, response);
    going();
    await saveRecord(buildRecord(answer, "", OAUTH_SCOPE));
    log.info("[auth] Sign-in complete — tokens stored");
    fire("signed-in");
    return { error: null };
  } catch (err) {
    const error = err instanceof Error ? err : new Error(errorMessage(err));
    if (error instanceof SignInCancelledError) return { error };
    const code = (error as { code?: unknown }).code;
    log.error(`[auth] Sign-in failed: ${error.message} (code=${typeof code === "string" ? code : "none"})`);
    return { error };
  } finally {
    if (attempt === signInAttempt) signingIn = false;
  }
}

// ---- tokens ----

// A refresh that the token endpoint refused: only then is the session over.
class RefreshRefused extends Error {}

// A status of the token endpoint that refuses the refresh token (not a
// passing failure of the service: no answer, 408, 429 and 5xx are passing).
function refusedStatus(status: number): boolean {
  return status >= 400 && status < 500 && status !== 408 && status !== 429;
}

async function refreshOnce(record: StoredTokens): Promise<StoredTokens | null> {
  const signOutsBefore = signOuts;
  // A sign-out or a new sign-in since this refresh began wins over it.
  const overtaken = () => cached !== record || signOuts !== signOutsBefore;
  try {
    if (!record.refresh_token) throw new RefreshRefused("No refresh token stored");
    const as = await getAuthorizationServer();
    log.info("[auth] Refreshing access token");
    const response = await oauth.refreshTokenGrantRequest(
      as,
      client,
      oauth.None(),
      record.refresh_token,
      httpOptions(),
    );
    let answer: oauth.TokenEndpointResponse;
    try {
      answer = await oauth.processRefreshTokenResponse(as, client, response);
    } catch (err) {
      if (refusedStatus(response.status)) throw new RefreshRefused(errorMessage(err));
      throw err;
    }
    const next = buildRecord(answer, record.refresh_token, "");
    if (overtaken()) return null;
    let stored = true;
    try {
      await inStoreOrder(() => writeItem(TOKENS_KEY, JSON.stringify(next)));
    } catch (err) {
      // The new tokens work; only the stored copy is old.
      stored = false;
      log.warn(`[auth] Refreshed tokens could not be stored: ${errorMessage(err)}`);
    }
    // One that came while the tokens were being written wins too: the store
    // holds again what it held for the session in force.
    if (overtaken()) {
      if (stored) await putBackRecord();
      return null;
    }
    cached = next;
    setSupabaseToken(next.access_token);
    if (stored) log.debug("[auth] Tokens saved to keychain");
    fire("token-refreshed");
    log.info("[auth] Token refresh succeeded");
    return next;
  } catch (err) {
    if (err instanceof RefreshRefused) {
      log.warn(`[auth] Refresh failed unexpectedly: ${err.message}`);
      if (cached === record) {
        await clearRecord();
        fire("signed-out");
      }
      return null;
    }
    // No answer, or a passing failure of the service: the session stays.
    log.warn(`[auth] Refresh could not be completed (${errorMessage(err)}); keeping the stored session`);
    return null;
  }
}

// One refresh at a time; callers meanwhile share its outcome.
function refreshTokens(): Promise<StoredTokens | null> {
  if (refreshInFlight) return refreshInFlight;
  const record = cached;
  if (!record) return Promise.resolve(null);
  const running = refreshOnce(record).finally(() => {
    if (refreshInFlight === running) refreshInFlight = null;
  });
  refreshInFlight = running;
  return running;
}

export async function getAccessToken(): Promise<string | null> {
  const record = cached;
  if (!record) return null;
  if (record.expires_at_unix_seconds - nowSeconds() > REFRESH_MARGIN_SECONDS) return record.access_token;
  log.debug("[auth] Access token expiring soon — refreshing proactively");
  const next = await refreshTokens();
  if (next) return next.access_token;
  // Not refreshed: the token still held serves while it has not expired.
  const still = cached;
  return still && still.expires_at_unix_seconds > nowSeconds() ? still.access_token : null;
}

export async function forceRefresh(): Promise<StoredTokens | null> {
  if (!cached) return null;
  return refreshTokens();
}

// The access token held now, without any request (a start without the
// network uses it as it stands): null when signed out.
export function heldSession(): { accessToken: string; expired: boolean } | null {
  const record = cached;
  return record ? { accessToken: record.access_token, expired: record.expires_at_unix_seconds <= nowSeconds() } : null;
}

export function getUserFromToken(): TokenUser | null {
  return cached ? tokenUserFromToken(cached.access_token) : null;
}

export function isAuthenticated(): boolean {
  return cached !== null;
}

// ---- sign-out ----

export async function signOut(): Promise<void> {
  signOuts += 1;
  const record = cached;
  if (record?.access_token) {
    let endpoint = `${settings.oidcIssuer}/logout`;
    try {
      const as = await getAuthorizationServer();
      if (as.end_session_endpoint) endpoint = as.end_session_endpoint;
    } catch {
      // the issuer's /logout
    }
    try {
      const response = await fetch(endpoint, {
        method: "POST",
        headers: { Authorization: `Bearer ${record.access_token}` },
      });
      if (response.ok) log.debug("[auth] Server-side sign-out acknowledged");
      else log.warn(`[auth] Server-side sign-out returned ${response.status}; proceeding with local clear`);
    } catch (err) {
      log.warn(`[auth] Server-side sign-out failed (${errorMessage(err)}); proceeding with local clear`);
    }
  }
  await clearRecord();
  fire("signed-out");
  log.info("[auth] Signed out");
}

// ---- the scheduler's request ----

let refreshListenerInstalled = false;

// Installed once at boot: the native scheduler asks for a refresh while fewer
// than 300 s remain; the refresh itself happens once 60 s or fewer are left.
export async function listenTokenRefreshNeeded(): Promise<void> {
  if (refreshListenerInstalled) return;
  refreshListenerInstalled = true;
  await listenNative("scheduler://token-refresh-needed", () => {
    log.info("[scheduler] Token refresh needed — triggering proactive refresh");
    getAccessToken().then(
      (token) => {
        if (token) {
          setSupabaseToken(token);
          log.info("[scheduler] Token refreshed and Supabase client rebuilt");
        } else {
          log.warn("[scheduler] Proactive refresh returned no token");
        }
      },
      (err) => log.warn(`[scheduler] Proactive refresh failed: ${errorMessage(err)}`),
    );
  });
}
