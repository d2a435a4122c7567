// The AI question at the edges of the network and of the session, on the chat
// screen against the development service with the native side played at the
// bridge's wire: a start without the network (providers, skills and chats
// kept from the run before), a service that accepts and never answers, work
// that finishes after its session ended, a streamed reply whose save meets an
// outage (kept by the outbox, across a restart too), a question whose answer
// was never received, and a chat opened while the service is away.
import { act, cleanup, render, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { composer, conversation, showChatView } from "../test/chatView";
import { until } from "../test/harness";
import { devServiceForFile } from "../test/devservice";
import { deferred, settle, type FakeNative, type Handler } from "../test/native";
import { installOutboxStandIn, type OutboxStandIn } from "../test/outbox";
import { newProcess, signedInPage } from "../test/page";
import { mountSender } from "../test/sender";

const service = devServiceForFile();
const ids = () => service.ids;

const SUMMARISER_PROMPT = "Summarise the conversation in five bullet points.";

let native: FakeNative;

// A page signed in as the demo user (with this device's keys when `device`),
// the AI channel in `channel`, the outbox answering every enqueue.
async function load({ channel = "online", device = false }: { channel?: string; device?: boolean } = {}) {
  const laptop = service.keys.devices.demoLaptop;
  ({ native } = await signedInPage(service, "demo", {
    handlers: answering(channel),
    ...(device ? { device: { deviceId: laptop.deviceId, privateJwk: laptop.privateJwk } } : {}),
  }));
  await choose({ provider: "anthropic" });
}

function answering(channel: string): Record<string, Handler> {
  return {
    vdk_connection_state: () => ({ ai: channel, im: channel }),
    vdk_outbox_enqueue: () => ({ id: `q${native.callsOf("vdk_outbox_enqueue").length}`, backpressure_warn: false }),
  };
}

// The choices of the page's store: account A, no chat open, the provider given (none: as a start finds it).
async function choose({ provider = null, skill = null }: { provider?: string | null; skill?: string | null }) {
  const { useUiStore } = await import("../shared");
  useUiStore.setState({
    activeAccountId: ids().accounts.A.id,
    activeChatId: null,
    selectedProviderId: provider,
    selectedModelId: null,
    activeSkillId: skill,
  });
}

// The browser a sign-in opens: the service's sign-in answered for the login hint's user.
function signInThroughTheBrowser() {
  native.on("plugin:opener|open_url", (args) => {
    const url = String(args.url);
    const email = new URL(url).searchParams.get("login_hint");
    if (email) void service.authorize(url, email).then((redirect) => native.emit("deep-link://new-url", [redirect]));
    return null;
  });
}

// The session ends and the same person signs in again: a new session, whose token a late write would go under.
async function endSessionAndSignInAgain() {
  const auth = await import("../auth");
  signInThroughTheBrowser();
  await act(() => auth.signOut());
  await act(async () => {
    const { error } = await auth.signIn(service.user("demo").email);
    if (error) throw error;
  });
  await until(() => auth.isAuthenticated(), "signed in again");
}

// The stream command: these pieces, then (once `before` has run) the answer.
function streams(pieces: string[], before?: () => Promise<unknown>): Handler {
  return async (args) => {
    const channel = (args.onEvent as { __channel: number }).__channel;
    for (const text of pieces) window.__heathstall_ipc!.channel(channel, { type: "delta", text });
    await before?.();
    return { request_id: "r", rate_limit_remaining: null, rate_limit_total: null };
  };
}

const rowsOf = async (chatId: string, user = "demo") =>
  (await service.rows(
    user,
    "desktop_messages",
    `chat_id=eq.${chatId}&select=id,role,content&order=created_at.asc,id.asc`,
  )) as { id: string; role: string; content: Record<string, unknown> }[];

const bubbleOf = (text: string) => conversation().getByText(text).closest("li")!;

// Whether `text` is drawn in the conversation at any change of the page from now until `stop`.
function watchDrawn(text: string) {
  let drawn = false;
  const watch = new MutationObserver(() => {
    if (conversation().queryByText(text)) drawn = true;
  });
  watch.observe(document.body, { childList: true, subtree: true, characterData: true });
  return { drawn: () => drawn, stop: () => watch.disconnect() };
}

beforeEach(async () => {
  localStorage.clear();
  service.thaw();
  await service.resume();
  await service.reset();
}, 120_000);
afterEach(async () => {
  vi.restoreAllMocks();
  service.thaw();
  await service.resume();
}, 120_000);

describe("a start without the network", () => {
  it("queues a question at once in a listed chat (a skill naming its provider active) and in a chat just made", async () => {
    const A = ids().accounts.A.id;
    // the run before: a chat just made, the account chosen, its lists read as the page reads them
    const [fresh] = await service.insert<{ id: string }>("desktop_chats", {
      account_id: A,
      owner_id: ids().users.demo.id,
      title: "Made before the outage",
    });
    await load({ channel: "offline" });
    {
      const providers = await import("../providers");
      const skills = await import("../skills");
      const chat = await import("./index");
      const auth = await import("../auth");
      providers.readAheadProviders(A);
      skills.readAheadSkills(A);
      function Lists() {
        chat.useChats(A);
        return null;
      }
      const app = await import("../shared");
      const { unmount } = render(
        <app.QueryProvider>
          <Lists />
        </app.QueryProvider>,
      );
      await until(
        () =>
          providers.knownTenantProviders(A) !== undefined &&
          auth.readKnownList("skills") !== undefined &&
          (auth.readKnownList<{ id: string }>("chats") ?? []).some((c) => c.id === fresh.id),
        "the lists kept",
      );
      unmount();
    }
    // the service stops; the program quits and starts again with the session it holds
    await service.halt();
    native = newProcess(service, native);
    for (const [cmd, handler] of Object.entries(answering("offline"))) native.on(cmd, handler);
    await (await import("../auth")).init();
    await choose({ skill: ids().skills.builtinSummariser });

    await showChatView(ids().chats.demoAi);
    await userEvent.type(composer(), "asked after the restart{Enter}");
    await waitFor(() => expect(within(bubbleOf("asked after the restart")).getByText("Queued")).toBeInTheDocument());
    // the providers were known: the header never says there are none
    expect(conversation().queryByText("No providers configured")).toBeNull();
    const [listed] = native.callsOf("vdk_outbox_enqueue");
    const listedArgs = listed.args.args as { payload: { messages: { role: string; content: string }[] } };
    expect(listedArgs).toMatchObject({
      conversation_id: ids().chats.demoAi,
      metadata: { provider: "anthropic", model: "claude-sonnet-4-5-20250929" },
    });
    expect(listedArgs.payload.messages[0]).toEqual({ role: "system", content: SUMMARISER_PROMPT });

    // the chat made before: no provider chosen there yet, the skill put away
    const { useUiStore } = await import("../shared");
    await act(async () =>
      useUiStore.setState({ activeChatId: fresh.id, activeSkillId: null, selectedProviderId: null }),
    );
    await conversation().findByRole("heading", { name: "Made before the outage" });
    await waitFor(() => expect(useUiStore.getState().selectedProviderId).toBe("anthropic"));
    await userEvent.type(composer(), "first question here{Enter}");
    await waitFor(() => expect(within(bubbleOf("first question here")).getByText("Queued")).toBeInTheDocument());
    const second = native.callsOf("vdk_outbox_enqueue")[1].args.args as {
      conversation_id: string;
      payload: { messages: { role: string }[] };
      metadata: Record<string, unknown>;
    };
    expect(second.conversation_id).toBe(fresh.id);
    expect(second.metadata.provider).toBe("anthropic");
    expect(second.payload.messages.map((m) => m.role)).toEqual(["user"]);
    expect(conversation().queryByRole("alert")).toBeNull();
    expect(document.body.textContent).not.toMatch(/Provider null|No providers configured/);
  }, 60_000);
});

describe("a service that accepts and never answers", () => {
  it.each([
    {
      label: "the providers and the chat read before: the question is queued",
      readBefore: true,
      queued: true,
    },
    {
      label: "nothing read before: the send is refused with its reason and the text kept",
      readBefore: false,
      queued: false,
    },
  ])(
    "a question in a chat with no provider chosen: $label",
    async ({ readBefore, queued }) => {
      await load({ channel: "online" });
      await choose({});
      const A = ids().accounts.A.id;
      if (readBefore) {
        const providers = await import("../providers");
        const request = await import("./request");
        providers.readAheadProviders(A);
        await request.readAheadForSend(ids().chats.demoAiSecond, A);
        await until(() => providers.knownTenantProviders(A) !== undefined, "the providers read");
      }
      service.freeze();
      await showChatView(ids().chats.demoAiSecond);
      const user = userEvent.setup();
      await user.type(composer(), "asked into the silence{Enter}");
      if (queued) {
        await waitFor(
          () => expect(within(bubbleOf("asked into the silence")).getByText("Queued")).toBeInTheDocument(),
          { timeout: 30_000 },
        );
        expect(native.callsOf("vdk_outbox_enqueue")).toHaveLength(1);
      } else {
        const { PROVIDERS_UNKNOWN_TEXT } = await import("./sendPlan");
        await waitFor(() => expect(conversation().getByRole("alert")).toHaveTextContent(PROVIDERS_UNKNOWN_TEXT), {
          timeout: 30_000,
        });
        expect(composer()).toHaveValue("asked into the silence");
        expect(native.callsOf("vdk_outbox_enqueue")).toHaveLength(0);
      }
      // the composer is free again
      await waitFor(() => expect(composer()).toBeEnabled());
    },
    90_000,
  );
});

describe("work that finishes after its session ended", () => {
  it.each([
    { label: "a new question's reply", rerun: false },
    { label: "a re-run's reply and the delete of the reply it replaces", rerun: true },
  ])("writes nothing under the next session: $label", async ({ rerun }) => {
    await load();
    const held = deferred<void>();
    native.on(
      "send_message_stream",
      streams(["answered ", "too late"], () => held.promise),
    );
    const app = await import("../shared");
    const send = await import("./send");
    const api = mountSender(send, app);
    const demoAi = ids().chats.demoAi;
    const before = await rowsOf(demoAi);
    const sent = act(() =>
      api()
        .sendMessage(
          { chatId: demoAi, accountId: ids().accounts.A.id, content: "Summarise the handover notes for ward 7." },
          rerun ? { rerunOf: ids().messages.demoAiFollowUp, replaces: ids().messages.demoAiFollowUpAnswer } : {},
        )
        .catch(() => undefined),
    );
    await until(() => native.callsOf("send_message_stream").length === 1, "the stream under way");
    await endSessionAndSignInAgain();
    held.resolve();
    await sent;
    await act(() => settle());
    const after = await rowsOf(demoAi);
    // the question was stored before the stream, in its own session; nothing after
    expect(after.filter((r) => !before.some((b) => b.id === r.id)).map((r) => r.role)).toEqual(rerun ? [] : ["user"]);
    expect(after.map((r) => r.id)).toContain(ids().messages.demoAiFollowUpAnswer);
    expect(JSON.stringify(after)).not.toContain("too late");
    expect(native.callsOf("vdk_outbox_keep_reply")).toHaveLength(0);
  });

  it("an enqueue answered after the end shows and stores nothing", async () => {
    await load({ channel: "offline" });
    const answer = deferred<unknown>();
    native.on("vdk_outbox_enqueue", () => answer.promise);
    const app = await import("../shared");
    const send = await import("./send");
    const outboxArea = await import("../outbox");
    const api = mountSender(send, app);
    const demoAi = ids().chats.demoAi;
    const sent = act(() =>
      api()
        .sendMessage({ chatId: demoAi, accountId: ids().accounts.A.id, content: "kept as the session ends" })
        .catch(() => undefined),
    );
    await until(() => native.callsOf("vdk_outbox_enqueue").length === 1, "the enqueue under way");
    await endSessionAndSignInAgain();
    // the outbox kept it, under the person of the session it came in
    answer.resolve({ id: "q1", backpressure_warn: false });
    await sent;
    await act(() => settle());
    expect(outboxArea.pendingEntries()).toEqual([]);
    expect(JSON.stringify(await rowsOf(demoAi))).not.toContain("kept as the session ends");
  });
});

describe("a streamed reply whose save meets an outage", () => {
  async function loadWithOutbox(): Promise<OutboxStandIn> {
    await load();
    const outbox = installOutboxStandIn(native);
    const { currentSupabaseToken } = await import("../auth");
    outbox.session = {
      accountId: ids().accounts.A.id,
      accessToken: currentSupabaseToken()!,
      supabaseUrl: service.origins.auth,
    };
    outbox.mode = "hold";
    return outbox;
  }

  it.each([
    { label: "the program running on", restart: false },
    { label: "the program started again in between", restart: true },
  ])(
    "is kept by the outbox, shown as not saved yet, and stored once when the service is back: $label",
    async ({ restart }) => {
      let outbox = await loadWithOutbox();
      // the service goes as the last piece arrives, before the reply's insert
      native.on(
        "send_message_stream",
        streams(["kept ", "through the outage"], () => service.halt()),
      );
      const demoAi = ids().chats.demoAi;
      await showChatView(demoAi);
      await conversation().findByText("What can you help me with?", {}, { timeout: 20_000 });
      await userEvent.type(composer(), "answer me before the outage{Enter}");
      await until(() => outbox.replies.length === 1, "the reply kept", 30_000);
      const [kept] = outbox.replies;
      expect(kept).toMatchObject({
        conversation_id: demoAi,
        account_id: ids().accounts.A.id,
        reply_text: "kept through the outage",
        metadata: {
          chat_id: demoAi,
          provider: "anthropic",
          is_team_chat: false,
          question: { content: { plaintext: "answer me before the outage" }, role: "user" },
        },
      });
      const { UNSAVED_NOTE } = await import("./MessageBubble");
      await waitFor(() =>
        expect(within(bubbleOf("kept through the outage")).getByText(UNSAVED_NOTE)).toBeInTheDocument(),
      );
      expect(conversation().queryByRole("alert")).toBeNull();
      // its question has its answer on the way while the outbox keeps it
      const questionId = (kept.metadata.question as { id: string }).id;
      expect((await import("../outbox")).answersOnTheirWay()).toContain(questionId);

      if (restart) {
        cleanup();
        const replies = outbox.replies;
        native = newProcess(service, native);
        for (const [cmd, handler] of Object.entries(answering("offline"))) native.on(cmd, handler);
        outbox = installOutboxStandIn(native);
        // the native side keeps the reply on disk
        outbox.replies = replies;
        outbox.mode = "hold";
        await (await import("../auth")).init();
        await choose({ provider: "anthropic" });
        await showChatView(demoAi);
        // the outbox's listing shows the answer it keeps, in its chat, marked
        await waitFor(
          () => expect(within(bubbleOf("kept through the outage")).getByText(UNSAVED_NOTE)).toBeInTheDocument(),
          { timeout: 20_000 },
        );
        expect(bubbleOf("kept through the outage")).toHaveAttribute("data-message-id", kept.reply_id);
      }
      await service.resume();
      const { currentSupabaseToken } = await import("../auth");
      outbox.session = {
        accountId: ids().accounts.A.id,
        accessToken: currentSupabaseToken()!,
        supabaseUrl: service.origins.auth,
      };
      await outbox.deliver();
      await outbox.deliver();
      expect(outbox.replies).toEqual([]);
      const rows = await rowsOf(demoAi);
      expect(rows.filter((r) => r.id === kept.reply_id)).toHaveLength(1);
      expect(rows.filter((r) => JSON.stringify(r.content).includes("kept through the outage"))).toHaveLength(1);
      expect(rows.filter((r) => JSON.stringify(r.content).includes("answer me before the outage"))).toHaveLength(1);
      // the stored reply shows in the open chat, no longer marked
      await waitFor(
        () => {
          const bubble = bubbleOf("kept through the outage");
          expect(bubble).toHaveAttribute("data-message-id", kept.reply_id);
          expect(within(bubble).queryByText(UNSAVED_NOTE)).toBeNull();
        },
        { timeout: 30_000 },
      );
    },
    90_000,
  );

  it("refused for good by the service when written back: the answer goes, its question says it was not received, and the banner why", async () => {
    const outbox = await loadWithOutbox();
    native.on(
      "send_message_stream",
      streams(["an answer ", "the service will refuse"], () => service.halt()),
    );
    const demoAi = ids().chats.demoAi;
    await showChatView(demoAi);
    await conversation().findByText("What can you help me with?", {}, { timeout: 20_000 });
    await userEvent.type(composer(), "asked before a refusal{Enter}");
    await until(() => outbox.replies.length === 1, "the reply kept", 30_000);
    const { UNSAVED_NOTE, UNANSWERED_NOTE, ASK_AGAIN_LABEL } = await import("./MessageBubble");
    await waitFor(() =>
      expect(within(bubbleOf("an answer the service will refuse")).getByText(UNSAVED_NOTE)).toBeInTheDocument(),
    );
    await service.resume();
    // the data API takes no more rows of this chat: a refusal, not a passing failure
    await service.switchOn({
      host: "auth",
      method: "POST",
      path: "/rest/v1/desktop_messages",
      status: 403,
      body: { code: "42501", message: "new row violates row-level security policy" },
    });
    await outbox.deliver();
    expect(outbox.replies).toEqual([]);
    const { ANSWER_REFUSED_TEXT } = await import("../outbox");
    await waitFor(() => expect(conversation().getByRole("alert")).toHaveTextContent(ANSWER_REFUSED_TEXT), {
      timeout: 20_000,
    });
    expect(conversation().queryByText("an answer the service will refuse")).toBeNull();
    const question = () => bubbleOf("asked before a refusal");
    await waitFor(() => expect(within(question()).getByText(UNANSWERED_NOTE)).toBeInTheDocument(), {
      timeout: 20_000,
    });
    expect(within(question()).getByRole("button", { name: ASK_AGAIN_LABEL })).toBeInTheDocument();
    await userEvent.click(within(conversation().getByRole("alert")).getByRole("button", { name: "Dismiss" }));
    expect(conversation().queryByRole("alert")).toBeNull();
  }, 60_000);

  it("in an encrypted team chat is not kept (the outbox would store it plain): the warning says it was not saved", async () => {
    await load({ device: true });
    const { useUiStore } = await import("../shared");
    useUiStore.setState({ activeAccountId: ids().accounts.B.id });
    native.on(
      "send_message_stream",
      streams(["sealed ", "and lost"], () => service.halt()),
    );
    const teamB = ids().chats.teamB;
    await showChatView(teamB);
    await conversation().findByText("Received, reviewing it now.", {}, { timeout: 20_000 });
    await userEvent.type(composer(), "must stay sealed{Enter}");
    await waitFor(() => expect(conversation().getByRole("alert")).toHaveTextContent("Message could not be saved"), {
      timeout: 30_000,
    });
    expect(native.callsOf("vdk_outbox_keep_reply")).toHaveLength(0);
    await service.resume();
    expect(JSON.stringify(await rowsOf(teamB, "ownerB"))).not.toContain("and lost");
  }, 60_000);
});

describe("a question whose answer was not received", () => {
  it("says so, and is asked again from there; not while its answer streams", async () => {
    await load();
    const held = deferred<void>();
    native.on(
      "send_message_stream",
      streams(["the letter, ", "drafted"], () => held.promise),
    );
    const { UNANSWERED_NOTE, ASK_AGAIN_LABEL } = await import("./MessageBubble");
    await showChatView(ids().chats.demoAiSecond);
    const question = () => bubbleOf("Draft a discharge letter for a patient with a penicillin allergy.");
    await conversation().findByText(
      "Draft a discharge letter for a patient with a penicillin allergy.",
      {},
      {
        timeout: 20_000,
      },
    );
    await waitFor(() => expect(within(question()).getByText(UNANSWERED_NOTE)).toBeInTheDocument());
    await userEvent.click(within(question()).getByRole("button", { name: ASK_AGAIN_LABEL }));
    await until(() => native.callsOf("send_message_stream").length === 1, "the question asked again");
    expect(within(question()).queryByText(UNANSWERED_NOTE)).toBeNull();
    // from here on the note is never drawn, not for one render: not as the
    // stream ends, nor between the chat's read with the reply and its drawing
    const note = watchDrawn(UNANSWERED_NOTE);
    try {
      held.resolve();
      await conversation().findByText("the letter, drafted", {}, { timeout: 20_000 });
      await waitFor(async () =>
        expect((await rowsOf(ids().chats.demoAiSecond)).map((r) => r.role)).toEqual(["user", "assistant"]),
      );
      // the stored reply drawn (the streamed bubble went at the stream's end)
      await waitFor(() => expect(conversation().getAllByText("the letter, drafted")).toHaveLength(1));
      await settle();
    } finally {
      note.stop();
    }
    expect(note.drawn()).toBe(false);
    expect(within(question()).queryByText(UNANSWERED_NOTE)).toBeNull();
    expect(within(question()).queryByRole("button", { name: ASK_AGAIN_LABEL })).toBeNull();
  }, 60_000);
});

describe("a queued question's delivery, by what the outbox says of its answer", () => {
  it.each([
    { answer: "not_received", marked: true },
    { answer: "none", marked: true },
    { answer: "kept", marked: false },
  ] as const)(
    "$answer: once the chat is read after it, the question is marked not received: $marked",
    async ({ answer, marked }) => {
      await load({ channel: "offline" });
      const outboxArea = await import("../outbox");
      const { queryClient } = await import("../shared");
      const { chatKeys } = await import("./data");
      const { UNANSWERED_NOTE } = await import("./MessageBubble");
      const demoAi = ids().chats.demoAi;
      await showChatView(demoAi);
      await conversation().findByText("What can you help me with?", {}, { timeout: 20_000 });
      const text = `queued, then ${answer}`;
      await userEvent.type(composer(), `${text}{Enter}`);
      const question = () => bubbleOf(text);
      await waitFor(() => expect(within(question()).getByText("Queued")).toBeInTheDocument());
      act(() => native.emit("outbox://enqueued", { id: "q1", channel: "ai" }));
      // the service is up: the page stores the question at once
      await until(() => outboxArea.pendingEntries()[0]?.question?.state === "stored", "the question stored");
      const read = () => queryClient.getQueryState(chatKeys.messages(demoAi))!;
      await until(() => read().fetchStatus === "idle", "the chat read");
      const before = read().dataUpdatedAt;
      act(() => native.emit("outbox://delivered", { id: "q1", channel: "ai", answer }));
      await until(() => read().dataUpdatedAt > before && read().fetchStatus === "idle", "the chat read again");
      await act(() => settle());
      expect(within(question()).queryByText("Queued")).toBeNull();
      expect(within(question()).queryByText(UNANSWERED_NOTE) !== null).toBe(marked);
      if (answer !== "kept") return;
      // its reply written back (its realtime insert or the event's read shows it): never marked
      const replyId = crypto.randomUUID();
      await service.insert("desktop_messages", {
        id: replyId,
        chat_id: demoAi,
        sender_id: null,
        role: "assistant",
        content: { plaintext: "the reply it kept" },
      });
      // (not for one render: the kept entry goes once the chat's read with the reply is drawn)
      const note = watchDrawn(UNANSWERED_NOTE);
      try {
        act(() =>
          native.emit("outbox://reply_written", { id: "q1", conversation_id: demoAi, reply_id: replyId, stored: true }),
        );
        await conversation().findByText("the reply it kept", {}, { timeout: 20_000 });
        await until(() => outboxArea.answersOnTheirWay()?.size === 0, "the kept entry gone");
        await act(() => settle());
      } finally {
        note.stop();
      }
      expect(note.drawn()).toBe(false);
      expect(within(question()).queryByText(UNANSWERED_NOTE)).toBeNull();
    },
    60_000,
  );
});

describe("a chat opened while the service is away", () => {
  it("says its history could not be loaded, and shows it once the service is back", async () => {
    await load({ channel: "offline" });
    const { HISTORY_MISSING_TEXT } = await import("./Conversation");
    const { queryClient } = await import("../shared");
    const { chatKeys } = await import("./data");
    const demoAi = ids().chats.demoAi;
    await service.halt();
    await showChatView(demoAi);
    await conversation().findByText(HISTORY_MISSING_TEXT, {}, { timeout: 20_000 });
    expect(conversation().queryByText("Loading…")).toBeNull();
    // its read has given up (the client's and the query's tries): only the
    // chat's channel, joining when the service is back, reads it again
    await until(
      () => queryClient.getQueryState(chatKeys.messages(demoAi))?.status === "error",
      "the read given up",
      60_000,
    );
    await service.resume();
    await conversation().findByText("What can you help me with?", {}, { timeout: 60_000 });
    expect(conversation().queryByText(HISTORY_MISSING_TEXT)).toBeNull();
  }, 90_000);
});
