// A stand-in of the native outbox for the page's tests: the enqueue command
// with its checks (channel, ids, the session's account, payload size), the
// events, and delivery as the transports do it (the payload POSTed unchanged
// to the data API with the session's token), one row at a time per
// conversation. Tests hold deliveries, fail them, or deliver them at once.
// The listing answers the rows' payloads and metadata when asked for them
// (`with_payload`); a test may seed `rows` as a program started again finds them.
//
// A streamed reply the page could not store is kept (`vdk_outbox_keep_reply`)
// and written back as the native write-back does it: its question first (when
// the metadata carries one), then the reply under the id the page gave it,
// then the delete of the reply it replaces, each with the session's token; a
// 2xx or a unique violation of the id ("23505") counts as stored, and a reply
// whose write gets no answer or a passing failure waits for the next
// `deliver()` or session context. An entry whose write-back ends says so with
// "outbox://reply_written" (stored, or refused for good). A test may seed
// `replies` as a program started again finds them (a question kept alone has
// `reply_text` null); the listing with payloads answers them as `kept`.
//
// Rows belong to a person as the native outbox's do: `user_id` is the `sub` of
// the session's token at enqueue (a seeded row without one belongs to
// whoever holds the session). The listing answers the session's person's rows
// only (none without a session), and only they are delivered; events go out
// for every row, as the native side's do (`expire` plays its reaper).
import type { FakeNative } from "./native";

export interface QueuedRow {
  id: string;
  channel: "ai" | "im" | "chat";
  conversation_id: string;
  account_id: string;
  payload: unknown;
  metadata?: Record<string, unknown> | null;
  state: "pending" | "in_flight" | "failed_terminal";
  attempts: number;
  enqueued_at: number;
  last_error: string | null;
  // the person who enqueued it (null or absent: whoever holds the session)
  user_id?: string | null;
}

export interface KeptReply {
  id: string;
  conversation_id: string;
  account_id: string;
  reply_id: string;
  // null: the question alone (its answer was not received)
  reply_text: string | null;
  metadata: Record<string, unknown>;
  user_id: string | null;
  // the steps written so far
  stage: "none" | "question" | "reply";
  // when it was kept (ms since the epoch; absent: when the stand-in took it)
  kept_at?: number;
}

export interface OutboxStandIn {
  rows: QueuedRow[];
  enqueued: QueuedRow[];
  // replies kept until written back
  replies: KeptReply[];
  // "deliver": POST at once; "hold": keep pending until deliver(); "fail": fail the first attempt
  mode: "deliver" | "hold" | "fail";
  session: { accountId: string; accessToken: string; supabaseUrl: string } | null;
  deliver(id?: string): Promise<void>;
  // the row's life ended: it goes, with "outbox://expired"
  expire(id: string): void;
}

// The `sub` claim of a token (null when it has none).
function personOf(token: string | undefined): string | null {
  try {
    const claims = JSON.parse(Buffer.from(token?.split(".")[1] ?? "", "base64url").toString("utf8")) as {
      sub?: unknown;
    };
    return typeof claims.sub === "string" ? claims.sub : null;
  } catch {
    return null;
  }
}

let counter = 0;
const ulid = () => `01HS${Date.now().toString(36).toUpperCase()}${(counter++).toString(36).padStart(6, "0")}`;

const PATHS = { im: "/rest/v1/desktop_direct_messages", chat: "/rest/v1/desktop_messages" } as const;

export function installOutboxStandIn(native: FakeNative): OutboxStandIn {
  const outbox: OutboxStandIn = {
    rows: [],
    enqueued: [],
    replies: [],
    mode: "deliver",
    session: null,
    async deliver(id) {
      const due = outbox.rows.filter((r) => r.state === "pending" && mine(r) && (!id || r.id === id));
      for (const row of due) await attempt(row);
      await writeReplies();
    },
    expire(id) {
      const row = outbox.rows.find((r) => r.id === id);
      if (!row) return;
      outbox.rows = outbox.rows.filter((r) => r !== row);
      native.emit("outbox://expired", { id: row.id, channel: row.channel, conversation_id: row.conversation_id });
    },
  };
  // the row belongs to the person whose session the outbox holds
  const mine = (row: QueuedRow) => {
    const person = personOf(outbox.session?.accessToken);
    return person !== null && (row.user_id == null || row.user_id === person);
  };
  const chains = new Map<string, Promise<void>>();

  // One write of the write-back: true when stored (or in already), false when it should be tried again.
  async function write(method: string, path: string, body?: unknown): Promise<boolean | "refused"> {
    const s = outbox.session;
    if (!s) return false;
    let response: Response;
    try {
      response = await fetch(`${s.supabaseUrl}${path}`, {
        method,
        headers: {
          "content-type": "application/json",
          authorization: `Bearer ${s.accessToken}`,
          apikey: s.accessToken,
          prefer: "return=minimal",
        },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
    } catch {
      return false;
    }
    if (response.ok) return true;
    const text = await response.text();
    if (response.status === 409 && text.includes("23505")) return true;
    return response.status >= 500 || response.status === 408 || response.status === 429 ? false : "refused";
  }

  async function writeReplies(): Promise<void> {
    for (const kept of [...outbox.replies]) {
      const person = personOf(outbox.session?.accessToken);
      if (person === null || (kept.user_id !== null && kept.user_id !== person)) continue;
      const m = kept.metadata;
      const drop = (stored = false) => {
        outbox.replies = outbox.replies.filter((r) => r !== kept);
        native.emit("outbox://reply_written", {
          conversation_id: kept.conversation_id,
          id: kept.id,
          reply_id: kept.reply_text === null ? null : kept.reply_id,
          stored,
        });
      };
      if (kept.stage === "none") {
        const question = m.question as Record<string, unknown> | undefined;
        const done = question
          ? await write("POST", PATHS.chat, {
              id: question.id,
              chat_id: question.chat_id,
              sender_id: question.sender_id,
              content: question.content,
              role: "user",
              provider: question.provider ?? null,
              model: question.model ?? null,
            })
          : true;
        if (done === "refused") return void drop();
        if (!done) return;
        kept.stage = "question";
      }
      if (kept.reply_text === null) {
        drop(true);
        continue;
      }
      if (kept.stage === "question") {
        const done = await write("POST", PATHS.chat, {
          id: kept.reply_id,
          chat_id: m.chat_id,
          content: { plaintext: kept.reply_text },
          model: m.model,
          provider: m.provider,
          role: "assistant",
          sender_id: null,
        });
        if (done === "refused") return void drop();
        if (!done) return;
        kept.stage = "reply";
      }
      if (typeof m.replaces === "string") {
        const done = await write("DELETE", `${PATHS.chat}?id=eq.${m.replaces}`);
        if (done === false) return;
      }
      drop(true);
    }
  }

  async function attempt(row: QueuedRow): Promise<void> {
    const s = outbox.session;
    if (!s || row.channel === "ai" || !mine(row)) return;
    row.state = "in_flight";
    const failing = outbox.mode === "fail" && row.attempts === 0;
    const response = failing
      ? { status: 503 }
      : await fetch(`${s.supabaseUrl}${PATHS[row.channel]}`, {
          method: "POST",
          headers: {
            "content-type": "application/json",
            authorization: `Bearer ${s.accessToken}`,
            apikey: s.accessToken,
            prefer: "return=minimal",
          },
          body: JSON.stringify(row.payload),
        });
    if (response.status >= 200 && response.status < 300) {
      outbox.rows = outbox.rows.filter((r) => r !== row);
      native.emit("outbox://delivered", { id: row.id, channel: row.channel });
      return;
    }
    row.attempts++;
    // "chat" is never retried; "im" would be, later
    if (row.channel === "chat" || response.status < 500) {
      row.state = "failed_terminal";
      row.last_error = response.status >= 500 ? "max_attempts_exceeded" : `http_${response.status}`;
      native.emit("outbox://failed", {
        id: row.id,
        channel: row.channel,
        reason: response.status >= 500 ? "max_attempts_exceeded" : "client_error",
        last_error: row.last_error,
      });
    } else {
      row.state = "pending";
      row.last_error = "retryable upstream failure";
      native.emit("outbox://retrying", {
        id: row.id,
        channel: row.channel,
        attempt: row.attempts,
        next_at_ms: Date.now() + 1000,
        last_error: row.last_error,
      });
    }
  }

  function wake(row: QueuedRow) {
    if (outbox.mode === "hold") return;
    const key = `${row.channel}:${row.conversation_id}`;
    const next = (chains.get(key) ?? Promise.resolve()).then(() => attempt(row)).catch(() => undefined);
    chains.set(key, next);
  }

  native.on("vdk_set_session_context", (args) => {
    outbox.session = {
      accountId: String(args.accountId),
      accessToken: String(args.accessToken),
      supabaseUrl: String(args.supabaseUrl),
    };
    // the wake-up sweep: the person's waiting rows go out, and their kept replies
    for (const row of outbox.rows) if (row.state === "pending" && mine(row)) wake(row);
    if (outbox.mode !== "hold") void writeReplies();
    return null;
  });
  native.on("vdk_clear_session_context", () => {
    outbox.session = null;
    return null;
  });
  native.on("vdk_outbox_enqueue", (args) => {
    const a = args.args as Omit<QueuedRow, "id" | "state" | "attempts" | "enqueued_at" | "last_error">;
    if (!["ai", "im", "chat"].includes(a.channel)) {
      throw { kind: "InvalidArgument", detail: `channel must be 'ai', 'im' or 'chat', got '${a.channel}'` };
    }
    if (!a.conversation_id) throw { kind: "InvalidArgument", detail: "conversation_id must be non-empty" };
    if (!a.account_id) throw { kind: "InvalidArgument", detail: "account_id must be non-empty" };
    if (!outbox.session) throw { kind: "NoSessionContext" };
    if (outbox.session.accountId !== a.account_id) {
      throw { kind: "AccountMismatch", detail: { presented: a.account_id, expected: outbox.session.accountId } };
    }
    const size = JSON.stringify(a.payload).length;
    if (size > 262_144) throw { kind: "PayloadTooLarge", detail: { actual: size } };
    const row: QueuedRow = {
      ...a,
      id: ulid(),
      state: "pending",
      attempts: 0,
      enqueued_at: Date.now(),
      last_error: null,
      user_id: personOf(outbox.session.accessToken),
    };
    outbox.rows.push(row);
    outbox.enqueued.push(row);
    native.emit("outbox://enqueued", { id: row.id, channel: row.channel });
    wake(row);
    return { id: row.id, backpressure_warn: false };
  });
  native.on("vdk_outbox_keep_reply", (args) => {
    const a = args.args as Omit<KeptReply, "id" | "user_id" | "stage">;
    if (!a.conversation_id) throw { kind: "InvalidArgument", detail: "conversation_id must be non-empty" };
    if (!a.account_id) throw { kind: "InvalidArgument", detail: "account_id must be non-empty" };
    if (!outbox.session) throw { kind: "NoSessionContext" };
    if (outbox.session.accountId !== a.account_id) {
      throw { kind: "AccountMismatch", detail: { presented: a.account_id, expected: outbox.session.accountId } };
    }
    const kept: KeptReply = {
      ...a,
      id: ulid(),
      user_id: personOf(outbox.session.accessToken),
      stage: "none",
      kept_at: Date.now(),
    };
    outbox.replies.push(kept);
    if (outbox.mode !== "hold") void writeReplies();
    return { id: kept.id };
  });
  native.on("vdk_outbox_list", (args) => {
    const listed = outbox.rows.filter(mine);
    const withPayload = (args.args as { with_payload?: boolean } | undefined)?.with_payload === true;
    const person = personOf(outbox.session?.accessToken);
    const kept = outbox.replies
      .filter(
        (r) =>
          person !== null && r.account_id === outbox.session?.accountId && (r.user_id === null || r.user_id === person),
      )
      .map((r) => {
        const question = r.metadata.question as { id?: unknown } | undefined;
        return {
          id: r.id,
          conversation_id: r.conversation_id,
          reply_id: r.reply_id,
          question_id: typeof question?.id === "string" ? question.id : null,
          has_reply: r.reply_text !== null,
          reply_text: r.reply_text,
          expires_at: (r.kept_at ?? Date.now()) + 7 * 86_400_000,
        };
      });
    return {
      rows: [...listed].reverse().map((r) => ({
        id: r.id,
        channel: r.channel,
        conversation_id: r.conversation_id,
        account_id: r.account_id,
        state: r.state,
        attempts: r.attempts,
        enqueued_at: r.enqueued_at,
        not_before: r.enqueued_at,
        expires_at: r.enqueued_at + 7 * 86_400_000,
        last_error: r.last_error,
        ...(withPayload ? { payload: r.payload, metadata: r.metadata ?? null } : {}),
      })),
      total: listed.length,
      ...(withPayload ? { kept } : {}),
    };
  });
  native.on("vdk_outbox_retry_terminal", (args) => {
    const id = (args.args as { id: string }).id;
    const row = outbox.rows.find((r) => r.id === id);
    if (!row) throw { kind: "NotFound", detail: id };
    if (row.state !== "failed_terminal") throw { kind: "NotCancellable", detail: { id, state: row.state } };
    row.state = "pending";
    row.attempts = 0;
    row.last_error = null;
    // the outbox wakes the conversation's delivery
    outbox.mode = outbox.mode === "fail" ? "deliver" : outbox.mode;
    wake(row);
    return null;
  });
  native.on("vdk_outbox_cancel", (args) => {
    const id = (args.args as { id: string }).id;
    const row = outbox.rows.find((r) => r.id === id);
    if (!row) throw { kind: "NotFound", detail: id };
    if (row.state !== "pending") throw { kind: "NotCancellable", detail: { id, state: row.state } };
    outbox.rows = outbox.rows.filter((r) => r !== row);
    return null;
  });
  return outbox;
}
