// Sending in the AI chat against the development service's data API, with
// the native side played at the bridge's wire: the streamed path (rows,
// request, history, retries), the queued path (the outbox's arguments), and
// the failures a user must see.
import { act } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { until } from "../test/harness";
import { devServiceForFile } from "../test/devservice";
import { type FakeNative, type Handler, NativeRefusal } from "../test/native";
import { signedInPage } from "../test/page";
import { mountSender } from "../test/sender";

type ChatArea = typeof import("./index");
type SendArea = typeof import("./send");
type AppArea = typeof import("../shared");

const service = devServiceForFile();
let native: FakeNative;
let chat: ChatArea;
let send: SendArea;
let app: AppArea;

const ids = () => service.ids;

beforeEach(async () => {
  await service.reset();
  ({ native } = await signedInPage(service, "demo", {
    handlers: { vdk_connection_state: () => ({ ai: "online", im: "online" }) },
  }));
  app = await import("../shared");
  chat = await import("./index");
  send = await import("./send");
  app.useUiStore.setState({
    activeAccountId: ids().accounts.A.id,
    selectedProviderId: "anthropic",
    selectedModelId: "claude-sonnet-4-5-20250929",
    activeSkillId: null,
  });
});
afterEach(() => vi.useRealTimers());

type Event = Record<string, unknown>;

// The streaming command: the events of each attempt in turn, then its answer
// (a result, or a rejection given as {reject}).
function streams(...attempts: { events?: Event[]; reject?: unknown; result?: Record<string, unknown> }[]): Handler {
  let n = 0;
  return (args) => {
    const attempt = attempts[Math.min(n++, attempts.length - 1)];
    const channel = (args.onEvent as { __channel: number }).__channel;
    for (const event of attempt.events ?? []) window.__heathstall_ipc!.channel(channel, event);
    if (attempt.reject !== undefined) throw new NativeRefusal(attempt.reject);
    return attempt.result ?? { request_id: "req-1", rate_limit_remaining: "99", rate_limit_total: "100" };
  };
}

const deltas = (...texts: string[]) => texts.map((text) => ({ type: "delta", text }));

const messagesOf = async (chatId: string) =>
  (await service.rows(
    "demo",
    "desktop_messages",
    `chat_id=eq.${chatId}&select=role,content,provider,model,sender_id&order=created_at.asc,id.asc`,
  )) as {
    role: string;
    content: Record<string, unknown>;
    provider: string | null;
    model: string | null;
    sender_id: string | null;
  }[];

async function sendIn(
  api: () => ReturnType<SendArea["useSendMessage"]>,
  request: Partial<import("./send").SendMessageRequest> & { content: string },
  options?: object,
) {
  let failure: unknown = null;
  await act(async () => {
    await api()
      .sendMessage(
        { chatId: ids().chats.demoAiSecond, accountId: ids().accounts.A.id, isTeamChat: false, ...request },
        options,
      )
      .catch((err: unknown) => {
        failure = err;
      });
  });
  return failure;
}

describe("a streamed send", () => {
  it("writes both rows, carries the chat's history and the exact arguments, and ends with the rate limit", async () => {
    native.on(
      "send_message_stream",
      streams({
        events: [{ type: "message_start", model: "m" }, ...deltas("Hello", " **there**"), { type: "message_stop" }],
      }),
    );
    const api = mountSender(send, app);
    const failure = await sendIn(api, { chatId: ids().chats.demoAi, content: "And the next step?" });
    expect(failure).toBeNull();

    const [call] = native.callsOf("send_message_stream");
    const request = call.args.request as Record<string, unknown>;
    expect(Object.keys(request).sort()).toEqual([
      "accountId",
      "anthropicToken",
      "apiKey",
      "maxTokens",
      "messages",
      "model",
      "provider",
    ]);
    expect(request).toMatchObject({
      anthropicToken: null,
      provider: "anthropic",
      model: "claude-sonnet-4-5-20250929",
      maxTokens: 4096,
      accountId: ids().accounts.A.id,
    });
    expect(typeof request.apiKey).toBe("string");
    expect(request.messages).toEqual([
      { role: "user", content: "What can you help me with?" },
      { role: "assistant", content: "I can draft, summarise and check documents for your team." },
      { role: "user", content: "Summarise the handover notes for ward 7." },
      {
        role: "assistant",
        content:
          "In short: two patients need a review before noon, one discharge is planned for today and the medicines fridge log is up to date.",
      },
      { role: "user", content: "And the next step?" },
    ]);

    const rows = await messagesOf(ids().chats.demoAi);
    expect(rows.slice(-2)).toEqual([
      {
        role: "user",
        content: { plaintext: "And the next step?" },
        provider: "anthropic",
        model: "claude-sonnet-4-5-20250929",
        sender_id: ids().users.demo.id,
      },
      {
        role: "assistant",
        content: { plaintext: "Hello **there**" },
        provider: "anthropic",
        model: "claude-sonnet-4-5-20250929",
        sender_id: null,
      },
    ]);
    expect(api()).toMatchObject({
      isSending: false,
      streamingText: "",
      warningText: null,
      rateLimitInfo: { remaining: "99", total: "100" },
    });
    expect(native.callsOf("vdk_outbox_enqueue")).toHaveLength(0);
  });

  it("made while the pickers of a chat just opened are being set, goes with what they are set to", async () => {
    app.useUiStore.setState({ selectedProviderId: null, selectedModelId: null });
    native.on("send_message_stream", streams({ events: deltas("ok") }));
    const api = mountSender(send, app);
    // as the conversation does when it opens with no provider chosen
    void chat.preselectProvider(ids().accounts.A.id);
    expect(await sendIn(api, { content: "first question" })).toBeNull();
    const [call] = native.callsOf("send_message_stream");
    expect(call.args.request).toMatchObject({ provider: "anthropic", model: "claude-sonnet-4-5-20250929" });
    expect(app.useUiStore.getState()).toMatchObject({
      selectedProviderId: "anthropic",
      selectedModelId: "claude-sonnet-4-5-20250929",
    });
  });

  it.each([
    {
      label: "the connection state call fails",
      state: () => Promise.reject(new NativeRefusal("no state")),
      streamed: true,
    },
    { label: "the channel is degraded", state: () => ({ ai: "degraded", im: "online" }), streamed: true },
    { label: "the channel is offline", state: () => ({ ai: "offline", im: "online" }), streamed: false },
    { label: "the channel is connecting", state: () => ({ ai: "connecting", im: "online" }), streamed: false },
  ])("picks its way when $label", async ({ state, streamed }) => {
    native.on("vdk_connection_state", state as Handler);
    native.on("send_message_stream", streams({ events: deltas("ok") }));
    native.on("vdk_outbox_enqueue", () => ({ id: "q1" }));
    const api = mountSender(send, app);
    expect(await sendIn(api, { content: "ping" })).toBeNull();
    expect(native.callsOf("send_message_stream")).toHaveLength(streamed ? 1 : 0);
    expect(native.callsOf("vdk_outbox_enqueue")).toHaveLength(streamed ? 0 : 1);
  });

  it("keeps only the text of the attempt that succeeds, shows each error event, and stores the reply of a stream that ends after one", async () => {
    native.on(
      "send_message_stream",
      streams(
        {
          events: [...deltas("lost "), { type: "error", code: "API_ERROR", message: "upstream 503", request_id: "r" }],
          reject: { kind: "api", status: 503, message: "upstream 503" },
        },
        { events: [...deltas("kept"), { type: "warning", text: "Output truncated" }] },
      ),
    );
    const api = mountSender(send, app);
    const p = api().sendMessage({
      chatId: ids().chats.demoAiSecond,
      accountId: ids().accounts.A.id,
      content: "retry me",
      isTeamChat: false,
    });
    await until(() => api().warningText === "API_ERROR: upstream 503", "the first attempt's error in the banner");
    await act(async () => {
      await p;
    });
    expect(native.callsOf("send_message_stream")).toHaveLength(2);
    expect(api().warningText).toBe("Output truncated");
    const rows = await messagesOf(ids().chats.demoAiSecond);
    expect(rows.at(-1)).toMatchObject({ role: "assistant", content: { plaintext: "kept" } });
  });
});

describe("the retry rule", () => {
  it.each([
    { label: "a network failure", reject: { kind: "network", message: "down" }, attempts: 4 },
    { label: "a 503", reject: { kind: "api", status: 503, message: "busy" }, attempts: 4 },
    { label: "an api error without status", reject: { kind: "api", message: "?" }, attempts: 4 },
    { label: "a text of the shell", reject: "the shell refused the call", attempts: 4 },
    { label: "a 401", reject: { kind: "api", status: 401, message: "no" }, attempts: 1 },
    { label: "a 429", reject: { kind: "api", status: 429, message: "slow" }, attempts: 1 },
    {
      label: "CONTENT_BLOCKED",
      reject: { kind: "api", code: "CONTENT_BLOCKED", status: 500, message: "b" },
      attempts: 1,
    },
    { label: "MISSING_API_KEY", reject: { kind: "auth", code: "MISSING_API_KEY", message: "k" }, attempts: 1 },
    { label: "RATE_LIMIT_EXCEEDED", reject: { kind: "api", code: "RATE_LIMIT_EXCEEDED", message: "r" }, attempts: 1 },
  ])("$label: $attempts attempt(s), 1, 2 and 4 s apart", async ({ reject, attempts }) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "Date"] });
    const starts: number[] = [];
    native.on("send_message_stream", () => {
      starts.push(Date.now());
      throw new NativeRefusal(reject);
    });
    const entry = (await import("../providers")).providerEntry("openai")!;
    let failure: unknown = null;
    const p = send
      .streamWithRetry(
        "token",
        entry,
        {
          messages: [{ role: "user", content: "x" }],
          model: "gpt-4o",
          callbacks: { onDelta: () => {}, onMessageStop: () => {}, onError: () => {} },
        },
        null,
      )
      .catch((err: unknown) => (failure = err));
    await vi.advanceTimersByTimeAsync(8000);
    await p;
    expect(failure).toEqual(reject);
    expect(starts).toHaveLength(attempts);
    expect(starts.slice(1).map((t, i) => t - starts[i])).toEqual([1000, 2000, 4000].slice(0, attempts - 1));
  });
});

describe("an attempt that did not reach the service", () => {
  const NOT_REACHED = { kind: "network", message: "Couldn't connect to server", reached: false };
  it.each([
    { label: "first: the retries end at once", rejects: [NOT_REACHED], attempts: 1 },
    {
      label: "after one that reached (a stream broken off): the rule goes on",
      rejects: [{ kind: "network", message: "Stream read error", reached: true }, NOT_REACHED],
      attempts: 4,
    },
    {
      label: "after a 503: the rule goes on",
      rejects: [{ kind: "api", status: 503, message: "busy" }, NOT_REACHED],
      attempts: 4,
    },
    {
      label: "a network failure that does not say: taken as reached",
      rejects: [{ kind: "network", message: "?" }],
      attempts: 4,
    },
  ])("$label", async ({ rejects, attempts }) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "Date"] });
    let n = 0;
    native.on("send_message_stream", () => {
      throw new NativeRefusal(rejects[Math.min(n++, rejects.length - 1)]);
    });
    const entry = (await import("../providers")).providerEntry("openai")!;
    const p = send
      .streamWithRetry(
        "token",
        entry,
        {
          messages: [{ role: "user", content: "x" }],
          model: "gpt-4o",
          stopWhenNotReached: true,
          callbacks: { onDelta: () => {}, onMessageStop: () => {}, onError: () => {} },
        },
        null,
      )
      .catch((err: unknown) => err);
    await vi.advanceTimersByTimeAsync(8000);
    expect(await p).toEqual(rejects.at(-1));
    expect(native.callsOf("send_message_stream")).toHaveLength(attempts);
  });

  it.each([
    {
      error: { kind: "network", message: "Failed to connect to 127.0.0.1 port 9", reached: false },
      text: "The AI service could not be reached: Failed to connect to 127.0.0.1 port 9",
    },
    {
      error: { kind: "network", message: "Stream read error: connection reset", reached: true },
      text: "The connection to the AI service broke off before the reply was complete: Stream read error: connection reset",
    },
    { error: { kind: "api", status: 401, message: "Unauthorized" }, text: "Unauthorized" },
  ])("the banner explains a failure in plain words: $text", ({ error, text }) => {
    expect(send.sendFailureText(error)).toBe(text);
  });
});

describe("a queued send", () => {
  it("keeps the question in the chat and hands the outbox the exact arguments, the history trimmed to its limit", async () => {
    native.on("vdk_connection_state", () => ({ ai: "offline", im: "online" }));
    native.on("vdk_outbox_enqueue", () => ({ id: "q1" }));
    // a history larger than the outbox's payload limit
    await service.insert(
      "desktop_messages",
      Array.from({ length: 30 }, (_, i) => ({
        chat_id: ids().chats.demoAiSecond,
        content: { plaintext: `${i} `.padEnd(10_000, "x") },
        role: i % 2 ? "assistant" : "user",
        created_at: new Date(Date.now() - 60_000 + i * 100).toISOString(),
      })),
    );
    app.useUiStore.setState({ selectedModelId: null });
    // the history is what the open chat holds: the query cache's rows
    await app.queryClient.fetchQuery({
      queryKey: chat.chatKeys.messages(ids().chats.demoAiSecond),
      queryFn: () => chat.fetchChatMessages(ids().chats.demoAiSecond),
    });
    const api = mountSender(send, app);
    expect(await sendIn(api, { content: "queued question" })).toBeNull();

    const [call] = native.callsOf("vdk_outbox_enqueue");
    const args = call.args.args as { payload: { messages: { content: string }[] } } & Record<string, unknown>;
    expect(args).toMatchObject({
      channel: "ai",
      conversation_id: ids().chats.demoAiSecond,
      account_id: ids().accounts.A.id,
      payload: { model: "claude-sonnet-4-5-20250929", max_tokens: 4096, stream: false },
      metadata: {
        chat_id: ids().chats.demoAiSecond,
        account_id: ids().accounts.A.id,
        provider: "anthropic",
        model: "claude-sonnet-4-5-20250929",
        sender_id: ids().users.demo.id,
        is_team_chat: false,
      },
    });
    expect(new TextEncoder().encode(JSON.stringify(args.payload)).length).toBeLessThanOrEqual(262_144);
    const sent = args.payload.messages;
    expect(sent.at(-1)).toEqual({ role: "user", content: "queued question" });
    // the newest history kept, the oldest dropped
    expect(sent.at(-2)!.content.startsWith("29 ")).toBe(true);
    expect(sent.some((m) => m.content.startsWith("0 "))).toBe(false);
    expect(sent.length).toBeGreaterThan(20);

    const rows = await messagesOf(ids().chats.demoAiSecond);
    expect(rows.at(-1)).toMatchObject({ role: "user", content: { plaintext: "queued question" } });
    expect(native.callsOf("send_message_stream")).toHaveLength(0);
  });
});

describe("failures the user sees", () => {
  it.each([
    {
      label: "no provider chosen (the user took the choice away)",
      setup: async () => {
        const providers = await import("../providers");
        const account = ids().accounts.A.id;
        await app.queryClient.fetchQuery({
          queryKey: providers.providerKeys.tenant(account),
          queryFn: () => providers.fetchTenantProviders(account),
        });
        app.useUiStore.setState({ selectedProviderId: null });
      },
      text: "Cannot send: no AI provider is chosen. Choose one above the conversation.",
      writes: 0,
    },
    {
      label: "a 401 of the AI proxy",
      setup: () =>
        native.on(
          "send_message_stream",
          streams({
            events: [{ type: "error", code: "API_ERROR", message: "Unauthorized" }],
            reject: { kind: "api", status: 401, message: "Unauthorized" },
          }),
        ),
      text: "API_ERROR: Unauthorized",
      writes: 1,
    },
    {
      label: "a blocked reply",
      setup: () =>
        native.on(
          "send_message_stream",
          streams({
            events: [{ type: "error", code: "CONTENT_BLOCKED", message: "policy" }],
            reject: { kind: "api", code: "CONTENT_BLOCKED", status: 451, message: "policy" },
          }),
        ),
      text: "Message blocked by HeathStall compliance policy.",
      writes: 1,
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
      // the question is stored only once the outbox holds its request
      writes: 0,
    },
    {
      label: "a skill whose provider the account has not enabled",
      setup: async () => {
        const [skill] = await service.insert("desktop_skills", {
          account_id: ids().accounts.A.id,
          owner_id: ids().users.demo.id,
          name: "Mistral only",
          system_prompt: "p",
          provider: "mistral",
        });
        app.useUiStore.setState({ activeSkillId: skill.id });
      },
      text: 'Provider "mistral" is not enabled in your tenant\'s gateway configuration',
      writes: 0,
    },
  ])("$label: the send fails with its text in the banner", async ({ setup, text, writes }) => {
    await setup();
    const before = (await messagesOf(ids().chats.demoAiSecond)).length;
    const api = mountSender(send, app);
    if (app.useUiStore.getState().activeSkillId) {
      // the hook reads the skill list first
      await until(() => native.calls.length > 0 && api() !== null, "the hook");
      await act(async () => {
        await new Promise((r) => setTimeout(r, 300));
      });
    }
    const failure = await sendIn(api, { content: "will fail" });
    expect(failure).not.toBeNull();
    expect(api().warningText).toBe(text);
    expect(api().isSending).toBe(false);
    expect((await messagesOf(ids().chats.demoAiSecond)).length - before).toBe(writes);
  });

  it("an encrypted team chat never queues: offline the send fails visibly", async () => {
    native.on("vdk_connection_state", () => ({ ai: "offline", im: "offline" }));
    const api = mountSender(send, app);
    const failure = await sendIn(api, {
      chatId: ids().chats.teamB,
      accountId: ids().accounts.A.id,
      isTeamChat: true,
      content: "secret",
    });
    expect(failure).not.toBeNull();
    expect(api().warningText).toBe("This encrypted chat cannot queue AI requests while offline");
    expect(native.callsOf("vdk_outbox_enqueue")).toHaveLength(0);
  });
});

describe("rows that cannot be saved", () => {
  const refuseNextInsert = () =>
    service.switchOn({
      host: "auth",
      method: "POST",
      path: "/rest/v1/desktop_messages",
      status: 500,
      body: { message: "disk full" },
      times: 1,
    });
  it.each([
    {
      label: "the streamed reply's row",
      setup: () =>
        native.on("send_message_stream", async (args, n) => {
          // the question's row is in by now: only the reply's insert fails
          await refuseNextInsert();
          return streams({ events: deltas("the ", "answer") })(args, n);
        }),
      stored: [{ role: "user", content: { plaintext: "keep going" } }],
      streamed: 1,
      queued: 0,
    },
    {
      label: "the streamed question's row",
      setup: async () => {
        await refuseNextInsert();
        native.on("send_message_stream", streams({ events: deltas("the ", "answer") }));
      },
      stored: [{ role: "assistant", content: { plaintext: "the answer" } }],
      streamed: 1,
      queued: 0,
    },
    {
      label: "the queued question's row",
      setup: async () => {
        await refuseNextInsert();
        native.on("vdk_connection_state", () => ({ ai: "offline", im: "online" }));
        native.on("vdk_outbox_enqueue", () => ({ id: "q1" }));
      },
      stored: [],
      streamed: 0,
      queued: 1,
    },
  ])("$label: the warning says so and the send goes on", async ({ setup, stored, streamed, queued }) => {
    await setup();
    const before = (await messagesOf(ids().chats.demoAiSecond)).length;
    const api = mountSender(send, app);
    expect(await sendIn(api, { content: "keep going" })).toBeNull();
    expect(api().warningText).toBe("Message could not be saved: disk full");
    expect(native.callsOf("send_message_stream")).toHaveLength(streamed);
    expect(native.callsOf("vdk_outbox_enqueue")).toHaveLength(queued);
    const rows = (await messagesOf(ids().chats.demoAiSecond)).slice(before);
    expect(rows).toMatchObject(stored);
    expect(rows).toHaveLength(stored.length);
  });
});

describe("a reply whose row cannot reach the service", () => {
  it("says so in plain words, never the fetch's own text alone", async () => {
    native.on("send_message_stream", async (args, n) => {
      // the question is in; the service goes before the reply is stored
      await service.halt();
      return streams({ events: deltas("lost ", "reply") })(args, n);
    });
    try {
      const api = mountSender(send, app);
      expect(await sendIn(api, { content: "and then?" })).toBeNull();
      expect(api().warningText).toBe("Message could not be saved: the service could not be reached");
    } finally {
      await service.resume();
    }
  });
});

describe("the message list of a request", () => {
  const user = { role: "user", content: "now" } as const;
  it.each([
    { label: "everything fits", history: 3, size: 100, model: "gpt-4o", kept: 3 },
    { label: "the model's window drops the oldest", history: 10, size: 80_000, model: "gpt-4o", kept: 6 },
    { label: "a larger window keeps more", history: 10, size: 80_000, model: "claude-sonnet-4-5-20250929", kept: 9 },
  ])("$label", ({ history, size, model, kept }) => {
    const h = Array.from(
      { length: history },
      (_, i) => ({ role: i % 2 ? "assistant" : "user", content: `${i}`.padEnd(size, "y") }) as const,
    );
    const out = send.fitMessages("sys", h, user, model);
    expect(out[0]).toEqual({ role: "system", content: "sys" });
    expect(out.at(-1)).toEqual(user);
    expect(out.slice(1, -1)).toEqual(h.slice(history - kept));
  });
});

describe("reshaping a conversation", () => {
  const texts = async (chatId: string) =>
    (await messagesOf(chatId)).map((r) => `${r.role}:${(r.content as { plaintext?: string }).plaintext}`);

  const refuseNextMessageInsert = () =>
    service.switchOn({
      host: "auth",
      method: "POST",
      path: "/rest/v1/desktop_messages",
      status: 500,
      body: { message: "disk full" },
      times: 1,
    });

  // A chat whose last exchange is "Say hello" and its first reply.
  async function answered(api: () => ReturnType<SendArea["useSendMessage"]>) {
    native.on("send_message_stream", streams({ events: deltas("first answer") }));
    await sendIn(api, { chatId: ids().chats.demoAi, content: "Say hello" });
    expect((await texts(ids().chats.demoAi)).slice(-2)).toEqual(["user:Say hello", "assistant:first answer"]);
  }

  it("regenerate keeps the old reply until the new one is stored, then replaces it; the re-run asks the question once", async () => {
    // the newest row of this chat is the user's question: nothing to regenerate
    await service.insert("desktop_messages", {
      chat_id: ids().chats.demoAi,
      sender_id: ids().users.demo.id,
      role: "user",
      content: { plaintext: "Not answered yet" },
    });
    expect(await send.popLastExchange(ids().chats.demoAi)).toBeNull();
    // one row only
    expect(await send.popLastExchange(ids().chats.demoAiSecond)).toBeNull();

    const api = mountSender(send, app);
    await answered(api);
    const last = await send.popLastExchange(ids().chats.demoAi);
    expect(last).toMatchObject({ userContent: "Say hello" });
    // nothing is removed before the re-run
    expect((await texts(ids().chats.demoAi)).slice(-2)).toEqual(["user:Say hello", "assistant:first answer"]);

    native.on("send_message_stream", streams({ events: deltas("fresh answer") }));
    expect(
      await sendIn(
        api,
        { chatId: ids().chats.demoAi, content: last!.userContent },
        { rerunOf: last!.userMessageId, replaces: last!.replyMessageId },
      ),
    ).toBeNull();
    const after = await texts(ids().chats.demoAi);
    expect(after.slice(-2)).toEqual(["user:Say hello", "assistant:fresh answer"]);
    expect(after.filter((t) => t === "user:Say hello")).toHaveLength(1);
    expect(after).not.toContain("assistant:first answer");
    // the re-run carried what came before the kept question, not the question twice
    const request = native.callsOf("send_message_stream").at(-1)!.args.request as { messages: { content: string }[] };
    expect(request.messages.map((m) => m.content).filter((c) => c === "Say hello")).toHaveLength(1);
    expect(request.messages.map((m) => m.content)).not.toContain("first answer");
  });

  it.each([
    {
      label: "the AI proxy refuses it",
      setup: () =>
        native.on(
          "send_message_stream",
          streams({
            events: [{ type: "error", code: "API_ERROR", message: "Unauthorized" }],
            reject: { kind: "api", status: 401, message: "Unauthorized" },
          }),
        ),
      text: "API_ERROR: Unauthorized",
      fails: true,
    },
    {
      label: "the new reply cannot be stored",
      setup: () =>
        native.on("send_message_stream", async (args, n) => {
          await refuseNextMessageInsert();
          return streams({ events: deltas("lost answer") })(args, n);
        }),
      text: "Message could not be saved: disk full",
      fails: false,
    },
  ])("a re-run that fails ($label) leaves the chat as it was and says why", async ({ setup, text, fails }) => {
    const api = mountSender(send, app);
    await answered(api);
    const before = await texts(ids().chats.demoAi);
    const last = await send.popLastExchange(ids().chats.demoAi);
    setup();
    const failure = await sendIn(
      api,
      { chatId: ids().chats.demoAi, content: last!.userContent },
      { rerunOf: last!.userMessageId, replaces: last!.replyMessageId },
    );
    expect(failure !== null).toBe(fails);
    expect(api().warningText).toBe(text);
    expect(await texts(ids().chats.demoAi)).toEqual(before);
  });

  it("a question this device cannot read is never asked again: regenerate fails with the reason and removes nothing", async () => {
    // B's encrypted team chat, answered; this page has no device key
    await service.insert("desktop_messages", {
      chat_id: ids().chats.teamB,
      content: { plaintext: "An answer" },
      role: "assistant",
    });
    const count = (await messagesOf(ids().chats.teamB)).length;
    await expect(send.popLastExchange(ids().chats.teamB)).rejects.toThrow(
      "This question cannot be read on this device, so it cannot be asked again.",
    );
    expect(await messagesOf(ids().chats.teamB)).toHaveLength(count);
    // nor is such a text sent when a view passes it on
    const api = mountSender(send, app);
    const failure = await sendIn(
      api,
      { chatId: ids().chats.teamB, isTeamChat: true, content: "[Encrypted — not available on this device]" },
      { rerunOf: ids().messages.teamBEncryptedFromDemo },
    );
    expect(failure).not.toBeNull();
    expect(api().warningText).toBe("This question cannot be read on this device, so it cannot be asked again.");
    expect(native.callsOf("send_message_stream")).toHaveLength(0);
    expect(await messagesOf(ids().chats.teamB)).toHaveLength(count);
  });

  it("edit overwrites the message and deletes every later one", async () => {
    const M = ids().messages;
    expect(await send.editAndTruncate(ids().chats.demoAi, M.demoAiQuestion, "What else?")).toEqual({
      editedContent: "What else?",
      deletedCount: 3,
    });
    expect(await texts(ids().chats.demoAi)).toEqual(["user:What else?"]);
    expect(await send.editAndTruncate(ids().chats.demoAi, "00000000-0000-4000-8000-000000000000", "x")).toBeNull();
  });

  const forks = async (user = "demo") =>
    (await service.rows(user, "desktop_chats", "select=id,title&title=like.*(fork)")) as {
      id: string;
      title: string;
    }[];

  it("fork copies up to the chosen message into a chat of the user's own", async () => {
    const forkId = await send.forkChat(ids().chats.teamA, ids().messages.teamAFromDemo, ids().accounts.A.id);
    const [fork] = await service.rows("demo", "desktop_chats", `id=eq.${forkId}&select=title,owner_id,is_team_chat`);
    expect(fork).toEqual({ title: "Care team (fork)", owner_id: ids().users.demo.id, is_team_chat: true });
    expect(await texts(forkId)).toEqual(['user:Morning all, @"Sam Taylor" can you review the handover notes?']);
  });

  it.each([
    {
      label: "the range holds another member's message",
      setup: async () => undefined,
      messageId: () => ids().messages.teamAFromTeammate,
      text: "This conversation holds messages of other members up to that point: a fork can copy only your own messages and the AI's replies.",
    },
    {
      label: "the copies cannot be stored",
      setup: refuseNextMessageInsert,
      messageId: () => ids().messages.teamAFromDemo,
      text: "The fork could not be made: disk full",
    },
  ])(
    "a fork that cannot hold the messages ($label) fails with the reason and leaves no chat behind",
    async ({ setup, messageId, text }) => {
      await setup();
      await expect(send.forkChat(ids().chats.teamA, messageId(), ids().accounts.A.id)).rejects.toThrow(text);
      expect(await forks()).toEqual([]);
    },
  );

  it("a member forks a chat someone else owns: the fork is the member's, with the member's messages and the AI's replies", async () => {
    const [shared] = await service.insert("desktop_chats", {
      account_id: ids().accounts.A.id,
      owner_id: ids().users.demo.id,
      title: "Shared questions",
      is_team_chat: true,
    });
    await service.insert("desktop_chat_members", {
      chat_id: shared.id,
      user_id: ids().users.teammate.id,
      role: "contributor",
      invited_by: ids().users.demo.id,
    });
    const at = (s: number) => new Date(Date.now() - 60_000 + s * 1000).toISOString();
    const [question] = await service.insert("desktop_messages", [
      {
        chat_id: shared.id,
        sender_id: ids().users.teammate.id,
        content: { plaintext: "Sam asks" },
        role: "user",
        created_at: at(0),
      },
    ]);
    const [reply] = await service.insert("desktop_messages", [
      { chat_id: shared.id, content: { plaintext: "The AI answers" }, role: "assistant", created_at: at(1) },
    ]);
    void question;
    await signedInPage(service, "teammate");
    send = await import("./send");
    const forkId = await send.forkChat(shared.id, reply.id, ids().accounts.A.id);
    const [fork] = await service.rows("teammate", "desktop_chats", `id=eq.${forkId}&select=title,owner_id`);
    expect(fork).toEqual({ title: "Shared questions (fork)", owner_id: ids().users.teammate.id });
    const rows = (await service.rows(
      "teammate",
      "desktop_messages",
      `chat_id=eq.${forkId}&select=role,content,sender_id&order=created_at.asc`,
    )) as unknown[];
    expect(rows).toEqual([
      { role: "user", content: { plaintext: "Sam asks" }, sender_id: ids().users.teammate.id },
      { role: "assistant", content: { plaintext: "The AI answers" }, sender_id: null },
    ]);
  });

  it("the system prompt: the skill's over the project's; a project without prompt or files sends none", async () => {
    const skill = { system_prompt: "from the skill" } as Parameters<SendArea["systemPromptFor"]>[0];
    expect(await send.systemPromptFor(skill, ids().projects.alpha.id)).toBe("from the skill");
    const [bare] = await service.insert("desktop_projects", {
      account_id: ids().accounts.A.id,
      owner_id: ids().users.demo.id,
      name: "Empty project",
      system_prompt: "",
    });
    expect(await send.systemPromptFor(null, bare.id)).toBeNull();
    expect(await send.systemPromptFor(null, null)).toBeNull();
  });
});
