// What an AI request carries and what a send reads to make it: the skill's
// provider check, the chat's own row, the system prompt, the conversation so
// far and the attachments' text, fitted to the model's window and the
// outbox's payload limit. Every read here is fail-fast and falls back to what
// this session (or, for the lists kept across a restart, this user) last read.
import { queryClient as sharedQueryClient } from "../shared";
import { failFast, readFreshOrKnown, readKnownList, supabase, TABLES } from "../auth";
import type { ChatMessage } from "../bridge";
import { knownTenantProviders, readAheadProviders } from "../providers";
import { readAheadSkills, type Skill } from "../skills";
import { contextLimitOf, estimateTokens } from "./context";
import { filePieces, PROJECT_CONTEXT_MAX_CHARS, buildProjectContext, type DigestFile } from "./digest";
import { chatKeys, fetchChatMessages } from "./data";
import { PLACEHOLDER_TEXTS, readAheadForChat } from "./e2ee";
import { readableText } from "./readable";
import type { Chat, Message } from "./types";

// Room kept in the model's window for the reply.
export const REPLY_RESERVE_TOKENS = 4096;
// The outbox refuses a payload larger than this (its JSON, in bytes).
export const OUTBOX_PAYLOAD_LIMIT = 262_144;
export const NOT_REACHED_TEXT = "the service could not be reached";
export const CHAT_UNREADABLE_TEXT = "Cannot send: this chat could not be read";
export const CHAT_NOT_FOUND_TEXT = "Cannot send: the service has no such chat for you";
export const ATTACHMENTS_HEADER = "Attached files:";

export interface SendAttachment {
  filename: string;
  mimeType: string;
  storagePath: string;
  sizeBytes: number;
}

// ---- the skill's provider ----

// Whether the skill's provider is enabled for the account. Read fail-fast;
// when the service does not answer, the answer last read, else what the
// account's providers (in the page, or kept for a start without the network)
// say of it: a provider is enabled exactly when it is among them.
export async function checkSkillProvider(
  accountId: string,
  provider: string | null,
  _model: string | null,
): Promise<{ valid: boolean; reason?: string }> {
  if (!provider) return { valid: true };
  let enabled: boolean;
  try {
    enabled = await readFreshOrKnown(
      `skill-provider\u0000${accountId}\u0000${provider}`,
      async (signal) => {
        const { data, error } = await failFast(
          supabase
            .from(TABLES.accountProviders)
            .select("id, providers!inner(slug)")
            .eq("account_id", accountId)
            .eq("enabled", true)
            .eq("providers.slug", provider),
          signal,
        ).maybeSingle();
        if (error) throw new Error(error.message);
        return data !== null;
      },
      { seed: () => knownTenantProviders(accountId)?.some((p) => p.id === provider) },
    );
  } catch {
    return { valid: false, reason: `Unable to verify provider "${provider}" availability.` };
  }
  if (!enabled)
    return { valid: false, reason: `Provider "${provider}" is not enabled in your tenant's gateway configuration` };
  return { valid: true };
}

// ---- what a request carries ----

export interface ChatRow {
  account_id: string;
  project_id: string | null;
  is_team_chat: boolean;
}

// The chat's row as this session last read it: read fail-fast, else the
// row last read, else the chat lists' rows (those the page holds, then the
// list kept for a start without the network). Null when the service answers
// that there is no such row for the user; a read that fails with nothing
// known throws, never taken for a chat of the active account.
export async function readChatRow(chatId: string): Promise<ChatRow | null> {
  const rowOf = (chat: Chat): ChatRow => ({
    account_id: chat.account_id,
    project_id: chat.project_id,
    is_team_chat: chat.is_team_chat === true,
  });
  const listed = (): ChatRow | undefined => {
    for (const [, chats] of sharedQueryClient.getQueriesData<Chat[]>({ queryKey: ["desktop-chats"] })) {
      const chat = chats?.find((c) => c.id === chatId);
      if (chat) return rowOf(chat);
    }
    const kept = readKnownList<Chat>("chats")?.find((c) => c?.id === chatId && typeof c.account_id === "string");
    return kept ? rowOf(kept) : undefined;
  };
  try {
    return await readFreshOrKnown(
      `chat-row\u0000${chatId}`,
      async (signal) => {
        const { data, error } = await failFast(
          supabase.from(TABLES.desktopChats).select("account_id, project_id, is_team_chat").eq("id", chatId),
          signal,
        ).maybeSingle();
        if (error) throw new Error(error.message);
        return (data as ChatRow | null) ?? null;
      },
      { seed: listed },
    );
  } catch {
    throw new Error(CHAT_UNREADABLE_TEXT);
  }
}

// What a send in the chat reads, read when the chat opens: its row and, for a
// team chat, the mode and group key of the row's account; and the account's
// providers and skills (kept for a start without the network). The row, or
// null when it could not be had.
export async function readAheadForSend(chatId: string, accountId?: string | null): Promise<ChatRow | null> {
  if (accountId) {
    readAheadProviders(accountId);
    readAheadSkills(accountId);
  }
  try {
    const row = await readChatRow(chatId);
    if (row?.is_team_chat) await readAheadForChat(row.account_id, chatId);
    return row;
  } catch {
    return null;
  }
}

// The active skill's prompt, else the project's own prompt, else the
// project's digest. Each read is fail-fast and falls back to the value last
// read; one that cannot be read counts as no value.
export async function systemPromptFor(
  skill: Skill | null,
  projectId: string | null | undefined,
): Promise<string | null> {
  if (skill?.system_prompt) return skill.system_prompt;
  if (!projectId) return null;
  try {
    const prompt = await readFreshOrKnown(`project-prompt\u0000${projectId}`, async (signal) => {
      const { data, error } = await failFast(
        supabase.from(TABLES.desktopProjects).select("system_prompt").eq("id", projectId),
        signal,
      ).maybeSingle();
      if (error) throw new Error(error.message);
      const value = (data as { system_prompt?: unknown } | null)?.system_prompt;
      return typeof value === "string" ? value : null;
    });
    if (prompt) return prompt;
  } catch {
    // no value
  }
  try {
    return await readFreshOrKnown(`project-digest\u0000${projectId}`, (signal) =>
      buildProjectContext(projectId, signal),
    );
  } catch {
    return null;
  }
}

type HistoryRow = Pick<Message, "id" | "content" | "role" | "created_at">;

// The chat's rows for a request's history: for a streamed send read
// fail-fast, else (slow, failed, or a queued send, which reads nothing) the
// rows the query cache holds; none when it holds none.
async function historyRows(chatId: string, read: boolean): Promise<HistoryRow[]> {
  const cached = () => sharedQueryClient.getQueryData<Message[]>(chatKeys.messages(chatId));
  if (!read) return cached() ?? [];
  try {
    return await readFreshOrKnown(
      `history\u0000${chatId}`,
      (signal) => fetchChatMessages<HistoryRow>(chatId, "id, content, role, created_at", undefined, signal),
      { seed: cached, keep: false },
    );
  } catch {
    return [];
  }
}

// The chat's messages as the AI sees them, oldest first: readable texts of
// user and assistant rows only, without empty texts or placeholders of
// content this device cannot read; for a re-run, what came before the kept
// message. `read` false: only what the query cache holds. `leaveOut`: the
// row of the question being asked (stored while the history is read).
export async function readHistory(
  chatId: string,
  rerunOf?: string,
  read = true,
  leaveOut?: string,
): Promise<ChatMessage[]> {
  let rows = await historyRows(chatId, read);
  if (leaveOut !== undefined) rows = rows.filter((r) => r.id !== leaveOut);
  if (rerunOf !== undefined) {
    const at = rows.findIndex((r) => r.id === rerunOf);
    rows = at >= 0 ? rows.slice(0, at) : rows;
  }
  rows = rows.filter((r) => r.role === "user" || r.role === "assistant");
  const texts = await Promise.all(rows.map((r) => readableText(r, chatId)));
  const out: ChatMessage[] = [];
  rows.forEach((r, i) => {
    const text = texts[i];
    if (text.trim() === "" || PLACEHOLDER_TEXTS.has(text)) return;
    out.push({ role: r.role, content: text });
  });
  return out;
}

// The user message's text with the ready attachments' pieces after it.
export async function withAttachments(
  text: string,
  attachments: readonly SendAttachment[] | undefined,
): Promise<string> {
  if (!attachments || attachments.length === 0) return text;
  const files: DigestFile[] = attachments.map((a) => ({
    filename: a.filename,
    mime_type: a.mimeType,
    storage_path: a.storagePath,
    size_bytes: a.sizeBytes,
  }));
  // an attachment that cannot be read fails the send, naming the file
  const pieces = await filePieces(files, PROJECT_CONTEXT_MAX_CHARS, true);
  return `${text}\n\n${[`${ATTACHMENTS_HEADER}\n`, ...pieces].join("\n")}`;
}

const utf8Length = (text: string) => new TextEncoder().encode(text).length;

// The message list: the system entry, as much history as fits (the oldest
// dropped first), the new user message. It fits when the estimate plus the
// reply's reserve stays within the model's window and, for a queued request,
// when the payload's JSON stays within the outbox's limit.
export function fitMessages(
  prompt: string | null,
  history: readonly ChatMessage[],
  user: ChatMessage,
  model: string,
  queuedPayload?: (messages: ChatMessage[]) => Record<string, unknown>,
): ChatMessage[] {
  const head: ChatMessage[] = prompt ? [{ role: "system", content: prompt }] : [];
  const limit = contextLimitOf(model);
  const tokens = history.map((m) => estimateTokens(m.content));
  let total = [...head, user].reduce((n, m) => n + estimateTokens(m.content), 0) + tokens.reduce((a, b) => a + b, 0);
  // Payload bytes: the payload without messages, each message's JSON, the commas between them.
  let bytes = 0;
  let sizes: number[] = [];
  if (queuedPayload) {
    const empty = utf8Length(JSON.stringify(queuedPayload([])));
    sizes = history.map((m) => utf8Length(JSON.stringify(m)));
    const fixed = [...head, user].reduce((n, m) => n + utf8Length(JSON.stringify(m)), 0);
    const count = head.length + 1 + history.length;
    bytes = empty + fixed + sizes.reduce((a, b) => a + b, 0) + (count - 1);
  }
  let drop = 0;
  while (
    drop < history.length &&
    (total + REPLY_RESERVE_TOKENS > limit || (queuedPayload && bytes > OUTBOX_PAYLOAD_LIMIT))
  ) {
    total -= tokens[drop];
    if (queuedPayload) bytes -= sizes[drop] + 1;
    drop++;
  }
  return [...head, ...history.slice(drop), user];
}
