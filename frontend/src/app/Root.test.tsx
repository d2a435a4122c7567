// What the user sees first: "Loading…", then the sign-in screen or the shell.
import { screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { act } from "react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { CLIENT_ID, installApp, pointSettingsAt, until, type Browser } from "../test/harness";
import type { FakeNative } from "../test/native";
import { TestService } from "../test/service";

let service: TestService;
let native: FakeNative;
let browser: Browser;
const ACCOUNT = "aaaaaaaa-0000-4000-8000-000000000001";

beforeAll(async () => {
  service = await TestService.start(CLIENT_ID);
});
afterAll(() => service.stop());
beforeEach(() => {
  service.reset();
  localStorage.clear();
  localStorage.setItem(`heathstall-onboarding-${ACCOUNT}`, "done");
  vi.resetModules();
  pointSettingsAt(service);
  ({ native, browser } = installApp(service));
  service.switches.memberships.set(service.user.id, [
    { account_id: ACCOUNT, account_role: "owner", accounts: { id: ACCOUNT, name: "Alpha Ltd", slug: "alpha", is_personal_account: false } },
  ]);
});

let unmount: (() => void) | null = null;
afterEach(() => {
  unmount?.();
  unmount = null;
});

// Boots the page; `seen` collects every text shown on the way.
async function boot(): Promise<{ seen: Set<string> }> {
  const container = document.createElement("div");
  document.body.append(container);
  const seen = new Set<string>();
  const observer = new MutationObserver(() => seen.add(container.textContent ?? ""));
  observer.observe(container, { childList: true, subtree: true, characterData: true });
  const { boot } = await import("./boot");
  const root = await boot(container);
  unmount = () => {
    observer.disconnect();
    act(() => root?.unmount());
    container.remove();
  };
  return { seen };
}

describe("Root", () => {
  it("with a stored, valid session the user never sees the sign-in screen", async () => {
    const tokens = service.issueTokens();
    native.keychain.set(
      "heathstall_oauth_tokens",
      JSON.stringify({ ...tokens, expires_at_unix_seconds: Math.floor(Date.now() / 1000) + 3000, token_type: "bearer", scope: "" }),
    );
    const { seen } = await boot();
    expect(await screen.findByRole("button", { name: "Minimise" })).toBeInTheDocument();
    const shown = [...seen];
    expect(shown[0]).toBe("Loading…");
    expect(shown.some((text) => text.includes("Sign in"))).toBe(false);
    expect(screen.getByText("demo@heathstall.test")).toBeInTheDocument();
  });

  it("shows the sign-in screen with its texts, and signs in from it", async () => {
    await boot();
    expect(await screen.findByRole("heading", { name: "Sign in" })).toBeInTheDocument();
    for (const text of [
      "Sovereign AI governance for the UK compliance market",
      "All AI traffic routed through the Orvane Gateway",
      "Immutable audit log for every session",
      "UK infrastructure · UK law · your data",
      "A browser window will open to complete sign-in securely.",
      "or",
      "127.0.0.1",
    ]) {
      expect(screen.getByText(text)).toBeInTheDocument();
    }
    expect(await screen.findByText("HeathStall Desktop v1.9.7")).toBeInTheDocument();
    const submit = screen.getByRole("button", { name: "Sign in" });
    expect(submit).toBeDisabled();
    await userEvent.type(screen.getByLabelText("Email address"), "anna@example.co.uk{Enter}");
    // the shell follows the sign-in
    expect(await screen.findByRole("button", { name: "Minimise" })).toBeInTheDocument();
    expect(new URL(browser.opened[0]).searchParams.get("login_hint")).toBe("anna@example.co.uk");
  });

  it("Continue with SSO signs in without a hint", async () => {
    await boot();
    await userEvent.click(await screen.findByRole("button", { name: "Continue with SSO" }));
    await until(() => browser.opened.length === 1, "the browser");
    expect(new URL(browser.opened[0]).searchParams.has("login_hint")).toBe(false);
    expect(await screen.findByRole("button", { name: "Minimise" })).toBeInTheDocument();
  });

  it("a sign-out returns to the sign-in screen", async () => {
    const tokens = service.issueTokens();
    native.keychain.set(
      "heathstall_oauth_tokens",
      JSON.stringify({ ...tokens, expires_at_unix_seconds: Math.floor(Date.now() / 1000) + 3000, token_type: "bearer", scope: "" }),
    );
    await boot();
    await screen.findByRole("button", { name: "Minimise" });
    const auth = await import("../auth");
    await auth.signOut();
    await waitFor(() => expect(screen.getByRole("heading", { name: "Sign in" })).toBeInTheDocument());
  });
});
