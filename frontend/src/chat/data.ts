// The AI chat's data: chats and messages in the service's tables, read and
// written through the one data-API client (the service's row rules decide
// what the user may see and change), the message search, the live refresh
// of one chat and pins. (The AI providers and models are the providers
// area's.)
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { onSessionEnd, openChannel, useKnownList, supabase, CHANNELS, TABLES } from "../auth";
import { contentText } from "./readable";
import type { Chat, ChatSearchHit, Message } from "./types";

// ---- columns, keys, constants ----

export const CHAT_COLUMNS = "id, account_id, owner_id, project_id, title, is_team_chat, created_at, updated_at";
export const MESSAGE_COLUMNS = "id, chat_id, sender_id, content, role, tokens_used, provider, model, created_at";
export const SEARCH_COLUMNS = "id, chat_id, content, role, created_at, desktop_chats!inner(title)";
export const SEARCH_LIMIT = 50;
export const SEARCH_MIN_CHARS = 3;
// Rows asked for in one read of a chat's messages.
export const MESSAGE_PAGE_ROWS = 1000;

export const chatKeys = {
  chats: (accountId: string | null | undefined) => ["desktop-chats", accountId ?? null] as const,
  messages: (chatId: string | null | undefined) => ["desktop-messages", chatId ?? null] as const,
  search: (text: string, accountId: string | null | undefined) => ["chat-search", text, accountId ?? null] as const,
};

function failure(error: { message: string; code?: string }): Error {
  return Object.assign(new Error(error.message), { code: error.code });
}

// ---- chats ----

export function useChats(accountId: string | null | undefined) {
  const query = useQuery({
    queryKey: chatKeys.chats(accountId),
    enabled: !!accountId,
    // kept for a start without the network
    meta: { keptList: "chats" },
    queryFn: async (): Promise<Chat[]> => {
      // No account filter: every chat the service lets the user read.
      const { data, error } = await supabase
        .from(TABLES.desktopChats)
        .select(CHAT_COLUMNS)
        .order("updated_at", { ascending: false });
      if (error) throw failure(error);
      return (data ?? []) as Chat[];
    },
  });
  // the chats last read, when the service does not answer
  return useKnownList(query, accountId ? "chats" : null);
}

export function useRenameChat() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: async ({ chatId, title }: { chatId: string; title: string }): Promise<void> => {
      const { error } = await supabase.from(TABLES.desktopChats).update({ title }).eq("id", chatId);
      if (error) throw failure(error);
    },
    onSuccess: () => queryClient.invalidateQueries({ queryKey: ["desktop-chats"] }),
  });
}

export function useDeleteChat() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: async ({ chatId }: { chatId: string }): Promise<void> => {
      const { error } = await supabase.from(TABLES.desktopChats).delete().eq("id", chatId);
      if (error) throw failure(error);
    },
    onSuccess: () => queryClient.invalidateQueries({ queryKey: ["desktop-chats"] }),
  });
}

// ---- messages ----

// Every message of a chat, oldest first. The rows are read in pages: the
// first page also counts the chat's rows, and the reading goes on until it
// holds that many or a page comes back empty, so a cap the service puts on
// the rows of one answer never hides the newest messages. The pages after
// the first ask as many rows as the first one gave and are read together.
// With `upTo`, only the rows created at or before that time; with `signal`
// (a send's read), without the client's retries and ended by the signal.
export async function fetchChatMessages<T = Message>(
  chatId: string,
  columns: string = MESSAGE_COLUMNS,
  upTo?: string,
  signal?: AbortSignal,
): Promise<T[]> {
  const page = (from: number, to: number, count: boolean) => {
    let q = supabase
      .from(TABLES.desktopMessages)
      .select(columns, count ? { count: "exact" } : undefined)
      .eq("chat_id", chatId);
    if (upTo !== undefined) q = q.lte("created_at", upTo);
    if (signal) q = q.retry(false).abortSignal(signal);
    return (
      q
        .order("created_at", { ascending: true })
        // created_at alone leaves rows of the same instant in no fixed order across pages
        .order("id", { ascending: true })
        .range(from, to)
    );
  };
  const first = await page(0, MESSAGE_PAGE_ROWS - 1, true);
  if (first.error) throw failure(first.error);
  const rows = ((first.data ?? []) as unknown as T[]).slice();
  const step = rows.length;
  let total = typeof first.count === "number" ? first.count : null;
  if (step === 0) return rows;
  while (total === null ? rows.length % step === 0 : rows.length < total) {
    const wanted = total === null ? 1 : Math.ceil((total - rows.length) / step);
    const answers = await Promise.all(
      Array.from({ length: wanted }, (_, i) => page(rows.length + i * step, rows.length + (i + 1) * step - 1, false)),
    );
    let got = 0;
    for (const a of answers) {
      if (a.error) throw failure(a.error);
      const part = (a.data ?? []) as unknown as T[];
      got += part.length;
      rows.push(...part);
    }
    // Rows removed meanwhile: the count no longer holds; stop at the first empty read.
    if (got === 0) break;
    if (total !== null && got < wanted * step) total = null;
  }
  return rows;
}

export function useMessages(chatId: string | null | undefined) {
  return useQuery({
    queryKey: chatKeys.messages(chatId),
    enabled: !!chatId,
    queryFn: () => fetchChatMessages<Message>(chatId!),
  });
}

// A channel subscribed this long after it was opened could not join at once
// (the service was away): rows may have come in between the read and the join.
export const LATE_JOIN_MS = 1500;

// While mounted with a chat id: each insert into that chat refreshes its
// messages. Its first subscription reads them again too when it came late or
// the chat's read has failed (a chat opened while the service was away: a
// reply the outbox wrote back meanwhile shows).
export function useMessagesRealtime(chatId: string | null | undefined): void {
  const queryClient = useQueryClient();
  useEffect(() => {
    if (!chatId) return;
    const changed = () => void queryClient.invalidateQueries({ queryKey: chatKeys.messages(chatId) });
    const opened = Date.now();
    let first = true;
    const channel = openChannel(
      `${CHANNELS.desktopMessages}${chatId}`,
      undefined,
      (ch) =>
        ch.on(
          "postgres_changes",
          { event: "INSERT", schema: "public", table: TABLES.desktopMessages, filter: `chat_id=eq.${chatId}` },
          changed,
        ),
      {
        // inserts may have been missed while it was away
        onResubscribed: changed,
        onStatus: (status) => {
          if (status !== "subscribed" || !first) return;
          first = false;
          const read = queryClient.getQueryState(chatKeys.messages(chatId));
          if (Date.now() - opened > LATE_JOIN_MS || read?.status === "error" || (read?.fetchFailureCount ?? 0) > 0)
            changed();
        },
      },
    );
    return () => channel.stop();
  }, [chatId, queryClient]);
}

// ---- search ----

interface SearchRow {
  id: string;
  chat_id: string;
  content: unknown;
  role: string;
  created_at: string;
  desktop_chats: { title: string | null } | null;
}

export function toSearchHit(row: SearchRow): ChatSearchHit {
  return {
    messageId: row.id,
    chatId: row.chat_id,
    chatTitle: row.desktop_chats?.title ?? "Untitled",
    content: contentText(row.content),
    role: row.role,
    createdAt: row.created_at,
  };
}

export function useChatSearch(text: string, accountId: string | null | undefined) {
  return useQuery({
    queryKey: chatKeys.search(text, accountId),
    enabled: text.length >= SEARCH_MIN_CHARS && !!accountId,
    queryFn: async (): Promise<ChatSearchHit[]> => {
      // The text goes into the pattern as typed: "%" and "_" act as wildcards.
      const { data, error } = await supabase
        .from(TABLES.desktopMessages)
        .select(SEARCH_COLUMNS)
        .ilike("content->>plaintext", `%${text}%`)
        .order("created_at", { ascending: false })
        .limit(SEARCH_LIMIT);
      if (error) throw failure(error);
      return ((data ?? []) as unknown as SearchRow[]).map(toSearchHit);
    },
  });
}

// ---- pins (in memory only, the user's own: gone at the end of a session) ----

const pins = new Map<string, Set<string>>();
onSessionEnd(() => pins.clear());

// Whether the message is pinned afterwards.
export function togglePin(chatId: string, messageId: string): boolean {
  let set = pins.get(chatId);
  if (!set) {
    set = new Set();
    pins.set(chatId, set);
  }
  if (set.delete(messageId)) return false;
  set.add(messageId);
  return true;
}

export function isPinned(chatId: string, messageId: string): boolean {
  return pins.get(chatId)?.has(messageId) ?? false;
}
