// The outbox views: the event state over whole event sequences, what a bubble
// shows of its row, the queue panel, and the widgets' timers.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, render, renderHook, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { OutboxRow } from "../bridge";
import { deferred, installNative, settle } from "../test/native";
import { groupQueueRows, shortConversationId, TOKEN_WAIT_BANNER } from "./OutboxQueuePanel";
import {
  bubbleOutboxState,
  FailedMessageActions,
  ImGapBanner,
  INITIAL_OUTBOX_STATE,
  OutboxEventsProvider,
  OutboxQueuePanel,
  QUEUED_FOR_TOKEN_NOTE,
  QueuedNote,
  RetryingBadge,
  useOutboxEventState,
  type OutboxEventState,
} from ".";

afterEach(() => {
  vi.useRealTimers();
});

type Step = [string, Record<string, unknown>] | ["cancel", string];

function run(steps: Step[]) {
  const native = installNative();
  const { result } = renderHook(() => useOutboxEventState());
  for (const step of steps) {
    act(() => {
      if (step[0] === "cancel") result.current.markCancelled(step[1] as string);
      else native.emit(step[0], step[1]);
    });
  }
  return result.current;
}

const ev = (name: string, id: string, extra: Record<string, unknown> = {}): Step => [
  `outbox://${name}`,
  { id, channel: "chat", ...extra },
];

describe("the event state over sequences", () => {
  const cases: {
    name: string;
    steps: Step[];
    entries: Record<string, string>;
    delivered: string[];
    cancelled?: string[];
  }[] = [
    { name: "enqueued, delivered", steps: [ev("enqueued", "a"), ev("delivered", "a")], entries: {}, delivered: ["a"] },
    {
      name: "enqueued, retrying twice, delivered",
      steps: [
        ev("enqueued", "a"),
        ev("retrying", "a", { attempt: 1, next_at_ms: 5 }),
        ev("retrying", "a", { attempt: 2, next_at_ms: 9 }),
        ev("delivered", "a"),
      ],
      entries: {},
      delivered: ["a"],
    },
    {
      name: "a late event of a delivered row changes nothing",
      steps: [ev("enqueued", "a"), ev("delivered", "a"), ev("enqueued", "a")],
      entries: {},
      delivered: ["a"],
    },
    {
      name: "failed, then retried and delivered",
      steps: [
        ev("enqueued", "a"),
        ev("failed", "a", { reason: "transport_error", last_error: "x" }),
        ev("delivered", "a"),
      ],
      entries: {},
      delivered: ["a"],
    },
    {
      name: "failed, then expired",
      steps: [
        ev("enqueued", "a"),
        ev("failed", "a", { reason: "client_error" }),
        ev("expired", "a", { conversation_id: "c" }),
      ],
      entries: { a: "expired" },
      delivered: [],
    },
    {
      name: "two rows, one delivered, one retrying",
      steps: [ev("enqueued", "a"), ev("enqueued", "b"), ev("delivered", "b"), ev("retrying", "a", { attempt: 1 })],
      entries: { a: "retrying" },
      delivered: ["b"],
    },
    {
      name: "cancelled by the page",
      steps: [ev("enqueued", "a"), ev("enqueued", "b"), ["cancel", "a"], ev("retrying", "a", { attempt: 1 })],
      entries: { b: "enqueued" },
      delivered: [],
      cancelled: ["a"],
    },
  ];

  it.each(cases.map((c) => [c.name, c] as const))("%s", (_name, c) => {
    const value = run(c.steps);
    expect(Object.fromEntries([...value.statusMap].map(([id, e]) => [id, e.state]))).toEqual(c.entries);
    expect([...value.delivered]).toEqual(c.delivered);
    expect([...value.cancelled]).toEqual(c.cancelled ?? []);
  });
});

describe("what a bubble shows", () => {
  const state = (
    entries: Record<string, object>,
    delivered: string[] = [],
    cancelled: string[] = [],
    waitingForToken = false,
  ): OutboxEventState => ({
    ...INITIAL_OUTBOX_STATE,
    statusMap: new Map(Object.entries(entries).map(([id, e]) => [id, { id, channel: "chat", ...e }] as never)),
    delivered: new Set(delivered),
    cancelled: new Set(cancelled),
    waitingForToken,
  });
  // the service refused the token in force
  const refused = (entries: Record<string, object>, delivered: string[] = []) => state(entries, delivered, [], true);
  it.each([
    ["a stored row", undefined, false, state({}), { kind: "sent" }],
    ["no entry yet", "r1", true, state({}), { kind: "queued" }],
    ["enqueued", "r1", true, state({ r1: { state: "enqueued" } }), { kind: "queued" }],
    ["delivered (before or after the enqueue's answer)", "r1", true, state({}, ["r1"]), { kind: "sent" }],
    [
      "retrying",
      "r1",
      true,
      state({ r1: { state: "retrying", attempt: 3, nextAtMs: 42 } }),
      { kind: "retrying", attempt: 3, nextAtMs: 42 },
    ],
    [
      "retrying without numbers",
      "r1",
      true,
      state({ r1: { state: "retrying" } }),
      { kind: "retrying", attempt: 1, nextAtMs: 0 },
    ],
    [
      "failed with its error",
      "r1",
      true,
      state({ r1: { state: "failed", lastError: "http_400", reason: "client_error" } }),
      { kind: "failed", id: "r1", lastError: "http_400" },
    ],
    [
      "failed with a reason only",
      "r1",
      true,
      state({ r1: { state: "failed", reason: "client_error" } }),
      { kind: "failed", id: "r1", lastError: "client_error" },
    ],
    [
      "failed with neither",
      "r1",
      true,
      state({ r1: { state: "failed" } }),
      { kind: "failed", id: "r1", lastError: "send failed" },
    ],
    ["expired", "r1", true, state({ r1: { state: "expired" } }), { kind: "expired" }],
    ["cancelled", "r1", true, state({}, [], ["r1"]), { kind: "cancelled" }],
    // while the rows wait for the next token
    ["queued, the token refused", "r1", true, refused({}), { kind: "queued", waitingForToken: true }],
    [
      "enqueued, the token refused",
      "r1",
      true,
      refused({ r1: { state: "enqueued" } }),
      { kind: "queued", waitingForToken: true },
    ],
    [
      "in its back-off, the token refused",
      "r1",
      true,
      refused({ r1: { state: "retrying", attempt: 2, nextAtMs: 42 } }),
      { kind: "queued", waitingForToken: true },
    ],
    [
      "failed, the token refused",
      "r1",
      true,
      refused({ r1: { state: "failed", lastError: "http_400" } }),
      { kind: "failed", id: "r1", lastError: "http_400" },
    ],
    ["delivered, the token refused", "r1", true, refused({}, ["r1"]), { kind: "sent" }],
    ["a stored row, the token refused", undefined, false, refused({}), { kind: "sent" }],
  ] as const)("%s", (_name, id, pending, outbox, expected) => {
    expect(bubbleOutboxState(id, pending, outbox)).toEqual(expected);
  });
});

function row(id: string, conversation: string, extra: Partial<OutboxRow> = {}): OutboxRow {
  return {
    id,
    channel: "im",
    conversation_id: conversation,
    account_id: "acc",
    state: "pending",
    attempts: 0,
    enqueued_at: Date.now() - 5_000,
    not_before: 0,
    expires_at: 0,
    last_error: null,
    ...extra,
  };
}

function panel(children: ReactNode = null, conversationName?: (id: string, channel: string) => string | null) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const onClose = vi.fn();
  const view = render(
    <QueryClientProvider client={client}>
      <OutboxEventsProvider>
        <OutboxQueuePanel open onClose={onClose} conversationName={conversationName} />
        {children}
      </OutboxEventsProvider>
    </QueryClientProvider>,
  );
  return { view, onClose };
}

describe("the queue panel", () => {
  it("groups rows by conversation, the largest group first", () => {
    const rows = [row("1", "c1"), row("2", "c3"), row("3", "c2"), row("4", "c3"), row("5", "c2"), row("6", "c3")];
    expect(groupQueueRows(rows).map((g) => [g.conversationId, g.rows.map((r) => r.id)])).toEqual([
      ["c3", ["2", "4", "6"]],
      ["c2", ["3", "5"]],
      ["c1", ["1"]],
    ]);
    const long = "d".repeat(36) + ":" + "e".repeat(36);
    expect(shortConversationId(long)).toBe("d".repeat(36) + "…");
    expect(shortConversationId("c".repeat(36))).toBe("c".repeat(36));
  });

  it("lists the queue with the totals, each row's state, age and attempts", async () => {
    const native = installNative();
    const conv = "a".repeat(36) + ":" + "b".repeat(36);
    native.on("vdk_outbox_list", () => ({
      rows: [
        row("f", conv, { state: "failed_terminal", attempts: 1, last_error: "http_400" }),
        row("p", conv),
        row("i", "chat-1", { state: "in_flight", channel: "chat", attempts: 2 }),
      ],
      total: 7,
    }));
    panel();
    expect(await screen.findByText("7 total · 3 shown")).toBeInTheDocument();
    expect(native.callsOf("vdk_outbox_list")[0].args).toEqual({ args: { limit: 500, with_payload: true } });
    const first = screen.getByRole("region", { name: conv });
    expect(within(first).getByText(`${"a".repeat(36)}… · 2`)).toBeInTheDocument();
    const [failed, pending] = within(first).getAllByRole("listitem");
    expect(within(failed).getByText("failed")).toBeInTheDocument();
    expect(within(failed).getByText("5s · 1 attempts")).toBeInTheDocument();
    expect(within(failed).getByText("http_400")).toBeInTheDocument();
    // a failed row can only be retried
    expect(within(failed).getByRole("button", { name: "Retry" })).toBeEnabled();
    expect(within(failed).queryByRole("button", { name: "Cancel" })).toBeNull();
    expect(within(pending).getByText("pending")).toBeInTheDocument();
    expect(within(pending).queryByRole("button", { name: "Retry" })).toBeNull();
    const inFlight = within(screen.getByRole("region", { name: "chat-1" })).getByRole("listitem");
    expect(within(inFlight).getByText("in flight")).toBeInTheDocument();
    expect(within(inFlight).getByRole("button", { name: "Cancel" })).toBeDisabled();
  });

  it("names each conversation where the page knows it, and says what each row holds", async () => {
    const native = installNative();
    const dm = "a".repeat(36) + ":" + "b".repeat(36);
    native.on("vdk_outbox_list", () => ({
      rows: [
        row("m1", dm, { payload: { sender_id: "a", recipient_id: "b", content: { plaintext: "Bed 4 is free" } } }),
        row("m2", dm, { payload: { sender_id: "a", recipient_id: "b", content: { iv: "x", ciphertext: "y" } } }),
        row("t1", "chat-1", {
          channel: "chat",
          payload: { chat_id: "chat-1", content: { plaintext: "Handover at six" } },
        }),
        row("q1", "chat-2", {
          channel: "ai",
          payload: {
            messages: [
              { role: "system", content: "Be brief" },
              { role: "user", content: "Which ward needs cover?" },
            ],
          },
          metadata: { question: { id: "q", chat_id: "chat-2", content: { plaintext: "Which ward needs cover?" } } },
        }),
        row("u1", "chat-3", { channel: "chat" }),
      ],
      total: 5,
    }));
    const names: Record<string, string> = { [dm]: "Sam Taylor", "chat-1": "Care team", "chat-2": "Ward rota" };
    panel(null, (id) => names[id] ?? null);
    const sam = await screen.findByRole("region", { name: "Sam Taylor" });
    expect(within(sam).getByRole("heading")).toHaveTextContent("Sam Taylor · 2");
    // its tooltip names it too, never by its id
    expect(within(sam).getByRole("heading")).toHaveAttribute("title", "Sam Taylor");
    const [plain, sealed] = within(sam).getAllByRole("listitem");
    expect(within(plain).getByText("Bed 4 is free")).toBeInTheDocument();
    expect(within(sealed).getByText("Encrypted message")).toBeInTheDocument();
    expect(within(screen.getByRole("region", { name: "Care team" })).getByText("Handover at six")).toBeInTheDocument();
    expect(
      within(screen.getByRole("region", { name: "Ward rota" })).getByText("Which ward needs cover?"),
    ).toBeInTheDocument();
    // a conversation the page does not know keeps its id; a row without a payload shows no text
    const unknown = screen.getByRole("region", { name: "chat-3" });
    expect(within(unknown).getByRole("heading")).toHaveTextContent("chat-3 · 1");
    expect(within(unknown).getByRole("heading")).not.toHaveAttribute("title");
    expect(within(unknown).getByRole("listitem").querySelectorAll("p")).toHaveLength(0);
  });

  it("says so while the service's refusal of the token holds the rows back, until a context with another token lands", async () => {
    const native = installNative();
    const auth = await import("../auth");
    native.on("vdk_outbox_list", () => ({
      rows: [row("p", "c1"), row("f", "c1", { state: "failed_terminal", attempts: 1, last_error: "http_400" })],
      total: 2,
    }));
    act(() => auth.pushSessionContext("acc", "token-1"));
    panel();
    expect(await screen.findByText("2 total · 2 shown")).toBeInTheDocument();
    expect(screen.queryByText(TOKEN_WAIT_BANNER)).toBeNull();
    act(() => native.emit("outbox://token_refused", { channel: "im" }));
    expect(await screen.findByText(TOKEN_WAIT_BANNER)).toBeInTheDocument();
    const [pending, failed] = screen.getAllByRole("listitem");
    expect(within(pending).getByText("waiting for sign-in")).toBeInTheDocument();
    expect(within(failed).getByText("failed")).toBeInTheDocument();
    // the same token again (another account): the rows still wait
    act(() => auth.pushSessionContext("acc-2", "token-1"));
    await act(() => settle());
    expect(screen.getByText(TOKEN_WAIT_BANNER)).toBeInTheDocument();
    act(() => auth.pushSessionContext("acc-2", "token-2"));
    await act(() => settle());
    expect(screen.queryByText(TOKEN_WAIT_BANNER)).toBeNull();
    expect(within(screen.getAllByRole("listitem")[0]).getByText("pending")).toBeInTheDocument();
  });

  it("shows an empty queue when the list fails", async () => {
    const native = installNative();
    native.on("vdk_outbox_list", () => {
      throw { kind: "Disabled", detail: "no key" };
    });
    panel();
    expect(await screen.findByText("Queue is empty.")).toBeInTheDocument();
    expect(screen.getByText("0 total · 0 shown")).toBeInTheDocument();
  });

  it("a cancel drops the row's entry and reads the list again; a refusal changes nothing", async () => {
    const native = installNative();
    let rows = [row("p1", "c1"), row("p2", "c1")];
    native.on("vdk_outbox_list", () => ({ rows, total: rows.length }));
    const answer = deferred();
    native.on("vdk_outbox_cancel", (args) => {
      const id = (args.args as { id: string }).id;
      if (id === "p2") throw { kind: "NotCancellable", detail: { id, state: "in_flight" } };
      return answer.promise;
    });
    let seen: OutboxEventState | null = null;
    const { useOutboxEvents } = await import(".");
    const Reader = () => {
      seen = useOutboxEvents();
      return null;
    };
    panel(<Reader />);
    act(() => native.emit("outbox://enqueued", { id: "p1", channel: "im" }));
    await screen.findByText("2 total · 2 shown");
    const [first, second] = screen.getAllByRole("listitem");
    await userEvent.click(within(first).getByRole("button", { name: "Cancel" }));
    expect(within(first).getByRole("button", { name: "Cancel" })).toBeDisabled();
    const reads = native.callsOf("vdk_outbox_list").length;
    rows = [row("p2", "c1")];
    await act(async () => {
      answer.resolve(null);
      await settle();
    });
    expect(seen!.statusMap.has("p1")).toBe(false);
    expect(seen!.cancelled.has("p1")).toBe(true);
    expect(native.callsOf("vdk_outbox_list").length).toBeGreaterThan(reads);
    expect(await screen.findByText("1 total · 1 shown")).toBeInTheDocument();
    await userEvent.click(within(second).getByRole("button", { name: "Cancel" }));
    await settle();
    expect(within(screen.getByRole("listitem")).getByRole("button", { name: "Cancel" })).toBeEnabled();
    expect(seen!.cancelled.has("p2")).toBe(false);
  });

  it("reads the list again when the status map changes, and closes", async () => {
    const native = installNative();
    native.on("vdk_outbox_list", () => ({ rows: [], total: 0 }));
    const { onClose } = panel();
    await screen.findByText("Queue is empty.");
    await settle();
    const reads = native.callsOf("vdk_outbox_list").length;
    act(() => native.emit("outbox://enqueued", { id: "x", channel: "ai" }));
    await settle();
    expect(native.callsOf("vdk_outbox_list").length).toBe(reads + 1);
    await userEvent.click(screen.getByRole("button", { name: "Close queue viewer" }));
    expect(onClose).toHaveBeenCalled();
  });

  it("Esc closes it", async () => {
    const native = installNative();
    native.on("vdk_outbox_list", () => ({ rows: [], total: 0 }));
    const { onClose } = panel();
    await screen.findByText("Queue is empty.");
    await userEvent.keyboard("{Escape}");
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("Retry puts the failed row back", async () => {
    const native = installNative();
    native.on("vdk_outbox_list", () => ({ rows: [row("f", "c", { state: "failed_terminal" })], total: 1 }));
    native.on("vdk_outbox_retry_terminal", () => null);
    panel();
    await userEvent.click(await screen.findByRole("button", { name: "Retry" }));
    await settle();
    expect(native.callsOf("vdk_outbox_retry_terminal")[0].args).toEqual({ args: { id: "f" } });
  });
});

describe("the widgets", () => {
  it("the queued note says when the rows wait for the next token", () => {
    const { rerender } = render(<QueuedNote />);
    expect(screen.getByText("Queued")).toBeInTheDocument();
    rerender(<QueuedNote waitingForToken />);
    expect(screen.getByText(QUEUED_FOR_TOKEN_NOTE)).toBeInTheDocument();
  });

  it("the retry note counts down each second and stops at 0", () => {
    vi.useFakeTimers({ now: 1_000_000 });
    installNative();
    render(<RetryingBadge attempt={2} nextAtMs={1_000_000 + 2_500} />);
    expect(screen.getByText("Retrying (attempt 2) · next in 3s")).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(1000));
    expect(screen.getByText("Retrying (attempt 2) · next in 2s")).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(5000));
    expect(screen.getByText("Retrying (attempt 2) · next in 0s")).toBeInTheDocument();
  });

  it("the gap banner turns to unavailable 24 hours after the gap was seen", () => {
    const now = Date.UTC(2026, 0, 2, 12);
    vi.useFakeTimers({ now });
    const detectedAt = now - (23 * 60 + 59) * 60_000;
    render(<ImGapBanner gapStart={12} gapEnd={15} detectedAt={detectedAt} />);
    expect(screen.getByText("seq 12–15")).toBeInTheDocument();
    expect(screen.getByRole("status")).toHaveTextContent("gap detected · syncing…");
    act(() => vi.advanceTimersByTime(60_000));
    expect(screen.getByRole("status")).toHaveTextContent("messages unavailable for this period");
  });

  it("a failed note offers Retry alone, disabled while it runs; an expired one offers nothing", async () => {
    const native = installNative();
    const answer = deferred();
    native.on("vdk_outbox_retry_terminal", () => answer.promise);
    const { rerender } = render(<FailedMessageActions id="r1" lastError="http_413" />);
    expect(screen.getByText("Failed: http_413")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Cancel" })).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(screen.getByRole("button", { name: "Retry" })).toBeDisabled();
    await act(async () => {
      answer.resolve(null);
      await settle();
    });
    expect(screen.getByRole("button", { name: "Retry" })).toBeEnabled();
    rerender(<FailedMessageActions id="r1" lastError="expired" actions={false} />);
    expect(screen.getByText("Failed: expired")).toBeInTheDocument();
    expect(screen.queryByRole("button")).toBeNull();
  });
});
