// Notifications and presence against the development service: the
// do-not-disturb window, what notifyOs sends, the mention and direct-message
// alerts from realtime inserts, the notification list, the preference editor
// and presence between two users.
import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it } from "vitest";
import { until } from "../test/harness";
import { settle } from "../test/native";
import { devServiceForFile } from "../test/devservice";
import { signedInPage, type SignedInPage } from "../test/page";

const svc = devServiceForFile();

function setVisibility(state: "visible" | "hidden") {
  Object.defineProperty(document, "visibilityState", { value: state, configurable: true });
  document.dispatchEvent(new Event("visibilitychange"));
}
afterEach(() => setVisibility("visible"));

describe("the do-not-disturb window", () => {
  const at = (h: number, m: number) => new Date(2026, 0, 5, h, m);
  it.each([
    ["22:00", "07:00", [23, 30], true],
    ["22:00", "07:00", [6, 59], true],
    ["22:00", "07:00", [7, 0], true],
    ["22:00", "07:00", [22, 0], true],
    ["22:00", "07:00", [7, 1], false],
    ["22:00", "07:00", [21, 59], false],
    ["09:00", "17:00", [9, 0], true],
    ["09:00", "17:00", [17, 0], true],
    ["09:00", "17:00", [17, 1], false],
    ["09:00", "17:00", [8, 59], false],
    // seconds are ignored, a missing minute part counts 0
    ["09:30:45", "10", [9, 30], true],
    ["09:30:45", "10", [10, 0], true],
    ["09:30:45", "10", [10, 1], false],
    ["9", "10:00", [9, 0], true],
  ] as const)("%s to %s at %j: %s", async (start, end, [h, m], inside) => {
    const { isWithinDnd } = await import("./index");
    expect(isWithinDnd(start, end, at(h, m))).toBe(inside);
  });
});

async function signedIn(user = "demo"): Promise<SignedInPage & { n: typeof import("./index") }> {
  const page = await signedInPage(svc, user, { vault: true });
  page.native.on("plugin:notification|is_permission_granted", () => true);
  page.native.on("plugin:notification|request_permission", () => "granted");
  page.native.on("plugin:notification|notify", () => null);
  return { ...page, n: await import("./index") };
}

const shown = (p: SignedInPage) => p.native.callsOf("plugin:notification|notify").map((c) => c.args.options);

describe("notifyOs", () => {
  const now = new Date();
  const hm = (d: Date) => `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
  const around = { start: hm(new Date(now.getTime() - 60 * 60_000)), end: hm(new Date(now.getTime() + 60 * 60_000)) };
  const away = {
    start: hm(new Date(now.getTime() + 2 * 60 * 60_000)),
    end: hm(new Date(now.getTime() + 3 * 60 * 60_000)),
  };
  type Pref = { enabled: boolean; silent: boolean; dnd_start: string | null; dnd_end: string | null } | null;
  it.each([
    ["no preference row: shown with sound", null, { title: "T", body: "B", sound: "default" }],
    [
      "on",
      { enabled: true, silent: false, dnd_start: null, dnd_end: null },
      { title: "T", body: "B", sound: "default" },
    ],
    [
      "silent (badge only): shown without sound",
      { enabled: true, silent: true, dnd_start: null, dnd_end: null },
      { title: "T", body: "B" },
    ],
    ["off: not shown", { enabled: false, silent: false, dnd_start: null, dnd_end: null }, null],
    [
      "inside the window: not shown",
      { enabled: true, silent: false, dnd_start: around.start, dnd_end: around.end },
      null,
    ],
    [
      "outside the window",
      { enabled: true, silent: false, dnd_start: away.start, dnd_end: away.end },
      { title: "T", body: "B", sound: "default" },
    ],
    [
      "a window with a start only",
      { enabled: true, silent: false, dnd_start: around.start, dnd_end: null },
      { title: "T", body: "B", sound: "default" },
    ],
  ] as [string, Pref, object | null][])("%s", async (_name, pref, expected) => {
    const p = await signedIn();
    const type = `mention`;
    await svc.reset();
    if (pref) await svc.insert("desktop_notification_prefs", { user_id: p.userId, type, ...pref }, "user_id,type");
    await p.n.notifyOs(type, "T", "B");
    expect(shown(p)).toEqual(expected ? [expected] : []);
  });

  it("a failing preference lookup notifies; the tray's mute silences everything until it is switched off", async () => {
    const p = await signedIn();
    await svc.switchOn({
      host: "auth",
      method: "GET",
      path: "/rest/v1/desktop_notification_prefs",
      status: 500,
      times: 1,
    });
    await p.n.notifyOs("direct_message", "A", "a");
    await svc.clearSwitches();
    expect(await p.n.initOsNotifications()).toBe(true);
    await p.n.initOsNotifications();
    // one subscription, however often the set-up runs
    const { listenerCount } = await import("../bridge/ipc");
    await until(() => listenerCount("tray://muted") === 1, "the tray's mute listener");
    await settle();
    expect(listenerCount("tray://muted")).toBe(1);
    act(() => p.native.emit("tray://muted", { muted: true }));
    await p.n.notifyOs("direct_message", "B", "b");
    act(() => p.native.emit("tray://muted", { muted: false }));
    await p.n.notifyOs("direct_message", "C", "c");
    expect(shown(p).map((o) => (o as { title: string }).title)).toEqual(["A", "C"]);
  });
});

describe("mention and direct-message alerts", () => {
  let releaseShown = () => undefined as void;
  afterEach(() => {
    releaseShown();
    releaseShown = () => undefined;
  });
  async function mountBanners(p: Awaited<ReturnType<typeof signedIn>>) {
    const { QueryProvider } = await import("../shared");
    const auth = await import("../auth");
    render(
      <QueryProvider>
        <p.n.ChatBannersProvider accountId={svc.ids.accounts.A.id}>
          <span>shell</span>
        </p.n.ChatBannersProvider>
      </QueryProvider>,
    );
    await until(
      () => auth.supabase.getChannels().filter((c) => c.state === "joined").length === 2,
      "the alert channels",
      20000,
    );
    // the members (for mentions) are loaded
    await new Promise((r) => setTimeout(r, 300));
  }
  const message = (chat: string, sender: string, content: unknown) => ({
    chat_id: chat,
    sender_id: svc.user(sender).id,
    content,
    role: "user",
  });
  type Case = {
    name: string;
    activeChat?: "teamA" | "projectChat";
    // the active chat's thread is drawn (true unless said otherwise)
    onScreen?: boolean;
    partner?: string;
    hidden?: boolean;
    insert: () => [string, object];
    alert: string | null;
  };
  const cases: Case[] = [
    {
      name: "a mention in another chat",
      activeChat: "projectChat",
      insert: () => [
        "desktop_messages",
        message(svc.ids.chats.teamA, "teammate", { plaintext: "@Demo can you check?" }),
      ],
      alert: "Mention",
    },
    {
      name: "a mention in the open chat, window visible",
      activeChat: "teamA",
      insert: () => ["desktop_messages", message(svc.ids.chats.teamA, "teammate", { plaintext: '@"Demo User" look' })],
      alert: null,
    },
    {
      name: "a mention in the active chat while its thread is not on screen (the DMs tab, another screen)",
      activeChat: "teamA",
      onScreen: false,
      insert: () => ["desktop_messages", message(svc.ids.chats.teamA, "teammate", { plaintext: "@demo over here" })],
      alert: "Mention",
    },
    {
      name: "a mention in the open chat, window hidden in the tray",
      activeChat: "teamA",
      hidden: true,
      insert: () => ["desktop_messages", message(svc.ids.chats.teamA, "teammate", { plaintext: "@demo look" })],
      alert: "Mention",
    },
    {
      name: "an encrypted row never mentions",
      insert: () => ["desktop_messages", message(svc.ids.chats.teamA, "teammate", { iv: "AAAA", ciphertext: "@demo" })],
      alert: null,
    },
    {
      name: "the user's own row",
      insert: () => ["desktop_messages", message(svc.ids.chats.teamA, "demo", { plaintext: "@demo note to self" })],
      alert: null,
    },
    {
      name: "a message without a mention",
      insert: () => ["desktop_messages", message(svc.ids.chats.teamA, "teammate", { plaintext: "hello all" })],
      alert: null,
    },
    {
      name: "a direct message from someone else",
      partner: "viewer",
      insert: () => [
        "desktop_direct_messages",
        { sender_id: svc.user("teammate").id, recipient_id: svc.user("demo").id, content: { plaintext: "hi" } },
      ],
      alert: "New Message",
    },
    {
      name: "a direct message from the open partner, window visible",
      partner: "teammate",
      insert: () => [
        "desktop_direct_messages",
        { sender_id: svc.user("teammate").id, recipient_id: svc.user("demo").id, content: { plaintext: "hi" } },
      ],
      alert: null,
    },
    {
      name: "a direct message from the open partner, window hidden",
      partner: "teammate",
      hidden: true,
      insert: () => [
        "desktop_direct_messages",
        { sender_id: svc.user("teammate").id, recipient_id: svc.user("demo").id, content: { plaintext: "hi" } },
      ],
      alert: "New Message",
    },
  ];

  it.each(cases.map((c) => [c.name, c] as const))("%s", async (_name, c) => {
    const p = await signedIn();
    const { useUiStore } = await import("../shared");
    useUiStore.getState().setActiveChat(c.activeChat ? svc.ids.chats[c.activeChat] : null);
    useUiStore.getState().setActiveDmPartner(c.partner ? svc.user(c.partner).id : null);
    const { showTeamChat } = await import("../team");
    const onScreen = c.activeChat !== undefined && c.onScreen !== false;
    if (onScreen && c.activeChat) releaseShown = showTeamChat(svc.ids.chats[c.activeChat]);
    if (c.hidden) setVisibility("hidden");
    await mountBanners(p);
    const [table, row] = c.insert();
    await svc.insert(table, row);
    // a marker insert that always alerts, so the case's own outcome is settled when it arrives
    await svc.insert("desktop_messages", message(svc.ids.chats.projectChat, "teammate", { plaintext: "@demo marker" }));
    const projectIsOpen = c.activeChat === "projectChat" && onScreen && !c.hidden;
    if (projectIsOpen) {
      await new Promise((r) => setTimeout(r, 1500));
    } else {
      await until(() => shown(p).length >= 1 + (c.alert ? 1 : 0), "the alerts", 20000);
    }
    const titles = shown(p).map((o) => (o as { title: string }).title);
    expect(titles).toEqual([...(c.alert ? [c.alert] : []), ...(projectIsOpen ? [] : ["Mention"])]);
    if (c.alert) {
      expect(shown(p)[0]).toMatchObject(
        c.alert === "Mention" ? { body: "You were mentioned in a chat" } : { body: "You have a new direct message" },
      );
    }
  });
});

describe("the notification list", () => {
  it("lists the account's live notifications, follows inserts, dismisses one and all", async () => {
    await svc.reset();
    const p = await signedIn();
    const { QueryProvider } = await import("../shared");
    const auth = await import("../auth");
    const A = svc.ids.accounts.A.id;
    const soon = new Date(Date.now() + 86_400_000).toISOString();
    await svc.insert("notifications", [
      {
        account_id: A,
        type: "warning",
        body: "Gateway blocked a request",
        link: "details/1",
        dismissed: false,
        expires_at: soon,
      },
      {
        account_id: A,
        type: "info",
        body: "Already expired",
        link: null,
        dismissed: false,
        expires_at: new Date(Date.now() - 60_000).toISOString(),
      },
      { account_id: A, type: "error", body: "Dismissed earlier", link: null, dismissed: true, expires_at: soon },
    ]);
    const Screen = (await import("./NotificationsScreen")).default;
    function Count() {
      return <output aria-label="unread">{p.n.useUnreadNotificationCount()}</output>;
    }
    render(
      <QueryProvider>
        <auth.AuthProvider>
          <p.n.NotificationsProvider accountId={A}>
            <Count />
            <Screen />
          </p.n.NotificationsProvider>
        </auth.AuthProvider>
      </QueryProvider>,
    );
    const item = await screen.findByText("Gateway blocked a request");
    expect(screen.queryByText("Already expired")).toBeNull();
    expect(screen.queryByText("Dismissed earlier")).toBeNull();
    const row = item.closest("li")!;
    expect(within(row).getByText("Warning")).toBeInTheDocument();
    expect(within(row).getByRole("button", { name: "View details" })).toBeInTheDocument();
    await until(() => auth.supabase.getChannels().some((c) => c.state === "joined"), "the list channel", 20000);
    await svc.insert("notifications", { account_id: A, type: "compliance", body: "A new audit export is ready" });
    expect(await screen.findByText("A new audit export is ready")).toBeInTheDocument();
    expect(
      within(screen.getByText("A new audit export is ready").closest("li")!).getByText("compliance"),
    ).toBeInTheDocument();
    const seededCount = Number(screen.getByLabelText("unread").textContent);
    expect(seededCount).toBeGreaterThanOrEqual(2);
    // the insert loaded the list again: its rows are drawn anew
    const fresh = screen.getByText("Gateway blocked a request").closest("li")!;
    await userEvent.click(within(fresh).getByRole("button", { name: "Dismiss" }));
    await waitFor(() => expect(screen.queryByText("Gateway blocked a request")).toBeNull());
    expect(Number(screen.getByLabelText("unread").textContent)).toBe(seededCount - 1);
    await userEvent.click(screen.getByRole("button", { name: "Clear All" }));
    expect(await screen.findByText("No notifications.")).toBeInTheDocument();
    expect(screen.getByLabelText("unread")).toHaveTextContent("0");
  });
});

describe("the preference editor", () => {
  it("reads only the user's own rows and saves all nine types", async () => {
    await svc.reset();
    const p = await signedIn();
    await svc.insert(
      "desktop_notification_prefs",
      [
        { user_id: p.userId, type: "mention", enabled: true, silent: true, dnd_start: "21:30", dnd_end: null },
        { user_id: p.userId, type: "gateway_alert", enabled: false, silent: false },
        // another user's row, which the editor must not take
        { user_id: svc.user("teammate").id, type: "direct_message", enabled: false, silent: false },
      ],
      "user_id,type",
    );
    await svc.clearLog();
    const { NotificationPreferences } = await import("./NotificationsScreen");
    render(<NotificationPreferences accountId={svc.ids.accounts.A.id} />);
    await waitFor(() => expect(screen.getByRole("checkbox", { name: "Do Not Disturb schedule" })).toBeChecked());
    expect(screen.getByLabelText("From")).toHaveValue("21:30");
    expect(screen.getByLabelText("to")).toHaveValue("07:00");
    const mode = (label: string) =>
      within(screen.getByRole("radiogroup", { name: label }))
        .getAllByRole("radio")
        .findIndex((r) => (r as HTMLInputElement).checked);
    expect([mode("Mentions"), mode("Direct messages"), mode("Gateway alerts")]).toEqual([1, 0, 2]);
    const reads = await svc.log({ path: "/rest/v1/desktop_notification_prefs", method: "GET" });
    expect(reads[0].query).toContain(`user_id=eq.${p.userId}`);

    await userEvent.click(within(screen.getByRole("radiogroup", { name: "Direct messages" })).getByText("Off"));
    await userEvent.click(screen.getByRole("button", { name: "Save preferences" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Save preferences" })).toBeEnabled());
    const client = await svc.client("demo");
    const { data } = await client
      .from("desktop_notification_prefs")
      .select("type, enabled, silent, dnd_start, dnd_end")
      .order("type");
    expect(data).toHaveLength(9);
    expect(data!.find((r) => r.type === "direct_message")).toEqual({
      type: "direct_message",
      enabled: false,
      silent: false,
      dnd_start: "21:30",
      dnd_end: "07:00",
    });
    expect(data!.find((r) => r.type === "mention")).toMatchObject({ enabled: true, silent: true });
    expect(data!.find((r) => r.type === "critical_update")).toMatchObject({ enabled: true, silent: false });

    await svc.switchOn({
      host: "auth",
      method: "POST",
      path: "/rest/v1/desktop_notification_prefs",
      status: 500,
      body: { message: "down" },
      times: 1,
    });
    await userEvent.click(screen.getByRole("button", { name: "Save preferences" }));
    expect(await screen.findByText("Failed to save preferences")).toBeInTheDocument();
    await svc.clearSwitches();
  });
});

describe("presence", () => {
  it("shows who is online, and a hidden window turns the user away for the others", { timeout: 90_000 }, async () => {
    await signedIn();
    const { QueryProvider } = await import("../shared");
    const A = svc.ids.accounts.A.id;
    const sam = await svc.client("teammate");
    const samChannel = sam.channel(`presence:${A}`, { config: { presence: { key: svc.user("teammate").id } } });
    await new Promise<void>((resolve) =>
      samChannel.subscribe((status) => {
        if (status === "SUBSCRIBED") {
          void samChannel.track({
            userId: svc.user("teammate").id,
            status: "online",
            customMessage: "On call",
            lastSeen: new Date().toISOString(),
          });
          resolve();
        }
      }),
    );
    const presence = await import("../presence");
    let seen: ReturnType<typeof presence.usePresence> | null = null;
    function Probe() {
      seen = presence.usePresence();
      return null;
    }
    render(
      <QueryProvider>
        <presence.PresenceProvider accountId={A}>
          <Probe />
        </presence.PresenceProvider>
      </QueryProvider>,
    );
    await until(
      () => seen!.presenceMap.get(svc.user("teammate").id)?.customMessage === "On call",
      "Sam's presence",
      20000,
    );
    expect(seen!.presenceMap.get(svc.user("viewer").id)).toBeUndefined();
    const demoEntry = () =>
      (
        samChannel.presenceState()[svc.user("demo").id] as unknown as
          { status: string; customMessage: string }[] | undefined
      )?.[0];
    await until(() => demoEntry()?.status === "online", "the demo user online for Sam", 20000);
    act(() => setVisibility("hidden"));
    expect(seen!.myStatus).toBe("away");
    await until(() => demoEntry()?.status === "away", "the demo user away", 20000).catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(samChannel.presenceState())}`);
    });
    act(() => seen!.setCustomMessage("In a meeting"));
    await until(() => demoEntry()?.customMessage === "In a meeting", "the custom text", 20000);
    await sam.removeChannel(samChannel);
  });
});
