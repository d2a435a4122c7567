// The AI chat with the service gone (its process stopped), against the
// development service with the native side played at the bridge's wire: a
// queued send is kept at once with the history the chat holds, its question
// is stored once (before its reply) when the service is back, a failed read
// of the chat never makes an encrypted chat plain, a refused text goes back to
// its own chat, and queued questions show again after a restart.
import { act, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { chooseForChat, composer, conversation, showChatView } from "../test/chatView";
import { until } from "../test/harness";
import { devServiceForFile } from "../test/devservice";
import { deferred, NativeRefusal, settle, type FakeNative } from "../test/native";
import { signedInPage, watchRequests } from "../test/page";
import { mountSender } from "../test/sender";

const service = devServiceForFile();
const ids = () => service.ids;

let native: FakeNative;
let app: typeof import("../shared");
let chat: typeof import("./index");
let send: typeof import("./send");
let outboxArea: typeof import("../outbox");

beforeEach(async () => {
  localStorage.clear();
  await service.resume();
  await service.reset();
  ({ native } = await signedInPage(service, "demo", {
    handlers: { vdk_connection_state: () => ({ ai: "offline", im: "offline" }) },
  }));
  native.on("vdk_outbox_enqueue", () => ({ id: "q1", backpressure_warn: false }));
  app = await import("../shared");
  chat = await import("./index");
  send = await import("./send");
  outboxArea = await import("../outbox");
  await chooseForChat(ids().accounts.A.id);
}, 120_000);
afterEach(async () => {
  vi.restoreAllMocks();
  await service.resume();
}, 120_000);

// What the open chat screen has read: the chat list and one chat's messages.
async function readAsTheScreenDoes(chatId: string | null) {
  const { supabase } = await import("../auth");
  await app.queryClient.fetchQuery({
    queryKey: chat.chatKeys.chats(ids().accounts.A.id),
    queryFn: async () => (await supabase.from("desktop_chats").select(chat.CHAT_COLUMNS)).data,
  });
  if (chatId)
    await app.queryClient.fetchQuery({
      queryKey: chat.chatKeys.messages(chatId),
      queryFn: () => chat.fetchChatMessages(chatId),
    });
}

async function sendIn(
  api: () => ReturnType<typeof send.useSendMessage>,
  request: Partial<import("./send").SendMessageRequest> & { content: string },
) {
  let failure: Error | null = null;
  await act(async () => {
    await api()
      .sendMessage({ chatId: ids().chats.demoAi, accountId: ids().accounts.A.id, isTeamChat: false, ...request })
      .catch((err: Error) => (failure = err));
  });
  return failure as Error | null;
}

function watchGets(): string[] {
  const gets: string[] = [];
  const real = globalThis.fetch.bind(globalThis);
  vi.spyOn(globalThis, "fetch").mockImplementation((input: RequestInfo | URL, init?: RequestInit) => {
    const request = new Request(input, init);
    if (request.method === "GET") gets.push(new URL(request.url).pathname.replace(/^\/rest\/v1\//, ""));
    return real(input, init);
  });
  return gets;
}

const rowsOf = async (chatId: string) =>
  (await service.rows(
    "demo",
    "desktop_messages",
    `chat_id=eq.${chatId}&select=id,role,content&order=created_at.asc,id.asc`,
  )) as {
    id: string;
    role: string;
    content: { plaintext?: string };
  }[];

const SEEDED_HISTORY = [
  { role: "user", content: "What can you help me with?" },
  { role: "assistant", content: "I can draft, summarise and check documents for your team." },
  { role: "user", content: "Summarise the handover notes for ward 7." },
  {
    role: "assistant",
    content:
      "In short: two patients need a review before noon, one discharge is planned for today and the medicines fridge log is up to date.",
  },
];

describe("a queued send with the service gone", () => {
  it.each([
    {
      label: "the chat and its messages read: the history the chat holds",
      read: (i: ReturnType<typeof ids>) => i.chats.demoAi,
      history: SEEDED_HISTORY,
    },
    { label: "the chat list read, not the messages: no history", read: () => null, history: [] },
  ] as { label: string; read: (i: ReturnType<typeof ids>) => string | null; history: typeof SEEDED_HISTORY }[])(
    "is kept at once, reading no messages: $label",
    async ({ read, history }) => {
      await readAsTheScreenDoes(read(ids()));
      const gets = watchGets();
      await service.halt();
      const api = mountSender(send, app);
      expect(await sendIn(api, { content: "asked offline" })).toBeNull();
      const [call] = native.callsOf("vdk_outbox_enqueue");
      const args = call.args.args as { payload: { messages: unknown[] }; metadata: Record<string, unknown> };
      expect(args.payload.messages).toEqual([...history, { role: "user", content: "asked offline" }]);
      expect(gets.filter((g) => g === "desktop_messages")).toEqual([]);
      // the question travels with the request, under the id its row will have
      const [entry] = outboxArea.pendingEntries();
      expect(entry).toMatchObject({
        thread: `chat:${ids().chats.demoAi}`,
        outboxId: "q1",
        question: { state: "waiting" },
      });
      expect(args.metadata.question).toMatchObject({
        id: entry.id,
        chat_id: ids().chats.demoAi,
        content: { plaintext: "asked offline" },
        role: "user",
      });
    },
  );

  it("after a start without the network, in a chat listed before: its row comes from the kept list", async () => {
    const { keepKnownList } = await import("../auth");
    // the list an earlier run kept
    keepKnownList(
      "chats",
      await service.rows("demo", "desktop_chats", `select=${chat.CHAT_COLUMNS.replace(/ /g, "")}`),
    );
    await service.halt();
    const api = mountSender(send, app);
    expect(await sendIn(api, { content: "asked after a cold start" })).toBeNull();
    const [call] = native.callsOf("vdk_outbox_enqueue");
    expect(call.args.args).toMatchObject({
      channel: "ai",
      conversation_id: ids().chats.demoAi,
      payload: { messages: [{ role: "user", content: "asked after a cold start" }] },
      metadata: { is_team_chat: false },
    });
  });

  it("is refused with the true reason when the chat was never read, and nothing is kept", async () => {
    await service.halt();
    const api = mountSender(send, app);
    const failure = await sendIn(api, { content: "nothing known" });
    expect(failure?.message).toBe("Cannot send: this chat could not be read");
    expect(api().warningText).toBe("Cannot send: this chat could not be read");
    expect(native.callsOf("vdk_outbox_enqueue")).toHaveLength(0);
    expect(outboxArea.pendingEntries()).toEqual([]);
  });
});

describe("a question asked offline", () => {
  // The outbox's write-back stores the question from the request's metadata
  // (by its id) before the reply; the page stores it too, as soon as the
  // service answers, to show it early. Whichever comes second finds it in.
  it.each([
    { label: "the write-back stores it before the reply", pageFirst: false },
    { label: "the page stores it first, when the service answers again", pageFirst: true },
  ])("ends up in the chat once, before its reply, at the service's time: $label", async ({ pageFirst }) => {
    const demoAi = ids().chats.demoAi;
    await readAsTheScreenDoes(demoAi);
    await service.halt();
    const api = mountSender(send, app);
    expect(await sendIn(api, { content: "asked on the train" })).toBeNull();
    const [entry] = outboxArea.pendingEntries();
    const [call] = native.callsOf("vdk_outbox_enqueue");
    const question = (call.args.args as { metadata: { question: Record<string, unknown> } }).metadata.question;
    expect(question).toMatchObject({ id: entry.id, role: "user", content: { plaintext: "asked on the train" } });
    const sent = watchRequests();
    await service.resume();
    expect((await rowsOf(demoAi)).map((r) => r.id)).not.toContain(entry.id);
    if (pageFirst) {
      // the channel is back: the page stores what waits
      act(() => native.emit("outbox://connection", { channel: "ai", state: "online" }));
      await until(() => outboxArea.pendingEntries()[0]?.question?.state === "stored", "the question stored");
    } else {
      const { asked_at: _asked, ...row } = question;
      void _asked;
      await service.insert("desktop_messages", row);
    }
    // the write-back's reply, then the delivery
    await service.insert("desktop_messages", {
      chat_id: demoAi,
      sender_id: null,
      role: "assistant",
      content: { plaintext: "answered later" },
    });
    act(() => native.emit("outbox://delivered", { id: "q1", channel: "ai" }));
    await until(() => outboxArea.pendingEntries()[0]?.question?.state !== "waiting", "the question's last try");
    const tail = (await rowsOf(demoAi)).slice(-2);
    expect(tail.map((r) => [r.role, r.content.plaintext])).toEqual([
      ["user", "asked on the train"],
      ["assistant", "answered later"],
    ]);
    expect((await rowsOf(demoAi)).filter((r) => r.content.plaintext === "asked on the train")).toHaveLength(1);
    // the page's own tries carry no time of this machine's clock
    const inserts = sent.filter((r) => r.method === "POST" && r.url.pathname.endsWith("/desktop_messages"));
    expect(inserts.length).toBeGreaterThan(0);
    for (const insert of inserts) expect(insert.body).not.toHaveProperty("created_at");
  });
});

describe("a chat whose row cannot be read", () => {
  // The data API answers everything but the chat's row: an encrypted team
  // chat of another account must not be taken for a chat of the active one.
  const refuseChatRows = () =>
    service.switchOn({
      host: "auth",
      method: "GET",
      path: "/rest/v1/desktop_chats",
      status: 500,
      body: { message: "unavailable" },
    });

  it("is never sent to in plain text, nor edited in plain text", async () => {
    native.on("vdk_connection_state", () => ({ ai: "online", im: "online" }));
    native.on("send_message_stream", () => ({ request_id: "r", rate_limit_remaining: null, rate_limit_total: null }));
    const teamB = ids().chats.teamB;
    const before = await service.rows("ownerB", "desktop_messages", `chat_id=eq.${teamB}&select=id,content`);
    await refuseChatRows();
    const api = mountSender(send, app);
    const failure = await sendIn(api, { chatId: teamB, isTeamChat: true, content: "must stay secret" });
    expect(failure?.message).toBe("Cannot send: this chat could not be read");
    expect(native.callsOf("send_message_stream")).toHaveLength(0);

    await expect(
      send.editAndTruncate(teamB, ids().messages.teamBEncryptedFromDemo, "edited in the clear"),
    ).rejects.toThrow("Cannot send: this chat could not be read");
    await service.clearSwitches();
    const after = await service.rows("ownerB", "desktop_messages", `chat_id=eq.${teamB}&select=id,content`);
    expect(after).toEqual(before);
    expect(JSON.stringify(after)).not.toMatch(/must stay secret|edited in the clear/);
  });
});

// ---- the screen ----

describe("the chat screen", () => {
  it("a team chat opened while the service answered, nothing sent yet: a question asked once it has gone is queued", async () => {
    const { knownValue } = await import("../auth");
    await showChatView(ids().chats.teamA);
    await conversation().findByText("On it, I will post a summary by noon.", {}, { timeout: 20_000 });
    // what a send here reads was read when the chat opened
    await until(
      () => knownValue(`encryption-mode\u0000${ids().accounts.A.id}`) !== undefined,
      "the account's mode read ahead",
    );
    await service.halt();
    await userEvent.type(composer(), "for the care team{Enter}");
    await waitFor(() => expect(native.callsOf("vdk_outbox_enqueue")).toHaveLength(1), { timeout: 20_000 });
    const args = native.callsOf("vdk_outbox_enqueue")[0].args.args as { metadata: Record<string, unknown> };
    expect(args.metadata).toMatchObject({ chat_id: ids().chats.teamA, is_team_chat: true });
    expect(conversation().queryByRole("alert")).toBeNull();
  });

  it("a refused send's text goes back to the chat it was written in, not to the chat open by then", async () => {
    const user = userEvent.setup();
    const held = deferred<unknown>();
    let enqueues = 0;
    native.on("vdk_outbox_enqueue", () => {
      enqueues++;
      return held.promise;
    });
    await showChatView(ids().chats.demoAiSecond);
    await conversation().findAllByText(/discharge letter/);
    await user.type(composer(), "for the second chat{Enter}");
    await conversation().findByText("for the second chat");
    // the other chat opens while the send is still being kept
    await act(async () => app.useUiStore.setState({ activeChatId: ids().chats.demoAi }));
    await conversation().findByText("What can you help me with?", {}, { timeout: 20_000 });
    await user.type(composer(), "typed here");
    await act(async () => held.reject(new NativeRefusal({ kind: "NoSessionContext" })));
    await until(() => enqueues === 1 && outboxArea.pendingEntries().length === 0, "the refusal");
    expect(composer()).toHaveValue("typed here");
    expect(conversation().queryByRole("alert")).toBeNull();

    await act(async () => app.useUiStore.setState({ activeChatId: ids().chats.demoAiSecond }));
    await conversation().findAllByText(/discharge letter/, {}, { timeout: 20_000 });
    await until(() => composer().value === "for the second chat", "the text back in its own chat");
    expect(conversation().getByRole("alert")).toHaveTextContent("NoSessionContext");
  });

  it("a send still under way when the session ends never goes out afterwards, nor gives its text back", async () => {
    const user = userEvent.setup();
    const state = deferred<unknown>();
    native.on("vdk_connection_state", () => state.promise);
    let enqueues = 0;
    native.on("vdk_outbox_enqueue", () => {
      enqueues++;
      return { id: "q1", backpressure_warn: false };
    });
    await showChatView(ids().chats.demoAi);
    await conversation().findByText("What can you help me with?", {}, { timeout: 20_000 });
    await user.type(composer(), "asked just before the end{Enter}");
    await until(() => native.callsOf("vdk_connection_state").length > 0, "the send under way");
    const auth = await import("../auth");
    await act(() => auth.signOut());
    await act(async () => state.resolve({ ai: "offline", im: "offline" }));
    await until(() => outboxArea.pendingEntries().length === 0, "the send's end");
    await act(() => settle());
    expect(enqueues).toBe(0);
    expect(outboxArea.draftOf(`ai:${ids().chats.demoAi}`)).toEqual({ returned: [], typed: "", error: null });
  });

  it("a queued question shows at once and again after a restart, from the outbox's listing", async () => {
    const demoAi = ids().chats.demoAi;
    const me = ids().users.demo.id;
    const question = (id: string, text: string) => ({
      id,
      chat_id: demoAi,
      sender_id: me,
      content: { plaintext: text },
      role: "user",
      provider: "anthropic",
      model: null,
      asked_at: new Date(Date.now() - 60_000).toISOString(),
    });
    const listed = (id: string, q: ReturnType<typeof question>, failed: boolean) => ({
      id,
      channel: "ai",
      conversation_id: demoAi,
      account_id: ids().accounts.A.id,
      state: failed ? "failed_terminal" : "pending",
      attempts: failed ? 1 : 0,
      enqueued_at: Date.now() - 60_000,
      not_before: 0,
      expires_at: Date.now() + 86_400_000,
      last_error: failed ? "http_400" : null,
      payload: {
        model: "m",
        max_tokens: 4096,
        stream: false,
        messages: [{ role: "user", content: q.content.plaintext }],
      },
      metadata: {
        chat_id: demoAi,
        account_id: ids().accounts.A.id,
        provider: "anthropic",
        model: "m",
        sender_id: me,
        is_team_chat: false,
        question: q,
      },
    });
    const waiting = question("0e5e0000-0000-4000-8000-000000000001", "queued before the restart");
    const failed = question("0e5e0000-0000-4000-8000-000000000002", "refused by the AI");
    native.on("vdk_outbox_list", (args) =>
      (args.args as { with_payload?: boolean }).with_payload
        ? { rows: [listed("01HSAI01", waiting, false), listed("01HSAI02", failed, true)], total: 2 }
        : { rows: [], total: 0 },
    );
    // the service is gone after the chat was read: the questions cannot be stored yet
    await readAsTheScreenDoes(demoAi);
    await service.halt();
    // the outbox lists under the session context, as the authentication context pushes it
    const auth = await import("../auth");
    auth.pushSessionContext(ids().accounts.A.id, auth.currentSupabaseToken()!);
    await showChatView(demoAi);
    const kept = await conversation().findByText("queued before the restart", {}, { timeout: 20_000 });
    expect(within(kept.closest("li")!).getByText("Queued")).toBeInTheDocument();
    const refused = await conversation().findByText("refused by the AI");
    expect(within(refused.closest("li")!).getByText("Failed: http_400")).toBeInTheDocument();
    expect(within(refused.closest("li")!).getByRole("button", { name: "Retry" })).toBeInTheDocument();

    // and one asked now shows at once, queued
    await userEvent.type(composer(), "asked just now{Enter}");
    const now = await conversation().findByText("asked just now");
    await waitFor(() => expect(within(now.closest("li")!).getByText("Queued")).toBeInTheDocument());
  });
});
