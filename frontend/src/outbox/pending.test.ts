// The merge of a thread's pending rows with each fetched page, and the
// entries rebuilt from the outbox's listing after a restart.
import { describe, expect, it } from "vitest";
import type { OutboxRow } from "../bridge";
import { entryOfListed, mergePending, type PendingEntry, type PendingRow } from "./pending";

const ME = "d0000000-0000-4000-8000-000000000001";
const SAM = "d0000000-0000-4000-8000-000000000002";
const T0 = Date.parse("2025-06-01T10:00:00.000Z");
const at = (ms: number) => new Date(T0 + ms).toISOString();
// when the page heard of the delivery of "o1"
const HEARD_AT = 1_000_000;

const stored = (id: string, content: unknown, ms: number, sender = ME): PendingRow => ({
  id,
  sender_id: sender,
  content,
  created_at: at(ms),
});

function entry(id: string, outboxId: string | null, content: unknown, extra: Partial<PendingEntry> = {}): PendingEntry {
  return {
    id,
    thread: `dm:${SAM}`,
    channel: "im",
    outboxId,
    row: { id, sender_id: ME, content, created_at: at(0) },
    text: "typed",
    ...extra,
  };
}

const question = (
  id: string,
  outboxId: string | null,
  state: "waiting" | "stored" | "refused" = "waiting",
): PendingEntry =>
  entry(
    id,
    outboxId,
    { plaintext: "why?" },
    {
      thread: "chat:c1",
      channel: "ai",
      question: {
        row: {
          id,
          chat_id: "c1",
          sender_id: ME,
          content: { plaintext: "why?" },
          role: "user",
          provider: null,
          model: null,
        },
        askedAt: at(0),
        state,
        attempts: 1,
      },
    },
  );

const outbox = (delivered: string[] = [], cancelled: string[] = []) => ({
  delivered: new Set(delivered),
  cancelled: new Set(cancelled),
});
const ids = (rows: { id: string }[]) => rows.map((r) => r.id);

describe("a thread's pending rows and its fetched pages", () => {
  const page = [stored("s1", { plaintext: "earlier" }, -60_000), stored("s2", { plaintext: "from Sam" }, -30_000, SAM)];

  // [name, page, entries, outbox, shown, settled, when the page was read (by this machine's clock)]
  it.each<[string, PendingRow[], PendingEntry[], ReturnType<typeof outbox>, string[], string[], number?]>([
    [
      "a page read again without the row keeps the entry, after the page",
      page,
      [entry("p1", "o1", { plaintext: "hi" })],
      outbox(),
      ["s1", "s2", "p1"],
      [],
    ],
    [
      "an entry still being kept (no outbox id yet) shows too",
      page,
      [entry("p1", null, null)],
      outbox(),
      ["s1", "s2", "p1"],
      [],
    ],
    [
      "delivered, its stored row (under the entry's id) takes its place",
      [...page, stored("p1", { plaintext: "hi" }, 5_000)],
      [entry("p1", "o1", { plaintext: "hi" })],
      outbox(["o1"]),
      ["s1", "s2", "p1"],
      ["p1"],
    ],
    [
      "its stored row in a page before the delivery is heard of: the row is shown, the entry goes",
      [...page, stored("p1", { plaintext: "hi" }, 5_000)],
      [entry("p1", "o1", { plaintext: "hi" })],
      outbox(),
      ["s1", "s2", "p1"],
      ["p1"],
    ],
    [
      "delivered, but not in this page yet: it stays (as sent)",
      page,
      [entry("p1", "o1", { plaintext: "hi" })],
      outbox(["o1"]),
      ["s1", "s2", "p1"],
      [],
    ],
    [
      "a stored row of the user's of the same text, written at the same time, is not its row",
      [stored("s3", { plaintext: "ok" }, 0)],
      [entry("p1", "o1", { plaintext: "ok" })],
      outbox(["o1"]),
      ["s3", "p1"],
      [],
    ],
    [
      "two delivered entries of one text: each gives way to its own row only",
      [stored("s3", { plaintext: "ok" }, 0), stored("p2", { plaintext: "ok" }, 5_000)],
      [entry("p1", "o1", { plaintext: "ok" }), entry("p2", "o2", { plaintext: "ok" })],
      outbox(["o1", "o2"]),
      ["s3", "p2", "p1"],
      ["p2"],
    ],
    [
      "a row queued without the page's id, delivered: kept in a page read before the delivery was heard of",
      page,
      [entry("pending-o1", "o1", { plaintext: "hi" }, { unkeyed: true })],
      outbox(["o1"]),
      ["s1", "s2", "pending-o1"],
      [],
      HEARD_AT - 1,
    ],
    [
      "a row queued without the page's id, delivered: gone at the first page read afterwards",
      [...page, stored("s3", { plaintext: "hi" }, 5_000)],
      [entry("pending-o1", "o1", { plaintext: "hi" }, { unkeyed: true })],
      outbox(["o1"]),
      ["s1", "s2", "s3"],
      ["pending-o1"],
      HEARD_AT + 1,
    ],
    [
      "a cancelled row's entry goes",
      page,
      [entry("p1", "o1", { plaintext: "hi" }), entry("p2", "o2", { plaintext: "kept" })],
      outbox([], ["o1"]),
      ["s1", "s2", "p2"],
      ["p1"],
    ],
    ["a question not stored yet follows the page", page, [question("q1", "o1")], outbox(), ["s1", "s2", "q1"], []],
    [
      "a stored question whose request is delivered leaves its entry",
      [...page, stored("q1", { plaintext: "why?" }, 1)],
      [question("q1", "o1", "stored")],
      outbox(["o1"]),
      ["s1", "s2", "q1"],
      ["q1"],
    ],
    [
      "a question the service refused goes with its delivered request",
      page,
      [question("q1", "o1", "refused")],
      outbox(["o1"]),
      ["s1", "s2"],
      ["q1"],
    ],
  ])("%s", (_name, rows, entries, state, shown, settled, fetchedAt = HEARD_AT + 1) => {
    const merged = mergePending(rows, entries, state, fetchedAt, new Map([["o1", HEARD_AT]]));
    expect(ids(merged.rows)).toEqual(shown);
    expect(merged.settled).toEqual(settled);
  });

  it("a stored question keeps its outbox note while its request waits; the page's other rows stay the same objects", () => {
    const rows = [...page, stored("q1", { plaintext: "why?" }, 1)];
    const merged = mergePending(rows, [question("q1", "o1", "stored")], outbox());
    expect(merged.rows[2]).toMatchObject({ id: "q1", _pending: true, _outbox_id: "o1" });
    expect(merged.rows[0]).toBe(rows[0]);
    expect(merged.settled).toEqual([]);
    // an entry's row is one object across merges, with its typed text and outbox id
    const e = entry("p1", "o9", { plaintext: "hi" });
    const once = mergePending(page, [e], outbox()).rows[2];
    expect(mergePending([...page], [e], outbox()).rows[2]).toBe(once);
    expect(once).toMatchObject({ _pending: true, _outbox_id: "o9", _text: "typed" });
  });
});

describe("the entries of the outbox's listing", () => {
  const listed = (
    channel: OutboxRow["channel"],
    payload: unknown,
    metadata: Record<string, unknown> | null = null,
    state: OutboxRow["state"] = "pending",
  ): OutboxRow => ({
    id: "01HSROW",
    channel,
    conversation_id: "c",
    account_id: "a",
    state,
    attempts: state === "failed_terminal" ? 12 : 0,
    enqueued_at: T0,
    not_before: T0,
    expires_at: T0 + 1,
    last_error: state === "failed_terminal" ? "http_500" : null,
    payload,
    metadata,
  });
  const sealed = { "demo-laptop": { ephemeral_pub: {}, iv: "aa", ciphertext: "bb" } };

  it.each<[string, OutboxRow, Partial<PendingEntry> | null]>([
    [
      "a direct message of the user: under the id it was queued with, in its partner's thread, its stored content, no typed text",
      listed("im", { id: "m1", sender_id: ME, recipient_id: SAM, content: sealed }),
      {
        id: "m1",
        thread: `dm:${SAM}`,
        outboxId: "01HSROW",
        text: null,
        row: expect.objectContaining({ id: "m1", content: sealed, recipient_id: SAM, created_at: at(0) }),
      },
    ],
    [
      "a direct message queued without an id of the page's",
      listed("im", { sender_id: ME, recipient_id: SAM, content: sealed }),
      { id: "pending-01HSROW", unkeyed: true },
    ],
    [
      "a failed team-chat message keeps what the listing said",
      listed(
        "chat",
        {
          id: "m2",
          chat_id: "c1",
          sender_id: ME,
          content: { plaintext: "x" },
          role: "user",
          provider: null,
          model: null,
        },
        null,
        "failed_terminal",
      ),
      { id: "m2", thread: "chat:c1", listed: { state: "failed_terminal", lastError: "http_500" } },
    ],
    [
      "a queued AI request's question, stored with its id and the time it was asked",
      listed(
        "ai",
        { messages: [] },
        {
          chat_id: "c1",
          sender_id: ME,
          question: {
            id: "q1",
            chat_id: "c1",
            sender_id: ME,
            content: { plaintext: "why?" },
            role: "user",
            provider: "anthropic",
            model: null,
            asked_at: at(-5),
          },
        },
      ),
      {
        id: "q1",
        thread: "chat:c1",
        question: expect.objectContaining({
          askedAt: at(-5),
          state: "waiting",
          row: expect.objectContaining({ id: "q1", provider: "anthropic" }),
        }),
      },
    ],
    [
      "another user's direct message",
      listed("im", { sender_id: SAM, recipient_id: ME, content: { plaintext: "x" } }),
      null,
    ],
    ["an AI request without its question", listed("ai", { messages: [] }, { chat_id: "c1", sender_id: ME }), null],
    ["a row without its payload", listed("chat", undefined), null],
  ])("%s", (_name, row, expected) => {
    const e = entryOfListed(row, ME);
    if (expected === null) expect(e).toBeNull();
    else expect(e).toMatchObject(expected);
  });
});
