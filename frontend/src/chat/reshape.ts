// Reshaping a conversation: the last exchange asked again (regenerate), a
// message edited and asked again, a fork, a summary's request.
import { queryClient as sharedQueryClient } from "../shared";
import { failFast, getUserFromToken, readFreshOrKnown, supabase, TABLES } from "../auth";
import { errorMessage } from "../bridge";
import { chatKeys, fetchChatMessages } from "./data";
import { encryptChatContent, PLACEHOLDER_TEXTS } from "./e2ee";
import { readableText } from "./readable";
import { NOT_REACHED_TEXT, readChatRow } from "./request";
import type { Message } from "./types";

export const OLD_REPLY_KEPT_PREFIX = "The earlier reply could not be removed: ";
export const UNREADABLE_QUESTION_TEXT = "This question cannot be read on this device, so it cannot be asked again.";
export const NOTHING_TO_REGENERATE_TEXT = "There is no reply to regenerate.";
export const CONVERSATION_UNREADABLE_PREFIX = "The conversation could not be read: ";
export const FORK_OTHERS_TEXT =
  "This conversation holds messages of other members up to that point: a fork can copy only your own messages and the AI's replies.";
export const FORK_FAILED_PREFIX = "The fork could not be made: ";
export const SUMMARISE_INSTRUCTION =
  "Summarise the following conversation concisely, preserving key decisions, questions, and context needed to continue the discussion. Output ONLY the summary, no preamble.";

interface TailRow {
  id: string;
  content: unknown;
  role: string;
}

export interface LastExchange {
  // the question's readable text, and its row
  userContent: string;
  userMessageId: string;
  // the reply a re-run replaces
  replyMessageId: string;
}

// The chat's last question and its reply, to ask the question again. Nothing
// is removed here: the re-run replaces the reply once its own is stored, so a
// re-run that fails leaves the chat as it was. The two newest rows are read
// fail-fast; when the service does not answer in time they are the newest of
// the chat the page holds, so a regenerate can be queued while the service is
// gone. Null when the newest message is not a reply to a question; fails with
// the reason when the conversation cannot be read or this device cannot read
// the question.
export async function popLastExchange(chatId: string): Promise<LastExchange | null> {
  const held = (): TailRow[] | undefined => {
    const rows = sharedQueryClient.getQueryData<Message[]>(chatKeys.messages(chatId));
    return rows?.slice(-2).reverse();
  };
  let rows: TailRow[];
  try {
    rows = await readFreshOrKnown(
      `tail\u0000${chatId}`,
      async (signal) => {
        const { data, error, status } = await failFast(
          supabase
            .from(TABLES.desktopMessages)
            .select("id, content, role")
            .eq("chat_id", chatId)
            .order("created_at", { ascending: false })
            .order("id", { ascending: false })
            .limit(2),
          signal,
        );
        if (error) throw new Error(status === 0 ? NOT_REACHED_TEXT : error.message);
        return (data ?? []) as TailRow[];
      },
      { seed: held, keep: false },
    );
  } catch (err) {
    throw new Error(CONVERSATION_UNREADABLE_PREFIX + errorMessage(err));
  }
  if (rows.length < 2) return null;
  const [newest, before] = rows;
  if (newest.role !== "assistant" || before.role !== "user") return null;
  const userContent = await readableText(before, chatId);
  if (PLACEHOLDER_TEXTS.has(userContent)) throw new Error(UNREADABLE_QUESTION_TEXT);
  return { userContent, userMessageId: before.id, replyMessageId: newest.id };
}

// Removes the reply a re-run has replaced; a failure leaves both in the chat and says so.
export async function removeReply(id: string, warn: (text: string) => void): Promise<void> {
  try {
    const { error, status } = await supabase.from(TABLES.desktopMessages).delete().eq("id", id);
    if (error) warn(OLD_REPLY_KEPT_PREFIX + (status === 0 ? NOT_REACHED_TEXT : error.message));
  } catch (err) {
    warn(OLD_REPLY_KEPT_PREFIX + errorMessage(err));
  }
}

// Overwrites a message and removes every later one, so it can be asked
// again. Null when the message (or the chat) is not found.
export async function editAndTruncate(
  chatId: string,
  messageId: string,
  newText: string,
): Promise<{ editedContent: string; deletedCount: number } | null> {
  // The chat decides the edit's stored form: when neither the service nor
  // this session can say whether it is a team chat, nothing is changed and
  // the edit fails with why.
  const chat = await readChatRow(chatId);
  if (!chat) return null;
  const { data: edited } = await supabase
    .from(TABLES.desktopMessages)
    .select("created_at")
    .eq("id", messageId)
    .maybeSingle();
  const createdAt = (edited as { created_at?: string } | null)?.created_at;
  if (!createdAt) return null;
  const { data: later } = await supabase
    .from(TABLES.desktopMessages)
    .select("id")
    .eq("chat_id", chatId)
    .gt("created_at", createdAt);
  const ids = ((later ?? []) as { id: string }[]).map((r) => r.id);
  if (ids.length > 0) await supabase.from(TABLES.desktopMessages).delete().in("id", ids);
  try {
    const content = chat.is_team_chat
      ? await encryptChatContent(newText, chat.account_id, chatId)
      : { plaintext: newText };
    await supabase.from(TABLES.desktopMessages).update({ content }).eq("id", messageId);
  } catch {
    // the message keeps its old text; the re-run sends the new one
  }
  return { editedContent: newText, deletedCount: ids.length };
}

type ForkRow = Pick<Message, "sender_id" | "content" | "role" | "provider" | "model" | "created_at">;

// A new chat of the user's own holding the messages up to and including the
// chosen one, as rows the user may write: the user's own messages and the
// AI's replies. A range that holds other members' messages is not forked
// (their rows cannot be written under their names), and a fork whose copies
// cannot be stored is removed again: it either holds the messages or fails
// with the reason.
export async function forkChat(chatId: string, messageId: string, accountId: string): Promise<string> {
  const user = getUserFromToken();
  if (!user) throw new Error("Not authenticated");
  const fail = (reason: string) => new Error(FORK_FAILED_PREFIX + reason);
  const { data: source, error: sourceError } = await supabase
    .from(TABLES.desktopChats)
    .select("title, is_team_chat")
    .eq("id", chatId)
    .maybeSingle();
  if (sourceError) throw fail(sourceError.message);
  const chat = source as { title: string; is_team_chat: boolean } | null;
  if (!chat) throw fail("the chat was not found");
  const { data: message, error: messageError } = await supabase
    .from(TABLES.desktopMessages)
    .select("created_at")
    .eq("id", messageId)
    .maybeSingle();
  if (messageError) throw fail(messageError.message);
  const createdAt = (message as { created_at?: string } | null)?.created_at;
  if (!createdAt) throw fail("the message was not found");
  let rows: ForkRow[];
  try {
    rows = await fetchChatMessages<ForkRow>(chatId, "sender_id, content, role, provider, model, created_at", createdAt);
  } catch (err) {
    throw fail(errorMessage(err));
  }
  const writable = (r: ForkRow) => r.sender_id === user.id || (r.sender_id === null && r.role === "assistant");
  if (!rows.every(writable)) throw new Error(FORK_OTHERS_TEXT);

  const { data: created, error } = await supabase
    .from(TABLES.desktopChats)
    .insert({
      account_id: accountId,
      owner_id: user.id,
      title: `${chat.title} (fork)`,
      is_team_chat: chat.is_team_chat,
    })
    .select("id")
    .single();
  const forkId = (created as { id?: string } | null)?.id;
  if (error || !forkId) throw fail(error?.message ?? "no chat was made");
  if (rows.length > 0) {
    // The copies keep their times: rows written in one request would all
    // get the same time and lose their order.
    const copied = await supabase.from(TABLES.desktopMessages).insert(
      rows.map((r) => ({
        chat_id: forkId,
        sender_id: r.sender_id,
        content: r.content,
        role: r.role,
        provider: r.provider,
        model: r.model,
        created_at: r.created_at,
      })),
    );
    if (copied.error) {
      const removed = await supabase.from(TABLES.desktopChats).delete().eq("id", forkId).select("id");
      const kept = !!removed.error || (removed.data ?? []).length === 0;
      if (kept) void sharedQueryClient.invalidateQueries({ queryKey: ["desktop-chats"] });
      throw fail(copied.error.message + (kept ? `; the empty chat "${chat.title} (fork)" is left` : ""));
    }
  }
  void sharedQueryClient.invalidateQueries({ queryKey: ["desktop-chats"] });
  return forkId;
}

export function buildSummarisePrompt(messages: ReadonlyArray<{ role: string; content: string }>): string {
  return `${SUMMARISE_INSTRUCTION}\n\n${messages.map((m) => `${m.role}: ${m.content}`).join("\n\n")}`;
}
