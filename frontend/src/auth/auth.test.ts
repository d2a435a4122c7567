// @vitest-environment node
// The auth module against a real issuer on 127.0.0.1 and the native side's
// credential store, driven through the page's real bridge.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { CLIENT_ID, installApp, microtasks, pointSettingsAt, until, type Browser } from "../test/harness";
import type { FakeNative } from "../test/native";
import { TestService } from "../test/service";

type Auth = typeof import("./index");

let service: TestService;
let auth: Auth;
let native: FakeNative;
let browser: Browser;
let events: string[];

const TOKENS = "heathstall_oauth_tokens";
const now = () => Math.floor(Date.now() / 1000);

beforeAll(async () => {
  service = await TestService.start(CLIENT_ID);
});
afterAll(() => service.stop());

// A new process: fresh modules, the native side, settings naming the service.
async function start(setup: (native: FakeNative) => void = () => undefined): Promise<void> {
  vi.resetModules();
  pointSettingsAt(service);
  ({ native, browser } = installApp(service));
  setup(native);
  auth = await import("./index");
  events = [];
  for (const e of ["signed-in", "signed-out", "token-refreshed"] as const) auth.subscribe(e, () => events.push(e));
  await auth.init();
}

// A stored session whose access token expires in `seconds`.
function storedSession(seconds: number, refresh = true) {
  const tokens = service.issueTokens();
  const record = {
    access_token: tokens.access_token,
    refresh_token: refresh ? tokens.refresh_token : "",
    expires_at_unix_seconds: now() + seconds,
    token_type: "bearer",
    scope: "email profile",
  };
  return { record, setup: (n: FakeNative) => n.keychain.set(TOKENS, JSON.stringify(record)) };
}

function storedRecord(): Record<string, unknown> | null {
  const text = native.keychain.get(TOKENS);
  return text === undefined ? null : (JSON.parse(text) as Record<string, unknown>);
}

beforeEach(() => service.reset());
afterEach(() => vi.useRealTimers());

describe("sign-in", () => {
  it("runs the code flow with PKCE in the browser and stores the record", async () => {
    await start();
    const result = await auth.signIn("anna@example.co.uk");
    expect(result).toEqual({ error: null });

    // The authorization URL: the discovered endpoint and the parameters in order.
    const url = new URL(browser.opened[0]);
    expect(`${url.origin}${url.pathname}`).toBe(`${service.issuer}/authorize`);
    expect([...url.searchParams.keys()]).toEqual([
      "response_type",
      "client_id",
      "redirect_uri",
      "scope",
      "state",
      "code_challenge",
      "code_challenge_method",
      "login_hint",
    ]);
    expect(url.searchParams.get("redirect_uri")).toBe("uk.heathstall.desktop://oauth/callback");
    expect(url.searchParams.get("scope")).toBe("email profile");
    expect(url.searchParams.get("code_challenge_method")).toBe("S256");
    expect(url.searchParams.get("state")).toMatch(/^[A-Za-z0-9_-]{43}$/);

    // The verifier and state were written, then taken when the callback was handled.
    const written = native.callsOf("keychain_set_item").map((c) => [c.args.key, String(c.args.value).length]);
    expect(written).toEqual([
      ["heathstall_oauth_code_verifier", 64],
      ["heathstall_oauth_state", 43],
      [TOKENS, expect.any(Number)],
    ]);
    expect(native.keychain.has("heathstall_oauth_code_verifier")).toBe(false);
    expect(native.keychain.has("heathstall_oauth_state")).toBe(false);

    const record = storedRecord()!;
    expect(Object.keys(record)).toEqual([
      "access_token",
      "refresh_token",
      "expires_at_unix_seconds",
      "token_type",
      "scope",
    ]);
    expect(record.token_type).toBe("bearer");
    expect(record.expires_at_unix_seconds).toBeGreaterThanOrEqual(now() + 3600 - 2);
    expect(auth.isAuthenticated()).toBe(true);
    expect(auth.getUserFromToken()).toMatchObject({ id: service.user.id, email: "anna@example.co.uk" });
    expect(await auth.getAccessToken()).toBe(record.access_token);
    expect(events).toEqual(["signed-in"]);
    expect(service.tokenRequests.authorization_code).toBe(1);
  });

  it("never logs a token, the verifier, the state, the code or a URL's query", async () => {
    await start();
    await auth.signIn("anna@example.co.uk");
    const secrets = [
      ...native.callsOf("keychain_set_item").map((c) => String(c.args.value)),
      ...Object.values(storedRecord()!).map(String),
      new URL(browser.opened[0]).searchParams.get("code_challenge")!,
    ].filter((s) => s.length > 12);
    const lines = native.logs.map((l) => l.message);
    expect(lines).toContain("[auth] Sign-in complete — tokens stored");
    expect(lines).toContain(`[auth] Authorization URL: ${service.issuer}/authorize`);
    expect(lines).toContain("[auth] Callback received: uk.heathstall.desktop://oauth/callback");
    for (const line of lines) {
      expect(line).not.toContain("?");
      for (const secret of secrets) expect(line).not.toContain(secret);
    }
  });

  it("a second sign-in while one runs is refused and nothing else happens", async () => {
    await start();
    const first = auth.signIn();
    const second = await auth.signIn();
    expect(second.error?.message).toBe("Sign-in already in progress");
    expect(await first).toEqual({ error: null });
    expect(browser.opened).toHaveLength(1);
  });

  it.each([
    {
      name: "an answer without refresh_token stores the empty text",
      switches: { omitRefreshToken: true },
      check: (r: Record<string, unknown>) => expect(r.refresh_token).toBe(""),
    },
    {
      name: "an answer without expires_in gives 3,600 s",
      switches: { omitExpiresIn: true },
      check: (r: Record<string, unknown>) => {
        const left = Number(r.expires_at_unix_seconds) - now();
        expect(left).toBeGreaterThan(3590);
        expect(left).toBeLessThanOrEqual(3600);
      },
    },
  ])("$name", async ({ switches, check }) => {
    await start();
    Object.assign(service.switches, switches);
    expect(await auth.signIn()).toEqual({ error: null });
    check(storedRecord()!);
  });

  it.each([
    {
      name: "the issuer answers the authorization with an error",
      arrange: () =>
        (service.switches.authorizeError = { error: "access_denied", error_description: "User cancelled" }),
      error: [
        "OAuthCodeExchangeError",
        "OAUTH_CODE_EXCHANGE_ERROR",
        "Authorization failed: access_denied — User cancelled",
      ],
    },
    {
      name: "a credential write fails",
      arrange: () =>
        native.on("keychain_set_item", () => {
          throw new Error("Couldn't access platform secure storage");
        }),
      error: [
        "KeychainError",
        "KEYCHAIN_ERROR",
        `Failed to write keychain key "heathstall_oauth_code_verifier": Couldn't access platform secure storage`,
      ],
    },
    {
      name: "the stored state is gone",
      arrange: () =>
        native.on("keychain_get_item", (args) =>
          args.key === "heathstall_oauth_state" ? null : (native.keychain.get(String(args.key)) ?? null),
        ),
      error: ["OAuthStateMismatchError", "OAUTH_STATE_MISMATCH", "No stored state found"],
    },
  ])("fails cleanly when $name", async ({ arrange, error }) => {
    await start();
    arrange();
    const result = await auth.signIn();
    expect(result.error).not.toBeNull();
    const { name, code, message } = result.error as Error & { code: string };
    expect([name, code, message]).toEqual(error);
    expect(auth.isAuthenticated()).toBe(false);
    expect(native.logs.map((l) => l.message)).toContain(`[auth] Sign-in failed: ${message} (code=${code})`);
    // the flag is down again
    service.reset();
    native.on("keychain_set_item", (args) => void native.keychain.set(String(args.key), String(args.value)));
    native.on("keychain_get_item", (args) => native.keychain.get(String(args.key)) ?? null);
    expect(await auth.signIn()).toEqual({ error: null });
  });

  it("a discovery that fails names the issuer", async () => {
    vi.resetModules();
    const down = await TestService.start(CLIENT_ID);
    await down.stop();
    pointSettingsAt(down);
    ({ native, browser } = installApp(null));
    auth = await import("./index");
    await auth.init();
    const { error } = await auth.signIn();
    expect(error?.name).toBe("OAuthDiscoveryError");
    expect(error?.message).toMatch(new RegExp(`^Failed to fetch OIDC discovery from ${down.issuer}: `));
    expect(browser.opened).toEqual([]);
  });
});

describe("the callback", () => {
  const staleCallback = () =>
    `uk.heathstall.desktop://oauth/callback?code=old&state=${"s".repeat(43)}&iss=${encodeURIComponent(service.issuer)}`;

  it("a link that started the program does not spoil the next sign-in", async () => {
    await start((n) => n.on("plugin:deep-link|get_current", () => [staleCallback()]));
    expect(native.logs.map((l) => l.message)).toContain(
      "[auth] Cold-start deep link: uk.heathstall.desktop://oauth/callback",
    );
    expect(await auth.signIn()).toEqual({ error: null });
    expect(await auth.signIn()).toEqual({ error: null });
  });

  it("a callback arriving while no sign-in waits is dropped by the next sign-in", async () => {
    await start();
    native.emit("deep-link://new-url", [staleCallback()]);
    expect(await auth.signIn()).toEqual({ error: null });
  });

  it("a stale callback that reaches a waiting sign-in fails it on the state; the next one works", async () => {
    await start();
    browser.answers = false;
    const waiting = auth.signIn();
    await until(() => browser.opened.length === 1, "the browser");
    await until(() => native.logs.some((l) => l.message.startsWith("[auth] Browser opened")), "the wait");
    native.emit("deep-link://new-url", [staleCallback()]);
    const { error } = await waiting;
    expect(error?.name).toBe("OAuthStateMismatchError");
    // the stored state and verifier are gone, so the next sign-in starts afresh
    expect(native.keychain.has("heathstall_oauth_state")).toBe(false);
    expect(native.keychain.has("heathstall_oauth_code_verifier")).toBe(false);
    browser.answers = true;
    expect(await auth.signIn()).toEqual({ error: null });
  });

  it("a sign-in cancelled while it waits for the browser ends as cancelled, and the next one starts afresh", async () => {
    await start();
    browser.answers = false;
    const waiting = auth.signIn();
    await until(() => native.logs.some((l) => l.message.startsWith("[auth] Browser opened")), "the wait");
    auth.cancelSignIn();
    const { error } = await waiting;
    expect(error).toBeInstanceOf(auth.SignInCancelledError);
    // a cancel is the user's choice, not a failure
    expect(native.logs.some((l) => l.message.startsWith("[auth] Sign-in failed"))).toBe(false);
    browser.answers = true;
    expect(await auth.signIn()).toEqual({ error: null });
    expect(new URL(browser.opened[1]).searchParams.get("state")).not.toBe(
      new URL(browser.opened[0]).searchParams.get("state"),
    );
  });

  it("a deep link without /oauth/callback is ignored", async () => {
    await start();
    browser.answers = false;
    const waiting = auth.signIn();
    await until(() => native.logs.some((l) => l.message.startsWith("[auth] Browser opened")), "the wait");
    native.emit("deep-link://new-url", ["uk.heathstall.desktop://somewhere/else?x=1"]);
    await microtasks();
    const redirect = await service.browse(browser.opened[0]);
    native.emit("deep-link://new-url", [redirect]);
    expect(await waiting).toEqual({ error: null });
  });

  it("a sign-in whose browser tab was closed gives up after 10 minutes", async () => {
    await start();
    browser.answers = false;
    let opened!: () => void;
    const browserOpened = new Promise<void>((r) => (opened = r));
    native.on("plugin:opener|open_url", () => {
      vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
      opened();
      return null;
    });
    let outcome: { error: Error | null } | undefined;
    void auth.signIn().then((r) => (outcome = r));
    await browserOpened;
    for (let i = 0; i < 100 && !native.logs.some((l) => l.message.startsWith("[auth] Browser opened")); i++) {
      await microtasks(20);
    }
    await vi.advanceTimersByTimeAsync(auth.CALLBACK_TIMEOUT_MS - 1);
    expect(outcome).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    vi.useRealTimers();
    await until(() => outcome !== undefined, "the sign-in's end");
    expect(outcome!.error).toBeInstanceOf(auth.OAuthCodeExchangeError);
    expect(outcome!.error?.message).toBe("Timed out waiting for the sign-in callback");
    // no longer in progress
    native.on("plugin:opener|open_url", (args) => {
      void service.browse(String(args.url)).then((r) => native.emit("deep-link://new-url", [r]));
      return null;
    });
    expect(await auth.signIn()).toEqual({ error: null });
  });
});

describe("tokens", () => {
  it("a stored session loads without any request", async () => {
    const { record, setup } = storedSession(3000);
    await start(setup);
    expect(auth.isAuthenticated()).toBe(true);
    expect(await auth.getAccessToken()).toBe(record.access_token);
    expect(service.requests).toEqual([]);
    expect(native.logs.map((l) => l.message)).toContain(
      `[auth] Loaded stored session (expires_at=${record.expires_at_unix_seconds})`,
    );
  });

  it("the first start takes the record read as the page loaded; a later one reads it again", async () => {
    const { record, setup } = storedSession(3000);
    vi.resetModules();
    pointSettingsAt(service);
    ({ native, browser } = installApp(service));
    setup(native);
    // the entry's first module starts the read while the bundle is evaluated
    vi.stubGlobal("location", new URL("heathstall://localhost/index.html"));
    await import("../early");
    vi.unstubAllGlobals();
    auth = await import("./index");
    const reads = () => native.callsOf("keychain_get_item").filter((c) => c.args.key === TOKENS).length;
    expect(reads()).toBe(1);
    await auth.init();
    expect(reads()).toBe(1);
    expect(await auth.getAccessToken()).toBe(record.access_token);
    await auth.init();
    expect(reads()).toBe(2);
  });

  it("a stored record that is not JSON is cleared", async () => {
    await start((n) => n.keychain.set(TOKENS, "{not json"));
    expect(auth.isAuthenticated()).toBe(false);
    expect(native.keychain.has(TOKENS)).toBe(false);
    expect(await auth.getAccessToken()).toBeNull();
  });

  it.each([
    { left: 61, refreshes: false },
    { left: 60, refreshes: true },
  ])("with $left s left, getAccessToken refreshes: $refreshes", async ({ left, refreshes }) => {
    vi.useFakeTimers({ toFake: ["Date"], now: new Date("2030-01-01T00:00:00Z") });
    const { record, setup } = storedSession(left);
    await start(setup);
    const token = await auth.getAccessToken();
    expect(service.tokenRequests.refresh_token).toBe(refreshes ? 1 : 0);
    expect(token === record.access_token).toBe(!refreshes);
    expect(events).toEqual(refreshes ? ["token-refreshed"] : []);
  });

  it("three callers near expiry share one refresh and its token", async () => {
    const { record, setup } = storedSession(30);
    await start(setup);
    let release!: () => void;
    service.switches.holdRefresh = new Promise<void>((r) => (release = r));
    const calls = [auth.getAccessToken(), auth.getAccessToken(), auth.getAccessToken()];
    await until(() => service.tokenRequests.refresh_token === 1, "the refresh request");
    release();
    const tokens = await Promise.all(calls);
    expect(service.tokenRequests.refresh_token).toBe(1);
    expect(new Set(tokens).size).toBe(1);
    expect(tokens[0]).not.toBe(record.access_token);
    const stored = storedRecord()!;
    expect(stored.access_token).toBe(tokens[0]);
    // the rotated refresh token replaces the old one
    expect(stored.refresh_token).not.toBe(record.refresh_token);
    expect(events).toEqual(["token-refreshed"]);
  });

  it.each([
    { mode: "refuse", refused: true },
    { mode: "unavailable", refused: false },
    { mode: "rate-limited", refused: false },
    { mode: "drop", refused: false },
  ] as const)("a refresh answered by '$mode': session ends only when refused ($refused)", async ({ mode, refused }) => {
    const { record, setup } = storedSession(30);
    await start(setup);
    service.switches.refresh = mode;
    const token = await auth.getAccessToken();
    expect(service.tokenRequests.refresh_token).toBe(1);
    if (refused) {
      expect(token).toBeNull();
      expect(auth.isAuthenticated()).toBe(false);
      expect(native.keychain.has(TOKENS)).toBe(false);
      expect(events).toEqual(["signed-out"]);
    } else {
      // the old token serves while it has not expired; the record stays
      expect(token).toBe(record.access_token);
      expect(auth.isAuthenticated()).toBe(true);
      expect(storedRecord()).toEqual(record);
      expect(events).toEqual([]);
      expect(await auth.forceRefresh()).toBeNull();
      expect(auth.isAuthenticated()).toBe(true);
    }
  });

  it("an expired token with the issuer unreachable gives no token but keeps the session", async () => {
    const { record, setup } = storedSession(-5);
    await start(setup);
    service.switches.refresh = "drop";
    expect(await auth.getAccessToken()).toBeNull();
    expect(storedRecord()).toEqual(record);
    expect(events).toEqual([]);
    // once the issuer answers again, the session goes on
    service.switches.refresh = "ok";
    expect(await auth.getAccessToken()).toMatch(/\./);
    expect(events).toEqual(["token-refreshed"]);
  });

  it("a refresh answered without a refresh token keeps the previous one, and the next refresh uses it", async () => {
    const { record, setup } = storedSession(30);
    await start(setup);
    service.switches.omitRefreshToken = true;
    const first = await auth.forceRefresh();
    expect(first?.access_token).not.toBe(record.access_token);
    expect(first?.refresh_token).toBe(record.refresh_token);
    expect(storedRecord()?.refresh_token).toBe(record.refresh_token);
    // the issuer rotates again: the kept refresh token is the one it takes
    service.switches.omitRefreshToken = false;
    const second = await auth.forceRefresh();
    expect(second?.access_token).toMatch(/\./);
    expect(second?.refresh_token).not.toBe(record.refresh_token);
    expect(service.tokenRequests.refresh_token).toBe(2);
    expect(auth.isAuthenticated()).toBe(true);
    expect(events).toEqual(["token-refreshed", "token-refreshed"]);
  });

  it("an empty refresh token ends the session without a token request", async () => {
    const { setup } = storedSession(30, false);
    await start(setup);
    expect(await auth.getAccessToken()).toBeNull();
    expect(service.tokenRequests.refresh_token).toBe(0);
    expect(events).toEqual(["signed-out"]);
  });

  it("an issuer whose clock is two hours behind: its token, past its exp here, serves its whole lifetime", async () => {
    service.switches.clockOffsetSeconds = -2 * 3600;
    const { setup } = storedSession(30);
    await start(setup);
    const token = await auth.getAccessToken();
    expect(service.tokenRequests.refresh_token).toBe(1);
    const claims = JSON.parse(Buffer.from(token!.split(".")[1], "base64url").toString()) as { exp: number };
    expect(claims.exp).toBeLessThan(now());
    // counted from the answer: no further refresh, from a caller or the scheduler
    expect(await auth.getAccessToken()).toBe(token);
    await auth.listenTokenRefreshNeeded();
    native.emit("scheduler://token-refresh-needed", null);
    await until(() => native.logs.some((l) => l.message.startsWith("[scheduler] ") && !l.message.includes("needed")));
    expect(service.tokenRequests.refresh_token).toBe(1);
    expect(auth.heldSession()).toEqual({ accessToken: token, expired: false });
    expect(auth.isAuthenticated()).toBe(true);
    expect(events).toEqual(["token-refreshed"]);
  });

  it("the scheduler's request refreshes only near expiry", async () => {
    const { setup } = storedSession(45);
    await start(setup);
    await auth.listenTokenRefreshNeeded();
    native.emit("scheduler://token-refresh-needed", null);
    await until(() => native.logs.some((l) => l.message === "[scheduler] Token refreshed and Supabase client rebuilt"));
    expect(service.tokenRequests.refresh_token).toBe(1);
    expect(auth.currentSupabaseToken()).toBe(storedRecord()!.access_token);
  });
});

describe("sign-out", () => {
  it.each([
    { name: "at the discovered end-session endpoint", endSession: true, path: "/auth/v1/logout" },
    { name: "at the issuer's /logout without one", endSession: false, path: "/auth/v1/logout" },
  ])("ends the session $name and clears the record", async ({ endSession, path }) => {
    const { record, setup } = storedSession(3000);
    await start(setup);
    service.switches.endSession = endSession;
    await auth.signOut();
    expect(service.requests.filter((r) => r.method === "POST").map((r) => r.path)).toEqual([path]);
    expect(service.logouts).toEqual([`Bearer ${record.access_token}`]);
    expect(native.keychain.has(TOKENS)).toBe(false);
    expect(auth.isAuthenticated()).toBe(false);
    expect(auth.currentSupabaseToken()).toBeNull();
    expect(events).toEqual(["signed-out"]);
  });

  it("while the service cannot be reached still signs out", async () => {
    const { setup } = storedSession(3000);
    vi.resetModules();
    const down = await TestService.start(CLIENT_ID);
    await down.stop();
    pointSettingsAt(down);
    ({ native, browser } = installApp(null));
    setup(native);
    auth = await import("./index");
    events = [];
    auth.subscribe("signed-out", () => events.push("signed-out"));
    await auth.init();
    await auth.signOut();
    expect(events).toEqual(["signed-out"]);
    expect(native.keychain.has(TOKENS)).toBe(false);
    expect(native.logs.some((l) => l.message.startsWith("[auth] Server-side sign-out failed ("))).toBe(true);
  });
});
