// Direct messages and team chats with the service gone (its process stopped,
// or stopped answering), against the development service and the outbox
// stand-in: what a send reads falls back to the session's last answer, a
// send that cannot be sealed is refused with the true reason, pending rows
// survive a thread read again and a restart, a refused text goes back to its
// own conversation, and a thread opens each row once.
import { QueryClient } from "@tanstack/react-query";
import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { Suspense } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { until } from "../test/harness";
import { devServiceForFile } from "../test/devservice";
import { deferred, settle } from "../test/native";
import { sealNode } from "../test/nodeEnvelope";
import { installOutboxStandIn, type OutboxStandIn, type QueuedRow } from "../test/outbox";
import { signedInPage, type SignedInPage } from "../test/page";

const svc = devServiceForFile();

beforeEach(async () => {
  await svc.resume();
  await svc.reset();
}, 120_000);
afterEach(async () => {
  vi.restoreAllMocks();
  svc.thaw();
  await svc.resume();
}, 120_000);

const ids = () => svc.ids;
const demoLaptop = () => ({
  deviceId: svc.keys.devices.demoLaptop.deviceId,
  privateJwk: svc.keys.devices.demoLaptop.privateJwk,
});

const MODE_UNREADABLE = "Cannot send: the account's encryption mode could not be read";
const KEYS_UNREADABLE = "Cannot send: the encryption keys of this conversation could not be read";
const GROUP_KEY_UNREADABLE = "Cannot send: this chat's group key could not be read";
const CHAT_UNREADABLE = "Cannot send: this chat could not be read";
const NO_KEYS = "no registered device keys";

interface Loaded extends SignedInPage {
  outbox: OutboxStandIn;
  team: typeof import("./index");
  outboxArea: typeof import("../outbox");
  client: QueryClient;
}

// A page signed in with this device provisioned, its outbox session in `account`.
async function load(account: "A" | "B" = "B"): Promise<Loaded> {
  const page = await signedInPage(svc, "demo", { device: demoLaptop() });
  const outbox = installOutboxStandIn(page.native);
  const { currentSupabaseToken } = await import("../auth");
  outbox.session = {
    accountId: ids().accounts[account].id,
    accessToken: currentSupabaseToken()!,
    supabaseUrl: svc.origins.auth,
  };
  outbox.mode = "hold";
  const team = await import("./index");
  const outboxArea = await import("../outbox");
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return { ...page, outbox, team, outboxArea, client };
}

// The page's requests of the data API by table, each marked once answered
// (or failed); they go on to the real fetch.
interface Watched {
  table: string;
  method: string;
  settled: boolean;
}
function watchTables(): Watched[] {
  const seen: Watched[] = [];
  const real = globalThis.fetch.bind(globalThis);
  vi.spyOn(globalThis, "fetch").mockImplementation((input: RequestInfo | URL, init?: RequestInit) => {
    const request = new Request(input, init);
    const table = new URL(request.url).pathname.replace(/^\/rest\/v1\//, "");
    const w: Watched = { table, method: request.method, settled: false };
    seen.push(w);
    const answer = real(input, init);
    void answer.then(
      () => (w.settled = true),
      () => (w.settled = true),
    );
    return answer;
  });
  return seen;
}
const readsOf = (seen: Watched[], table: string) => seen.filter((w) => w.method === "GET" && w.table === table);

const payloadContent = (row: QueuedRow) => (row.payload as { content: unknown }).content;

// The team chat screen as the signed-in shell holds it.
async function mountTeamScreen(p: Loaded, account: "A" | "B" = "A") {
  const app = await import("../shared");
  const auth = await import("../auth");
  const presence = await import("../presence");
  await app.uiStoreHydrated();
  app.useUiStore.getState().setActiveAccount(ids().accounts[account].id);
  return render(
    <app.QueryProvider>
      <auth.AuthProvider>
        <p.outboxArea.OutboxEventsProvider>
          <presence.PresenceProvider accountId={ids().accounts[account].id}>
            <Suspense fallback={null}>
              <p.team.TeamChatScreen />
            </Suspense>
          </presence.PresenceProvider>
        </p.outboxArea.OutboxEventsProvider>
      </auth.AuthProvider>
    </app.QueryProvider>,
  );
}

describe("what a send reads, with the service gone", () => {
  it("falls back to the session's last answer: an encrypted direct message and team-chat message are sealed and queued", async () => {
    const p = await load("B");
    const ownerB = svc.user("ownerB").id;
    const B = ids().accounts.B.id;
    const teamB = ids().chats.teamB;
    await p.team.sendDm({ recipientId: ownerB, accountId: B, content: "while up" });
    await p.team.sendTeamMessage(p.client, { chatId: teamB, accountId: B, content: "while up" });
    await svc.halt();

    await p.team.sendDm({ recipientId: ownerB, accountId: B, content: "while down" });
    await p.team.sendTeamMessage(p.client, { chatId: teamB, accountId: B, content: "while down" });
    const [, , dm, chat] = p.outbox.enqueued;
    const crypto = await import("../crypto");
    // sealed for both parties' devices (the last keys read), never plain
    expect(Object.keys(payloadContent(dm) as object)).toEqual(expect.arrayContaining(["demo-laptop", "bailey-laptop"]));
    expect(await crypto.decryptDmContent(payloadContent(dm))).toBe("while down");
    expect(Object.keys(payloadContent(chat) as object)).toEqual(["iv", "ciphertext"]);
    expect(await crypto.decryptChatContent(payloadContent(chat), teamB)).toBe("while down");
  });

  it("does not wait for a read that gets no answer", async () => {
    const p = await load("B");
    const ownerB = svc.user("ownerB").id;
    await p.team.sendDm({ recipientId: ownerB, accountId: ids().accounts.B.id, content: "while up" });
    const seen = watchTables();
    svc.freeze();
    await p.team.sendDm({ recipientId: ownerB, accountId: ids().accounts.B.id, content: "no answer" });
    // queued with the mode and keys last read, while their reads are still unanswered
    expect(p.outbox.enqueued).toHaveLength(2);
    const reads = [...readsOf(seen, "desktop_chat_settings"), ...readsOf(seen, "desktop_user_device_keys")];
    expect(reads).toHaveLength(2);
    expect(reads.every((r) => !r.settled)).toBe(true);
    svc.thaw();
    const crypto = await import("../crypto");
    expect(await crypto.decryptDmContent(payloadContent(p.outbox.enqueued[1]))).toBe("no answer");
  });

  // Nothing was read in this session: the send is refused, saying what could
  // not be read, once its one request has failed (no retries in front of it).
  it.each<[string, (p: Loaded) => Promise<void>, (p: Loaded) => Promise<unknown>, string, string]>([
    [
      "the mode of a direct message",
      async () => undefined,
      (p) => p.team.sendDm({ recipientId: svc.user("ownerB").id, accountId: ids().accounts.B.id, content: "x" }),
      MODE_UNREADABLE,
      "desktop_chat_settings",
    ],
    [
      'the device keys of a direct message (never "no keys")',
      async () => void (await (await import("../crypto")).getEncryptionMode(ids().accounts.B.id)),
      (p) => p.team.sendDm({ recipientId: svc.user("ownerB").id, accountId: ids().accounts.B.id, content: "x" }),
      KEYS_UNREADABLE,
      "desktop_user_device_keys",
    ],
    [
      "the group key of a team chat",
      async (p) => {
        await (await import("../crypto")).getEncryptionMode(ids().accounts.B.id);
        p.client.setQueryData(
          ["desktop-chats", ids().accounts.B.id],
          [{ id: ids().chats.teamB, account_id: ids().accounts.B.id }],
        );
      },
      (p) =>
        p.team.sendTeamMessage(p.client, { chatId: ids().chats.teamB, accountId: ids().accounts.B.id, content: "x" }),
      GROUP_KEY_UNREADABLE,
      "desktop_chat_group_keys",
    ],
    [
      "the account of a team chat",
      async () => undefined,
      (p) =>
        p.team.sendTeamMessage(p.client, { chatId: ids().chats.teamB, accountId: ids().accounts.B.id, content: "x" }),
      CHAT_UNREADABLE,
      "desktop_chats",
    ],
  ])("%s", async (_name, before, send, text, table) => {
    const p = await load("B");
    await before(p);
    const seen = watchTables();
    await svc.halt();
    const failure = await send(p).then(
      () => null,
      (err: Error) => err,
    );
    expect(failure?.message).toBe(text);
    expect(failure?.message).not.toContain(NO_KEYS);
    expect(readsOf(seen, table)).toHaveLength(1);
    expect(p.outbox.enqueued).toHaveLength(0);
    expect(p.outboxArea.pendingEntries()).toEqual([]);
  });
});

// ---- the screen ----

describe("a conversation opened while the service answered, nothing sent in it yet", () => {
  // What a send reads was read when the conversation opened: a message
  // written after the service has gone is kept like any later one.
  it.each([
    { label: "a direct message of a plain account", account: "A" as const, dm: "teammate", sealed: false },
    { label: "a direct message of an encrypted account", account: "B" as const, dm: "ownerB", sealed: true },
    { label: "a team chat of an encrypted account", account: "B" as const, dm: null, sealed: true },
  ])("keeps a message written once it has gone: $label", async ({ account, dm, sealed }) => {
    const p = await load(account);
    const { knownValue } = p.auth;
    const me = svc.user("demo").id;
    await mountTeamScreen(p, account);
    const { useUiStore } = await import("../shared");
    const reads: string[] = [`encryption-mode\u0000${ids().accounts[account].id}`];
    if (dm) {
      const partner = svc.user(dm).id;
      await act(async () => void useUiStore.getState().setActiveDmPartner(partner));
      await screen.findByRole("heading", { name: `Team Chat · ${svc.user(dm).name}` }, { timeout: 10_000 });
      if (sealed) reads.push(`device-keys\u0000${[me, partner].sort().join(":")}`);
    } else {
      await userEvent.click(await screen.findByRole("tab", { name: "Team Chats" }, { timeout: 10_000 }));
      await userEvent.click(await screen.findByRole("button", { name: /Case strategy/ }, { timeout: 10_000 }));
      await screen.findByRole("region", { name: "Team chat" }, { timeout: 10_000 });
      reads.push(`group-key\u0000${ids().chats.teamB}\u0000${demoLaptop().deviceId}`);
    }
    await until(() => reads.every((name) => knownValue(name) !== undefined), "what a send reads, read ahead");
    await svc.halt();
    await userEvent.type(input(), "written once it had gone{Enter}");
    await waitFor(() => expect(p.outbox.enqueued).toHaveLength(1), { timeout: 10_000 });
    const content = payloadContent(p.outbox.enqueued[0]);
    const crypto = await import("../crypto");
    if (!sealed) expect(content).toEqual({ plaintext: "written once it had gone" });
    else if (dm) expect(await crypto.decryptDmContent(content)).toBe("written once it had gone");
    else expect(await crypto.decryptChatContent(content, ids().chats.teamB)).toBe("written once it had gone");
    if (sealed) expect(JSON.stringify(content)).not.toContain("written once it had gone");
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

interface Screen extends Loaded {
  app: typeof import("../shared");
}

async function openScreen(account: "A" | "B" = "A", queue = false): Promise<Screen> {
  const p = await load(account);
  p.outbox.session!.accountId = ids().accounts.A.id;
  const app = await import("../shared");
  const auth = await import("../auth");
  const presence = await import("../presence");
  await app.uiStoreHydrated();
  app.useUiStore.getState().setActiveAccount(ids().accounts.A.id);
  app.useUiStore.getState().setActiveChat(null);
  render(
    <app.QueryProvider>
      <auth.AuthProvider>
        <p.outboxArea.OutboxEventsProvider>
          <presence.PresenceProvider accountId={ids().accounts.A.id}>
            <Suspense fallback={null}>
              <p.team.TeamChatScreen />
              {queue && <p.outboxArea.OutboxQueuePanel open onClose={() => undefined} />}
            </Suspense>
          </presence.PresenceProvider>
        </p.outboxArea.OutboxEventsProvider>
      </auth.AuthProvider>
    </app.QueryProvider>,
  );
  await screen.findByRole("tab", { name: "DMs" }, { timeout: 10_000 });
  return { ...p, app };
}

const thread = () => within(screen.getByRole("list", { name: "Messages" }));
const bubble = (text: string) => thread().getByText(text).closest("li")!;
const input = () => screen.getByPlaceholderText("Type a message…") as HTMLInputElement;

async function openDm(name: RegExp) {
  const list = within(await screen.findByRole("list", { name: "Conversations" }, { timeout: 10_000 }));
  await userEvent.click(await list.findByRole("button", { name }));
}

async function pickMember(name: RegExp) {
  await userEvent.click(screen.getByRole("button", { name: "New message" }));
  await userEvent.click(screen.getByRole("button", { name }));
}

describe("pending messages in a thread", () => {
  it("stay through a thread read again, give way to their stored row once delivered, and go when cancelled", async () => {
    const s = await openScreen("A", true);
    await openDm(/Sam Taylor/);
    await thread().findByText("Sent you the notes.");
    await userEvent.type(input(), "held back{Enter}");
    expect(within(bubble("held back")).getByText("Queued")).toBeInTheDocument();

    // a thread read again (a delivery elsewhere, a teammate's insert, stale time)
    await act(() => s.app.queryClient.refetchQueries({ queryKey: ["desktop-dm-messages"] }));
    expect(within(bubble("held back")).getByText("Queued")).toBeInTheDocument();

    await act(() => s.outbox.deliver());
    await waitFor(() => expect(s.outboxArea.pendingEntries()).toEqual([]), { timeout: 10_000 });
    expect(thread().getAllByText("held back")).toHaveLength(1);
    expect(bubble("held back")).toHaveAttribute("data-outbox", "sent");

    await userEvent.type(input(), "never mind{Enter}");
    expect(within(bubble("never mind")).getByText("Queued")).toBeInTheDocument();
    const panel = within(await screen.findByRole("complementary", { name: "Outbox queue" }, { timeout: 10_000 }));
    await userEvent.click(await panel.findByRole("button", { name: "Cancel" }, { timeout: 10_000 }));
    await waitFor(() => expect(thread().queryByText("never mind")).toBeNull());
    expect(s.outboxArea.pendingEntries()).toEqual([]);
  });

  it("show again after a restart, from the outbox's listing: queued, failed with Retry, and a text this device cannot open", async () => {
    const me = svc.user("demo").id;
    const sam = svc.user("teammate").id;
    const ownerB = svc.user("ownerB").id;
    const samDevice = svc.keys.devices.teammateLaptop.publicJwk;
    const row = (id: string, channel: QueuedRow["channel"], payload: unknown, failed = false): QueuedRow => ({
      id,
      channel,
      conversation_id: channel === "chat" ? ids().chats.teamA : "c",
      account_id: ids().accounts.A.id,
      payload,
      state: failed ? "failed_terminal" : "pending",
      attempts: failed ? 12 : 0,
      enqueued_at: Date.now() - 60_000,
      last_error: failed ? "http_500" : null,
    });
    const sealedFor = (text: string, devices: Record<string, JsonWebKey>) =>
      Object.fromEntries(Object.entries(devices).map(([d, key]) => [d, sealNode(Buffer.from(text), key)]));
    const seeded = [
      row("01HSREST00000000000000001", "im", {
        sender_id: me,
        recipient_id: sam,
        content: { plaintext: "typed before the restart" },
      }),
      row(
        "01HSREST00000000000000002",
        "im",
        {
          sender_id: me,
          recipient_id: ownerB,
          content: sealedFor("sealed before the restart", { "demo-laptop": svc.keys.devices.demoLaptop.publicJwk }),
        },
        true,
      ),
      row("01HSREST00000000000000003", "im", {
        sender_id: me,
        recipient_id: sam,
        content: sealedFor("for Sam's laptop only", { "sam-laptop": samDevice }),
      }),
      row("01HSREST00000000000000004", "chat", {
        chat_id: ids().chats.teamA,
        sender_id: me,
        content: { plaintext: "team note before the restart" },
        role: "user",
        provider: null,
        model: null,
      }),
    ];

    const p = await load("A");
    p.outbox.rows.push(...seeded);
    await mountTeamScreen(p);
    await openDm(/Sam Taylor/);
    expect(await thread().findByText("typed before the restart", {}, { timeout: 10_000 })).toBeInTheDocument();
    expect(within(bubble("typed before the restart")).getByText("Queued")).toBeInTheDocument();
    // sealed for another device only: said so, never an id
    const unreadable = await thread().findByText("[Encrypted — not available on this device]");
    expect(unreadable.closest("li")).toHaveAttribute("data-outbox", "queued");
    expect(thread().queryByText(/pending-|01HSREST/)).toBeNull();

    // the partner of another account, opened as from a notification
    const { useUiStore } = await import("../shared");
    await act(async () => void useUiStore.getState().setActiveDmPartner(ownerB));
    const failed = await thread().findByText("sealed before the restart", {}, { timeout: 10_000 });
    const note = within(failed.closest("li")!);
    expect(note.getByText("Failed: http_500")).toBeInTheDocument();
    await userEvent.click(note.getByRole("button", { name: "Retry" }));
    // retried: queued again, until the outbox reports the row
    await waitFor(() => expect(failed.closest("li")).toHaveAttribute("data-outbox", "queued"));
    expect(p.outbox.rows.find((r) => r.id === "01HSREST00000000000000002")?.state).toBe("pending");

    await userEvent.click(screen.getByRole("tab", { name: "Team Chats" }));
    await userEvent.click(await screen.findByRole("button", { name: /Care team/ }, { timeout: 10_000 }));
    expect(await thread().findByText("team note before the restart", {}, { timeout: 10_000 })).toBeInTheDocument();
    expect(within(bubble("team note before the restart")).getByText("Queued")).toBeInTheDocument();
  });
});

// Holds the answers of every read of a direct-message thread until released.
function holdThreadReads(): { seen: Promise<void>; release: () => void } {
  const real = globalThis.fetch.bind(globalThis);
  const gate = deferred<void>();
  const seen = deferred<void>();
  vi.spyOn(globalThis, "fetch").mockImplementation(async (input: RequestInfo | URL, init?: RequestInit) => {
    const request = new Request(input, init);
    const url = new URL(request.url);
    const answer = real(input, init);
    if (
      request.method !== "GET" ||
      !url.pathname.endsWith("/desktop_direct_messages") ||
      !(url.searchParams.get("select") ?? "").includes("content")
    )
      return answer;
    seen.resolve();
    const held = await answer;
    await gate.promise;
    return held;
  });
  return { seen: seen.promise, release: () => gate.resolve() };
}

describe("a delivered message on this machine's clock", () => {
  // The stored rows take the service's time, this far before the time the
  // page wrote them at (the service's clock is set back by as much).
  it.each([
    { kind: "direct", ahead: "six minutes", ms: 6 * 60_000 },
    { kind: "direct", ahead: "an hour", ms: 60 * 60_000 },
    { kind: "team-chat", ahead: "six minutes", ms: 6 * 60_000 },
    { kind: "team-chat", ahead: "an hour", ms: 60 * 60_000 },
  ])("a $kind message shows once with the clock $ahead ahead of the service's", async ({ kind, ms }) => {
    await svc.clock(-ms);
    try {
      const s = await openScreen("A");
      if (kind === "direct") {
        await openDm(/Sam Taylor/);
        await thread().findByText("Sent you the notes.");
      } else {
        await userEvent.click(screen.getByRole("tab", { name: "Team Chats" }));
        await userEvent.click(await screen.findByRole("button", { name: /Care team/ }, { timeout: 10_000 }));
        await thread().findByText("On it, I will post a summary by noon.", {}, { timeout: 10_000 });
      }
      await userEvent.type(input(), "written on a fast clock{Enter}");
      await waitFor(() => expect(s.outbox.enqueued).toHaveLength(1));
      await act(() => s.outbox.deliver());
      await waitFor(() => expect(s.outboxArea.pendingEntries()).toEqual([]), { timeout: 10_000 });
      expect(thread().getAllByText("written on a fast clock")).toHaveLength(1);
      // what shows is the stored row, under the id the page gave it
      const id = (s.outbox.enqueued[0].payload as { id: string }).id;
      const table = kind === "direct" ? "desktop_direct_messages" : "desktop_messages";
      expect(await svc.rows("demo", table, `id=eq.${id}&select=id`)).toEqual([{ id }]);
    } finally {
      await svc.clock(0);
    }
  });

  it('"ok" sent twice within five minutes: each gives way to its own stored row only', async () => {
    const s = await openScreen("A");
    await openDm(/Sam Taylor/);
    await thread().findByText("Sent you the notes.");
    await userEvent.type(input(), "ok{Enter}");
    await waitFor(() => expect(s.outbox.enqueued).toHaveLength(1));
    await act(() => s.outbox.deliver());
    await waitFor(() => expect(s.outboxArea.pendingEntries()).toEqual([]), { timeout: 10_000 });
    expect(thread().getAllByText("ok")).toHaveLength(1);

    await userEvent.type(input(), "ok{Enter}");
    await waitFor(() => expect(s.outbox.enqueued).toHaveLength(2));
    // the thread's reads after the delivery answer late: meanwhile the page holds the first row only
    const late = holdThreadReads();
    await act(() => s.outbox.deliver());
    await act(() => late.seen);
    await act(() => settle());
    expect(thread().getAllByText("ok")).toHaveLength(2);
    expect(s.outboxArea.pendingEntries()).toHaveLength(1);
    late.release();
    await waitFor(() => expect(s.outboxArea.pendingEntries()).toEqual([]), { timeout: 10_000 });
    expect(thread().getAllByText("ok")).toHaveLength(2);
    const ids = s.outbox.enqueued.map((r) => (r.payload as { id: string }).id);
    const stored = await svc.rows("demo", "desktop_direct_messages", `id=in.(${ids.join(",")})&select=id`);
    expect(stored.map((r: { id: string }) => r.id).sort()).toEqual([...ids].sort());
  });

  it("a message queued by an earlier version, without an id of the page's, shows once after its delivery", async () => {
    const p = await load("A");
    p.outbox.rows.push({
      id: "01HSOLDER0000000000000001",
      channel: "im",
      conversation_id: [svc.user("demo").id, svc.user("teammate").id].sort().join(":"),
      account_id: ids().accounts.A.id,
      payload: {
        sender_id: svc.user("demo").id,
        recipient_id: svc.user("teammate").id,
        content: { plaintext: "queued long ago" },
      },
      state: "pending",
      attempts: 0,
      enqueued_at: Date.now() - 3_600_000,
      last_error: null,
    });
    await mountTeamScreen(p);
    await openDm(/Sam Taylor/);
    expect(await thread().findByText("queued long ago", {}, { timeout: 10_000 })).toBeInTheDocument();
    await act(() => p.outbox.deliver());
    await waitFor(() => expect(p.outboxArea.pendingEntries()).toEqual([]), { timeout: 10_000 });
    expect(thread().getAllByText("queued long ago")).toHaveLength(1);
  });
});

describe("the lists after a start without the service", () => {
  it("are the ones last read, with their names, so the queued messages can be reached in their threads", async () => {
    // A session that read the lists while the service answered.
    const first = await mountTeamScreen(await load("A"));
    await openDm(/Sam Taylor/);
    await userEvent.click(screen.getByRole("tab", { name: "Team Chats" }));
    expect(await screen.findByRole("button", { name: /Care team/ }, { timeout: 10_000 })).toBeInTheDocument();
    first.unmount();

    // The next start: the service is gone; the outbox holds what was queued.
    const me = svc.user("demo").id;
    const sam = svc.user("teammate").id;
    const p = await load("A");
    const queued = (id: string, channel: QueuedRow["channel"], payload: unknown): QueuedRow => ({
      id,
      channel,
      conversation_id: channel === "chat" ? ids().chats.teamA : [me, sam].sort().join(":"),
      account_id: ids().accounts.A.id,
      payload,
      state: "pending",
      attempts: 0,
      enqueued_at: Date.now() - 60_000,
      last_error: null,
    });
    p.outbox.rows.push(
      queued("01HSLIST00000000000000001", "im", {
        sender_id: me,
        recipient_id: sam,
        content: { plaintext: "queued for Sam" },
      }),
      queued("01HSLIST00000000000000002", "chat", {
        chat_id: ids().chats.teamA,
        sender_id: me,
        content: { plaintext: "queued for the care team" },
        role: "user",
        provider: null,
        model: null,
      }),
    );
    await svc.halt();
    await mountTeamScreen(p);
    await openDm(/Sam Taylor/);
    expect(await thread().findByText("queued for Sam", {}, { timeout: 10_000 })).toBeInTheDocument();
    expect(within(bubble("queued for Sam")).getByText("Queued")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("tab", { name: "Team Chats" }));
    await userEvent.click(await screen.findByRole("button", { name: /Care team/ }, { timeout: 10_000 }));
    expect(await thread().findByText("queued for the care team", {}, { timeout: 10_000 })).toBeInTheDocument();
  });

  it("are dropped at sign-out", async () => {
    const { auth } = await load("A");
    const { keepKnownList, readKnownList } = auth;
    keepKnownList("chats", [{ id: "c" }]);
    expect(readKnownList("chats")).toEqual([{ id: "c" }]);
    await auth.signOut();
    expect(Object.keys(localStorage).filter((k) => k.startsWith("heathstall-known-list:"))).toEqual([]);
  });
});

describe("a failed message", () => {
  it("keeps Retry until retried; retried, it reads queued until the outbox reports the row again", async () => {
    const s = await openScreen("A");
    await userEvent.click(screen.getByRole("tab", { name: "Team Chats" }));
    await userEvent.click(await screen.findByRole("button", { name: /Care team/ }, { timeout: 10_000 }));
    await thread().findByText("On it, I will post a summary by noon.", {}, { timeout: 10_000 });
    s.outbox.mode = "fail";
    await userEvent.type(input(), "once more{Enter}");
    const note = within(bubble("once more"));
    expect(await note.findByText("Failed: max_attempts_exceeded", {}, { timeout: 10_000 })).toBeInTheDocument();
    // a thread read again keeps the failed bubble and its Retry
    await act(() => s.app.queryClient.refetchQueries({ queryKey: ["desktop-messages"] }));
    expect(within(bubble("once more")).getByRole("button", { name: "Retry" })).toBeInTheDocument();
    s.outbox.mode = "hold";
    await userEvent.click(within(bubble("once more")).getByRole("button", { name: "Retry" }));
    await waitFor(() => expect(bubble("once more")).toHaveAttribute("data-outbox", "queued"));
    expect(within(bubble("once more")).getByText("Queued")).toBeInTheDocument();
    await act(() => s.outbox.deliver());
    await waitFor(() => expect(s.outboxArea.pendingEntries()).toEqual([]), { timeout: 10_000 });
    expect(thread().getAllByText("once more")).toHaveLength(1);
  });
});

describe("a composer per conversation", () => {
  it("a refused send's text goes back to the conversation it was written in, never to the one open by then, and every one comes back as it was typed", async () => {
    const s = await openScreen("A");
    const held = deferred<unknown>();
    let enqueues = 0;
    s.native.on("vdk_outbox_enqueue", () => {
      enqueues++;
      return held.promise;
    });
    await openDm(/Sam Taylor/);
    await thread().findByText("Sent you the notes.");
    await userEvent.type(input(), "first for Sam{Enter}");
    await userEvent.type(input(), "second for Sam{Enter}");
    expect(input()).toHaveValue("");
    await waitFor(() => expect(enqueues).toBe(1));

    // another conversation, with a text of its own
    await pickMember(/Riley Viewer/);
    await screen.findByRole("heading", { name: "Team Chat · Riley Viewer" });
    await userEvent.type(input(), "draft for Riley");
    await act(async () => held.reject({ kind: "NoSessionContext" }));
    await waitFor(() => expect(enqueues).toBe(2));
    // Riley's composer is as it was: no text of Sam's, no error
    expect(input()).toHaveValue("draft for Riley");
    expect(screen.queryByRole("alert")).toBeNull();
    // Riley's own send is refused the same way: its text comes back to Riley
    await userEvent.type(input(), "{Enter}");
    await waitFor(() => expect(enqueues).toBe(3));
    await waitFor(() => expect(input()).toHaveValue("draft for Riley"));
    expect(thread().queryByText("draft for Riley")).toBeNull();

    await openDm(/Sam Taylor/);
    // each as it was typed, never joined: the first in the composer, the second beside it
    await waitFor(() => expect(input()).toHaveValue("first for Sam"));
    const waiting = () => within(screen.getByRole("list", { name: "Not sent" }));
    expect(waiting().getAllByRole("listitem")).toHaveLength(1);
    expect(waiting().getByText("second for Sam")).toBeInTheDocument();
    expect(await screen.findByRole("alert")).toHaveTextContent("NoSessionContext");
    expect(thread().queryByText("first for Sam")).toBeNull();
    // taken up, it changes places with the composer's text; dropped, it is gone
    await userEvent.click(waiting().getByRole("button", { name: "Edit" }));
    expect(input()).toHaveValue("second for Sam");
    expect(waiting().getAllByRole("listitem")).toHaveLength(1);
    expect(waiting().getByText("first for Sam")).toBeInTheDocument();
    await userEvent.click(waiting().getByRole("button", { name: "Discard" }));
    expect(screen.queryByRole("list", { name: "Not sent" })).toBeNull();
    expect(input()).toHaveValue("second for Sam");
  });
});

describe("a send still under way when the session ends", () => {
  it.each([
    {
      name: "a direct message",
      open: () => openDm(/Sam Taylor/),
      seen: "Sent you the notes.",
      draft: () => `dm:${svc.user("teammate").id}`,
    },
    {
      name: "a team-chat message",
      open: async () => {
        await userEvent.click(screen.getByRole("tab", { name: "Team Chats" }));
        await userEvent.click(await screen.findByRole("button", { name: /Care team/ }, { timeout: 10_000 }));
      },
      seen: "On it, I will post a summary by noon.",
      draft: () => `chat:${ids().chats.teamA}`,
    },
  ])("$name never reaches the outbox under the next session, nor gives its text back", async (c) => {
    const s = await openScreen("A");
    const queue = s.native.handlers.get("vdk_outbox_enqueue")!;
    const held = deferred<unknown>();
    let enqueues = 0;
    s.native.on("vdk_outbox_enqueue", (args, native) => {
      enqueues++;
      return enqueues === 1 ? held.promise : queue(args, native);
    });
    await c.open();
    await thread().findByText(c.seen, {}, { timeout: 10_000 });
    await userEvent.type(input(), "first before the end{Enter}");
    // the second waits behind the first: one conversation's sends go in order
    await userEvent.type(input(), "second before the end{Enter}");
    await waitFor(() => expect(enqueues).toBe(1));

    await act(() => s.auth.signOut());
    // the next person signs in; the outbox holds their session
    const next = await svc.signInPage(s.native, "viewer");
    await s.auth.init();
    s.outbox.session = {
      accountId: ids().accounts.A.id,
      accessToken: next.access_token,
      supabaseUrl: svc.origins.auth,
    };
    await act(async () => held.reject({ kind: "NoSessionContext" }));
    await waitFor(() => expect(s.outboxArea.pendingEntries()).toEqual([]));
    await act(() => settle());

    expect(enqueues).toBe(1);
    expect(s.outbox.enqueued).toEqual([]);
    expect(s.outboxArea.draftOf(c.draft())).toEqual({ returned: [], typed: "", error: null });
  });
});

describe("a thread's texts", () => {
  it("are opened once per row: a new row opens alone, and a readable one shows while another is still opening", async () => {
    const me = svc.user("demo").id;
    const ownerB = svc.user("ownerB").id;
    const sealed = (text: string) => ({
      "demo-laptop": sealNode(Buffer.from(text), svc.keys.devices.demoLaptop.publicJwk),
      "bailey-laptop": sealNode(Buffer.from(text), svc.keys.devices.ownerBLaptop.publicJwk),
    });
    const t0 = Date.now() - 3_600_000;
    await svc.insert(
      "desktop_direct_messages",
      ["one", "two", "three"].map((text, i) => ({
        sender_id: ownerB,
        recipient_id: me,
        content: sealed(text),
        created_at: new Date(t0 + i * 1000).toISOString(),
      })),
    );
    const s = await openScreen("A");
    const original = crypto.subtle.deriveBits.bind(crypto.subtle);
    const derive = vi.spyOn(crypto.subtle, "deriveBits");
    await act(async () => void s.app.useUiStore.getState().setActiveDmPartner(ownerB));
    await thread().findByText("three", {}, { timeout: 10_000 });
    await thread().findByText("one");
    const opened = derive.mock.calls.length;
    // the seeded sealed message and the three above
    expect(opened).toBe(4);

    // the next opening waits; a plain row and a sealed one arrive
    const gate = deferred<void>();
    derive.mockImplementation(async (...args: Parameters<SubtleCrypto["deriveBits"]>) => {
      await gate.promise;
      return original(...args);
    });
    await svc.insert("desktop_direct_messages", [
      { sender_id: ownerB, recipient_id: me, content: sealed("four"), created_at: new Date(t0 + 5000).toISOString() },
      {
        sender_id: ownerB,
        recipient_id: me,
        content: { plaintext: "plain five" },
        created_at: new Date(t0 + 6000).toISOString(),
      },
    ]);
    await act(() => s.app.queryClient.refetchQueries({ queryKey: ["desktop-dm-messages"] }));
    expect(await thread().findByText("plain five")).toBeInTheDocument();
    expect(thread().getByText("three")).toBeInTheDocument();
    expect(thread().getAllByText("…")).toHaveLength(1);
    // the rows change again while "four" is still opening
    await svc.insert("desktop_direct_messages", {
      sender_id: ownerB,
      recipient_id: me,
      content: { plaintext: "plain six" },
      created_at: new Date(t0 + 7000).toISOString(),
    });
    await act(() => s.app.queryClient.refetchQueries({ queryKey: ["desktop-dm-messages"] }));
    expect(await thread().findByText("plain six")).toBeInTheDocument();
    gate.resolve();
    expect(await thread().findByText("four")).toBeInTheDocument();
    expect(thread().queryAllByText("…")).toHaveLength(0);
    expect(derive.mock.calls.length - opened).toBe(1);
  });
});
