// The chat screen as a user sees it, against the development service's data
// API with the native side played at the bridge's wire.
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { until } from "../test/harness";
import { devServiceForFile } from "../test/devservice";
import { NativeRefusal, type FakeNative } from "../test/native";
import { signedInPage } from "../test/page";

type AppArea = typeof import("../shared");

const service = devServiceForFile();
let native: FakeNative;
let app: AppArea;
let ChatView: React.ComponentType<{ senderName?: (userId: string) => string }>;
let OutboxEventsProvider: typeof import("../outbox").OutboxEventsProvider;
let parseToolCommand: typeof import("./toolCommand").parseToolCommand;

const ids = () => service.ids;

beforeEach(async () => {
  await service.reset();
  ({ native } = await signedInPage(service, "demo", {
    handlers: { vdk_connection_state: () => ({ ai: "online", im: "online" }) },
  }));
  app = await import("../shared");
  ChatView = (await import("./ChatView")).default;
  ({ OutboxEventsProvider } = await import("../outbox"));
  parseToolCommand = (await import("./toolCommand")).parseToolCommand;
  app.useUiStore.setState({
    activeAccountId: ids().accounts.A.id,
    activeChatId: null,
    selectedProviderId: "anthropic",
    selectedModelId: null,
    activeSkillId: null,
  });
});

// As in the signed-in shell: inside the outbox's event state.
function show(senderName?: (userId: string) => string) {
  render(
    <app.QueryProvider>
      <OutboxEventsProvider>
        <ChatView senderName={senderName} />
      </OutboxEventsProvider>
    </app.QueryProvider>,
  );
}

// The screen with a chat open: its conversation's code loads first.
async function showOpen() {
  show();
  await screen.findByRole("region", { name: "Conversation" }, { timeout: 20_000 });
}

const chatList = () => within(screen.getByRole("complementary", { name: "Chats" }));
const conversation = () => within(screen.getByRole("region", { name: "Conversation" }));

describe("the chat list", () => {
  it("filters titles without regard to case, and says so when nothing is left", async () => {
    const user = userEvent.setup();
    show();
    await until(() => chatList().queryAllByRole("listitem").length > 1, "the chats");
    const before = chatList().getAllByRole("listitem").length;
    const search = chatList().getByRole("searchbox");
    expect(search).toHaveAttribute("placeholder", "Search chats…");
    const title = chatList()
      .getAllByRole("listitem")[0]
      .textContent!.replace(/\d{2}\/\d{2}\/\d{4}$/, "");
    fireEvent.change(search, { target: { value: title.toUpperCase() } });
    expect(chatList().getAllByRole("listitem").length).toBeLessThan(before);
    expect(chatList().getAllByRole("listitem")[0]).toHaveTextContent(title);
    fireEvent.change(search, { target: { value: "no chat is called this" } });
    expect(chatList().getByText("No chats yet. Start a conversation.")).toBeInTheDocument();
    await user.click(chatList().getByRole("button", { name: "Messages" }));
    expect(search).toHaveAttribute("placeholder", "Search messages…");
  });
});

describe("the empty pane and a new chat", () => {
  it("with chats listed and none open, the pane asks to pick one or start one; a chat opened has its composer focused", async () => {
    const user = userEvent.setup();
    show();
    await until(() => chatList().queryAllByRole("listitem").length > 1, "the chats");
    expect(await screen.findByText("Pick a chat from the list or start a new one.")).toBeInTheDocument();
    expect(screen.queryByText("No chats yet. Start a conversation.")).toBeNull();
    await user.click(chatList().getByRole("button", { name: /Welcome to HeathStall/ }));
    await screen.findByRole("region", { name: "Conversation" }, { timeout: 20_000 });
    await until(
      () => document.activeElement === conversation().getByRole("textbox", { name: "Message" }),
      "the composer focused",
    );
  });

  it("a new chat starts with the provider and model the pickers offer first, its composer focused, and its first question goes out with them", async () => {
    const user = userEvent.setup();
    const asked: Array<{ provider: string; model: string }> = [];
    native.on("send_message_stream", (args) => {
      asked.push(args.request as { provider: string; model: string });
      window.__heathstall_ipc!.channel((args.onEvent as { __channel: number }).__channel, {
        type: "delta",
        text: "Hello back",
      });
      return { request_id: "r", rate_limit_remaining: null, rate_limit_total: null };
    });
    app.useUiStore.setState({ selectedProviderId: null, selectedModelId: null });
    show();
    await until(() => chatList().queryAllByRole("listitem").length > 1, "the chats");
    await user.click(chatList().getByRole("button", { name: "New Chat" }));
    await screen.findByRole("region", { name: "Conversation" }, { timeout: 20_000 });
    const input = conversation().getByRole("textbox", { name: "Message" });
    await until(() => document.activeElement === input, "the composer focused");
    expect(await conversation().findByRole("combobox", { name: "Provider" })).toHaveValue("anthropic");
    expect(conversation().getByRole("combobox", { name: "Model" })).toHaveValue("claude-sonnet-4-5-20250929");
    await user.keyboard("Hello{Enter}");
    expect(await conversation().findByText("Hello back", {}, { timeout: 20_000 })).toBeInTheDocument();
    expect(asked.map((r) => [r.provider, r.model])).toEqual([["anthropic", "claude-sonnet-4-5-20250929"]]);
    expect(conversation().queryByRole("alert")).toBeNull();
  });

  it("a choice the user made that can be sent to is kept", async () => {
    const user = userEvent.setup();
    app.useUiStore.setState({ selectedProviderId: "openai", selectedModelId: "gpt-4o-mini" });
    show();
    await until(() => chatList().queryAllByRole("listitem").length > 1, "the chats");
    await user.click(chatList().getByRole("button", { name: "New Chat" }));
    await screen.findByRole("region", { name: "Conversation" }, { timeout: 20_000 });
    expect(await conversation().findByRole("combobox", { name: "Provider" })).toHaveValue("openai");
    expect(conversation().getByRole("combobox", { name: "Model" })).toHaveValue("gpt-4o-mini");
  });
});

describe("a shared chat", () => {
  it("a teammate's question stands with the replies under their name; the user's own stays on the right", async () => {
    const names: Record<string, string> = { [ids().users.teammate.id]: "Sam Taylor" };
    app.useUiStore.setState({ activeChatId: ids().chats.teamA });
    show((id) => names[id] ?? "someone");
    await screen.findByRole("region", { name: "Conversation" }, { timeout: 20_000 });
    await conversation().findByText("On it, I will post a summary by noon.");
    // the list tells a team chat from the user's own AI chats
    expect(
      within(await chatList().findByRole("button", { name: /Care team/ })).getByRole("img", { name: "Team chat" }),
    ).toBeInTheDocument();
    expect(
      within(chatList().getByRole("button", { name: /Welcome to HeathStall/ })).queryByRole("img", {
        name: "Team chat",
      }),
    ).toBeNull();
    const bubble = (id: string) => document.querySelector(`li[data-message-id="${id}"]`) as HTMLElement;
    const theirs = bubble(ids().messages.teamAFromTeammate);
    expect(theirs).not.toHaveAttribute("data-own");
    expect(theirs).toHaveClass("items-start");
    expect(within(theirs).getByText("Sam Taylor")).toBeInTheDocument();
    // only the user's own question can be edited
    expect(within(theirs).queryByRole("button", { name: "Edit" })).toBeNull();
    const mine = bubble(ids().messages.teamAFromDemo);
    expect(mine).toHaveAttribute("data-own", "true");
    expect(mine).toHaveClass("items-end");
    expect(within(mine).queryByText("Sam Taylor")).toBeNull();
    expect(within(mine).getByRole("button", { name: "Edit" })).toBeInTheDocument();
  });
});

describe("a conversation", () => {
  it("shows the chat's bubbles, offers regenerate on the last reply only, and streams a sent question's reply", async () => {
    const user = userEvent.setup();
    let release!: () => void;
    native.on("send_message_stream", async (args) => {
      const channel = (args.onEvent as { __channel: number }).__channel;
      window.__heathstall_ipc!.channel(channel, { type: "delta", text: "| a | b |\n|---|---|\n| 1 | 2 |" });
      await new Promise<void>((r) => (release = r));
      return { request_id: "r", rate_limit_remaining: "41", rate_limit_total: "50" };
    });
    app.useUiStore.setState({ activeChatId: ids().chats.demoAi });
    await showOpen();
    await conversation().findByText("What can you help me with?");
    // the last row is the seeded answer: regenerate on it alone
    await until(() => conversation().queryAllByRole("button", { name: "Regenerate" }).length === 1, "regenerate");
    const lastReply = document.querySelector(`li[data-message-id="${ids().messages.demoAiFollowUpAnswer}"]`)!;
    expect(within(lastReply as HTMLElement).getByRole("button", { name: "Regenerate" })).toBeInTheDocument();

    await user.type(conversation().getByRole("textbox", { name: "Message" }), "Show a table{Enter}");
    expect(conversation().getByRole("textbox", { name: "Message" })).toHaveValue("");
    // the reply arrives as Markdown while the send runs
    await until(() => screen.queryByRole("table") !== null, "the streamed table");
    await act(async () => release());
    await until(() => conversation().queryByText(/41\/50 remaining/) !== null, "the rate limit");
    await until(
      () => conversation().queryAllByRole("button", { name: "Regenerate" }).length === 1,
      "regenerate on the new reply",
    );
    const rows = await service.rows(
      "demo",
      "desktop_messages",
      `chat_id=eq.${ids().chats.demoAi}&select=role,content&order=created_at.desc&limit=2`,
    );
    expect(rows).toEqual([
      { role: "assistant", content: { plaintext: "| a | b |\n|---|---|\n| 1 | 2 |" } },
      { role: "user", content: { plaintext: "Show a table" } },
    ]);
  });

  // Each failure shows in the banner and gives the text back, also on a
  // second try after the banner was dismissed.
  it.each([
    {
      label: "no provider chosen, and the account's providers cannot be read (nor were they ever)",
      setup: () => {
        localStorage.clear();
        app.useUiStore.setState({ selectedProviderId: null });
        return service.switchOn({ host: "auth", method: "GET", path: "/rest/v1/account_providers", status: 400 });
      },
      text: "Cannot send: the AI providers of this account could not be read, so none could be chosen.",
    },
    {
      label: "an outbox refusal",
      setup: () => {
        native.on("vdk_connection_state", () => ({ ai: "offline", im: "offline" }));
        native.on("vdk_outbox_enqueue", () => {
          throw new NativeRefusal({ kind: "queue_full", message: "The outbox is full" });
        });
      },
      text: "The outbox is full",
    },
    {
      label: "a shell that refuses the call at every attempt",
      setup: () =>
        native.on("send_message_stream", () => {
          throw new NativeRefusal({ kind: "api", status: 401, message: "Unauthorized" });
        }),
      text: "Unauthorized",
    },
  ])(
    "$label: the banner says why and the text comes back into the empty composer, each time",
    async ({ setup, text }) => {
      const user = userEvent.setup();
      await setup();
      app.useUiStore.setState({ activeChatId: ids().chats.demoAiSecond });
      await showOpen();
      await conversation().findAllByText(/discharge letter/);
      const input = () => conversation().getByRole("textbox", { name: "Message" }) as HTMLTextAreaElement;
      await user.type(input(), "lost?{Enter}");
      for (const attempt of ["first", "after the banner was dismissed"]) {
        await until(() => conversation().queryByRole("alert")?.textContent === text, `the banner (${attempt})`);
        await until(() => input().value === "lost?" && !input().disabled, `the text back (${attempt})`);
        await user.click(conversation().getByRole("button", { name: "Dismiss" }));
        expect(conversation().queryByRole("alert")).toBeNull();
        await user.type(input(), "{Enter}");
      }
    },
    90_000,
  );

  it("a fork that cannot be made says why in the banner, and the chat stays open", async () => {
    const user = userEvent.setup();
    const bubble = (id: string) => within(document.querySelector(`li[data-message-id="${id}"]`) as HTMLElement);
    // a fork over the teammate's message
    app.useUiStore.setState({ activeChatId: ids().chats.teamA });
    await showOpen();
    await conversation().findByText("On it, I will post a summary by noon.");
    await user.click(bubble(ids().messages.teamAFromTeammate).getByRole("button", { name: "Fork" }));
    await until(() => conversation().queryByRole("alert") !== null, "the banner");
    expect(conversation().getByRole("alert")).toHaveTextContent(
      "This conversation holds messages of other members up to that point: a fork can copy only your own messages and the AI's replies.",
    );
    expect(app.useUiStore.getState().activeChatId).toBe(ids().chats.teamA);
    expect(await service.rows("demo", "desktop_chats", "select=id&title=like.*(fork)")).toEqual([]);
  });

  it("re-running an edit that is still the text of an unreadable message says so and changes nothing", async () => {
    const user = userEvent.setup();
    const [reply] = await service.insert("desktop_messages", {
      chat_id: ids().chats.teamB,
      content: { plaintext: "An answer" },
      role: "assistant",
    });
    app.useUiStore.setState({ activeChatId: ids().chats.teamB });
    await showOpen();
    await conversation().findByText("An answer");
    const question = within(
      document.querySelector(`li[data-message-id="${ids().messages.teamBEncryptedFromDemo}"]`) as HTMLElement,
    );
    await user.click(question.getByRole("button", { name: "Edit" }));
    expect(conversation().getByRole("textbox", { name: "Edit message" })).toHaveValue(
      "[Encrypted — not available on this device]",
    );
    await user.click(conversation().getByRole("button", { name: "Re-run" }));
    await until(() => conversation().queryByRole("alert") !== null, "the banner");
    expect(conversation().getByRole("alert")).toHaveTextContent(
      "This question cannot be read on this device, so it cannot be asked again.",
    );
    const [stored] = await service.rows(
      "demo",
      "desktop_messages",
      `id=eq.${ids().messages.teamBEncryptedFromDemo}&select=content`,
    );
    expect((stored as { content: Record<string, unknown> }).content).toHaveProperty("ciphertext");
    expect(await service.rows("demo", "desktop_messages", `id=eq.${reply.id}&select=id`)).toHaveLength(1);
  });

  it("regenerate of a question this device cannot read says so and keeps the reply", async () => {
    const user = userEvent.setup();
    const [reply] = await service.insert("desktop_messages", {
      chat_id: ids().chats.teamB,
      content: { plaintext: "An answer" },
      role: "assistant",
    });
    app.useUiStore.setState({ activeChatId: ids().chats.teamB });
    await showOpen();
    await conversation().findByText("An answer");
    await user.click(conversation().getByRole("button", { name: "Regenerate" }));
    await until(() => conversation().queryByRole("alert") !== null, "the banner");
    expect(conversation().getByRole("alert")).toHaveTextContent(
      "This question cannot be read on this device, so it cannot be asked again.",
    );
    // nothing was asked in B (an earlier test's retries may still reach the stand-in)
    const askedInB = native
      .callsOf("send_message_stream")
      .filter((c) => (c.args.request as { accountId?: string }).accountId === ids().accounts.B.id);
    expect(askedInB).toHaveLength(0);
    expect(await service.rows("demo", "desktop_messages", `id=eq.${reply.id}&select=id`)).toHaveLength(1);
  });

  it("an attachment that was refused or could not be checked shows its state and reason, and Send says what it leaves out", async () => {
    const user = userEvent.setup();
    app.useUiStore.setState({ activeChatId: ids().chats.demoAiSecond });
    await showOpen();
    await conversation().findAllByText(/discharge letter/);
    const drop = (file: File) =>
      act(async () => {
        fireEvent.drop(screen.getByRole("region", { name: "Conversation" }), {
          dataTransfer: { files: [file], types: ["Files"] },
        });
      });
    const chip = (name: string) =>
      within(screen.getByRole("list", { name: "Attachments" }))
        .getByTitle(name)
        .closest("li")!;
    const settled = (name: string) =>
      until(() => !!screen.queryByTitle(name) && chip(name).dataset.status !== "scanning", `${name} checked`);

    // the gateway cannot be reached: not attached, and why
    await service.switchOn({ host: "gateway", path: "/analyse", status: 503, body: "down", times: 1 });
    await drop(new File(["notes"], "down.txt", { type: "text/plain" }));
    await settled("down.txt");
    expect(chip("down.txt").dataset.status).toBe("error");
    expect(chip("down.txt")).toHaveTextContent("Not attached");
    expect(chip("down.txt")).toHaveTextContent("Orvane Gateway returned 503");
    // a type the checks refuse: blocked, with the reason
    await drop(new File(["MZ"], "run.exe", { type: "application/x-msdownload" }));
    await settled("run.exe");
    expect(chip("run.exe").dataset.status).toBe("blocked");
    expect(chip("run.exe")).toHaveTextContent("File type application/x-msdownload is not supported");
    // a file that passes
    await drop(new File(["fine"], "fine.txt", { type: "text/plain" }));
    await settled("fine.txt");
    expect(chip("fine.txt")).toHaveTextContent("Ready");

    await user.click(within(chip("run.exe")).getByRole("button", { name: "Remove run.exe" }));
    const send = conversation().getByRole("button", { name: "Send" });
    expect(conversation().getByRole("status")).toHaveTextContent(
      "Will not be sent: down.txt (Orvane Gateway returned 503)",
    );
    expect(send).toHaveAttribute("title", "Send without down.txt");
    expect(send).toHaveAccessibleDescription("Will not be sent: down.txt (Orvane Gateway returned 503)");
  });

  it("draws a long chat's newest bubbles first and the earlier ones after, and a keystroke draws no bubble again", async () => {
    const [long] = await service.insert("desktop_chats", {
      account_id: ids().accounts.A.id,
      owner_id: ids().users.demo.id,
      title: "Many rows",
    });
    await service.insert(
      "desktop_messages",
      Array.from({ length: 400 }, (_, i) => ({
        chat_id: long.id,
        content: { plaintext: i % 2 ? `Reply ${i} with **bold**` : `Question ${i}` },
        role: i % 2 ? "assistant" : "user",
        created_at: new Date(Date.now() - 1_000_000 + i * 1000).toISOString(),
      })),
    );
    // every Markdown text the page renders, in order
    const rendered: string[] = [];
    vi.doMock("react-markdown", async (importOriginal) => {
      const real = (await importOriginal()) as { default: (p: { children: string }) => unknown };
      return {
        ...real,
        default: (props: { children: string }) => {
          rendered.push(props.children);
          return real.default(props);
        },
      };
    });
    app.useUiStore.setState({ activeChatId: long.id });
    await showOpen();
    await conversation().findByText("Reply 399 with", { exact: false }, { timeout: 20_000 });
    const bubbles = () => conversation().getByRole("list", { name: "Messages" }).querySelectorAll(":scope > li").length;
    await until(() => bubbles() === 60, "the 60 newest bubbles", 60_000);
    vi.doUnmock("react-markdown");
    // the newest replies were drawn before any earlier one
    const order = rendered.map((text) => Number(/^Reply (\d+)/.exec(text)![1]));
    expect(order.slice(0, 8).every((n) => n >= 380)).toBe(true);
    // each of the 30 replies shown was rendered once
    expect(rendered).toHaveLength(30);
    expect(conversation().getByText("Question 340")).toBeInTheDocument();
    expect(conversation().queryByText("Question 338")).toBeNull();

    await userEvent.setup().type(conversation().getByRole("textbox", { name: "Message" }), "typing");
    expect(rendered).toHaveLength(30);
  }, 120_000);

  it("warns near the context limit and offers Summarise", async () => {
    const [big] = await service.insert("desktop_chats", {
      account_id: ids().accounts.A.id,
      owner_id: ids().users.demo.id,
      title: "Long one",
    });
    await service.insert(
      "desktop_messages",
      Array.from({ length: 200 }, (_, i) => ({
        chat_id: big.id,
        content: { plaintext: "z".repeat(4000) },
        role: i % 2 ? "assistant" : "user",
        created_at: new Date(Date.now() - 100_000 + i * 10).toISOString(),
      })),
    );
    app.useUiStore.setState({ activeChatId: big.id, selectedModelId: "claude-sonnet-4-5-20250929" });
    await showOpen();
    expect(
      await conversation().findByText(
        "Approaching context limit. Consider summarising or starting a new chat.",
        {},
        { timeout: 20_000 },
      ),
    ).toBeInTheDocument();
    expect(conversation().getByText(/~200,000 tokens/)).toBeInTheDocument();
    expect(conversation().getByRole("button", { name: "Summarise" })).toHaveAttribute(
      "title",
      "Summarise conversation to free context",
    );
  }, 90_000);
});

describe("the /tool command", () => {
  it.each([
    { text: '/tool search {"q": "ward 7"}', want: { toolName: "search", args: { q: "ward 7" } } },
    { text: "/tool search ward 7 notes", want: { toolName: "search", args: { input: "ward 7 notes" } } },
    { text: "/tool  list", want: { toolName: "list", args: {} } },
    { text: '/tool run {"a":\n1}', want: { toolName: "run", args: { a: 1 } } },
    { text: "/tool", want: null },
    { text: "/tools list", want: null },
    { text: "please /tool x", want: null },
  ])("$text", ({ text, want }) => {
    expect(parseToolCommand(text)).toEqual(want);
  });
});
