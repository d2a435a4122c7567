// What the outbox keeps to write back into a chat, as the page hears of it: a
// delivered request's `answer`, the kept entries of its listing, and
// "outbox://reply_written". A question with a reply kept for it has its answer
// on its way until that reply is written and the chat read again; nothing is
// known before the session's first listing; a reply the outbox keeps shows in
// its chat as not saved yet; a refused one goes, and the chat says why.
import { act } from "@testing-library/react";
import { QueryObserver } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { DeliveredAnswer, OutboxKeptEntry, OutboxRow } from "../bridge";
import { deferred, installNative, settle, storeSignIn } from "../test/native";
import { makeJwt } from "../test/service";

const ME = "11111111-0000-4000-8000-000000000001";
const ACC = "aaaaaaaa-0000-4000-8000-000000000001";
const CHAT = "cccccccc-0000-4000-8000-000000000001";
const KEPT_AT = Date.parse("2025-06-01T10:00:00.000Z");

// A queued request of the chat whose question has the id given.
function aiRow(id: string, questionId: string): OutboxRow {
  return {
    id,
    channel: "ai",
    conversation_id: CHAT,
    account_id: ACC,
    state: "pending",
    attempts: 0,
    enqueued_at: Date.now() - 1_000,
    not_before: 0,
    expires_at: 0,
    last_error: null,
    payload: { messages: [] },
    metadata: {
      chat_id: CHAT,
      account_id: ACC,
      provider: "anthropic",
      model: "m",
      question: { id: questionId, chat_id: CHAT, sender_id: ME, content: { plaintext: `asked ${questionId}` } },
    },
  } as OutboxRow;
}

function kept(id: string, questionId: string | null, reply: string | null): OutboxKeptEntry {
  return {
    id,
    conversation_id: CHAT,
    reply_id: `reply-${id}`,
    question_id: questionId,
    has_reply: reply !== null,
    reply_text: reply,
    expires_at: KEPT_AT + 7 * 86_400_000,
  };
}

// A signed-in page whose outbox lists what `listing` holds (with payloads:
// its kept entries too), and the chat's thread as an open chat reads it.
async function page(listing: { rows: OutboxRow[]; kept: OutboxKeptEntry[] }) {
  vi.resetModules();
  // the data API takes the questions the page stores
  vi.spyOn(globalThis, "fetch").mockImplementation(() => Promise.resolve(new Response(null, { status: 201 })));
  const native = installNative();
  storeSignIn(native, { access_token: makeJwt({ sub: ME, email: "me@example.com" }), refresh_token: "r" }, 3600);
  let answer: ReturnType<typeof deferred<void>> | null = null;
  native.on("vdk_outbox_list", async (args) => {
    await answer?.promise;
    const withPayload = (args.args as { with_payload?: boolean }).with_payload;
    return { rows: listing.rows, total: listing.rows.length, ...(withPayload ? { kept: listing.kept } : {}) };
  });
  const auth = await import("../auth");
  await auth.init();
  const outbox = await import("./index");
  const { queryClient } = await import("../shared");
  // the open chat's messages: each read counted, and held while `held` is set
  let reads = 0;
  let held: ReturnType<typeof deferred<void>> | null = null;
  const observer = new QueryObserver(queryClient, {
    queryKey: outbox.threadQueryKey(outbox.chatThread(CHAT)),
    queryFn: async () => {
      reads++;
      await held?.promise;
      return [];
    },
  });
  const stop = observer.subscribe(() => undefined);
  const push = async () => {
    act(() => auth.pushSessionContext(ACC, "token"));
    await act(() => settle());
  };
  const rebuild = async () => {
    await act(() => outbox.rebuildPending());
    await act(() => settle());
  };
  const emit = async (name: string, payload: unknown) => {
    act(() => native.emit(name, payload));
    await act(() => settle());
  };
  const onTheirWay = () => {
    const set = outbox.answersOnTheirWay();
    return set === null ? null : [...set].sort();
  };
  return {
    native,
    auth,
    outbox,
    push,
    rebuild,
    emit,
    onTheirWay,
    reads: () => reads,
    holdReads: () => (held = deferred<void>()),
    holdListing: () => (answer = deferred<void>()),
    stop,
  };
}

afterEach(() => {
  vi.restoreAllMocks();
});

describe("a delivered request's answer", () => {
  it.each<[string, DeliveredAnswer | undefined, string[]]>([
    ["a reply kept for the write-back: on its way", "kept", ["q1"]],
    ["answered before, no reply came back: not on its way", "not_received", []],
    ["a success with no reply to keep: not on its way", "none", []],
    ["said nothing of its answer: not on its way", undefined, []],
  ])("%s", async (_label, answer, expected) => {
    const p = await page({ rows: [aiRow("o1", "q1")], kept: [] });
    await p.push();
    // what the outbox keeps is not known before its listing
    expect(p.onTheirWay()).toBeNull();
    await p.rebuild();
    expect(p.onTheirWay()).toEqual([]);
    await p.emit("outbox://delivered", { id: "o1", channel: "ai", ...(answer ? { answer } : {}) });
    expect(p.onTheirWay()).toEqual(expected);
    p.stop();
  });

  it("kept until its reply is written and the chat read again: the question is never without both", async () => {
    const p = await page({ rows: [aiRow("o1", "q1")], kept: [] });
    await p.push();
    await p.rebuild();
    await p.emit("outbox://delivered", { id: "o1", channel: "ai", answer: "kept" });
    const before = p.reads();
    const read = p.holdReads();
    await p.emit("outbox://reply_written", { id: "o1", conversation_id: CHAT, reply_id: "r1", stored: true });
    // the chat is read again (its realtime insert may have been missed)
    expect(p.reads()).toBe(before + 1);
    expect(p.onTheirWay()).toEqual(["q1"]);
    read.resolve();
    await act(() => settle());
    expect(p.onTheirWay()).toEqual([]);
    p.stop();
  });

  it("delivered before the page knew the request's outbox id: kept once it does", async () => {
    const p = await page({ rows: [], kept: [] });
    await p.push();
    await p.rebuild();
    act(() =>
      p.outbox.addPending({
        id: "q2",
        thread: p.outbox.chatThread(CHAT),
        channel: "ai",
        outboxId: null,
        row: { id: "q2", sender_id: ME, content: { plaintext: "asked" }, created_at: new Date().toISOString() },
        text: "asked",
      }),
    );
    await p.emit("outbox://delivered", { id: "o2", channel: "ai", answer: "kept" });
    expect(p.onTheirWay()).toEqual([]);
    act(() =>
      p.outbox.updatePending("q2", (e) => ({
        ...e,
        outboxId: "o2",
        question: {
          row: { id: "q2", chat_id: CHAT, sender_id: ME, content: null, role: "user", provider: null, model: null },
          askedAt: "",
          state: "stored",
          attempts: 0,
        },
      })),
    );
    await act(() => settle());
    expect(p.onTheirWay()).toEqual(["q2"]);
    p.stop();
  });
});

describe("the listing's kept entries", () => {
  it("a reply kept for a question puts it on its way and shows, not saved yet, in its chat; a question kept alone does not", async () => {
    const p = await page({
      rows: [],
      kept: [kept("k1", "q1", "the kept answer"), kept("k2", "q2", null), kept("k3", null, "a reply of no question")],
    });
    await p.push();
    await p.rebuild();
    expect(p.onTheirWay()).toEqual(["q1"]);
    const shown = p.outbox.pendingEntries().map((e) => [e.id, e.thread, e.unsaved, e.text, e.row.created_at]);
    expect(shown).toEqual([
      ["reply-k1", `chat:${CHAT}`, true, "the kept answer", new Date(KEPT_AT).toISOString()],
      ["reply-k3", `chat:${CHAT}`, true, "a reply of no question", new Date(KEPT_AT).toISOString()],
    ]);
    expect(p.outbox.pendingEntries()[0].row).toMatchObject({
      content: { plaintext: "the kept answer" },
      role: "assistant",
      sender_id: null,
    });
    // listed again (a new context): nothing shown twice
    await p.push();
    expect(p.outbox.pendingEntries().map((e) => e.id)).toEqual(["reply-k1", "reply-k3"]);
    p.stop();
  });

  it("each listing says what the outbox keeps now: an entry written back (or reaped) since goes, one kept after it was asked for stays", async () => {
    const listing = { rows: [aiRow("o5", "q5")], kept: [kept("k1", "q1", "one"), kept("k2", "q2", "two")] };
    const p = await page(listing);
    await p.push();
    await p.rebuild();
    expect(p.onTheirWay()).toEqual(["q1", "q2"]);
    // k1 is written back while the next listing (taken before) is on its way, and still names it
    const answer = p.holdListing();
    act(() => p.auth.pushSessionContext(ACC, "token-2"));
    await act(() => settle());
    await p.emit("outbox://reply_written", { id: "k1", conversation_id: CHAT, reply_id: "reply-k1", stored: true });
    await p.emit("outbox://delivered", { id: "o5", channel: "ai", answer: "kept" });
    // k2 reaped meanwhile: gone from the outbox without an event
    listing.kept = [kept("k1", "q1", "one")];
    answer.resolve();
    await act(() => settle());
    expect(p.onTheirWay()).toEqual(["q5"]);
    p.stop();
  });
});

describe("a kept entry's write-back", () => {
  it("stored: the reply's not-saved mark goes at once", async () => {
    const p = await page({ rows: [], kept: [kept("k1", "q1", "the kept answer")] });
    await p.push();
    await p.rebuild();
    p.holdReads();
    await p.emit("outbox://reply_written", { id: "k1", conversation_id: CHAT, reply_id: "reply-k1", stored: true });
    expect(p.outbox.pendingEntries().map((e) => [e.id, e.unsaved])).toEqual([["reply-k1", undefined]]);
    expect(p.outbox.keptRefusal(CHAT)).toBeNull();
    p.stop();
  });

  it.each([
    ["a reply", "reply-k1", "ANSWER_REFUSED_TEXT"],
    ["a question kept alone", null, "QUESTION_REFUSED_TEXT"],
  ] as const)(
    "refused for good (%s): its reply goes, the question is no longer on its way, the chat says why",
    async (_l, replyId, text) => {
      const p = await page({ rows: [], kept: [kept("k1", "q1", "the kept answer")] });
      await p.push();
      await p.rebuild();
      const before = p.reads();
      await p.emit("outbox://reply_written", { id: "k1", conversation_id: CHAT, reply_id: replyId, stored: false });
      expect(p.onTheirWay()).toEqual([]);
      if (replyId) expect(p.outbox.pendingEntries()).toEqual([]);
      expect(p.outbox.keptRefusal(CHAT)).toBe(p.outbox[text]);
      expect(p.reads()).toBe(before + 1);
      act(() => p.outbox.dismissKeptRefusal(CHAT));
      expect(p.outbox.keptRefusal(CHAT)).toBeNull();
      p.stop();
    },
  );

  it("the end of a session forgets what was kept: not known again until the next listing", async () => {
    const p = await page({ rows: [], kept: [kept("k1", "q1", "the kept answer")] });
    await p.push();
    await p.rebuild();
    await p.emit("outbox://reply_written", { id: "k1", conversation_id: CHAT, reply_id: "reply-k1", stored: false });
    act(() => p.auth.endSession());
    await act(() => settle());
    expect(p.onTheirWay()).toBeNull();
    expect(p.outbox.keptRefusal(CHAT)).toBeNull();
    expect(p.outbox.pendingEntries()).toEqual([]);
    p.stop();
  });
});
