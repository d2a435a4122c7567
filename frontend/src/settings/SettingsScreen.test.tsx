// The settings screen as a user meets it, against the development service and
// the native side's credential commands.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { devServiceForFile } from "../test/devservice";
import { NativeRefusal } from "../test/native";
import { pageForFile } from "../test/page";

const svc = devServiceForFile();
// (the reset before each test drops the sessions made since the seed: the demo user signs in again)
const page = pageForFile(svc, "demo");
let SettingsScreen: typeof import("./SettingsScreen").default;

// The native credential commands' checks (the store itself is the stand-in's map).
const API_KEY_PREFIX = /^hs_(live|test)_/;
function installCredentialCommands() {
  const store = new Map<string, string>();
  const { native } = page;
  for (const item of ["api_key", "anthropic_token", "openai_token"]) {
    native.on(`get_${item}`, () => store.get(item) ?? null);
    native.on(`delete_${item}`, () => {
      store.delete(item);
      return null;
    });
  }
  native.on("set_api_key", ({ key }) => {
    if (typeof key !== "string" || !API_KEY_PREFIX.test(key)) {
      throw new NativeRefusal({ kind: "validation", message: "API key must start with 'hs_live_' or 'hs_test_'" });
    }
    store.set("api_key", key);
    return null;
  });
  for (const item of ["anthropic_token", "openai_token"]) {
    native.on(`set_${item}`, ({ token }) => {
      if (typeof token !== "string" || token.trim() === "")
        throw new NativeRefusal({ kind: "validation", message: "Token cannot be empty" });
      store.set(item, token);
      return null;
    });
  }
  return store;
}

beforeAll(async () => {
  ({ default: SettingsScreen } = await import("./SettingsScreen"));
});
beforeEach(() => {
  page.native.calls.length = 0;
  localStorage.clear();
});

function renderScreen() {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return render(
    <QueryClientProvider client={client}>
      <SettingsScreen />
    </QueryClientProvider>,
  );
}

const section = (name: string) => screen.getByRole("region", { name });
const rowOf = (label: string) => within(section("Credentials")).getByText(label).closest("li") as HTMLElement;

describe("the account and the version", () => {
  it("shows the token's user, opens the dashboard, and the version once it is known", async () => {
    renderScreen();
    const account = section("Account");
    expect(within(account).getByText(svc.ids.users.demo.email)).toBeInTheDocument();
    expect(within(account).getByText(svc.ids.users.demo.id)).toHaveClass("font-mono");
    expect(within(account).getByText("authenticated")).toBeInTheDocument();
    expect(await screen.findByText("HeathStall Desktop v1.9.7")).toBeInTheDocument();
    await userEvent.click(within(account).getByRole("button", { name: "Open web dashboard" }));
    expect(page.native.callsOf("plugin:shell|open").map((c) => c.args)).toEqual([
      { path: `${svc.origins.app}/dashboard` },
    ]);
  });

  it("leaves the version out when the shell cannot tell it", async () => {
    page.native.on("plugin:app|version", () => {
      throw new NativeRefusal("no version");
    });
    renderScreen();
    await screen.findByRole("heading", { name: "Settings", level: 1 });
    await waitFor(() => expect(page.native.callsOf("plugin:app|version").length).toBeGreaterThan(0));
    expect(screen.queryByText(/^HeathStall Desktop v/)).toBeNull();
    page.native.on("plugin:app|version", () => "1.9.7");
  });
});

describe("signed-in devices", () => {
  it("lists the user's devices; the current one has no Revoke; revoking another refreshes the list", async () => {
    renderScreen();
    const devices = section("Signed-in devices");
    const current = await within(devices).findByText("This device");
    expect(within(current.closest("li")!).queryByRole("button", { name: "Revoke" })).toBeNull();
    const laptop = (await within(devices).findByText("Demo's Laptop")).closest("li")!;
    expect(within(laptop).getByText(/^Linux · v\d+\.\d+\.\d+ · Last seen \d{2}\/\d{2}\/\d{4}$/)).toBeInTheDocument();
    await userEvent.click(within(laptop).getByRole("button", { name: "Revoke" }));
    await waitFor(() => expect(within(devices).queryByText("Demo's Laptop")).toBeNull());
    expect(page.auth.isAuthenticated()).toBe(true);
  });
});

describe("skills", () => {
  it("choosing a skill makes it the active one; New shows the editor and Cancel the list again", async () => {
    const { useUiStore } = await import("../shared");
    useUiStore.getState().setActiveAccount(svc.ids.accounts.A.id);
    useUiStore.getState().setActiveSkill(null);
    renderScreen();
    const summariser = await screen.findByRole("button", { name: /Summariser/ }, { timeout: 10_000 });
    await userEvent.click(summariser);
    expect(useUiStore.getState().activeSkillId).toBe((svc.ids.skills as Record<string, string>).builtinSummariser);
    await waitFor(() =>
      expect(screen.getByRole("button", { name: /Summariser/ })).toHaveAttribute("aria-current", "true"),
    );
    await userEvent.click(screen.getByRole("button", { name: "+ New" }));
    await userEvent.click(await screen.findByRole("button", { name: "Cancel" }));
    expect(await screen.findByRole("button", { name: /Summariser/ })).toBeInTheDocument();
  });
});

describe("appearance", () => {
  it("the current mode's button is filled; pressing another applies and describes it", async () => {
    renderScreen();
    const appearance = section("Appearance");
    const system = within(appearance).getByRole("button", { name: "System" });
    expect(system).toHaveAttribute("aria-pressed", "true");
    expect(system).toHaveClass("bg-[#2d7a3b]", "text-white");
    expect(within(appearance).getByRole("button", { name: "Dark" })).toHaveClass(
      "bg-white",
      "text-[#333]",
      "border-[#e8e4de]",
    );
    expect(
      within(appearance).getByText("Follows your operating system preference for light or dark mode."),
    ).toBeInTheDocument();
    await userEvent.click(within(appearance).getByRole("button", { name: "Dark" }));
    expect(document.documentElement).toHaveClass("dark");
    expect(localStorage.getItem("heathstall-theme")).toBe("dark");
    expect(within(appearance).getByRole("button", { name: "Dark" })).toHaveAttribute("aria-pressed", "true");
    expect(within(appearance).getByText("Dark theme with HeathStall brand colours.")).toBeInTheDocument();
    await userEvent.click(within(appearance).getByRole("button", { name: "High contrast" }));
    expect([...document.documentElement.classList]).toEqual(["high-contrast"]);
    await userEvent.click(within(appearance).getByRole("button", { name: "Light" }));
    expect([...document.documentElement.classList]).toEqual([]);
  });
});

describe("credentials", () => {
  it("a stored value is shown masked, never as it is", async () => {
    const store = installCredentialCommands();
    store.set("openai_token", "sk-secret-value");
    renderScreen();
    expect(await within(rowOf("OpenAI Token")).findByText("••••••••")).toBeInTheDocument();
    expect(within(rowOf("HeathStall API Key")).getByText("Not set")).toBeInTheDocument();
    expect(document.body.textContent).not.toContain("sk-secret-value");
  });

  it.each([
    {
      label: "HeathStall API Key",
      typed: "  hs_live_abc123  ",
      sent: { cmd: "set_api_key", args: { key: "hs_live_abc123" } },
    },
    {
      label: "Anthropic Token",
      typed: "\tant-token ",
      sent: { cmd: "set_anthropic_token", args: { token: "ant-token" } },
    },
    { label: "OpenAI Token", typed: "sk-1", sent: { cmd: "set_openai_token", args: { token: "sk-1" } } },
  ])("$label: saved trimmed, then shown as set", async ({ label, typed, sent }) => {
    installCredentialCommands();
    const errors = vi.spyOn(console, "error");
    renderScreen();
    await userEvent.click(within(rowOf(label)).getByRole("button", { name: "Set" }));
    const field = within(rowOf(label)).getByPlaceholderText("Paste token…");
    expect(field).toHaveFocus();
    expect(field).toHaveAttribute("type", "password");
    await userEvent.type(field, typed);
    await userEvent.click(within(rowOf(label)).getByRole("button", { name: "Save" }));
    expect(await within(rowOf(label)).findByText("••••••••")).toBeInTheDocument();
    expect(page.native.callsOf(sent.cmd).at(-1)?.args).toEqual(sent.args);
    expect(within(rowOf(label)).getByRole("button", { name: "Update" })).toBeInTheDocument();
    expect(errors).not.toHaveBeenCalled();
  });

  it("blanks only cannot be saved; Cancel closes the editor and empties the field", async () => {
    installCredentialCommands();
    renderScreen();
    await userEvent.click(within(rowOf("OpenAI Token")).getByRole("button", { name: "Set" }));
    await userEvent.type(within(rowOf("OpenAI Token")).getByPlaceholderText("Paste token…"), "   ");
    expect(within(rowOf("OpenAI Token")).getByRole("button", { name: "Save" })).toBeDisabled();
    await userEvent.click(within(rowOf("OpenAI Token")).getByRole("button", { name: "Cancel" }));
    expect(within(rowOf("OpenAI Token")).queryByPlaceholderText("Paste token…")).toBeNull();
    await userEvent.click(within(rowOf("OpenAI Token")).getByRole("button", { name: "Set" }));
    expect(within(rowOf("OpenAI Token")).getByPlaceholderText("Paste token…")).toHaveValue("");
    expect(page.native.callsOf("set_openai_token")).toEqual([]);
  });

  it("an API key without the prefix keeps the editor open with the value, marks nothing and says why beside the editor", async () => {
    installCredentialCommands();
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    renderScreen();
    await userEvent.click(within(rowOf("HeathStall API Key")).getByRole("button", { name: "Set" }));
    await userEvent.type(within(rowOf("HeathStall API Key")).getByPlaceholderText("Paste token…"), "sk-live-wrong");
    await userEvent.click(within(rowOf("HeathStall API Key")).getByRole("button", { name: "Save" }));
    await waitFor(() => expect(errors).toHaveBeenCalled());
    expect(errors.mock.calls).toEqual([
      [
        "Failed to save credential:",
        { kind: "validation", message: "API key must start with 'hs_live_' or 'hs_test_'" },
      ],
    ]);
    expect(within(rowOf("HeathStall API Key")).getByPlaceholderText("Paste token…")).toHaveValue("sk-live-wrong");
    expect(within(rowOf("HeathStall API Key")).queryByText("••••••••")).toBeNull();
    const reason = within(rowOf("HeathStall API Key")).getByRole("alert");
    expect(reason).toHaveTextContent("Failed to save credential: API key must start with 'hs_live_' or 'hs_test_'");
    expect(within(rowOf("HeathStall API Key")).getByPlaceholderText("Paste token…")).toHaveAccessibleDescription(
      reason.textContent!,
    );
    expect(JSON.stringify([...errors.mock.calls, ...page.native.logs])).not.toContain("sk-live-wrong");
    expect(document.body.textContent).not.toContain("sk-live-wrong");
    // the reason goes with the editor: a new attempt starts without it
    await userEvent.click(within(rowOf("HeathStall API Key")).getByRole("button", { name: "Cancel" }));
    await userEvent.click(within(rowOf("HeathStall API Key")).getByRole("button", { name: "Set" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("Remove marks a row not set, also when the item was no longer stored", async () => {
    const store = installCredentialCommands();
    store.set("anthropic_token", "ant");
    store.set("openai_token", "x");
    renderScreen();
    await within(rowOf("Anthropic Token")).findByText("••••••••");
    await within(rowOf("OpenAI Token")).findByText("••••••••");
    await userEvent.click(within(rowOf("Anthropic Token")).getByRole("button", { name: "Remove" }));
    expect(await within(rowOf("Anthropic Token")).findByText("Not set")).toBeInTheDocument();
    expect(store.has("anthropic_token")).toBe(false);
    store.delete("openai_token");
    await userEvent.click(within(rowOf("OpenAI Token")).getByRole("button", { name: "Remove" }));
    expect(await within(rowOf("OpenAI Token")).findByText("Not set")).toBeInTheDocument();
  });

  it("failed reads leave the rows not set", async () => {
    installCredentialCommands();
    page.native.on("get_api_key", () => {
      throw new NativeRefusal({ kind: "keychain", message: "Platform secure storage failure: locked" });
    });
    renderScreen();
    await waitFor(() => expect(page.native.callsOf("get_api_key").length).toBeGreaterThan(0));
    expect(within(rowOf("HeathStall API Key")).getByText("Not set")).toBeInTheDocument();
  });
});

describe("keyboard shortcuts", () => {
  it("lists the shell's keys as key caps", () => {
    renderScreen();
    const table = within(section("Keyboard shortcuts")).getByRole("table");
    const rows = within(table)
      .getAllByRole("row")
      .map((r) => r.textContent);
    expect(rows).toEqual([
      "ShortcutAction",
      "Ctrl/Cmd+BToggle sidebar",
      "Ctrl/Cmd+NSwitch to chats view",
      "Ctrl/Cmd+,Open settings",
    ]);
    expect(table.querySelectorAll("kbd")).toHaveLength(6);
  });
});

describe("without a user", () => {
  it("shows 'Not signed in.'", async () => {
    await page.auth.signOut();
    renderScreen();
    const account = section("Account");
    expect(within(account).getByText("Not signed in.")).toBeInTheDocument();
    await page.signInAs("demo");
  });
});
