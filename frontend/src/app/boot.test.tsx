// Start-up: the settings, the translations, the UI store's persisted entry,
// and the boot order against the native stand-in.
import { screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { devSettings } from "../test/devSettings";
import { deferred, installNative, settle, type FakeNative } from "../test/native";

beforeEach(() => {
  vi.resetModules();
  window.__heathstall_settings = Object.freeze(devSettings());
  localStorage.clear();
  document.documentElement.className = "";
});
afterEach(() => {
  window.webkit = undefined;
});

describe("settings", () => {
  it("reads the handed-over settings", async () => {
    const { settings, settingsProblem, SUPABASE_URL, OIDC_ISSUER } = await import("../shared");
    expect(settingsProblem).toBeNull();
    expect(settings).toEqual(devSettings());
    expect(Object.isFrozen(settings)).toBe(true);
    expect(SUPABASE_URL).toBe(devSettings().supabaseUrl);
    expect(OIDC_ISSUER).toBe(`${devSettings().supabaseUrl}/auth/v1`);
  });

  it.each([
    { name: "missing", value: undefined, problem: "the service settings are missing" },
    {
      name: "without a profile",
      value: { ...devSettings(), profile: "staging" },
      problem: "the service settings name no known profile (staging)",
    },
    {
      name: "with an empty key",
      value: { ...devSettings(), supabaseUrl: "" },
      problem: "the service setting supabaseUrl is missing",
    },
  ])("settings $name leave the page unconfigured, reaching nothing", async ({ value, problem }) => {
    window.__heathstall_settings = value;
    const { settings, settingsProblem } = await import("../shared");
    expect(settingsProblem).toBe(problem);
    for (const url of [settings.supabaseUrl, settings.oidcIssuer, settings.dataPlaneUrl]) {
      expect(new URL(url).host).toBe("127.0.0.1:9");
    }
  });
});

describe("translations", () => {
  it("gives the resource's text, else the call's default, else the key", async () => {
    installNative();
    const { t } = await import("../shared");
    expect(t("nav.aiChat")).toBe("AI Chat");
    expect(t("common.loading", "Wait")).toBe("Loading…");
    expect(t("nav.nothing", "Fallback")).toBe("Fallback");
    expect(t("nav.nothing")).toBe("nav.nothing");
    expect(t("admin.audit")).toBe("Audit & Compliance");
  });
});

describe("the UI store", () => {
  const ENTRY = "ui-store";

  async function startStore(arrange: (native: FakeNative) => void = () => undefined) {
    const native = installNative();
    arrange(native);
    const store = await import("../shared");
    await store.uiStoreHydrated();
    return { native, ...store };
  }

  it("a first start without the file keeps the initial state and writes on the first change", async () => {
    const { native, useUiStore } = await startStore();
    expect(useUiStore.getState()).toMatchObject({
      activeAccountId: null,
      activeChatId: null,
      activeDmPartnerId: null,
      sidebarOpen: true,
      selectedProviderId: null,
      selectedModelId: null,
      activeSkillId: null,
    });
    expect(native.callsOf("plugin:store|set")).toEqual([]);
    useUiStore.getState().setActiveAccount("acc-1");
    await settle();
    expect(native.calls.filter((c) => c.cmd.startsWith("plugin:store|")).map((c) => c.cmd)).toEqual([
      "plugin:store|load",
      "plugin:store|get",
      "plugin:store|set",
      "plugin:store|save",
    ]);
    const set = native.callsOf("plugin:store|set")[0].args;
    expect(set.key).toBe(ENTRY);
    // written exactly in this form, keys in this order
    expect(JSON.stringify(set.value)).toBe('{"state":{"activeAccountId":"acc-1"},"version":0}');
    expect(native.callsOf("plugin:store|load")[0].args).toEqual({ path: "zustand.json" });
  });

  it("every change of any field rewrites the entry with the current account", async () => {
    const { native, useUiStore } = await startStore((n) =>
      n.store.set(ENTRY, { state: { activeAccountId: "acc-2" }, version: 0 }),
    );
    expect(useUiStore.getState().activeAccountId).toBe("acc-2");
    useUiStore.getState().setSelectedModel("claude");
    useUiStore.getState().setActiveChat("chat-9");
    useUiStore.getState().toggleSidebar();
    await settle();
    const written = native.callsOf("plugin:store|set").map((c) => JSON.stringify(c.args.value));
    expect(written).toEqual(Array(3).fill('{"state":{"activeAccountId":"acc-2"},"version":0}'));
    expect(native.callsOf("plugin:store|save")).toHaveLength(3);
    // the file is opened once for the process
    expect(native.callsOf("plugin:store|load")).toHaveLength(1);
    expect(useUiStore.getState().sidebarOpen).toBe(false);
  });

  it.each([
    { name: "a version other than 0", stored: { state: { activeAccountId: "acc-2" }, version: 1 } },
    { name: "a state that is not an object", stored: { state: "acc-2", version: 0 } },
    { name: "an id that is not text", stored: { state: { activeAccountId: 7 }, version: 0 } },
  ])("an entry with $name is not applied", async ({ stored }) => {
    const { useUiStore } = await startStore((n) => n.store.set(ENTRY, stored));
    expect(useUiStore.getState().activeAccountId).toBeNull();
  });

  it("a store file that cannot be read counts as restored, and writes are dropped", async () => {
    const { native, useUiStore } = await startStore((n) => {
      n.on("plugin:store|get", () => {
        throw new Error("unreadable");
      });
      n.on("plugin:store|set", () => {
        throw new Error("read-only");
      });
    });
    expect(useUiStore.getState().activeAccountId).toBeNull();
    useUiStore.getState().setActiveAccount("acc-3");
    await settle();
    expect(useUiStore.getState().activeAccountId).toBe("acc-3");
    expect(native.callsOf("plugin:store|save")).toEqual([]);
  });
});

describe("boot", () => {
  it("mounts only once the auth module's start-up has settled, in the boot order", async () => {
    localStorage.setItem("heathstall-theme", "dark");
    const coldStart = deferred<unknown>();
    const native = installNative({ "plugin:deep-link|get_current": () => coldStart.promise });
    const container = document.createElement("div");
    document.body.append(container);
    const { boot } = await import("./boot");
    const booted = boot(container);

    // The theme is in force before anything is drawn.
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    await settle();
    const commands = native.commands();
    // The UI store started restoring while the bundle was evaluated, before the auth module's start-up.
    expect(commands.indexOf("plugin:store|load")).toBeGreaterThanOrEqual(0);
    expect(commands.indexOf("plugin:store|load")).toBeLessThan(commands.indexOf("plugin:deep-link|get_current"));
    expect(container.childElementCount).toBe(0);
    // The scheduler's request is not listened to before start-up has settled.
    native.emit("scheduler://token-refresh-needed", null);
    await settle();
    expect(native.logs.some((l) => l.message.startsWith("[scheduler]"))).toBe(false);

    coldStart.resolve(null);
    await booted;
    expect(native.commands()).toContain("keychain_get_item");
    expect(await screen.findByRole("heading", { name: "Sign in" })).toBeInTheDocument();
    native.emit("scheduler://token-refresh-needed", null);
    await settle();
    expect(native.logs.map((l) => l.message)).toContain(
      "[scheduler] Token refresh needed — triggering proactive refresh",
    );
    container.remove();
  });

  it("a sign-out empties the query cache", async () => {
    installNative();
    const container = document.createElement("div");
    const { boot } = await import("./boot");
    await boot(container);
    const { queryClient } = await import("../shared");
    const auth = await import("../auth");
    queryClient.setQueryData(["user-accounts"], [{ id: "a" }]);
    await auth.signOut();
    expect(queryClient.getQueryData(["user-accounts"])).toBeUndefined();
  });

  it("uncaught errors and rejections reach reportError", async () => {
    const { installGlobalErrorHandlers } = await import("../shared");
    const { reportedErrors } = await import("../shared");
    installGlobalErrorHandlers();
    window.dispatchEvent(new ErrorEvent("error", { message: "boom", filename: "x.js", lineno: 3, colno: 4 }));
    window.dispatchEvent(new ErrorEvent("error", {}));
    const rejection = new Event("unhandledrejection") as Event & { reason?: unknown };
    rejection.reason = new Error("lost");
    window.dispatchEvent(rejection);
    const bare = new Event("unhandledrejection") as Event & { reason?: unknown };
    window.dispatchEvent(bare);
    expect(reportedErrors()).toEqual([
      { message: "boom", source: "x.js", line: 3, column: 4 },
      { message: "Unknown error", source: "unknown", line: 0, column: 0 },
      { message: "lost", source: "unknown", line: 0, column: 0 },
      { message: "Unknown", source: "unknown", line: 0, column: 0 },
    ]);
  });
});
