// A sign-out leaves nothing of the user to the next one, and nothing undoes
// it; the token record's expiry is a whole second. Against the development
// service, with the native side played at the bridge's wire.
import { waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { devServiceForFile } from "../test/devservice";
import { deferred, settle } from "../test/native";
import { signedInPage } from "../test/page";

const svc = devServiceForFile();
const TOKENS = "heathstall_oauth_tokens";

beforeEach(() => svc.reset());

describe("at sign-out", () => {
  it("the UI store forgets the user's account, chat, partner, provider, model and skill, and no opened text is kept for the next user", async () => {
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

    await page.auth.signOut();
    expect(app.useUiStore.getState()).toMatchObject({
      activeAccountId: null,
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
