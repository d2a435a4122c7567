// The team data layer against the development service: members and
// mentions, direct messages and team-chat sends through the outbox (a
// stand-in of the native outbox that delivers as its transports do), their
// order, their encryption by the chat's own account, and the threads.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, it } from "vitest";
import { devServiceForFile } from "../test/devservice";
import { installOutboxStandIn, type OutboxStandIn } from "../test/outbox";
import { signedInPage, type SignedInPage } from "../test/page";
import { buildHandleIndex, mentionsUser, parseMentions } from "./mentions";
import type { AccountMember } from "./members";
import { summarise } from "./messages";

const svc = devServiceForFile();
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

const member = (userId: string, name: string, email: string): AccountMember => ({
  userId,
  name,
  email,
  pictureUrl: null,
  role: "member",
});

describe("mentions", () => {
  const members = new Map(
    [
      member("u1", "Ann Lee", "ann.lee@x.test"),
      member("u2", "ann", "annie@x.test"),
      member("u3", "Bob", "bob@x.test"),
      member("u4", "Carol", "ann@y.test"),
      member("u5", "Dee", "dee@x.test"),
    ].map((m) => [m.userId, m]),
  );

  it.each([
    ["the quoted name with a space", '@"Ann Lee" hello', [["Ann Lee", "u1"]]],
    ["a bare handle stops at a space", "@Ann Lee", [["Ann", null]]],
    ["a handle offered by two members resolves to nobody", "@ann", [["ann", null]]],
    ["the e-mail part before the @", "hi @bob.", [["bob.", null]]],
    ["the name, any case", "@BOB!", [["BOB", "u3"]]],
    ["a member offering one handle twice keeps it", "@dee", [["dee", "u5"]]],
    ["dots and hyphens belong to the handle", "@ann.lee-x", [["ann.lee-x", null]]],
    [
      "several, in text order",
      "@Bob and @dee",
      [
        ["Bob", "u3"],
        ["dee", "u5"],
      ],
    ],
    ["no mention", "email@example", [["example", null]]],
  ])("%s", (_name, text, expected) => {
    expect(parseMentions(text, members).map((m) => [m.handle, m.member?.userId ?? null])).toEqual(expected);
  });

  it("offsets and the index", () => {
    const [m] = parseMentions('say @"Ann Lee"', members);
    expect(m).toMatchObject({ raw: '@"Ann Lee"', start: 4, end: 14 });
    const index = buildHandleIndex(members);
    expect(index.get("ann")).toBeNull();
    expect(index.get("ann.lee")?.userId).toBe("u1");
    expect(mentionsUser("ping @Bob", "u3", members)).toBe(true);
    expect(mentionsUser("ping @Bob", "u1", members)).toBe(false);
  });
});

describe("conversation summaries", () => {
  it("count unread messages from the partner only, most recent conversation first", () => {
    const row = (id: string, from: string, to: string, read: boolean, at: string) => ({
      id,
      sender_id: from,
      recipient_id: to,
      read_at: read ? at : null,
      created_at: at,
    });
    expect(
      summarise(
        [
          row("1", "p2", "me", false, "5"),
          row("2", "me", "p1", false, "4"),
          row("3", "p1", "me", false, "3"),
          row("4", "p1", "me", true, "2"),
          row("5", "p2", "me", false, "1"),
        ],
        "me",
      ),
    ).toEqual([
      { partnerId: "p2", lastMessageAt: "5", unreadCount: 2 },
      { partnerId: "p1", lastMessageAt: "4", unreadCount: 1 },
    ]);
  });
});

interface Loaded extends SignedInPage {
  outbox: OutboxStandIn;
  team: typeof import("./index");
  wrapper: (props: { children: ReactNode }) => ReactNode;
  client: QueryClient;
}

async function load(user = "demo", account = "A", device: { deviceId: string; privateJwk: JsonWebKey } | null = null) {
  const page = await signedInPage(svc, user, device ? { device } : { vault: true });
  const outbox = installOutboxStandIn(page.native);
  const { currentSupabaseToken } = await import("../auth");
  outbox.session = {
    accountId: svc.ids.accounts[account].id,
    accessToken: currentSupabaseToken()!,
    supabaseUrl: svc.origins.auth,
  };
  const team = await import("./index");
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>{children}</QueryClientProvider>
  );
  return { ...page, outbox, team, wrapper, client } as Loaded;
}

// The audit records of direct messages in A written since `since` (an ISO time).
const auditRows = (since: string) =>
  svc.rows(
    "demo",
    "desktop_dm_audit_metadata",
    `account_id=eq.${svc.ids.accounts.A.id}&created_at=gte.${since}&select=account_id,sender_id,recipient_id,message_length_chars,has_attachment,attachment_scan_status`,
  );

describe("direct messages", () => {
  it("queue under the sorted conversation id, in plain form, with the audit length, and show at once", async () => {
    const p = await load();
    const demo = svc.user("demo").id;
    const sam = svc.user("teammate").id;
    p.outbox.mode = "hold";
    await svc.clearLog();
    const since = new Date().toISOString();
    const { result } = renderHook(() => p.team.useSendDm(), { wrapper: p.wrapper });
    await act(() =>
      result.current.mutateAsync({ recipientId: sam, accountId: svc.ids.accounts.A.id, content: "Grüße 🙂" }),
    );
    const [row] = p.outbox.enqueued;
    expect(row).toMatchObject({
      channel: "im",
      conversation_id: [demo, sam].sort().join(":"),
      account_id: svc.ids.accounts.A.id,
      payload: { sender_id: demo, recipient_id: sam, content: { plaintext: "Grüße 🙂" } },
    });
    expect(Object.keys(row.payload as object)).toEqual(["id", "sender_id", "recipient_id", "content"]);
    const pending = (await import("../outbox")).pendingEntries();
    expect(pending).toHaveLength(1);
    // the pending row's id, made here, goes with the queued row: the stored row gets it
    const id = (row.payload as { id: string }).id;
    expect(id).toMatch(UUID);
    expect(pending[0]).toMatchObject({
      id,
      thread: `dm:${sam}`,
      outboxId: row.id,
      text: "Grüße 🙂",
      row: { id, content: { plaintext: "Grüße 🙂" }, sender_id: demo, recipient_id: sam },
    });
    await waitFor(async () => {
      expect(await svc.log({ path: "/rest/v1/rpc/write_desktop_dm_audit_metadata" })).toHaveLength(1);
    });
    const [audit] = await svc.log({ path: "/rest/v1/rpc/write_desktop_dm_audit_metadata" });
    expect(audit.status).toBe(204);
    // what the service recorded (its request log keeps no data-API bodies): the
    // length in UTF-16 units ("🙂" counts two), not code points (7) or UTF-8 bytes (12)
    expect(await auditRows(since)).toEqual([
      {
        account_id: svc.ids.accounts.A.id,
        sender_id: demo,
        recipient_id: sam,
        message_length_chars: 8,
        has_attachment: false,
        attachment_scan_status: null,
      },
    ]);
  });

  it("report an attachment and its scan status to the audit", async () => {
    const p = await load();
    p.outbox.mode = "hold";
    const since = new Date().toISOString();
    const { result } = renderHook(() => p.team.useSendDm(), { wrapper: p.wrapper });
    await act(() =>
      result.current.mutateAsync({
        recipientId: svc.user("teammate").id,
        accountId: svc.ids.accounts.A.id,
        content: "see file",
        hasAttachment: true,
        attachmentScanStatus: "sanitised",
      }),
    );
    await waitFor(async () => expect(await auditRows(since)).toHaveLength(1));
    expect(await auditRows(since)).toMatchObject([
      { message_length_chars: 8, has_attachment: true, attachment_scan_status: "sanitised" },
    ]);
  });

  it("the same conversation id whichever party sends", async () => {
    const p = await load("teammate");
    p.outbox.mode = "hold";
    const { result } = renderHook(() => p.team.useSendDm(), { wrapper: p.wrapper });
    await act(() =>
      result.current.mutateAsync({ recipientId: svc.user("demo").id, accountId: svc.ids.accounts.A.id, content: "x" }),
    );
    expect(p.outbox.enqueued[0].conversation_id).toBe([svc.user("demo").id, svc.user("teammate").id].sort().join(":"));
  });

  it.each<[string, { account: "A" | "B"; recipient?: string }, string]>([
    ["the outbox refuses another account", { account: "B" }, "AccountMismatch"],
    [
      "the recipient has no keys in an encrypted account",
      { account: "B", recipient: "nokeys" },
      "no registered device keys",
    ],
  ])("a refused send adds nothing: %s", async (_name, c, error) => {
    const p = await load("demo", "A");
    const recipient = c.recipient === "nokeys" ? svc.user("outsider").id : svc.user("teammate").id;
    if (c.recipient === "nokeys") p.outbox.session!.accountId = svc.ids.accounts.B.id;
    const { result } = renderHook(() => p.team.useSendDm(), { wrapper: p.wrapper });
    act(() =>
      result.current.mutate({ recipientId: recipient, accountId: svc.ids.accounts[c.account].id, content: "x" }),
    );
    await waitFor(() => expect(result.current.isError).toBe(true));
    expect(result.current.error).toMatchObject(
      c.recipient ? { message: expect.stringContaining(error) } : { kind: error },
    );
    expect(p.outbox.enqueued).toHaveLength(0);
    expect((await import("../outbox")).pendingEntries()).toEqual([]);
  });

  it("keep their order when the first one's encryption is slower", async () => {
    const p = await load("demo", "B", {
      deviceId: svc.keys.devices.demoLaptop.deviceId,
      privateJwk: svc.keys.devices.demoLaptop.privateJwk,
    });
    p.outbox.mode = "hold";
    // the first mode read answers late
    await svc.switchOn({ host: "auth", method: "GET", path: "/rest/v1/desktop_chat_settings", delayMs: 400, times: 1 });
    const ownerB = svc.user("ownerB").id;
    const { result } = renderHook(() => p.team.useSendDm(), { wrapper: p.wrapper });
    const account = svc.ids.accounts.B.id;
    await act(() =>
      Promise.all(
        ["first", "second", "third"].map((content) =>
          result.current.mutateAsync({ recipientId: ownerB, accountId: account, content }),
        ),
      ),
    );
    await svc.clearSwitches();
    const { decryptDmContent } = await import("../crypto");
    const texts = await Promise.all(
      p.outbox.enqueued.map((r) => decryptDmContent((r.payload as { content: unknown }).content)),
    );
    expect(texts).toEqual(["first", "second", "third"]);
    const pending = (await import("../outbox")).pendingEntries();
    expect(pending.map((e) => e.text)).toEqual(["first", "second", "third"]);
    expect(await Promise.all(pending.map((e) => decryptDmContent(e.row.content)))).toEqual([
      "first",
      "second",
      "third",
    ]);
  });

  it("the thread marks the partner's messages read and fetches again when an im row is delivered", async () => {
    await svc.reset();
    const p = await load();
    const sam = svc.user("teammate").id;
    const { result } = renderHook(
      () => ({ thread: p.team.useDmMessages(sam), send: p.team.useSendDm(), list: p.team.useDmConversations() }),
      { wrapper: p.wrapper },
    );
    await waitFor(() => expect(result.current.thread.data).toHaveLength(3));
    await waitFor(() => expect(result.current.list.data?.find((c) => c.partnerId === sam)?.unreadCount).toBe(0));
    await act(() =>
      result.current.send.mutateAsync({ recipientId: sam, accountId: svc.ids.accounts.A.id, content: "delivered?" }),
    );
    // delivery emits outbox://delivered for "im": the stored row replaces the optimistic entry
    await waitFor(() => {
      const rows = result.current.thread.data!;
      expect(rows).toHaveLength(4);
      expect(rows[3]).not.toHaveProperty("_pending");
      expect(rows[3].content).toEqual({ plaintext: "delivered?" });
    });
  });

  // Two conversations whose last messages share a time keep one order, whatever
  // order the service stored them in: the later id first.
  it.each([
    ["stored in id order", [0, 1]],
    ["stored against id order", [1, 0]],
  ])("with last messages at the same time keep one order (%s)", async (_, order) => {
    await svc.reset();
    const at = new Date(Date.now() + 3_600_000).toISOString();
    const rows = [
      { id: "e0000000-0000-4000-8000-0000000000ff", recipient_id: svc.user("teammate").id },
      { id: "e0000000-0000-4000-8000-000000000001", recipient_id: svc.user("viewer").id },
    ];
    const demo = await svc.client("demo");
    for (const i of order) {
      const { error } = await demo.from("desktop_direct_messages").insert({
        ...rows[i],
        sender_id: svc.user("demo").id,
        content: { plaintext: `same time ${i}` },
        created_at: at,
      });
      expect(error).toBeNull();
    }
    const p = await load();
    const { result } = renderHook(() => p.team.useDmConversations(), { wrapper: p.wrapper });
    await waitFor(() => expect(result.current.data?.length).toBeGreaterThanOrEqual(2));
    expect(result.current.data!.slice(0, 2).map((c) => c.partnerId)).toEqual(rows.map((r) => r.recipient_id));
  });

  it("a thread with ids that are not UUIDs fails", async () => {
    const p = await load();
    const { result } = renderHook(() => p.team.useDmMessages("not-a-uuid"), { wrapper: p.wrapper });
    await waitFor(() => expect(result.current.error?.message).toBe("Invalid user or partner ID format"));
  });
});

describe("team-chat messages", () => {
  it("are encrypted by the chat's own account, not the active one, and queued under the active account", async () => {
    // active account A is plain; the chat belongs to B, which encrypts
    const p = await load("demo", "A", {
      deviceId: svc.keys.devices.demoLaptop.deviceId,
      privateJwk: svc.keys.devices.demoLaptop.privateJwk,
    });
    p.outbox.mode = "hold";
    const teamB = svc.ids.chats.teamB;
    const { result } = renderHook(() => p.team.useSendTeamMessage(), { wrapper: p.wrapper });
    await act(() =>
      result.current.mutateAsync({ chatId: teamB, accountId: svc.ids.accounts.A.id, content: "for Brook only" }),
    );
    const [row] = p.outbox.enqueued;
    expect(row).toMatchObject({ channel: "chat", conversation_id: teamB, account_id: svc.ids.accounts.A.id });
    const payload = row.payload as Record<string, unknown>;
    expect(Object.keys(payload)).toEqual(["id", "chat_id", "sender_id", "content", "role", "provider", "model"]);
    expect(payload).toMatchObject({
      chat_id: teamB,
      sender_id: svc.user("demo").id,
      role: "user",
      provider: null,
      model: null,
    });
    expect(Object.keys(payload.content as object)).toEqual(["iv", "ciphertext"]);
    const { decryptChatContent } = await import("../crypto");
    expect(await decryptChatContent(payload.content, teamB)).toBe("for Brook only");
    expect(payload.id).toMatch(UUID);
    expect((await import("../outbox")).pendingEntries()).toMatchObject([
      { id: payload.id, thread: `chat:${teamB}`, outboxId: row.id },
    ]);
  });

  it("in a plain account go out as plain text and keep their order", async () => {
    const p = await load("demo", "A");
    p.outbox.mode = "hold";
    const teamA = svc.ids.chats.teamA;
    await svc.switchOn({ host: "auth", method: "GET", path: "/rest/v1/desktop_chat_settings", delayMs: 300, times: 1 });
    const { result } = renderHook(() => p.team.useSendTeamMessage(), { wrapper: p.wrapper });
    await act(() =>
      Promise.all(
        ["one", "two"].map((content) =>
          result.current.mutateAsync({ chatId: teamA, accountId: svc.ids.accounts.A.id, content }),
        ),
      ),
    );
    await svc.clearSwitches();
    expect(p.outbox.enqueued.map((r) => (r.payload as { content: unknown }).content)).toEqual([
      { plaintext: "one" },
      { plaintext: "two" },
    ]);
  });
});

describe("members", () => {
  it("of the active account by its slug; chat members added and removed", async () => {
    await svc.reset();
    const p = await load();
    const { useAccounts } = await import("../auth");
    const { result } = renderHook(
      () => ({
        accounts: useAccounts(),
        members: p.team.useAccountMembers(svc.ids.accounts.A.id),
        none: p.team.useAccountMembers("acc00000-0000-4000-8000-0000000000ff"),
        chat: p.team.useChatMembers(svc.ids.chats.teamA),
        add: p.team.useAddChatMember(),
        remove: p.team.useRemoveChatMember(),
      }),
      { wrapper: p.wrapper },
    );
    await waitFor(() => expect(result.current.members.data.length).toBe(3));
    expect(result.current.members.membersById.get(svc.user("teammate").id)?.name).toBe("Sam Taylor");
    expect(result.current.none.data).toEqual([]);
    await waitFor(() => expect(result.current.chat.data?.map((m) => m.role).sort()).toEqual(["contributor", "member"]));
    await act(() => result.current.remove.mutateAsync({ chatId: svc.ids.chats.teamA, userId: svc.user("viewer").id }));
    await waitFor(() => expect(result.current.chat.data).toHaveLength(1));
    await act(() =>
      result.current.add.mutateAsync({
        chatId: svc.ids.chats.teamA,
        userId: svc.user("viewer").id,
        role: "contributor",
      }),
    );
    await waitFor(() => expect(result.current.chat.data).toHaveLength(2));
    expect(result.current.chat.data!.find((m) => m.userId === svc.user("viewer").id)).toMatchObject({
      role: "contributor",
      invitedBy: svc.user("demo").id,
    });
  });
});
