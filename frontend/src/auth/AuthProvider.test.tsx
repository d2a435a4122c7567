// The authentication context against the test service's data API and the
// native stand-in: the account choice, the session-context pushes and their
// order, refresh and sign-out.
import { act, render, screen } from "@testing-library/react";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { CLIENT_ID, installApp, pointSettingsAt, until } from "../test/harness";
import { deferred, settle, type FakeNative } from "../test/native";
import { TestService, type MembershipRow } from "../test/service";

type AuthArea = typeof import("./index");
type AppArea = typeof import("../shared");

let service: TestService;
let native: FakeNative;
let auth: AuthArea;
let app: AppArea;

const now = () => Math.floor(Date.now() / 1000);
const ACC_A = "aaaaaaaa-0000-4000-8000-000000000001";
const ACC_B = "bbbbbbbb-0000-4000-8000-000000000002";

function membership(id: string, slug: string, name: string | null, role = "member", personal = false): MembershipRow {
  return { account_id: id, account_role: role, accounts: { id, name, slug, is_personal_account: personal } };
}

beforeAll(async () => {
  service = await TestService.start(CLIENT_ID);
});
afterAll(() => service.stop());
beforeEach(() => {
  service.reset();
  // the last known accounts of earlier tests would stand in
  localStorage.clear();
});

// A new process with a stored session (expiring in `seconds`) and the stored UI choice.
async function start(opts: { seconds?: number; storedAccount?: string | null; signedIn?: boolean } = {}) {
  vi.resetModules();
  pointSettingsAt(service);
  ({ native } = installApp(service));
  if (opts.signedIn !== false) {
    const tokens = service.issueTokens();
    native.keychain.set(
      "heathstall_oauth_tokens",
      JSON.stringify({
        access_token: tokens.access_token,
        refresh_token: tokens.refresh_token,
        expires_at_unix_seconds: now() + (opts.seconds ?? 3000),
        token_type: "bearer",
        scope: "email profile",
      }),
    );
  }
  if (opts.storedAccount !== undefined) {
    native.store.set("ui-store", { state: { activeAccountId: opts.storedAccount }, version: 0 });
  }
  auth = await import("./index");
  app = await import("../shared");
  await auth.init();
}

function Probe() {
  const ctx = auth.useAuth();
  return (
    <div>
      <span data-testid="state">
        {ctx.isLoading ? "loading" : ctx.isAuthenticated ? `in:${ctx.activeAccountId}:${ctx.activeAccountRole}` : "out"}
      </span>
      <span data-testid="names">{ctx.accounts.map((a) => a.accountName).join(",")}</span>
      <button type="button" onClick={() => ctx.setActiveAccount(ACC_A)}>
        to A
      </button>
      <button type="button" onClick={() => ctx.setActiveAccount("unknown")}>
        to unknown
      </button>
    </div>
  );
}

function mount() {
  return render(
    <app.QueryProvider>
      <auth.AuthProvider>
        <Probe />
      </auth.AuthProvider>
    </app.QueryProvider>,
  );
}

const state = () => screen.getByTestId("state").textContent;
const pushes = () =>
  native.calls
    .filter((c) => c.cmd === "vdk_set_session_context" || c.cmd === "vdk_clear_session_context")
    .map((c) => (c.cmd === "vdk_clear_session_context" ? "clear" : String(c.args.accountId)));

describe("the authentication context", () => {
  it.each([
    { name: "the stored choice is among the accounts", stored: ACC_B, active: ACC_B },
    { name: "the stored choice is no longer the user's", stored: "gone", active: ACC_A },
    { name: "nothing was stored", stored: null, active: ACC_A },
  ])("when $name, the active account is the right one and is pushed", async ({ stored, active }) => {
    await start({ storedAccount: stored });
    service.switches.memberships.set(service.user.id, [
      membership(ACC_A, "alpha", "Alpha Ltd", "owner"),
      membership(ACC_B, "beta", null, "member"),
      membership("cccccccc-0000-4000-8000-000000000003", "me", "Me", "owner", true),
    ]);
    mount();
    expect(state()).toBe("loading");
    await until(() => state() !== "loading", "the load");
    expect(state()).toBe(`in:${active}:${active === ACC_A ? "owner" : "member"}`);
    // a null name shows the slug; the personal account is dropped
    expect(screen.getByTestId("names").textContent).toBe("Alpha Ltd,beta");
    expect(app.useUiStore.getState().activeAccountId).toBe(active);
    await settle();
    const pushed = native.callsOf("vdk_set_session_context").map((c) => c.args);
    expect(pushed).toEqual([
      {
        accountId: active,
        accessToken: auth.currentSupabaseToken(),
        dataPlaneUrl: app.settings.dataPlaneUrl,
        supabaseUrl: app.settings.supabaseUrl,
      },
    ]);
    expect(native.logs.map((l) => l.message)).toContain("[auth-context] Loaded 2 team account(s): alpha, beta");
  });

  it("the stored choice is compared only once the UI store has restored it", async () => {
    vi.resetModules();
    pointSettingsAt(service);
    ({ native } = installApp(service));
    const tokens = service.issueTokens();
    native.keychain.set(
      "heathstall_oauth_tokens",
      JSON.stringify({ ...tokens, expires_at_unix_seconds: now() + 3000, token_type: "bearer", scope: "" }),
    );
    const slowRead = deferred<unknown>();
    native.on("plugin:store|get", () => slowRead.promise);
    auth = await import("./index");
    app = await import("../shared");
    await auth.init();
    service.switches.memberships.set(service.user.id, [
      membership(ACC_A, "alpha", "A"),
      membership(ACC_B, "beta", "B"),
    ]);
    mount();
    await until(() => service.requests.some((r) => r.path === "/rest/v1/accounts_memberships"), "the query");
    await settle();
    expect(state()).toBe("loading");
    slowRead.resolve([{ state: { activeAccountId: ACC_B }, version: 0 }, true]);
    await until(() => state() !== "loading", "the load");
    expect(state()).toBe(`in:${ACC_B}:member`);
  });

  it.each([
    { name: "no team account", rows: [membership("p", "me", "Me", "owner", true)] },
    { name: "no membership at all", rows: [] },
  ])("a user with $name counts as not signed in, and the record stays", async ({ rows }) => {
    await start();
    service.switches.memberships.set(service.user.id, rows);
    mount();
    await until(() => state() !== "loading", "the load");
    expect(state()).toBe("out");
    expect(native.keychain.has("heathstall_oauth_tokens")).toBe(true);
    expect(native.callsOf("vdk_set_session_context")).toEqual([]);
  });

  it("without a stored session: not signed in, no query", async () => {
    await start({ signedIn: false });
    mount();
    await until(() => state() !== "loading", "the load");
    expect(state()).toBe("out");
    expect(service.requests).toEqual([]);
  });

  it("a switch pushes the new account; an unknown id changes nothing", async () => {
    await start({ storedAccount: ACC_B });
    service.switches.memberships.set(service.user.id, [
      membership(ACC_A, "alpha", "A", "owner"),
      membership(ACC_B, "beta", "B"),
    ]);
    mount();
    await until(() => state() !== "loading", "the load");
    act(() => screen.getByText("to unknown").click());
    expect(state()).toBe(`in:${ACC_B}:member`);
    act(() => screen.getByText("to A").click());
    expect(state()).toBe(`in:${ACC_A}:owner`);
    expect(app.useUiStore.getState().activeAccountId).toBe(ACC_A);
    await settle();
    expect(pushes()).toEqual([ACC_B, ACC_A]);
  });

  it("a token refresh pushes the same account with the new token", async () => {
    await start({ seconds: 30 });
    service.switches.memberships.set(service.user.id, [membership(ACC_A, "alpha", "A")]);
    mount();
    await until(() => state() !== "loading", "the load");
    await settle();
    const first = native.callsOf("vdk_set_session_context").map((c) => c.args.accessToken);
    // the load itself refreshed (30 s left): the token pushed is the new one
    expect(service.tokenRequests.refresh_token).toBe(1);
    await act(async () => {
      await auth.forceRefresh();
    });
    await settle();
    const tokens = native.callsOf("vdk_set_session_context").map((c) => c.args);
    expect(tokens.map((t) => t.accountId)).toEqual([ACC_A, ACC_A]);
    expect(tokens[1].accessToken).not.toBe(first[0]);
    expect(tokens[1].accessToken).toBe(auth.currentSupabaseToken());
  });

  it("a sign-out clears the native session, while the stored account survives", async () => {
    await start({ storedAccount: ACC_A });
    service.switches.memberships.set(service.user.id, [membership(ACC_A, "alpha", "A")]);
    mount();
    await until(() => state() !== "loading", "the load");
    await act(async () => {
      await auth.signOut();
    });
    await settle();
    expect(state()).toBe("out");
    expect(pushes()).toEqual([ACC_A, "clear"]);
    expect(app.useUiStore.getState().activeAccountId).toBe(ACC_A);
  });
});

describe("a token the service refused", () => {
  const tokensPushed = () => native.callsOf("vdk_set_session_context").map((c) => String(c.args.accessToken));

  it("a start with an expired token hands it to the outbox as it stands, from the last known accounts", async () => {
    await start({ seconds: -3600, storedAccount: ACC_A });
    const stored = auth.heldSession()!;
    expect(stored.expired).toBe(true);
    localStorage.setItem(
      `heathstall-known-accounts:${service.user.id}`,
      JSON.stringify({
        accounts: [
          { accountId: ACC_A, accountName: "Alpha", accountSlug: "alpha", role: "owner", isPersonalAccount: false },
        ],
        activeAccountId: ACC_A,
      }),
    );
    // no issuer to refresh it: the service is to judge it
    service.switches.refresh = "unavailable";
    mount();
    await until(() => tokensPushed().length > 0, "the session context");
    expect(native.callsOf("vdk_set_session_context")[0].args).toMatchObject({
      accountId: ACC_A,
      accessToken: stored.accessToken,
    });
    // the load's refresh has had its answer before the next test
    await until(
      () => native.logs.some((l) => l.message.startsWith("[auth] Refresh could not be completed")),
      "the refresh answered",
    );
  });

  it.each([
    {
      name: "the issuer answers: renewed at once, once for refusals that come together",
      modes: ["ok"] as const,
      end: "renewed",
    },
    {
      name: "the issuer cannot be reached at first: renewed when it answers",
      modes: ["unavailable", "drop", "ok"] as const,
      end: "renewed",
    },
    { name: "the issuer refuses: the session ends", modes: ["refuse"] as const, end: "signed out" },
  ])(
    "$name",
    async ({ modes, end }) => {
      await start({ storedAccount: ACC_B });
      service.switches.memberships.set(service.user.id, [
        membership(ACC_A, "alpha", "A", "owner"),
        membership(ACC_B, "beta", "B"),
      ]);
      mount();
      await until(() => state() === `in:${ACC_B}:member`, "the load");
      await settle();
      const refused = auth.currentSupabaseToken();
      expect(tokensPushed()).toEqual([refused]);
      expect(service.tokenRequests.refresh_token).toBe(0);

      service.switches.refresh = modes[0];
      act(() => {
        native.emit("outbox://token_refused", { channel: "im" });
        native.emit("outbox://token_refused", { channel: "ai" });
      });
      for (let i = 1; i < modes.length; i++) {
        await until(() => service.tokenRequests.refresh_token === i, `refresh ${i}`, 15_000);
        service.switches.refresh = modes[i];
      }
      if (end === "renewed") {
        await until(() => tokensPushed().length === 2, "the renewed token pushed", 30_000);
        expect(service.tokenRequests.refresh_token).toBe(modes.length);
        expect(tokensPushed()[1]).not.toBe(refused);
        expect(tokensPushed()[1]).toBe(auth.currentSupabaseToken());
        expect(pushes()).toEqual([ACC_B, ACC_B]);
        expect(state()).toBe(`in:${ACC_B}:member`);
      } else {
        await until(() => state() === "out", "signed out");
        await settle();
        expect(pushes()).toEqual([ACC_B, "clear"]);
        expect(service.tokenRequests.refresh_token).toBe(1);
      }
    },
    60_000,
  );
});

describe("session-context pushes", () => {
  it("go out in order; while one runs only the newest waits, so the last one wins", async () => {
    await start({ signedIn: false });
    const answers: Array<() => void> = [];
    native.on("vdk_set_session_context", () => new Promise<null>((r) => answers.push(() => r(null))));
    native.on("vdk_clear_session_context", () => new Promise<null>((r) => answers.push(() => r(null))));
    auth.pushSessionContext("acc-1", "t1");
    auth.pushSessionContext("acc-2", "t2");
    auth.clearSessionContext();
    auth.pushSessionContext("acc-3", "t3");
    await settle();
    // callers did not wait; one call is on its way
    expect(pushes()).toEqual(["acc-1"]);
    answers.shift()!();
    await settle();
    expect(pushes()).toEqual(["acc-1", "acc-3"]);
    answers.shift()!();
    await settle();
    auth.clearSessionContext();
    await settle();
    expect(pushes()).toEqual(["acc-1", "acc-3", "clear"]);
    expect(native.callsOf("vdk_set_session_context")[1].args.accessToken).toBe("t3");
  });

  it("a failed push is logged and the next one still goes out", async () => {
    await start({ signedIn: false });
    native.on("vdk_set_session_context", (args) => {
      if (args.accountId === "bad") throw { kind: "InvalidArgument", detail: "access_token must be non-empty" };
      return null;
    });
    auth.pushSessionContext("bad", "");
    auth.pushSessionContext("good", "t");
    await until(() => native.callsOf("vdk_set_session_context").length === 2, "both pushes");
    await settle();
    expect(native.logs.map((l) => l.message)).toContain(
      "[auth-context] vdk_set_session_context failed: InvalidArgument: access_token must be non-empty",
    );
    expect(native.logs.map((l) => l.message)).toContain("[auth-context] Outbox session context pushed");
  });
});
