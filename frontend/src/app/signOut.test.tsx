// The end of a session leaves nothing of the user to the next one, whatever
// ends it, and nothing undoes a sign-out; the next sign-in returns to the
// account last used when it is still the user's; the token record's expiry
// is a whole second. Against the development service, with the native side
// played at the bridge's wire.
import { act, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { devServiceForFile } from "../test/devservice";
import { deferred, settle, type FakeNative } from "../test/native";
import { holdAnswer, loadPage, signedInPage, type Page } from "../test/page";

const svc = devServiceForFile();
const TOKENS = "heathstall_oauth_tokens";

beforeEach(async () => {
  vi.restoreAllMocks();
  localStorage.clear();
  await svc.reset();
});

describe("at sign-out", () => {
  it("the UI store forgets the user's chat, partner, provider, model and skill (the account stays), pins are gone, and no opened text is kept for the next user", async () => {
    const laptop = svc.keys.devices.demoLaptop;
    const page = await signedInPage(svc, "demo", {
      device: { deviceId: laptop.deviceId, privateJwk: laptop.privateJwk },
    });
    const { boot } = await import("./boot");
    await boot(null);
    const app = await import("../shared");
    const chat = await import("../chat");
    const ENCRYPTED_UNAVAILABLE = (await import("../crypto")).ENCRYPTED_UNAVAILABLE_TEXT;
    const [row] = (await svc.rows(
      "demo",
      "desktop_messages",
      `id=eq.${svc.ids.messages.teamBEncryptedFromOwner}&select=id,content`,
    )) as {
      id: string;
      content: unknown;
    }[];
    expect(await chat.readableText(row, svc.ids.chats.teamB)).toBe(
      "Privileged: the draft strategy is in the case file.",
    );
    const [skill] = await svc.insert("desktop_skills", {
      account_id: svc.ids.accounts.A.id,
      owner_id: svc.ids.users.demo.id,
      name: "Tenant tone",
      system_prompt: "p",
      is_tenant_wide: true,
    });
    app.useUiStore.setState({
      activeAccountId: svc.ids.accounts.A.id,
      activeChatId: svc.ids.chats.teamB,
      activeDmPartnerId: svc.ids.users.teammate.id,
      selectedProviderId: "anthropic",
      selectedModelId: "claude-sonnet-4-5-20250929",
      activeSkillId: skill.id,
    });

    chat.togglePin(svc.ids.chats.teamB, row.id);
    await page.auth.signOut();
    expect(chat.isPinned(svc.ids.chats.teamB, row.id)).toBe(false);
    expect(app.useUiStore.getState()).toMatchObject({
      activeAccountId: svc.ids.accounts.A.id,
      activeChatId: null,
      activeDmPartnerId: null,
      selectedProviderId: null,
      selectedModelId: null,
      activeSkillId: null,
    });

    // the next user, who holds no key of that chat, does not read its text
    await svc.signInPage(page.native, "outsider");
    await page.auth.init();
    expect(page.auth.getUserFromToken()?.id).toBe(svc.ids.users.outsider.id);
    expect(await chat.readableText(row, svc.ids.chats.teamB)).toBe(ENCRYPTED_UNAVAILABLE);
  });

  it("a sign-out while a refresh's tokens are being written stays signed out", async () => {
    const page = await signedInPage(svc, "demo");
    const events: string[] = [];
    for (const e of ["signed-out", "token-refreshed"] as const) page.auth.subscribe(e, () => events.push(e));
    // the credential store takes its time with the refreshed record
    const written = deferred<void>();
    const release = deferred<void>();
    const store = page.native.handlers.get("keychain_set_item")!;
    page.native.on("keychain_set_item", async (args, native) => {
      if (args.key === TOKENS) {
        written.resolve();
        await release.promise;
      }
      return store(args, native);
    });
    const refresh = page.auth.forceRefresh();
    await written.promise;
    const signOut = page.auth.signOut();
    // the sign-out has ended the session at the issuer and clears the record next
    await waitFor(async () =>
      expect((await svc.log({ method: "POST", path: "/auth/v1/logout" })).some((e) => e.status !== null)).toBe(true),
    );
    await settle();
    release.resolve();
    await Promise.all([refresh, signOut]);
    await settle();

    expect(page.auth.isAuthenticated()).toBe(false);
    expect(page.auth.getUserFromToken()).toBeNull();
    expect(await page.auth.getAccessToken()).toBeNull();
    expect(page.native.keychain.has(TOKENS)).toBe(false);
    expect(events).toEqual(["signed-out"]);
  });
});

describe("the token record", () => {
  it("stores the expiry of a fractional lifetime as a whole second", async () => {
    const page = await signedInPage(svc, "demo");
    const fresh = await svc.tokens("demo");
    await svc.switchOn({
      host: "auth",
      method: "POST",
      path: "/auth/v1/token",
      status: 200,
      body: {
        access_token: fresh.access_token,
        token_type: "bearer",
        expires_in: 3599.75,
        refresh_token: fresh.refresh_token,
        scope: "email profile",
      },
      times: 1,
    });
    const before = Math.floor(Date.now() / 1000);
    const record = await page.auth.forceRefresh();
    const after = Math.floor(Date.now() / 1000);
    expect(record).not.toBeNull();
    const stored = JSON.parse(page.native.keychain.get(TOKENS)!) as { expires_at_unix_seconds: number };
    expect(Number.isInteger(stored.expires_at_unix_seconds)).toBe(true);
    expect(stored.expires_at_unix_seconds).toBeGreaterThanOrEqual(before + 3599);
    expect(stored.expires_at_unix_seconds).toBeLessThanOrEqual(after + 3599);
    expect(record!.expires_at_unix_seconds).toBe(stored.expires_at_unix_seconds);
  });
});

// ---- every way out of a session ----

const A = () => svc.ids.accounts.A.id;
const EMPTY_DRAFT = { returned: [], typed: "", error: null };

interface Held {
  page: Page;
  shared: typeof import("../shared");
  outbox: typeof import("../outbox");
  // what the page shows: who is signed in (and in which account), and the queue count
  shown: () => string;
}

// The signed-in page of a seeded user, booted, with the authentication
// context, the outbox views and the revocation watch mounted. `firstRead`,
// when given, is the answer of the first accounts read, held until the test
// releases it, while the accounts last read stand in.
async function signedIn(user: string, firstRead?: { status: number; body: unknown }) {
  const page = await loadPage(svc);
  await page.signInAs(user);
  const { boot } = await import("./boot");
  await boot(null);
  const shared = await import("../shared");
  const outbox = await import("../outbox");
  const { auth } = page;
  let release = () => undefined as void;
  if (firstRead) {
    const account = svc.ids.accounts.A;
    localStorage.setItem(
      `heathstall-known-accounts:${svc.user(user).id}`,
      JSON.stringify({
        accounts: [{ accountId: account.id, accountName: account.name, accountSlug: account.slug, role: "member" }],
        activeAccountId: account.id,
      }),
    );
    await svc.switchOn({ host: "auth", method: "GET", path: "/rest/v1/accounts_memberships", ...firstRead, times: 1 });
    const held = holdAnswer((url) => url.pathname === "/rest/v1/accounts_memberships");
    release = held.release;
  }
  function Probe() {
    const ctx = auth.useAuth();
    const { statusMap } = outbox.useOutboxEvents();
    auth.useSessionRevocationWatch(ctx.isAuthenticated);
    const who = ctx.isLoading ? "loading" : ctx.isAuthenticated ? `${ctx.user?.email}:${ctx.activeAccountId}` : "out";
    return (
      <>
        <span data-testid="shown">{`${who}·${statusMap.size}`}</span>
        <button type="button" onClick={() => ctx.setActiveAccount(svc.ids.accounts.B.id)}>
          to B
        </button>
      </>
    );
  }
  render(
    <shared.QueryProvider>
      <auth.AuthProvider>
        <outbox.OutboxEventsProvider>
          <Probe />
        </outbox.OutboxEventsProvider>
      </auth.AuthProvider>
    </shared.QueryProvider>,
  );
  const held: Held = { page, shared, outbox, shown: () => screen.getByTestId("shown").textContent ?? "" };
  return { ...held, release };
}

// What the page holds of the user: UI choices, a cached query, a draft, a
// pending message, a kept list and a queued row in the outbox views.
function holdState({ page, shared, outbox }: Held): void {
  const sam = svc.user("teammate").id;
  act(() => {
    shared.useUiStore.setState({
      activeChatId: svc.ids.chats.teamA,
      activeDmPartnerId: sam,
      selectedProviderId: "anthropic",
      selectedModelId: "claude-sonnet-4-5-20250929",
      activeSkillId: "skill-of-the-user",
    });
    shared.queryClient.setQueryData(["desktop-chats", A()], [{ id: svc.ids.chats.teamA, title: "Care team" }]);
    outbox.setDraftText(`dm:${sam}`, "half a sentence");
    outbox.addPending({
      id: "entry-1",
      thread: `dm:${sam}`,
      channel: "im",
      outboxId: null,
      row: { id: "entry-1", sender_id: svc.user("demo").id, content: null, created_at: new Date().toISOString() },
      text: "queued words",
    });
    page.auth.keepKnownList("chats", [{ id: svc.ids.chats.teamA, title: "Care team" }]);
    page.native.emit("outbox://enqueued", { id: "01HSROW", channel: "im" });
  });
}

// The session-context calls, each push named by its token's user.
function contexts(native: FakeNative, auth: Page["auth"]): string[] {
  return native.calls
    .filter((c) => c.cmd === "vdk_set_session_context" || c.cmd === "vdk_clear_session_context")
    .map((c) =>
      c.cmd === "vdk_clear_session_context"
        ? "clear"
        : `push:${String(auth.decodeTokenClaims(String(c.args.accessToken))?.sub)}`,
    );
}

describe("every way out of a session", () => {
  const demo = () => `demo@heathstall.test:${A()}`;
  const cases: {
    name: string;
    firstRead?: { status: number; body: unknown };
    end: (h: Held & { release: () => void }) => Promise<unknown>;
    after: () => string;
  }[] = [
    { name: "a sign-out", end: (h) => h.page.auth.signOut(), after: () => "out" },
    {
      name: "a refresh the issuer refuses",
      end: async (h) => {
        await svc.switchOn({
          host: "auth",
          method: "POST",
          path: "/auth/v1/token",
          status: 400,
          body: { error: "invalid_grant", error_description: "Refresh token revoked" },
          times: 1,
        });
        return h.page.auth.forceRefresh();
      },
      after: () => "out",
    },
    {
      name: "an accounts read answering 401",
      firstRead: { status: 401, body: { code: "PGRST301", message: "JWT expired", details: null, hint: null } },
      end: async (h) => h.release(),
      after: () => "out",
    },
    {
      name: "an accounts read answering 403",
      firstRead: { status: 403, body: { code: "42501", message: "permission denied", details: null, hint: null } },
      end: async (h) => h.release(),
      after: () => "out",
    },
    {
      name: "an accounts read that finds no team account",
      firstRead: { status: 200, body: [] },
      end: async (h) => h.release(),
      after: () => "out",
    },
    {
      name: "a revoked session",
      end: async (h) => {
        const { sessionId } = await h.page.session();
        // heard as a row (a revocation before the join is the watch's own test's)
        await waitFor(
          () => expect(h.page.auth.channelStatuses().get("desktop-session-revocations")).toBe("subscribed"),
          {
            timeout: 15_000,
          },
        );
        await svc.insert("desktop_session_revocations", { session_id: sessionId, user_id: svc.user("demo").id });
      },
      after: () => "out",
    },
    {
      name: "another user signing in",
      end: (h) => h.page.auth.signIn(svc.user("teammate").email),
      after: () => `${svc.user("teammate").email}:${A()}`,
    },
  ];

  it.each(cases)(
    "$name drops what the page holds of the user and clears the native session context",
    async ({ firstRead, end, after }) => {
      const h = await signedIn("demo", firstRead);
      await waitFor(() => expect(h.shown()).toBe(`${demo()}·0`), { timeout: 10_000 });
      holdState(h);
      expect(h.shown()).toBe(`${demo()}·1`);
      const account = h.shared.useUiStore.getState().activeAccountId;

      await act(async () => void (await end(h)));
      await waitFor(() => expect(h.shown()).toBe(`${after()}·0`), { timeout: 15_000 });
      const sam = svc.user("teammate").id;
      expect(h.outbox.draftOf(`dm:${sam}`)).toEqual(EMPTY_DRAFT);
      expect(h.outbox.pendingEntries()).toEqual([]);
      expect(h.shared.queryClient.getQueryData(["desktop-chats", A()])).toBeUndefined();
      expect(h.shared.useUiStore.getState()).toMatchObject({
        activeAccountId: account,
        activeChatId: null,
        activeDmPartnerId: null,
        selectedProviderId: null,
        selectedModelId: null,
        activeSkillId: null,
      });
      expect(Object.keys(localStorage).filter((k) => k.startsWith("heathstall-known-list:"))).toEqual([]);
      await settle();
      // the native side forgets the session after the user's last push (the next user's may follow)
      const calls = contexts(h.page.native, h.page.auth);
      const tail = calls.slice(calls.lastIndexOf(`push:${svc.user("demo").id}`) + 1);
      expect(tail[0]).toBe("clear");
      expect(tail.filter((c) => c.startsWith("push:")).every((c) => c === `push:${sam}`)).toBe(true);
    },
    // the page's start, the channel's join and the end each wait on their own limit above
    60_000,
  );
});

describe("the next sign-in", () => {
  it("returns to the account last used while it is among the user's accounts, else to the first", async () => {
    const h = await signedIn("demo");
    const B = svc.ids.accounts.B.id;
    await waitFor(() => expect(h.shown()).toBe(`demo@heathstall.test:${A()}·0`), { timeout: 10_000 });
    act(() => screen.getByRole("button", { name: "to B" }).click());
    expect(h.shown()).toBe(`demo@heathstall.test:${B}·0`);
    await act(() => h.page.auth.signOut());
    expect(h.shared.useUiStore.getState().activeAccountId).toBe(B);

    await act(() => h.page.signInAs("demo"));
    await waitFor(() => expect(h.shown()).toBe(`demo@heathstall.test:${B}·0`), { timeout: 10_000 });
    // a user who is not a member of it starts in their first account
    await act(() => h.page.signInAs("teammate"));
    await waitFor(() => expect(h.shown()).toBe(`${svc.user("teammate").email}:${A()}·0`), { timeout: 10_000 });
  });
});
