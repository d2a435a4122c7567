// The entries rebuilt from the outbox's listing: nothing is listed before the
// session context is in place (the outbox lists nothing without it); each
// context that lands lists again, as the listing is the session account's,
// and adds only what no entry holds; an empty or failed answer is never kept
// for the session; the end of a session drops everything.
import { act } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { OutboxRow } from "../bridge";
import { installNative, settle, storeSignIn } from "../test/native";
import { makeJwt } from "../test/service";

const ME = "11111111-0000-4000-8000-000000000001";
const PARTNER = "22222222-0000-4000-8000-000000000002";
const ACC_A = "aaaaaaaa-0000-4000-8000-000000000001";
const ACC_B = "bbbbbbbb-0000-4000-8000-000000000002";

function row(id: string, account: string, channel: "im" | "chat", state = "pending"): OutboxRow {
  const payload =
    channel === "im"
      ? { id: `m-${id}`, sender_id: ME, recipient_id: PARTNER, content: { plaintext: id } }
      : { id: `m-${id}`, chat_id: `chat-${account}`, sender_id: ME, content: { plaintext: id } };
  return {
    id,
    channel,
    conversation_id: channel === "im" ? `${ME}:${PARTNER}` : `chat-${account}`,
    account_id: account,
    state,
    attempts: state === "failed_terminal" ? 1 : 0,
    enqueued_at: Date.now() - 1_000,
    not_before: 0,
    expires_at: 0,
    last_error: state === "failed_terminal" ? "http_400" : null,
    payload,
  } as OutboxRow;
}

// A signed-in page whose outbox lists the rows of the account in its session context.
async function page(rowsOf: (account: string) => OutboxRow[] | Error) {
  vi.resetModules();
  const native = installNative();
  storeSignIn(native, { access_token: makeJwt({ sub: ME, email: "me@example.com" }), refresh_token: "r" }, 3600);
  let account: string | null = null;
  native.on("vdk_set_session_context", (args) => {
    account = String(args.accountId);
    return null;
  });
  native.on("vdk_clear_session_context", () => {
    account = null;
    return null;
  });
  native.on("vdk_outbox_list", () => {
    const rows = account ? rowsOf(account) : [];
    if (rows instanceof Error) throw { kind: "Sql", detail: rows.message };
    return { rows, total: rows.length };
  });
  const auth = await import("../auth");
  await auth.init();
  const outbox = await import("./index");
  const push = async (accountId: string) => {
    act(() => auth.pushSessionContext(accountId, "token"));
    await act(() => settle());
  };
  const shown = () => outbox.pendingEntries().map((e) => [e.outboxId, e.thread, e.listed?.state]);
  const lists = () => native.callsOf("vdk_outbox_list").length;
  return { native, auth, outbox, push, shown, lists };
}

describe("the rebuild from the outbox's listing", () => {
  it("lists once the context is in place and again at each context that lands, adding what is missing", async () => {
    const rows: Record<string, OutboxRow[]> = {
      [ACC_A]: [row("a1", ACC_A, "im"), row("a2", ACC_A, "chat", "failed_terminal")],
      [ACC_B]: [row("b1", ACC_B, "chat")],
    };
    const { outbox, push, shown, lists } = await page((account) => rows[account] ?? []);
    // the first thread shown before the context: nothing to list under
    await act(() => outbox.rebuildPending());
    expect(lists()).toBe(0);
    await push(ACC_A);
    expect(shown()).toEqual([
      ["a1", `dm:${PARTNER}`, "pending"],
      ["a2", `chat:chat-${ACC_A}`, "failed_terminal"],
    ]);
    // another thread shown under the same context lists nothing more
    await act(() => outbox.rebuildPending());
    expect(lists()).toBe(1);
    // a switch lists the other account's rows; a switch back adds nothing twice
    await push(ACC_B);
    await push(ACC_A);
    expect(lists()).toBe(3);
    expect(shown().map(([id]) => id)).toEqual(["a1", "a2", "b1"]);
    // a message sent from this page whose enqueue has not answered yet is not listed twice
    rows[ACC_A].push(row("a3", ACC_A, "im"));
    outbox.addPending({
      id: "m-a3",
      thread: `dm:${PARTNER}`,
      channel: "im",
      outboxId: null,
      row: { id: "m-a3", sender_id: ME, content: { plaintext: "a3" }, created_at: new Date().toISOString() },
      text: "a3",
    });
    await push(ACC_A);
    expect(outbox.pendingEntries().map((e) => e.id)).toEqual(["m-a1", "m-a2", "m-b1", "m-a3"]);
  });

  it("keeps no empty or failed answer for the session", async () => {
    let answer: "empty" | "fails" | "rows" = "empty";
    const { outbox, push, shown, lists } = await page((account) =>
      answer === "fails" ? new Error("disk I/O error") : answer === "empty" ? [] : [row("a1", account, "im")],
    );
    await act(() => outbox.rebuildPending());
    await push(ACC_A);
    expect(shown()).toEqual([]);
    // the next context (a new token) lists again
    answer = "fails";
    await push(ACC_A);
    expect(lists()).toBe(2);
    // a failed listing is asked again by the next thread shown
    answer = "rows";
    await act(() => outbox.rebuildPending());
    expect(lists()).toBe(3);
    expect(shown().map(([id]) => id)).toEqual(["a1"]);
  });

  it("the end of a session drops the entries; the next session lists from its first thread", async () => {
    const { auth, outbox, push, shown, lists } = await page((account) => [row("a1", account, "im")]);
    await act(() => outbox.rebuildPending());
    await push(ACC_A);
    expect(shown()).toHaveLength(1);
    act(() => auth.endSession());
    await act(() => settle());
    expect(shown()).toEqual([]);
    // a context before any thread asks lists nothing
    await push(ACC_A);
    expect(lists()).toBe(1);
    await act(() => outbox.rebuildPending());
    expect(lists()).toBe(2);
    expect(shown()).toHaveLength(1);
  });
});
