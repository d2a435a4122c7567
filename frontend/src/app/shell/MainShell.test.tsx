// The main shell as a user meets it: navigation, keys, the title bar, banners,
// the tray's new chat, the global shortcut, the admin gate and the status
// panel, against the native stand-in and the test service.
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { CLIENT_ID, installApp, pointSettingsAt, until } from "../../test/harness";
import { settle, storeSignIn, type FakeNative } from "../../test/native";
import { TestService } from "../../test/service";

type AuthArea = typeof import("../../auth");
type AppArea = typeof import("../../shared");

let service: TestService;
let native: FakeNative;
let auth: AuthArea;
let app: AppArea;
let MainShell: typeof import("./MainShell").MainShell;
let AdminGate: typeof import("./AdminGate").AdminGate;
let OutboxEventsProvider: typeof import("../../outbox").OutboxEventsProvider;

const ACCOUNT = "aaaaaaaa-0000-4000-8000-000000000001";

beforeAll(async () => {
  service = await TestService.start(CLIENT_ID);
});
afterAll(() => service.stop());
beforeEach(async () => {
  service.reset();
  localStorage.clear();
  localStorage.setItem(`heathstall-onboarding-${ACCOUNT}`, "done");
  vi.resetModules();
  pointSettingsAt(service);
  ({ native } = installApp(service));
  const tokens = service.issueTokens();
  storeSignIn(native, tokens);
  auth = await import("../../auth");
  app = await import("../../shared");
  ({ MainShell } = await import("./MainShell"));
  ({ AdminGate } = await import("./AdminGate"));
  ({ OutboxEventsProvider } = await import("../../outbox"));
  await auth.init();
});
afterEach(() => vi.useRealTimers());

function renderShell(opts: { accountId?: string | null; role?: string } = {}) {
  const accountId = opts.accountId === undefined ? ACCOUNT : opts.accountId;
  const value: import("../../auth").AuthContextValue = {
    isLoading: false,
    isAuthenticated: true,
    user: auth.getUserFromToken(),
    accessToken: auth.currentSupabaseToken(),
    accounts: accountId
      ? [
          {
            accountId,
            accountName: "Alpha Ltd",
            accountSlug: "alpha",
            role: opts.role ?? "member",
            isPersonalAccount: false,
          },
        ]
      : [],
    activeAccountId: accountId,
    activeAccountRole: accountId ? (opts.role ?? "member") : null,
    setActiveAccount: () => undefined,
  };
  return render(
    <app.QueryProvider>
      <auth.AuthContext.Provider value={value}>
        <OutboxEventsProvider>
          <MainShell activeAccountId={accountId} userEmail="demo@heathstall.test" />
        </OutboxEventsProvider>
      </auth.AuthContext.Provider>
    </app.QueryProvider>,
  );
}

const heading = (name: string) => screen.findByRole("heading", { level: 1, name });
const main = () => screen.getByRole("main");

describe("navigation", () => {
  it("starts on the AI chat and follows the sidebar", async () => {
    renderShell();
    expect(await heading("AI Chat")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Team Chat" }));
    expect(await heading("Team Chat")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Team Chat" })).toHaveAttribute("aria-current", "page");
    await userEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(await heading("Settings")).toBeInTheDocument();
  });

  it.each([
    { detail: "projects", shows: "Projects" },
    { detail: "audit-log", shows: "Audit Log" },
    { detail: "no-such-screen", shows: "AI Chat" },
  ])("a navigation request for '$detail' shows $shows", async ({ detail, shows }) => {
    renderShell();
    await userEvent.click(screen.getByRole("button", { name: "Notifications" }));
    await heading("Notifications");
    act(() => app.navigate(detail));
    expect(await heading(shows)).toBeInTheDocument();
  });

  it("a navigation request with an empty detail changes nothing", async () => {
    renderShell();
    await userEvent.click(screen.getByRole("button", { name: "Projects" }));
    await heading("Projects");
    act(() => app.navigate(""));
    expect(await heading("Projects")).toBeInTheDocument();
  });

  it.each([
    { keys: { key: ",", ctrlKey: true }, shows: "Settings", handled: true },
    { keys: { key: ",", metaKey: true }, shows: "Settings", handled: true },
    { keys: { key: "N", ctrlKey: true, shiftKey: true }, shows: "Projects", handled: false },
    { keys: { key: "n" }, shows: "Projects", handled: false },
    { keys: { key: "n", ctrlKey: true }, shows: "AI Chat", handled: true },
  ])("keys $keys show $shows", async ({ keys, shows, handled }) => {
    renderShell();
    await userEvent.click(screen.getByRole("button", { name: "Projects" }));
    await heading("Projects");
    const event = new KeyboardEvent("keydown", { ...keys, bubbles: true, cancelable: true });
    act(() => void window.dispatchEvent(event));
    expect(await heading(shows)).toBeInTheDocument();
    expect(event.defaultPrevented).toBe(handled);
  });

  it.each([
    {
      how: "Ctrl+B",
      hide: async () => void fireEvent.keyDown(window, { key: "b", ctrlKey: true }),
      show: async () => void fireEvent.keyDown(window, { key: "b", metaKey: true }),
    },
    {
      how: "the sidebar's Collapse and the title bar's Show sidebar",
      hide: () =>
        userEvent.click(
          within(screen.getByRole("navigation", { name: "Main" })).getByRole("button", { name: "Collapse" }),
        ),
      show: () => userEvent.click(screen.getByRole("button", { name: "Show sidebar" })),
    },
  ])("$how hides the sidebar and brings it back", async ({ hide, show }) => {
    renderShell();
    await heading("AI Chat");
    expect(screen.queryByRole("button", { name: "Show sidebar" })).toBeNull();
    await hide();
    expect(screen.queryByRole("navigation", { name: "Main" })).toBeNull();
    expect(app.useUiStore.getState().sidebarOpen).toBe(false);
    expect(screen.getByRole("button", { name: "Show sidebar" })).toBeInTheDocument();
    // Shift turns the key into "B": no toggle
    fireEvent.keyDown(window, { key: "B", ctrlKey: true });
    expect(screen.queryByRole("navigation", { name: "Main" })).toBeNull();
    await show();
    expect(screen.getByRole("navigation", { name: "Main" })).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Show sidebar" })).toBeNull();
    expect(screen.getByRole("heading", { level: 1, name: "AI Chat" })).toBeInTheDocument();
  });

  it("the sidebar widens under the pointer and shows the groups and the account", async () => {
    renderShell();
    const nav = screen.getByRole("navigation", { name: "Main" });
    expect(within(nav).queryByText("Workspace")).toBeNull();
    await userEvent.hover(nav);
    for (const label of ["Workspace", "Compliance", "Account", "Collapse", "AI Chat", "Admin Panel"]) {
      expect(within(nav).getByText(label)).toBeInTheDocument();
    }
    await userEvent.unhover(nav);
    expect(within(nav).queryByText("Workspace")).toBeNull();
  });
});

describe("the window", () => {
  it("the title bar's buttons and drag region drive the window", async () => {
    renderShell();
    await userEvent.click(screen.getByRole("button", { name: "Minimise" }));
    await userEvent.click(screen.getByRole("button", { name: "Maximise" }));
    await userEvent.click(screen.getByRole("button", { name: "Close" }));
    const title = screen.getAllByText("HeathStall")[0];
    fireEvent.mouseDown(title, { button: 0, detail: 1 });
    fireEvent.mouseDown(title, { button: 2, detail: 1 });
    fireEvent.doubleClick(title);
    await settle();
    expect(native.commands().filter((c) => c.startsWith("plugin:window|"))).toEqual([
      "plugin:window|minimize",
      "plugin:window|toggle_maximize",
      "plugin:window|close",
      "plugin:window|start_dragging",
      "plugin:window|internal_toggle_maximize",
    ]);
  });

  it("the global shortcut is registered, brings the window forward and is withdrawn at unmount", async () => {
    const { unmount } = renderShell();
    await until(() => native.callsOf("plugin:global-shortcut|register").length === 1, "the registration");
    const { args } = native.callsOf("plugin:global-shortcut|register")[0];
    expect(args.shortcuts).toEqual(["CmdOrCtrl+Shift+Space"]);
    const handler = (args.handler as { __channel: number }).__channel;
    window.__heathstall_ipc!.channel(handler, { shortcut: "CmdOrCtrl+Shift+Space", id: 1, state: "Released" });
    window.__heathstall_ipc!.channel(handler, { shortcut: "CmdOrCtrl+Shift+Space", id: 1, state: "Pressed" });
    await until(() => native.commands().includes("plugin:window|set_focus"), "the focus");
    expect(native.commands().filter((c) => /show|unminimize|set_focus/.test(c))).toEqual([
      "plugin:window|show",
      "plugin:window|unminimize",
      "plugin:window|set_focus",
    ]);
    unmount();
    await settle();
    expect(native.callsOf("plugin:global-shortcut|unregister").map((c) => c.args)).toEqual([
      { shortcuts: ["CmdOrCtrl+Shift+Space"] },
    ]);
  });
});

describe("banners", () => {
  it("an offered update shows its banner; the button downloads and installs it", async () => {
    native.on("plugin:updater|check", () => ({ version: "1.9.8" }));
    renderShell();
    expect(await screen.findByText("Update available: v1.9.8")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Download & restart" }));
    await until(() => native.commands().includes("plugin:updater|download_and_install"), "the installation");
    expect(native.callsOf("plugin:updater|check")).toHaveLength(2);
  });

  it("a failed update check shows nothing", async () => {
    native.on("plugin:updater|check", () => {
      throw new Error("feed unreachable");
    });
    renderShell();
    await until(() => native.commands().includes("plugin:updater|check"), "the check");
    await settle();
    expect(screen.queryByText(/Update available/)).toBeNull();
  });

  it("back-pressure: two warnings 20 s apart; the banner goes 30 s after the first", async () => {
    renderShell();
    await heading("AI Chat");
    const text = "Offline queue is filling up. Messages will be sent when connectivity returns.";
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const warn = { channel: "im", account_id: ACCOUNT, pending: 1000 };
    act(() => native.emit("outbox://backpressure_warn", warn));
    expect(screen.getByText(text)).toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(20_000));
    act(() => native.emit("outbox://backpressure_warn", warn));
    await act(() => vi.advanceTimersByTimeAsync(9_999));
    expect(screen.getByText(text)).toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.queryByText(text)).toBeNull();
    // the second warning's timer still runs; a third warning shows it again until Dismiss
    act(() => native.emit("outbox://backpressure_warn", warn));
    vi.useRealTimers();
    await userEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByText(text)).toBeNull();
  });

  it("a new account's onboarding checklist shows in place of the screen until it is closed", async () => {
    localStorage.clear();
    renderShell();
    expect(await heading("Welcome to HeathStall")).toBeInTheDocument();
    expect(screen.queryByRole("heading", { name: "AI Chat" })).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Close onboarding" }));
    expect(await heading("AI Chat")).toBeInTheDocument();
    expect(localStorage.getItem(`heathstall-onboarding-${ACCOUNT}`)).toBe("done");
  });

  it("Esc closes the checklist, after the status panel opened over it", async () => {
    localStorage.clear();
    renderShell();
    expect(await heading("Welcome to HeathStall")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Status panel" }));
    await screen.findByRole("dialog", { name: "HeathStall status" });
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("heading", { level: 1, name: "Welcome to HeathStall" })).toBeInTheDocument();
    await userEvent.keyboard("{Escape}");
    expect(await heading("AI Chat")).toBeInTheDocument();
    expect(localStorage.getItem(`heathstall-onboarding-${ACCOUNT}`)).toBe("done");
  });
});

describe("the tray's New Chat", () => {
  it("switches to the AI chat and creates a chat for the active account", async () => {
    renderShell();
    await userEvent.click(screen.getByRole("button", { name: "Projects" }));
    await heading("Projects");
    act(() => native.emit("tray://new-chat", null));
    expect(await heading("AI Chat")).toBeInTheDocument();
    await until(() => service.requests.some((r) => r.method === "POST" && r.path === "/rest/v1/desktop_chats"));
  });

  it("does nothing without an active account", async () => {
    renderShell({ accountId: null });
    await userEvent.click(screen.getByRole("button", { name: "Projects" }));
    await heading("Projects");
    act(() => native.emit("tray://new-chat", null));
    await settle();
    expect(await heading("Projects")).toBeInTheDocument();
    expect(service.requests.some((r) => r.path === "/rest/v1/desktop_chats")).toBe(false);
  });
});

describe("the admin gate", () => {
  const perms = (p: Partial<import("../../auth").Permissions>): import("../../auth").Permissions => ({
    permissions: [],
    isLoading: false,
    error: null,
    has: () => false,
    ...p,
  });
  it.each([
    { role: "manager", permissions: perms({ isLoading: true }), sees: "panel" },
    { role: "owner", permissions: perms({ error: new Error("boom") }), sees: "panel" },
    { role: "member", permissions: perms({ isLoading: true }), sees: "Loading…" },
    {
      role: "member",
      permissions: perms({ error: new Error("RPC refused") }),
      sees: "Failed to load permissions: RPC refused",
    },
    { role: "member", permissions: perms({ has: (p) => p === "desktop.admin.panel" }), sees: "panel" },
    { role: "member", permissions: perms({}), sees: "Access denied — requires admin or owner role" },
    { role: null, permissions: perms({}), sees: "Access denied — requires admin or owner role" },
  ])("a $role with $permissions sees $sees", async ({ role, permissions, sees }) => {
    // The panel works on the active account.
    app.useUiStore.setState({ activeAccountId: ACCOUNT });
    render(
      <app.QueryProvider>
        <AdminGate role={role} permissions={permissions} />
      </app.QueryProvider>,
    );
    if (sees === "panel") expect(await screen.findByRole("heading", { name: "Admin Panel" })).toBeInTheDocument();
    else expect(screen.getByText(sees)).toBeInTheDocument();
  });

  it("a member holding desktop.admin.panel gets the panel once permissions are loaded", async () => {
    service.switches.permissions.set(ACCOUNT, ["desktop.admin.panel"]);
    app.useUiStore.setState({ activeAccountId: ACCOUNT });
    renderShell({ role: "member" });
    await userEvent.click(screen.getByRole("button", { name: "Admin Panel" }));
    expect(await within(main()).findByRole("heading", { name: "Admin Panel" })).toBeInTheDocument();
    const rpc = service.requests.find((r) => r.path === "/rest/v1/rpc/get_current_user_desktop_permissions");
    expect(rpc?.authorization).toBe(`Bearer ${auth.currentSupabaseToken()}`);
  });
});

describe("the status bar and panel", () => {
  it("shows the channels' states, first as asked, then as the events report", async () => {
    native.on("vdk_connection_state", () => ({ ai: "online", im: "offline" }));
    renderShell();
    expect(await screen.findByLabelText("AI · Online")).toBeInTheDocument();
    expect(screen.getByLabelText("IM · Offline")).toBeInTheDocument();
    act(() => native.emit("outbox://connection", { channel: "ai", state: "degraded" }));
    expect(await screen.findByLabelText("AI · Degraded")).toBeInTheDocument();
    act(() => native.emit("outbox://connection", { channel: "im", state: "connecting" }));
    expect(await screen.findByLabelText("IM · Connecting")).toBeInTheDocument();
    expect(screen.getByText("demo@heathstall.test")).toBeInTheDocument();
  });

  it("the queue pill counts the rows seen queued until delivered", async () => {
    renderShell();
    await heading("AI Chat");
    expect(screen.queryByText(/Queue ·/)).toBeNull();
    act(() => {
      native.emit("outbox://enqueued", { id: "r1", channel: "im" });
      native.emit("outbox://enqueued", { id: "r2", channel: "chat" });
      native.emit("outbox://enqueued", { id: "r3", channel: "ai" });
      native.emit("outbox://failed", { id: "r3", channel: "ai", reason: "x", last_error: "y" });
    });
    expect(screen.getByText("Queue · 3")).toBeInTheDocument();
    act(() => native.emit("outbox://delivered", { id: "r1", channel: "im" }));
    expect(screen.getByText("Queue · 2")).toBeInTheDocument();
  });

  const rows = () =>
    screen.getAllByTestId("status-row").map((row) =>
      Array.from(row.querySelectorAll("span"))
        .slice(1)
        .map((s) => s.textContent),
    );

  it.each([
    {
      name: "online, with a model and a queue",
      ai: "online",
      im: "online",
      model: "claude-sonnet",
      counts: { pending: 3, in_flight: 1, failed_terminal: 2 },
      header: "All systems operational",
      rows: [
        ["Orvane Gateway", "Connected · inspecting"],
        ["AI Provider", "claude-sonnet"],
        ["Taint level", "STANDARD"],
        ["MCP Hub", "Unavailable"],
        ["Pending", "3"],
        ["Sending", "1"],
        ["Failed", "2"],
      ],
    },
    {
      name: "degraded, empty queue",
      ai: "degraded",
      im: "online",
      model: null,
      counts: { pending: 0, in_flight: 0, failed_terminal: 0 },
      header: "AI channel: degraded",
      rows: [
        ["Orvane Gateway", "degraded"],
        ["AI Provider", "default"],
        ["Taint level", "STANDARD"],
        ["MCP Hub", "Unavailable"],
      ],
    },
    {
      name: "the outbox unavailable",
      ai: "offline",
      im: "offline",
      model: null,
      counts: null,
      header: "AI channel: offline · IM channel: offline",
      rows: [
        ["Orvane Gateway", "offline"],
        ["AI Provider", "default"],
        ["Taint level", "STANDARD"],
        ["MCP Hub", "Unavailable"],
      ],
    },
    {
      name: "the AI online, instant messages offline",
      ai: "online",
      im: "offline",
      model: null,
      counts: { pending: 0, in_flight: 0, failed_terminal: 0 },
      header: "IM channel: offline",
      rows: [
        ["Orvane Gateway", "Connected · inspecting"],
        ["AI Provider", "default"],
        ["Taint level", "STANDARD"],
        ["MCP Hub", "Unavailable"],
      ],
    },
  ])("when $name", async ({ ai, im, model, counts, header, rows: expected }) => {
    native.on("vdk_connection_state", () => ({ ai, im }));
    native.on("vdk_outbox_status", () => {
      if (!counts) throw { kind: "Disabled", detail: "outbox database could not be opened" };
      return counts;
    });
    app.useUiStore.getState().setSelectedModel(model);
    renderShell();
    await userEvent.click(screen.getByRole("button", { name: "Status panel" }));
    const panel = await screen.findByRole("dialog", { name: "HeathStall status" });
    expect(await within(panel).findByText(header)).toBeInTheDocument();
    await until(() => rows().length === expected.length && within(panel).queryByText("HeathStall v1.9.7") !== null);
    expect(rows()).toEqual(expected);
    expect(within(panel).queryByText("OFFLINE QUEUE") !== null).toBe(counts !== null && counts.pending > 0);
    expect(within(panel).getByText("demo@heathstall.test")).toBeInTheDocument();
    expect(native.callsOf("vdk_outbox_status")[0].args).toEqual({ args: {} });
  });

  it("the panel's summary follows the channels as the status bar shows them", async () => {
    native.on("vdk_connection_state", () => ({ ai: "online", im: "online" }));
    native.on("vdk_outbox_status", () => ({ pending: 0, in_flight: 0, failed_terminal: 0 }));
    renderShell();
    await userEvent.click(screen.getByRole("button", { name: "Status panel" }));
    const panel = await screen.findByRole("dialog", { name: "HeathStall status" });
    expect(await within(panel).findByText("All systems operational")).toBeInTheDocument();
    // the socket drops while the panel is open: the bar's dot and the panel say the same
    act(() => native.emit("outbox://connection", { channel: "im", state: "connecting" }));
    expect(await screen.findByLabelText("IM · Connecting")).toBeInTheDocument();
    expect(within(panel).getByText("IM channel: connecting")).toBeInTheDocument();
    act(() => native.emit("outbox://connection", { channel: "ai", state: "offline" }));
    expect(await within(panel).findByText("AI channel: offline · IM channel: connecting")).toBeInTheDocument();
    act(() => native.emit("outbox://connection", { channel: "ai", state: "online" }));
    act(() => native.emit("outbox://connection", { channel: "im", state: "online" }));
    expect(await within(panel).findByText("All systems operational")).toBeInTheDocument();
  });

  it("the quick links navigate and close the panel; a click outside and Esc close it", async () => {
    renderShell();
    await userEvent.click(screen.getByRole("button", { name: "Status panel" }));
    const panel = await screen.findByRole("dialog", { name: "HeathStall status" });
    expect(
      within(panel)
        .getAllByRole("button")
        .map((b) => b.textContent),
    ).toEqual(["Audit Log", "Settings", "MCP Tools", "Admin Panel"]);
    await userEvent.click(within(panel).getByRole("button", { name: "Audit Log" }));
    expect(await heading("Audit Log")).toBeInTheDocument();
    expect(screen.queryByRole("dialog")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Status panel" }));
    await userEvent.click(screen.getByTestId("status-panel-backdrop"));
    expect(screen.queryByRole("dialog")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Status panel" }));
    await screen.findByRole("dialog", { name: "HeathStall status" });
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
