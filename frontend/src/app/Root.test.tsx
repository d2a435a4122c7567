// What the user sees first: "Loading…", then the sign-in screen or the shell.
import { screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { act } from "react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { CLIENT_ID, installApp, pointSettingsAt, until, type Browser } from "../test/harness";
import { NativeRefusal, storeSignIn, type FakeNative } from "../test/native";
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
    {
      account_id: ACCOUNT,
      account_role: "owner",
      accounts: { id: ACCOUNT, name: "Alpha Ltd", slug: "alpha", is_personal_account: false },
    },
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
    storeSignIn(native, tokens);
    const { seen } = await boot();
    expect(await screen.findByRole("navigation", { name: "Main" })).toBeInTheDocument();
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
    expect(await screen.findByRole("navigation", { name: "Main" })).toBeInTheDocument();
    expect(new URL(browser.opened[0]).searchParams.get("login_hint")).toBe("anna@example.co.uk");
  });

  it("Continue with SSO signs in without a hint", async () => {
    await boot();
    await userEvent.click(await screen.findByRole("button", { name: "Continue with SSO" }));
    await until(() => browser.opened.length === 1, "the browser");
    expect(new URL(browser.opened[0]).searchParams.has("login_hint")).toBe(false);
    expect(await screen.findByRole("navigation", { name: "Main" })).toBeInTheDocument();
  });

  it("a sign-out returns to the sign-in screen", async () => {
    const tokens = service.issueTokens();
    storeSignIn(native, tokens);
    await boot();
    await screen.findByRole("navigation", { name: "Main" });
    const auth = await import("../auth");
    await auth.signOut();
    await waitFor(() => expect(screen.getByRole("heading", { name: "Sign in" })).toBeInTheDocument());
  });
});

describe("the sign-in screen tells what happens", () => {
  const signInButton = () => screen.getByRole("button", { name: "Sign in" });
  const ssoButton = () => screen.getByRole("button", { name: "Continue with SSO" });

  it("has the window buttons of the shell's title bar", async () => {
    await boot();
    await screen.findByRole("heading", { name: "Sign in" });
    for (const [name, cmd] of [
      ["Minimise", "plugin:window|minimize"],
      ["Maximise", "plugin:window|toggle_maximize"],
      ["Close", "plugin:window|close"],
    ] as const) {
      await userEvent.click(screen.getByRole("button", { name }));
      await until(() => native.callsOf(cmd).length === 1, cmd);
    }
  });

  it.each([
    ["Sign in", async () => userEvent.type(screen.getByLabelText("Email address"), "anna@example.co.uk{Enter}")],
    ["Continue with SSO", async () => userEvent.click(ssoButton())],
  ])("%s with no browser to open shows the error, and the next press tries again", async (_, press) => {
    native.on("plugin:opener|open_url", () => {
      throw new NativeRefusal("Failed to open the URL: no browser is installed");
    });
    await boot();
    await screen.findByRole("heading", { name: "Sign in" });
    await press();
    expect(await screen.findByRole("alert")).toHaveTextContent(
      "Could not open the browser: Failed to open the URL: no browser is installed",
    );
    // a development build has the demo sign-in, which needs no browser: the failure points to it
    expect(screen.getByRole("button", { name: "Demo sign-in (no browser)" })).toBeEnabled();
    expect(screen.getByRole("alert")).toHaveTextContent("No browser here? Use “Demo sign-in (no browser)” above.");
    expect(screen.queryByRole("status")).toBeNull();
    expect(ssoButton()).toBeEnabled();
    await userEvent.click(ssoButton());
    await until(() => native.callsOf("plugin:opener|open_url").length === 2, "a second attempt");
  });

  it("waits visibly for a browser that never comes back; Cancel ends that sign-in and the next press starts afresh", async () => {
    browser.answers = false;
    await boot();
    await screen.findByRole("heading", { name: "Sign in" });
    await userEvent.click(ssoButton());
    expect(await screen.findByRole("status")).toHaveTextContent("Waiting for the sign-in to finish in the browser…");
    expect(ssoButton()).toBeDisabled();
    await userEvent.type(screen.getByLabelText("Email address"), "anna@example.co.uk");
    expect(signInButton()).toBeDisabled();
    await userEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByRole("status")).toBeNull());
    expect(screen.queryByRole("alert")).toBeNull();
    expect(signInButton()).toBeEnabled();
    // a fresh sign-in, not "already in progress"
    browser.answers = true;
    await userEvent.click(signInButton());
    expect(await screen.findByRole("navigation", { name: "Main" })).toBeInTheDocument();
    expect(browser.opened).toHaveLength(2);
    expect(new URL(browser.opened[1]).searchParams.get("state")).not.toBe(
      new URL(browser.opened[0]).searchParams.get("state"),
    );
  });
});
