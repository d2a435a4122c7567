// Direct messages and the sending side of team chats. Every message goes to
// the native outbox (channel "im" for a direct message, "chat" for a team
// chat), after its text has been turned into stored content by the
// encryption mode; the thread shows it at once as a pending entry (the
// outbox area's pending rows) under an id made here, which the queued row
// carries and the stored row gets, until that row is in a page. A send whose
// session ends before the outbox holds it is refused. What a send reads (the
// mode, keys, the chat's account) comes from what the session last read when
// the service does not answer at once, so a send never waits on the network.
import { useEffect, useSyncExternalStore } from "react";
import { useMutation, useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import {
  CHANNELS,
  checkSession,
  failFast,
  getUserFromToken,
  openChannel,
  useKnownList,
  readFreshOrKnown,
  readKnownList,
  RPC,
  sessionGeneration,
  supabase,
  TABLES,
} from "../auth";
import { listenNative, vdk_outbox_enqueue, type UnlistenFn } from "../bridge";
import { encryptChatContent, encryptDmContent } from "../crypto";
import { addPending, chatThread, dmThread, removePending, updatePending } from "../outbox";
import { inConversationOrder } from "./sendOrder";

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
export const INVALID_IDS_TEXT = "Invalid user or partner ID format";
export const NOT_AUTHENTICATED_TEXT = "Not authenticated";
export const CHAT_UNREADABLE_TEXT = "Cannot send: this chat could not be read";

export const dmKeys = {
  conversations: () => ["desktop-dm-conversations"] as const,
  thread: (partnerId: string | null | undefined) => ["desktop-dm-messages", partnerId ?? null] as const,
  allThreads: () => ["desktop-dm-messages"] as const,
};

export interface OptimisticFields {
  _pending?: true;
  _outbox_id?: string;
}

export interface DirectMessage extends OptimisticFields {
  id: string;
  sender_id: string;
  recipient_id: string;
  content: unknown;
  read_at: string | null;
  created_at: string;
  dm_audit_metadata?: unknown;
}

export interface TeamMessage extends OptimisticFields {
  id: string;
  chat_id: string;
  sender_id: string | null;
  content: unknown;
  role: string;
  tokens_used?: number | null;
  provider?: string | null;
  model?: string | null;
  created_at: string;
}

export interface DmConversationSummary {
  partnerId: string;
  lastMessageAt: string;
  unreadCount: number;
}

// The conversation id of two users: both ids sorted, joined by ":".
export function dmConversationId(a: string, b: string): string {
  return [a, b].sort().join(":");
}

// ---- conversations and threads ----

interface SummaryRow {
  id: string;
  sender_id: string;
  recipient_id: string;
  read_at: string | null;
  created_at: string;
}

export function summarise(rows: SummaryRow[], userId: string): DmConversationSummary[] {
  const byPartner = new Map<string, DmConversationSummary>();
  for (const row of rows) {
    const partnerId = row.sender_id === userId ? row.recipient_id : row.sender_id;
    let summary = byPartner.get(partnerId);
    if (!summary) byPartner.set(partnerId, (summary = { partnerId, lastMessageAt: row.created_at, unreadCount: 0 }));
    if (row.sender_id === partnerId && row.recipient_id === userId && row.read_at === null) summary.unreadCount++;
  }
  return [...byPartner.values()];
}

export function useDmConversations() {
  const query = useQuery({
    queryKey: dmKeys.conversations(),
    // kept for a start without the network
    meta: { keptList: "dm-conversations" },
    queryFn: async (): Promise<DmConversationSummary[]> => {
      const user = getUserFromToken();
      if (!user || !UUID.test(user.id)) return [];
      const { data, error } = await supabase
        .from(TABLES.desktopDirectMessages)
        .select("id, sender_id, recipient_id, read_at, created_at")
        .or(`sender_id.eq.${user.id},recipient_id.eq.${user.id}`)
        .order("created_at", { ascending: false })
        // the later id first among messages of one time, so that rows never swap
        .order("id", { ascending: false })
        .limit(100);
      if (error) throw new Error(error.message);
      return summarise((data ?? []) as SummaryRow[], user.id);
    },
  });
  // the conversations last read, when the service does not answer
  return useKnownList(query, "dm-conversations");
}

function subscribeVisibility(onChange: () => void): () => void {
  document.addEventListener("visibilitychange", onChange);
  return () => document.removeEventListener("visibilitychange", onChange);
}
const pageVisible = () => document.visibilityState !== "hidden";

function usePageVisible(): boolean {
  return useSyncExternalStore(subscribeVisibility, pageVisible);
}

export function useDmMessages(partnerId: string | null | undefined) {
  const queryClient = useQueryClient();
  const query = useQuery({
    queryKey: dmKeys.thread(partnerId),
    enabled: !!partnerId,
    queryFn: async (): Promise<DirectMessage[]> => {
      const user = getUserFromToken();
      if (!user || !partnerId) return [];
      if (!UUID.test(user.id) || !UUID.test(partnerId)) throw new Error(INVALID_IDS_TEXT);
      const { data, error } = await supabase
        .from(TABLES.desktopDirectMessages)
        .select("id, sender_id, recipient_id, content, read_at, created_at, dm_audit_metadata")
        .or(
          `and(sender_id.eq.${user.id},recipient_id.eq.${partnerId}),and(sender_id.eq.${partnerId},recipient_id.eq.${user.id})`,
        )
        .order("created_at", { ascending: true });
      if (error) throw new Error(error.message);
      return (data ?? []) as DirectMessage[];
    },
  });

  // What is on screen counts as read: opening the thread marks the partner's
  // messages read, and so does each message of the partner that arrives while
  // the thread is shown (once the window is in view again, when it is not).
  const visible = usePageVisible();
  const unread = (query.data ?? [])
    .filter((r) => r.sender_id === partnerId && r.read_at === null)
    .map((r) => r.id)
    .join(",");
  useEffect(() => {
    const user = getUserFromToken();
    if (!visible || !user || !partnerId || !UUID.test(user.id) || !UUID.test(partnerId)) return;
    let live = true;
    void supabase
      .from(TABLES.desktopDirectMessages)
      .update({ read_at: new Date().toISOString() })
      .eq("sender_id", partnerId)
      .eq("recipient_id", user.id)
      .is("read_at", null)
      .then(({ error }) => {
        if (live && !error) void queryClient.invalidateQueries({ queryKey: dmKeys.conversations() });
      });
    return () => {
      live = false;
    };
  }, [partnerId, queryClient, unread, visible]);

  // The user's own delivered messages bring no realtime insert: a delivery on
  // "im" fetches the open thread again, so the stored row replaces the entry.
  useEffect(() => {
    if (!partnerId) return;
    let live = true;
    let stop: UnlistenFn | null = null;
    listenNative("outbox://delivered", (event) => {
      if (event?.channel === "im") void queryClient.invalidateQueries({ queryKey: dmKeys.thread(partnerId) });
    }).then(
      (fn) => (live ? (stop = fn) : fn()),
      () => undefined,
    );
    return () => {
      live = false;
      stop?.();
    };
  }, [partnerId, queryClient]);

  return query;
}

// A message to the user goes into its thread's cached rows at once (the
// thread may be cached but not on screen, and fresh for minutes), and every
// thread and the conversation list are read again when next shown.
export function receiveDm(queryClient: QueryClient, row: DirectMessage): void {
  if (!row.id || !row.sender_id) return;
  queryClient.setQueryData<DirectMessage[]>(dmKeys.thread(row.sender_id), (rows) =>
    rows && !rows.some((r) => r.id === row.id) ? [...rows, row] : rows,
  );
  void queryClient.invalidateQueries({ queryKey: dmKeys.conversations() });
  void queryClient.invalidateQueries({ queryKey: dmKeys.allThreads() });
}

// The channel "desktop-dms", for as long as the user is signed in (mounted
// with the signed-in shell, whatever screen is shown).
export function useDmRealtime(): void {
  const queryClient = useQueryClient();
  useEffect(() => {
    const user = getUserFromToken();
    if (!user) return;
    const readAgain = () => {
      void queryClient.invalidateQueries({ queryKey: dmKeys.conversations() });
      void queryClient.invalidateQueries({ queryKey: dmKeys.allThreads() });
    };
    const channel = openChannel(
      CHANNELS.desktopDms,
      undefined,
      (ch) =>
        ch
          .on(
            "postgres_changes",
            {
              event: "INSERT",
              schema: "public",
              table: TABLES.desktopDirectMessages,
              filter: `recipient_id=eq.${user.id}`,
            },
            (change) => receiveDm(queryClient, change.new as DirectMessage),
          )
          .on("postgres_changes", { event: "UPDATE", schema: "public", table: TABLES.desktopDirectMessages }, () => {
            void queryClient.invalidateQueries({ queryKey: dmKeys.conversations() });
          }),
      // messages may have arrived while it was away
      { onResubscribed: readAgain },
    );
    return () => channel.stop();
  }, [queryClient]);
}

// The DM channel as a component, for the signed-in root.
export function DmRealtime(): null {
  useDmRealtime();
  return null;
}

// ---- sending ----

export interface SendDmArgs {
  recipientId: string;
  accountId: string;
  content: string;
  hasAttachment?: boolean;
  attachmentScanStatus?: string | null;
}

export interface SentDm {
  recipientId: string;
  optimistic: DirectMessage;
}

// Shows the message at once as a pending entry of its thread and keeps it
// there until the outbox holds it; a refusal removes the entry and fails.
async function keep<T extends { id: string }>(
  entryId: string,
  send: () => Promise<{ outboxId: string; content: unknown }>,
  row: T,
): Promise<T & { _pending: true; _outbox_id: string }> {
  try {
    const { outboxId, content } = await send();
    updatePending(entryId, (e) => ({ ...e, outboxId, row: { ...e.row, content } }));
    return { ...row, content, _pending: true, _outbox_id: outboxId };
  } catch (err) {
    removePending([entryId]);
    throw err;
  }
}

export async function sendDm(args: SendDmArgs): Promise<SentDm> {
  const user = getUserFromToken();
  if (!user) throw new Error(NOT_AUTHENTICATED_TEXT);
  const session = sessionGeneration();
  const conversationId = dmConversationId(user.id, args.recipientId);
  const now = Date.now();
  // the pending entry's id, and the stored row's
  const id = crypto.randomUUID();
  const row: DirectMessage = {
    id,
    sender_id: user.id,
    recipient_id: args.recipientId,
    content: null,
    read_at: null,
    created_at: new Date(now).toISOString(),
  };
  addPending({ id, thread: dmThread(args.recipientId), channel: "im", outboxId: null, row, text: args.content });
  const optimistic = await keep(
    id,
    () =>
      inConversationOrder(`im\u0000${conversationId}`, async () => {
        const content = await encryptDmContent(args.content, args.accountId, user.id, args.recipientId);
        checkSession(session);
        const { id: outboxId } = await vdk_outbox_enqueue({
          channel: "im",
          conversation_id: conversationId,
          account_id: args.accountId,
          payload: { id, sender_id: user.id, recipient_id: args.recipientId, content },
        });
        return { outboxId, content };
      }),
    row,
  );
  void Promise.resolve(
    supabase.rpc(RPC.writeDesktopDmAuditMetadata, {
      p_account_id: args.accountId,
      p_sender_id: user.id,
      p_recipient_id: args.recipientId,
      p_message_length_chars: args.content.length,
      p_has_attachment: args.hasAttachment ?? false,
      p_attachment_scan_status: args.attachmentScanStatus ?? null,
    }),
  ).catch(() => undefined);
  return { recipientId: args.recipientId, optimistic };
}

export function useSendDm() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: sendDm,
    onSuccess: () => {
      void queryClient.invalidateQueries({ queryKey: dmKeys.conversations() });
    },
  });
}

export interface SendTeamMessageArgs {
  chatId: string;
  // the active account: the outbox takes rows of the session's account only
  accountId: string;
  content: string;
}

export interface SentTeamMessage {
  chatId: string;
  optimistic: TeamMessage;
}

// The account a chat belongs to, whose mode decides its encryption (the chat
// lists hold the chats of every account, so it may not be the active one):
// from the chat lists this session read, else read (fail-fast, falling back
// to the last answer, else to the list kept for a start without the
// network). A chat the service does not show gives null.
async function chatAccount(queryClient: QueryClient, chatId: string): Promise<string | null> {
  for (const [, chats] of queryClient.getQueriesData<{ id: string; account_id: string }[]>({
    queryKey: ["desktop-chats"],
  })) {
    const chat = chats?.find((c) => c.id === chatId);
    if (chat) return chat.account_id;
  }
  // the list kept for a start without the network stands in when nothing was read
  const kept = () =>
    readKnownList<{ id?: unknown; account_id?: unknown }>("chats")?.find(
      (c): c is { id: string; account_id: string } => c?.id === chatId && typeof c.account_id === "string",
    )?.account_id;
  try {
    return await readFreshOrKnown(
      `chat-account\u0000${chatId}`,
      async (signal) => {
        const { data, error } = await failFast(
          supabase.from(TABLES.desktopChats).select("account_id").eq("id", chatId),
          signal,
        ).maybeSingle();
        if (error) throw new Error(error.message);
        return (data as { account_id?: string } | null)?.account_id ?? null;
      },
      { seed: kept },
    );
  } catch {
    throw new Error(CHAT_UNREADABLE_TEXT);
  }
}

export async function sendTeamMessage(queryClient: QueryClient, args: SendTeamMessageArgs): Promise<SentTeamMessage> {
  const user = getUserFromToken();
  if (!user) throw new Error(NOT_AUTHENTICATED_TEXT);
  const session = sessionGeneration();
  const now = Date.now();
  // the pending entry's id, and the stored row's
  const id = crypto.randomUUID();
  const row: TeamMessage = {
    id,
    chat_id: args.chatId,
    sender_id: user.id,
    content: null,
    role: "user",
    created_at: new Date(now).toISOString(),
  };
  addPending({ id, thread: chatThread(args.chatId), channel: "chat", outboxId: null, row, text: args.content });
  const optimistic = await keep(
    id,
    () =>
      inConversationOrder(`chat\u0000${args.chatId}`, async () => {
        const modeAccount = (await chatAccount(queryClient, args.chatId)) ?? args.accountId;
        const content = await encryptChatContent(args.content, modeAccount, args.chatId);
        checkSession(session);
        const { id: outboxId } = await vdk_outbox_enqueue({
          channel: "chat",
          conversation_id: args.chatId,
          account_id: args.accountId,
          payload: {
            id,
            chat_id: args.chatId,
            sender_id: user.id,
            content,
            role: "user",
            provider: null,
            model: null,
          },
        });
        return { outboxId, content };
      }),
    row,
  );
  return { chatId: args.chatId, optimistic };
}

export function useSendTeamMessage() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: (args: SendTeamMessageArgs) => sendTeamMessage(queryClient, args),
    onSuccess: () => {
      void queryClient.invalidateQueries({ queryKey: ["desktop-chats"] });
    },
  });
}
