// What a send of the AI chat decides, on the chat screen as a user meets it,
// against the development service with the native side played at the
// bridge's wire: the chat's own row over a list that has nothing, a send that
// never reached the service kept like an offline one, an attachment that
// cannot be read, a question the policy blocked, a chat opened with no
// provider chosen, and a queued regenerate.
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { chooseForChat, composer, conversation, showChatView } from "../test/chatView";
import { until } from "../test/harness";
import { devServiceForFile } from "../test/devservice";
import { type FakeNative, type Handler, NativeRefusal } from "../test/native";
import { signedInPage } from "../test/page";
import { mountSender } from "../test/sender";

const service = devServiceForFile();
const ids = () => service.ids;

let native: FakeNative;
let app: typeof import("../shared");
let outboxArea: typeof import("../outbox");

const NOT_REACHED = {
  kind: "network",
  message: "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
  reached: false,
};

// A page signed in as the demo user (with this device's keys when `device`),
// the AI channel online, the outbox answering every enqueue.
async function load(device = false) {
  localStorage.clear();
  const laptop = service.keys.devices.demoLaptop;
  ({ native } = await signedInPage(service, "demo", {
    handlers: {
      vdk_connection_state: () => ({ ai: "online", im: "online" }),
      // as the outbox does: the row's event, then the answer
      vdk_outbox_enqueue: () => {
        const id = `q${native.callsOf("vdk_outbox_enqueue").length}`;
        native.emit("outbox://enqueued", { id, channel: "ai", conversation_id: "", account_id: "" });
        return { id, backpressure_warn: false };
      },
    },
    ...(device ? { device: { deviceId: laptop.deviceId, privateJwk: laptop.privateJwk } } : {}),
  }));
  app = await import("../shared");
  outboxArea = await import("../outbox");
  await chooseForChat(ids().accounts.A.id);
}

beforeEach(async () => {
  await service.resume();
  await service.reset();
}, 120_000);
afterEach(async () => {
  vi.restoreAllMocks();
  await service.resume();
}, 120_000);

// The stream command: these events, then the answer (a result, or a rejection).
function streams(events: Record<string, unknown>[], reject?: unknown): Handler {
  return (args) => {
    const channel = (args.onEvent as { __channel: number }).__channel;
    for (const event of events) window.__heathstall_ipc!.channel(channel, event);
    if (reject !== undefined) throw new NativeRefusal(reject);
    return { request_id: "r", rate_limit_remaining: null, rate_limit_total: null };
  };
}
const deltas = (...texts: string[]) => texts.map((text) => ({ type: "delta", text }));

const bubbleOf = (text: string) => conversation().getByText(text).closest("li")!;

const rowsOf = async (chatId: string, user = "demo") =>
  (await service.rows(
    user,
    "desktop_messages",
    `chat_id=eq.${chatId}&select=id,role,content&order=created_at.asc,id.asc`,
  )) as { id: string; role: string; content: Record<string, unknown> }[];

describe("an encrypted team chat whose list has nothing", () => {
  // B encrypts ("full_e2ee"); its team chat's row says is_team_chat. The chat
  // list's read fails or is slow, and nothing of it was kept.
  it.each([
    { label: "the list's read failing", list: { status: 500, body: { message: "unavailable" } } },
    { label: "the list's read slow", list: { delayMs: 8000 } },
  ])(
    "stores only sealed content: $label",
    async ({ list }) => {
      await load(true);
      app.useUiStore.setState({ activeAccountId: ids().accounts.B.id });
      native.on("send_message_stream", streams(deltas("a sealed ", "reply")));
      const teamB = ids().chats.teamB;
      const before = (await rowsOf(teamB, "ownerB")).length;
      await service.switchOn({ host: "auth", method: "GET", path: "/rest/v1/desktop_chats?select=id", ...list });
      await showChatView(teamB);
      await userEvent.type(composer(), "must stay sealed{Enter}");
      await waitFor(async () => expect((await rowsOf(teamB, "ownerB")).length).toBe(before + 2), { timeout: 20_000 });
      const added = (await rowsOf(teamB, "ownerB")).slice(before);
      expect(added.map((r) => r.role)).toEqual(["user", "assistant"]);
      for (const row of added) expect(Object.keys(row.content).sort()).toEqual(["ciphertext", "iv"]);
      expect(JSON.stringify(added)).not.toMatch(/must stay sealed|sealed reply/);
      const { decryptChatContent } = await import("../crypto");
      expect(await Promise.all(added.map((r) => decryptChatContent(r.content, teamB)))).toEqual([
        "must stay sealed",
        "a sealed reply",
      ]);
      // a slow list answers in the end and is kept: not while the next test runs
      const { readKnownList } = await import("../auth");
      if ("delayMs" in list) await until(() => readKnownList("chats") !== undefined, "the slow list", 60_000);
    },
    60_000,
  );
});

describe("the send itself", () => {
  it("decides from the chat's row, whatever the view passes for the team flag", async () => {
    await load(true);
    native.on("send_message_stream", streams(deltas("sealed ", "too")));
    const send = await import("./send");
    const api = mountSender(send, app);
    const teamB = ids().chats.teamB;
    const before = (await rowsOf(teamB, "ownerB")).length;
    await act(() =>
      api().sendMessage({ chatId: teamB, accountId: ids().accounts.B.id, content: "not plain", isTeamChat: false }),
    );
    const added = (await rowsOf(teamB, "ownerB")).slice(before);
    expect(added).toHaveLength(2);
    for (const row of added) expect(Object.keys(row.content).sort()).toEqual(["ciphertext", "iv"]);
  });
});

describe("an edit in a chat whose row cannot be read", () => {
  it("changes nothing, says why, and keeps the edited text", async () => {
    await load(true);
    app.useUiStore.setState({ activeAccountId: ids().accounts.B.id });
    const teamB = ids().chats.teamB;
    const before = await rowsOf(teamB, "ownerB");
    await service.switchOn({ host: "auth", method: "GET", path: "/rest/v1/desktop_chats", status: 500, body: {} });
    await showChatView(teamB);
    const mine = await waitFor(() => {
      const el = document.querySelector(`li[data-message-id="${ids().messages.teamBEncryptedFromDemo}"]`);
      if (!el) throw new Error("the user's own message is not shown yet");
      return el as HTMLElement;
    });
    await waitFor(() => expect(within(mine).getByRole("button", { name: "Edit" })).toBeInTheDocument());
    await userEvent.click(within(mine).getByRole("button", { name: "Edit" }));
    const editor = conversation().getByRole("textbox", { name: "Edit message" });
    await userEvent.clear(editor);
    await userEvent.type(editor, "edited in the clear?");
    await userEvent.click(conversation().getByRole("button", { name: "Re-run" }));
    await until(() => conversation().queryByRole("alert") !== null, "the banner");
    expect(conversation().getByRole("alert")).toHaveTextContent("Cannot send: this chat could not be read");
    expect(conversation().getByRole("textbox", { name: "Edit message" })).toHaveValue("edited in the clear?");
    await service.clearSwitches();
    expect(await rowsOf(teamB, "ownerB")).toEqual(before);
  });
});

describe("a streamed send that never reached the service", () => {
  it.each([
    {
      label: "the stream could not connect",
      setup: () => native.on("send_message_stream", streams([], NOT_REACHED)),
      streams: 1,
      // the question's insert got through
      stored: true,
    },
    {
      label: "the question's insert could not connect (the whole service stopped)",
      setup: () => service.halt(),
      streams: 0,
      stored: false,
    },
  ])(
    "is queued once, as an offline send, and shows queued: $label",
    async ({ setup, streams: streamed, stored }) => {
      await load();
      await showChatView(ids().chats.demoAiSecond);
      await conversation().findAllByText(/discharge letter/);
      await setup();
      await userEvent.type(composer(), "asked as the line went{Enter}");
      await waitFor(() => expect(within(bubbleOf("asked as the line went")).getByText("Queued")).toBeInTheDocument(), {
        timeout: 20_000,
      });
      expect(native.callsOf("send_message_stream")).toHaveLength(streamed);
      const enqueues = native.callsOf("vdk_outbox_enqueue");
      expect(enqueues).toHaveLength(1);
      const args = enqueues[0].args.args as { channel: string; metadata: { question: { content: unknown } } };
      expect(args.channel).toBe("ai");
      expect(args.metadata.question.content).toEqual({ plaintext: "asked as the line went" });
      expect(outboxArea.pendingEntries()).toMatchObject([
        { outboxId: "q1", question: { state: stored ? "stored" : "waiting" } },
      ]);
      // nothing raw, nothing given back
      expect(conversation().queryByRole("alert")).toBeNull();
      expect(composer()).toHaveValue("");
      if (stored) {
        const kept = (await rowsOf(ids().chats.demoAiSecond)).filter(
          (r) => (r.content as { plaintext?: string }).plaintext === "asked as the line went",
        );
        expect(kept).toHaveLength(1);
      }
    },
    60_000,
  );

  it("in an encrypted team chat is not queued, and says why in plain words", async () => {
    await load(true);
    app.useUiStore.setState({ activeAccountId: ids().accounts.B.id });
    await showChatView(ids().chats.teamB);
    await until(() => conversation().queryAllByRole("listitem").length > 0, "the thread");
    native.on("send_message_stream", streams([], NOT_REACHED));
    await userEvent.type(composer(), "sealed question{Enter}");
    await until(() => conversation().queryByRole("alert") !== null, "the banner");
    expect(conversation().getByRole("alert")).toHaveTextContent(
      "The service cannot be reached, and an AI question of this encrypted chat cannot wait to be sent later: its reply would be stored unencrypted. Ask again when the service answers.",
    );
    expect(native.callsOf("send_message_stream")).toHaveLength(1);
    expect(native.callsOf("vdk_outbox_enqueue")).toHaveLength(0);
    await until(() => composer().value === "sealed question", "the text back");
  });
});

describe("an attachment that cannot be read", () => {
  it("refuses the send, naming the file and the reason; the text and the chip stay", async () => {
    await load();
    await showChatView(ids().chats.demoAiSecond);
    await conversation().findAllByText(/discharge letter/);
    await act(async () => {
      fireEvent.drop(screen.getByRole("region", { name: "Conversation" }), {
        dataTransfer: { files: [new File(["ward 7 notes"], "notes.txt", { type: "text/plain" })], types: ["Files"] },
      });
    });
    const chips = () => within(screen.getByRole("list", { name: "Attachments" }));
    await until(() => chips().queryByText("Ready") !== null, "the file checked and stored");
    const before = (await rowsOf(ids().chats.demoAiSecond)).length;
    // the stored file cannot be downloaded any more
    await service.switchOn({ host: "auth", method: "GET", path: "/storage/v1/object/", status: 500, body: "gone" });
    native.on("send_message_stream", streams(deltas("never asked")));
    await userEvent.type(composer(), "what do the notes say?{Enter}");
    await until(() => conversation().queryByRole("alert") !== null, "the banner");
    expect(conversation().getByRole("alert")).toHaveTextContent(
      /^Cannot send: the attachment notes\.txt could not be read \(.+\)$/,
    );
    await until(() => composer().value === "what do the notes say?", "the text back");
    expect(chips().getByTitle("notes.txt").closest("li")).toHaveTextContent("Ready");
    expect(native.callsOf("send_message_stream")).toHaveLength(0);
    expect(native.callsOf("vdk_outbox_enqueue")).toHaveLength(0);
    expect(await rowsOf(ids().chats.demoAiSecond)).toHaveLength(before);
  });

  it("is given up after the download's time limit", async () => {
    await load();
    const send = await import("./send");
    const files = await import("../files");
    const result = await files.scanAndUploadFile(
      new File(["slow notes"], "slow.txt", { type: "text/plain" }),
      ids().accounts.A.id,
    );
    expect(result.success).toBe(true);
    await service.switchOn({ host: "auth", method: "GET", path: "/storage/v1/object/", delayMs: 60_000 });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const attempt = send.withAttachments("q", [
        { filename: "slow.txt", mimeType: "text/plain", storagePath: result.storagePath!, sizeBytes: 10 },
      ]);
      const failure = attempt.then(
        () => null,
        (err: Error) => err,
      );
      await vi.advanceTimersByTimeAsync(15_000);
      expect((await failure)?.message).toBe(
        "Cannot send: the attachment slow.txt could not be read (no answer within 15 s)",
      );
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("a question the compliance policy blocks", () => {
  it.each([
    {
      label: "refused at once",
      answer: streams([{ type: "error", code: "CONTENT_BLOCKED", message: "blocked" }], {
        kind: "api",
        status: 403,
        code: "CONTENT_BLOCKED",
        message: "blocked",
      }),
    },
    {
      label: "blocked in the middle of the reply",
      answer: streams([...deltas("Part of "), { type: "error", code: "CONTENT_BLOCKED", message: "blocked" }]),
    },
  ])("stays stored, marked not answered, and its text is not put back: $label", async ({ answer }) => {
    await load();
    await showChatView(ids().chats.demoAiSecond);
    await conversation().findAllByText(/discharge letter/);
    native.on("send_message_stream", answer);
    await userEvent.type(composer(), "please HS-BLOCK this{Enter}");
    await until(
      () => conversation().queryByRole("alert")?.textContent === "Message blocked by HeathStall compliance policy.",
      "the banner",
    );
    await waitFor(() =>
      expect(bubbleOf("please HS-BLOCK this")).toHaveTextContent(
        "Not answered: blocked by HeathStall compliance policy",
      ),
    );
    const rows = await rowsOf(ids().chats.demoAiSecond);
    expect(rows.at(-1)).toMatchObject({ role: "user", content: { plaintext: "please HS-BLOCK this" } });
    expect(composer()).toHaveValue("");
  });
});

describe("a chat opened with no provider chosen", () => {
  it("gets the pickers a new chat gets, and its first question is answered", async () => {
    await load();
    app.useUiStore.setState({ selectedProviderId: null, selectedModelId: null });
    native.on("send_message_stream", streams(deltas("Welcome back")));
    await showChatView(ids().chats.demoAi);
    // the choice is made after the chat is shown
    await waitFor(() => expect(conversation().getByRole("combobox", { name: "Provider" })).toHaveValue("anthropic"));
    await waitFor(() =>
      expect(conversation().getByRole("combobox", { name: "Model" })).toHaveValue("claude-sonnet-4-5-20250929"),
    );
    await userEvent.type(composer(), "Where do I start?{Enter}");
    // (the streamed bubble is found first; it is replaced by the stored one, so the found node is not held)
    await conversation().findByText("Welcome back", {}, { timeout: 20_000 });
    // the reply is stored (nothing of this send is left running for the next test)
    await waitFor(
      async () => expect((await rowsOf(ids().chats.demoAi)).at(-1)?.content).toEqual({ plaintext: "Welcome back" }),
      { timeout: 20_000 },
    );
    const [call] = native.callsOf("send_message_stream");
    expect(call.args.request).toMatchObject({ provider: "anthropic", model: "claude-sonnet-4-5-20250929" });
    expect(conversation().queryByRole("alert")).toBeNull();
  });
});

describe("a regenerate while offline", () => {
  it("is queued with the reply it replaces; once the new reply is stored the chat holds it alone", async () => {
    await load();
    const demoAi = ids().chats.demoAi;
    // the chat's last exchange: the seeded question and its answer
    const old = { id: ids().messages.demoAiFollowUpAnswer };
    const FIRST_ANSWER = /two patients need a review before noon/;
    native.on("vdk_connection_state", () => ({ ai: "offline", im: "offline" }));
    await showChatView(demoAi);
    await conversation().findByText(FIRST_ANSWER);
    // the whole service stopped: the exchange is the one the chat shows
    await service.halt();
    await userEvent.click(conversation().getByRole("button", { name: "Regenerate" }));
    await until(
      () => native.callsOf("vdk_outbox_enqueue").length > 0 || conversation().queryByRole("alert") !== null,
      "the re-run queued",
      60_000,
    );
    expect(conversation().queryByRole("alert")).toBeNull();
    expect(native.callsOf("vdk_outbox_enqueue")).toHaveLength(1);
    const args = native.callsOf("vdk_outbox_enqueue")[0].args.args as {
      metadata: Record<string, unknown>;
      payload: { messages: { content: string }[] };
    };
    expect(args.metadata.replaces).toBe(old.id);
    expect(args.payload.messages.at(-1)).toEqual({ role: "user", content: "Summarise the handover notes for ward 7." });
    // the kept question says its request waits
    const question = () => bubbleOf("Summarise the handover notes for ward 7.");
    await waitFor(() => expect(within(question()).getByText("Queued")).toBeInTheDocument());

    // the service is back; the outbox's write-back: the new reply, the old one removed, then the delivery
    await service.resume();
    const { supabase } = await import("../auth");
    await service.insert("desktop_messages", {
      chat_id: demoAi,
      role: "assistant",
      content: { plaintext: "a new one" },
    });
    await supabase.from("desktop_messages").delete().eq("id", old.id);
    act(() => native.emit("outbox://delivered", { id: "q1", channel: "ai" }));
    await conversation().findByText("a new one", {}, { timeout: 20_000 });
    // the insert may be read before the delete is heard: the old reply goes with the delete's event
    await waitFor(() => expect(conversation().queryByText(FIRST_ANSWER)).toBeNull(), { timeout: 20_000 });
    await waitFor(() => expect(within(question()).queryByText("Queued")).toBeNull());
  });
});
