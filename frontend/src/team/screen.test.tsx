// The team chat screen as a user sees it, signed in to the development
// service with the outbox stand-in: the two tabs, the status line, direct
// messages (list, picker, thread, sending and its outbox notes), team chats
// (list, opening on the active one, creation, the members panel) and what a
// member who does not own a chat is offered.
import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { Suspense } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { devServiceForFile } from "../test/devservice";
import { installOutboxStandIn, type OutboxStandIn } from "../test/outbox";
import { signedInPage, type SignedInPage } from "../test/page";

const svc = devServiceForFile();
beforeEach(async () => {
  await svc.reset();
});

interface Screen extends SignedInPage {
  outbox: OutboxStandIn;
  app: typeof import("../shared");
}

async function openScreen(
  user = "demo",
  activeChat: string | null = null,
  beforeRender?: (app: typeof import("../shared")) => void,
): Promise<Screen> {
  const page = await signedInPage(svc, user, { vault: true });
  const outbox = installOutboxStandIn(page.native);
  const app = await import("../shared");
  const auth = await import("../auth");
  const outboxArea = await import("../outbox");
  const presence = await import("../presence");
  const team = await import("./index");
  await app.uiStoreHydrated();
  app.useUiStore.getState().setActiveAccount(svc.ids.accounts.A.id);
  app.useUiStore.getState().setActiveChat(activeChat);
  beforeRender?.(app);
  render(
    <app.QueryProvider>
      <auth.AuthProvider>
        <outboxArea.OutboxEventsProvider>
          <presence.PresenceProvider accountId={svc.ids.accounts.A.id}>
            <Suspense fallback={null}>
              <team.TeamChatScreen />
            </Suspense>
          </presence.PresenceProvider>
        </outboxArea.OutboxEventsProvider>
      </auth.AuthProvider>
    </app.QueryProvider>,
  );
  await screen.findByRole("tab", { name: "DMs" }, { timeout: 10_000 });
  await waitFor(() => expect(outbox.session?.accountId).toBe(svc.ids.accounts.A.id), { timeout: 10_000 });
  return { ...page, outbox, app };
}

const thread = () => within(screen.getByRole("list", { name: "Messages" }));
const bubble = (text: string) => thread().getByText(text).closest("li")!;

describe("the tabs and the status line", () => {
  it("start on DMs; the status line stores a text on Enter and Cancel keeps the old one", async () => {
    await openScreen();
    expect(screen.getByRole("tab", { name: "DMs" })).toHaveAttribute("aria-selected", "true");
    expect(await screen.findByText("Select a conversation")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Set status…" }));
    await userEvent.type(screen.getByPlaceholderText("Set status…"), "On the ward{Enter}");
    expect(screen.getByRole("button", { name: "On the ward" })).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "On the ward" }));
    await userEvent.clear(screen.getByPlaceholderText("Set status…"));
    await userEvent.type(screen.getByPlaceholderText("Set status…"), "Lunch");
    await userEvent.click(screen.getByRole("button", { name: "Cancel status edit" }));
    expect(screen.getByRole("button", { name: "On the ward" })).toBeInTheDocument();
    await userEvent.click(screen.getByRole("tab", { name: "Team Chats" }));
    expect(screen.getByText("Select a team chat")).toBeInTheDocument();
  });

  it("open on Team Chats with the active team chat, which is on screen only while its thread shows", async () => {
    const { app } = await openScreen("demo", svc.ids.chats.teamA);
    const { teamChatOnScreen } = await import("./index");
    expect(await screen.findByText("On it, I will post a summary by noon.", {}, { timeout: 10_000 })).toBeVisible();
    expect(screen.getByRole("tab", { name: "Team Chats" })).toHaveAttribute("aria-selected", "true");
    expect(teamChatOnScreen(svc.ids.chats.teamA)).toBe(true);
    // behind the DMs tab the chat stays active but is not on screen (its mentions alert)
    await userEvent.click(screen.getByRole("tab", { name: "DMs" }));
    expect(app.useUiStore.getState().activeChatId).toBe(svc.ids.chats.teamA);
    expect(teamChatOnScreen(svc.ids.chats.teamA)).toBe(false);
  });

  it("open on Team Chats with a team chat made after the cached chat list was read", async () => {
    // As after a project's Start: the list in the cache predates the new chat and is stale.
    await openScreen("demo", svc.ids.chats.teamA, (app) => {
      const key = ["desktop-chats", svc.ids.accounts.A.id];
      app.queryClient.setQueryData(key, []);
      void app.queryClient.invalidateQueries({ queryKey: key, refetchType: "none" });
    });
    expect(await screen.findByText("On it, I will post a summary by noon.", {}, { timeout: 10_000 })).toBeVisible();
    expect(screen.getByRole("tab", { name: "Team Chats" })).toHaveAttribute("aria-selected", "true");
  });
});

describe("each screen its own kind of chat", () => {
  it("a private AI chat left active on the AI chat screen does not open as a team chat", async () => {
    await openScreen("demo", svc.ids.chats.demoAi);
    await screen.findByRole("list", { name: "Conversations" }, { timeout: 10_000 });
    await userEvent.click(screen.getByRole("tab", { name: "Team Chats" }));
    await screen.findByRole("list", { name: "Team chats" }, { timeout: 10_000 });
    expect(screen.getByText("Select a team chat")).toBeInTheDocument();
    expect(screen.queryByText(/members$/)).toBeNull();
    expect(screen.queryByRole("region", { name: "Team chat" })).toBeNull();
  });
});

describe("a narrow window", () => {
  it("opens the members over the thread from its header, and closes them", async () => {
    const before = window.matchMedia;
    window.matchMedia = (query: string) =>
      ({
        matches: false,
        media: query,
        addEventListener: () => undefined,
        removeEventListener: () => undefined,
      }) as unknown as MediaQueryList;
    try {
      await openScreen("demo", svc.ids.chats.teamA);
      await screen.findByText("On it, I will post a summary by noon.", {}, { timeout: 10_000 });
      const toggle = await screen.findByRole("button", { name: /^\d+ members$/ });
      expect(toggle).toHaveAttribute("aria-expanded", "false");
      expect(screen.getByRole("complementary", { name: "Members", hidden: true })).toHaveClass("hidden");
      await userEvent.click(toggle);
      expect(toggle).toHaveAttribute("aria-expanded", "true");
      const panel = screen.getByRole("complementary", { name: "Members" });
      expect(panel).not.toHaveClass("hidden");
      await userEvent.click(within(panel).getByRole("button", { name: "Close members" }));
      expect(toggle).toHaveAttribute("aria-expanded", "false");
    } finally {
      window.matchMedia = before;
    }
  });
});

describe("reading a thread", () => {
  // jsdom lays nothing out: the thread's scroller is given a size, and the
  // scrolls to the end are counted.
  function scrolling() {
    const scrolls: Element[] = [];
    const before = HTMLElement.prototype.scrollIntoView;
    HTMLElement.prototype.scrollIntoView = function (this: HTMLElement) {
      scrolls.push(this);
    };
    const place = (top: number) => {
      const el = screen.getByRole("list", { name: "Messages" }).parentElement!;
      Object.defineProperty(el, "scrollHeight", { configurable: true, value: 2000 });
      Object.defineProperty(el, "clientHeight", { configurable: true, value: 400 });
      el.scrollTop = top;
      el.dispatchEvent(new Event("scroll"));
    };
    return { scrolls, place, restore: () => (HTMLElement.prototype.scrollIntoView = before) };
  }

  const fromSam = async (text: string) => {
    await svc.insert("desktop_direct_messages", {
      sender_id: svc.ids.users.teammate.id,
      recipient_id: svc.ids.users.demo.id,
      content: { plaintext: text },
    });
  };

  it("a new message keeps a reader who scrolled up where they are, and follows one at the end", async () => {
    const s = await openScreen();
    const view = scrolling();
    try {
      await userEvent.click(await screen.findByRole("button", { name: /Sam Taylor/ }, { timeout: 10_000 }));
      await thread().findByText("Sent you the notes.");
      // scrolled up to read
      act(() => view.place(300));
      const before = view.scrolls.length;
      await fromSam("Are you there?");
      await act(() => s.app.queryClient.refetchQueries({ queryKey: ["desktop-dm-messages"] }));
      await thread().findByText("Are you there?");
      expect(view.scrolls.length).toBe(before);
      // back at the end: the next one is brought into view
      act(() => view.place(1600));
      await fromSam("Calling you now");
      await act(() => s.app.queryClient.refetchQueries({ queryKey: ["desktop-dm-messages"] }));
      await thread().findByText("Calling you now");
      expect(view.scrolls.length).toBeGreaterThan(before);
    } finally {
      view.restore();
    }
  });

  it("what arrives in the open thread counts as read; each bubble shows its date unless it is today's", async () => {
    const s = await openScreen();
    const sam = await screen.findByRole("button", { name: /Sam Taylor/ }, { timeout: 10_000 });
    await userEvent.click(sam);
    await thread().findByText("Sent you the notes.");
    const unread = () =>
      svc.rows(
        "demo",
        "desktop_direct_messages",
        `sender_id=eq.${svc.ids.users.teammate.id}&read_at=is.null&select=id`,
      );
    await waitFor(async () => expect(await unread()).toEqual([]), { timeout: 10_000 });
    await fromSam("One more thing");
    await act(() => s.app.queryClient.refetchQueries({ queryKey: ["desktop-dm-messages"] }));
    await thread().findByText("One more thing");
    await waitFor(async () => expect(await unread()).toEqual([]), { timeout: 10_000 });
    await act(() => s.app.queryClient.refetchQueries({ queryKey: ["desktop-dm-conversations"] }));
    expect(within(sam).queryByLabelText(/unread/)).toBeNull();
    // a message of another day carries its date; today's only the time
    const timeOf = (text: string) => within(bubble(text)).getByText((_, el) => el?.tagName === "TIME").textContent;
    expect(timeOf("Sent you the notes.")).toMatch(/^\d{2}\/\d{2}\/\d{4} \d{2}:\d{2}$/);
    expect(timeOf("One more thing")).toMatch(/^\d{2}:\d{2}$/);
  });

  it("a thread hidden from view leaves what arrives unread until it is shown again", async () => {
    const s = await openScreen();
    await userEvent.click(await screen.findByRole("button", { name: /Sam Taylor/ }, { timeout: 10_000 }));
    await thread().findByText("Sent you the notes.");
    const unread = () =>
      svc.rows(
        "demo",
        "desktop_direct_messages",
        `sender_id=eq.${svc.ids.users.teammate.id}&read_at=is.null&select=id`,
      );
    await waitFor(async () => expect(await unread()).toEqual([]), { timeout: 10_000 });
    let state: DocumentVisibilityState = "hidden";
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
    try {
      act(() => void document.dispatchEvent(new Event("visibilitychange")));
      await fromSam("While you were away");
      await act(() => s.app.queryClient.refetchQueries({ queryKey: ["desktop-dm-messages"] }));
      await thread().findByText("While you were away");
      await new Promise((r) => setTimeout(r, 300));
      expect(await unread()).toHaveLength(1);
      state = "visible";
      act(() => void document.dispatchEvent(new Event("visibilitychange")));
      await waitFor(async () => expect(await unread()).toEqual([]), { timeout: 10_000 });
    } finally {
      // the document's own property goes: the platform's shows again
      delete (document as { visibilityState?: unknown }).visibilityState;
    }
  });
});

describe("direct messages", () => {
  it("list the conversations with names, unread badges and presence; a thread reads them", async () => {
    await openScreen();
    const list = within(await screen.findByRole("list", { name: "Conversations" }, { timeout: 10_000 }));
    const sam = await list.findByRole("button", { name: /Sam Taylor/ });
    // one unread message from Sam; the sealed one from a member of another of the user's accounts, named too
    expect(within(sam).getByText("1")).toBeInTheDocument();
    const stranger = await list.findByRole("button", { name: /Bailey Brook/ });
    expect(list.queryByText(/d0000000…/)).toBeNull();
    expect(within(stranger).getByRole("img", { name: "Offline" })).toBeInTheDocument();
    await userEvent.click(sam);
    expect(await screen.findByRole("heading", { name: "Team Chat · Sam Taylor" })).toBeInTheDocument();
    expect(await thread().findByText("Sent you the notes.")).toBeInTheDocument();
    expect(thread().getByText("Hi Sam, have you got a minute?")).toBeInTheDocument();
    // opened: the badge goes
    await waitFor(() => expect(within(sam).queryByText("1")).toBeNull(), { timeout: 10_000 });
  });

  it("a send shows Queued until the outbox delivers it; an empty composer sends nothing", async () => {
    const s = await openScreen();
    s.outbox.mode = "hold";
    await userEvent.click(await screen.findByRole("button", { name: "New message" }, { timeout: 10_000 }));
    await userEvent.type(screen.getByPlaceholderText("Search members…"), "ril");
    await userEvent.click(screen.getByRole("button", { name: /Riley Viewer/ }));
    expect(await screen.findByRole("heading", { name: "Team Chat · Riley Viewer" })).toBeInTheDocument();
    const input = screen.getByPlaceholderText("Type a message…");
    await userEvent.type(input, "{Enter}");
    expect(s.outbox.enqueued).toHaveLength(0);
    expect(screen.getByRole("button", { name: "Send message" })).toBeDisabled();
    await userEvent.type(input, "  Bed 4 is free  {Enter}");
    expect(input).toHaveValue("");
    expect(await thread().findByText("Bed 4 is free")).toBeInTheDocument();
    expect(within(bubble("Bed 4 is free")).getByText("Queued")).toBeInTheDocument();
    // shown at once, while the outbox is still taking it
    await waitFor(() => expect(s.outbox.enqueued).toHaveLength(1));
    expect(s.outbox.enqueued[0].payload).toEqual({
      id: expect.stringMatching(/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/),
      sender_id: svc.user("demo").id,
      recipient_id: svc.user("viewer").id,
      content: { plaintext: "Bed 4 is free" },
    });
    await act(() => s.outbox.deliver());
    await waitFor(() => expect(within(bubble("Bed 4 is free")).queryByText("Queued")).toBeNull());
    expect(bubble("Bed 4 is free")).toHaveAttribute("data-outbox", "sent");
  });

  it("a send the outbox refuses puts the text back and says why", async () => {
    const s = await openScreen();
    await userEvent.click(await screen.findByRole("button", { name: /Sam Taylor/ }, { timeout: 10_000 }));
    await thread().findByText("Sent you the notes.");
    s.outbox.session!.accountId = svc.ids.accounts.B.id;
    const input = screen.getByPlaceholderText("Type a message…");
    await userEvent.type(input, "Kept{Enter}");
    expect(await screen.findByRole("alert")).toHaveTextContent(/AccountMismatch|account/i);
    expect(input).toHaveValue("Kept");
    expect(thread().queryByText("Kept")).toBeNull();
  });
});

describe("team chats", () => {
  const header = () => within(screen.getByRole("region", { name: "Team chat" }));

  it("a send that fails at its first attempt offers Retry (no Cancel), which sends it", async () => {
    const s = await openScreen("demo", svc.ids.chats.teamA);
    await screen.findByText("On it, I will post a summary by noon.", {}, { timeout: 10_000 });
    s.outbox.mode = "fail";
    await userEvent.type(screen.getByPlaceholderText("Type a message…"), "Try again{Enter}");
    const note = within(await waitFor(() => bubble("Try again")));
    expect(await note.findByText("Failed: max_attempts_exceeded")).toBeInTheDocument();
    expect(note.queryByRole("button", { name: "Cancel" })).toBeNull();
    await userEvent.click(note.getByRole("button", { name: "Retry" }));
    await waitFor(() => expect(thread().getByText("Try again").closest("li")).toHaveAttribute("data-outbox", "sent"), {
      timeout: 10_000,
    });
    expect(s.outbox.rows).toHaveLength(0);
  });

  it("the owner sees the members panel, renames, creates a chat with chosen members and deletes it", async () => {
    await openScreen("demo", svc.ids.chats.teamA);
    await screen.findByText("On it, I will post a summary by noon.", {}, { timeout: 10_000 });
    expect(await screen.findByText("2 members")).toBeInTheDocument();
    const panel = within(screen.getByRole("complementary", { name: "Members" }));
    expect(panel.getByText("Sam Taylor")).toBeInTheDocument();
    expect(panel.getByText("contributor")).toBeInTheDocument();
    expect(panel.getAllByRole("button", { name: "Remove member" })).toHaveLength(2);
    // the mention of Sam is not a mention of the user: no bar
    expect(bubble('Morning all, @"Sam Taylor" can you review the handover notes?').innerHTML).not.toContain(
      "border-l-[3px]",
    );

    await userEvent.click(header().getByRole("button", { name: "Care team" }));
    await userEvent.type(await screen.findByRole("textbox", { name: "Chat title" }), " (ward 7){Enter}");
    expect(await header().findByRole("button", { name: "Care team (ward 7)" }, { timeout: 10_000 })).toBeEnabled();

    await userEvent.click(screen.getByRole("button", { name: "New team chat" }));
    const form = within(screen.getByRole("form", { name: "New team chat" }));
    const create = form.getByRole("button", { name: "Create" });
    expect(create).toBeDisabled();
    await userEvent.type(form.getByPlaceholderText("Chat title…"), "Night shift");
    expect(create).toBeDisabled();
    await userEvent.click(form.getByRole("checkbox", { name: /Sam Taylor/ }));
    await userEvent.click(form.getByRole("checkbox", { name: /Riley Viewer/ }));
    expect(form.getByRole("checkbox", { name: /Sam Taylor/ })).toHaveTextContent("✓");
    await userEvent.click(create);
    await waitFor(() => expect(header().getByRole("button", { name: "Night shift" })).toBeEnabled(), {
      timeout: 10_000,
    });
    const newPanel = within(screen.getByRole("complementary", { name: "Members" }));
    await waitFor(() => expect(newPanel.getAllByText("contributor")).toHaveLength(2));
    expect(screen.getByText("2 members")).toBeInTheDocument();

    const confirm = window.confirm;
    window.confirm = (text) => text === "Delete this team chat and all messages?";
    try {
      await userEvent.click(screen.getByRole("button", { name: "Delete chat" }));
    } finally {
      window.confirm = confirm;
    }
    expect(await screen.findByText("Select a team chat", {}, { timeout: 10_000 })).toBeInTheDocument();
    expect(within(screen.getByRole("list", { name: "Team chats" })).queryByText("Night shift")).toBeNull();
  });

  it("a creation whose member could not be added says why, and the retry completes that chat instead of making a second", async () => {
    await openScreen("demo", svc.ids.chats.teamA);
    await screen.findByText("On it, I will post a summary by noon.", {}, { timeout: 10_000 });
    await userEvent.click(screen.getByRole("button", { name: "New team chat" }));
    const form = within(screen.getByRole("form", { name: "New team chat" }));
    await userEvent.type(form.getByPlaceholderText("Chat title…"), "Night shift");
    await userEvent.click(form.getByRole("checkbox", { name: /Sam Taylor/ }));
    await userEvent.click(form.getByRole("checkbox", { name: /Riley Viewer/ }));
    await svc.switchOn({
      host: "auth",
      method: "POST",
      path: "/rest/v1/desktop_chat_members",
      status: 500,
      body: { message: "member store unavailable" },
      times: 1,
    });
    await userEvent.click(form.getByRole("button", { name: "Create" }));
    expect(await form.findByRole("alert")).toHaveTextContent("member store unavailable");
    await userEvent.click(form.getByRole("button", { name: "Create" }));
    await waitFor(() => expect(header().getByRole("button", { name: "Night shift" })).toBeEnabled(), {
      timeout: 10_000,
    });
    const chats = (await svc.rows("demo", "desktop_chats", "title=eq.Night%20shift&select=id")) as { id: string }[];
    expect(chats).toHaveLength(1);
    const members = (await svc.rows("demo", "desktop_chat_members", `chat_id=eq.${chats[0].id}&select=user_id`)) as {
      user_id: string;
    }[];
    expect(members.map((m) => m.user_id).sort()).toEqual([svc.ids.users.teammate.id, svc.ids.users.viewer.id].sort());
  });

  it("a member who does not own the chat cannot rename, delete, add or remove", async () => {
    await openScreen("teammate", svc.ids.chats.teamA);
    await screen.findByText("On it, I will post a summary by noon.", {}, { timeout: 10_000 });
    expect(header().getByRole("button", { name: "Care team" })).toBeDisabled();
    expect(screen.queryByRole("button", { name: "Delete chat" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Add member" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Remove member" })).toBeNull();
    // the demo user's mention of Sam marks the bubble for Sam
    expect(bubble('Morning all, @"Sam Taylor" can you review the handover notes?').innerHTML).toContain(
      "border-l-[3px]",
    );
  });
});
