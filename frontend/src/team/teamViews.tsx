// The team-chat side of the team chat screen: the list of the account's team
// chats, the creation form, one thread with its header and composer, and the
// members panel.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { FolderOpen, Hash, Plus, Trash2, UserMinus, UserPlus, Users, X } from "lucide-react";
import type { TFunction } from "i18next";
import { navigate, useUiStore } from "../shared";
import { errorMessage } from "../bridge";
import { getUserFromToken, useAuth } from "../auth";
import {
  useChats,
  useCreateChat,
  useDeleteChat,
  useMessages,
  useMessagesRealtime,
  useRenameChat,
  type Chat,
} from "../chat";
import { decryptChatContent, readAheadForChat } from "../crypto";
import { chatThread, ImGapBanner, useOutboxEvents, usePendingThread } from "../outbox";
import { Button, cn } from "../ui";
import {
  EmptyPane,
  filterMembers,
  MessageBubble,
  pickerName,
  ThreadComposer,
  ThreadList,
  useDisplayTexts,
  NO_ACTIVE_ACCOUNT_TEXT,
  type DisplayName,
  type ThreadRowOf,
} from "./common";
import { useAddChatMember, useChatMembers, useRemoveChatMember } from "./chatMembers";
import { useAccountMembers } from "./members";
import { mentionsUser } from "./mentions";
import { useShownTeamChat } from "./onScreen";
import { useSendTeamMessage, type TeamMessage } from "./messages";

export function useTeamChats(accountId: string | null | undefined) {
  const chats = useChats(accountId);
  const teamChats = useMemo(
    () => (accountId ? (chats.data ?? []).filter((c) => c.is_team_chat) : []),
    [accountId, chats.data],
  );
  return { ...chats, teamChats };
}

export function TeamChatList({ t }: { t: TFunction }) {
  const { activeAccountId } = useAuth();
  const { teamChats, isLoading } = useTeamChats(activeAccountId);
  const activeChatId = useUiStore((s) => s.activeChatId);
  const setActiveChat = useUiStore((s) => s.setActiveChat);
  const [creating, setCreating] = useState(false);
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="flex items-center justify-between px-4 pt-3 pb-2">
        <h2 className="text-[11px] font-semibold tracking-wider text-hs-text-muted uppercase">Team Chats</h2>
        <Button
          variant="ghost"
          size="icon-xs"
          aria-label="New team chat"
          aria-expanded={creating}
          onClick={() => setCreating((c) => !c)}
        >
          <Plus aria-hidden />
        </Button>
      </div>
      {creating && (
        <NewTeamChatForm
          onClose={() => setCreating(false)}
          onCreated={(id) => {
            setActiveChat(id);
            setCreating(false);
          }}
        />
      )}
      <div className="min-h-0 flex-1 overflow-y-auto px-2 pb-2">
        {activeAccountId && isLoading ? (
          <p className="px-2 py-3 text-xs text-hs-text-muted">{t("common.loading")}</p>
        ) : teamChats.length === 0 ? (
          <p className="px-2 py-3 text-xs text-hs-text-muted">No team chats yet.</p>
        ) : (
          <ul aria-label="Team chats" className="flex flex-col gap-0.5">
            {teamChats.map((chat) => {
              const selected = chat.id === activeChatId;
              return (
                <li key={chat.id}>
                  <button
                    type="button"
                    aria-current={selected ? "true" : undefined}
                    className={cn(
                      "flex w-full items-center gap-2.5 rounded-lg px-2 py-2 text-left transition-colors",
                      selected ? "bg-hs-surface-active" : "hover:bg-hs-surface-hover",
                    )}
                    onClick={() => setActiveChat(chat.id)}
                  >
                    <span
                      className={cn(
                        "flex size-8 shrink-0 items-center justify-center rounded-lg",
                        selected ? "bg-hs-accent text-hs-accent-fg" : "bg-hs-surface-alt text-hs-text-muted",
                      )}
                    >
                      <Hash aria-hidden className="size-4" />
                    </span>
                    <span
                      className={cn(
                        "min-w-0 flex-1 truncate text-sm",
                        selected ? "font-semibold text-hs-accent" : "text-hs-text",
                      )}
                    >
                      {chat.title}
                    </span>
                    {chat.project_id && (
                      <span className="rounded bg-hs-accent-light px-1.5 py-px text-[10px] font-medium text-hs-accent">
                        Project
                      </span>
                    )}
                  </button>
                </li>
              );
            })}
          </ul>
        )}
      </div>
    </div>
  );
}

export interface NewTeamChatFormProps {
  onClose: () => void;
  onCreated: (chatId: string) => void;
}

export function NewTeamChatForm({ onClose, onCreated }: NewTeamChatFormProps) {
  const { activeAccountId } = useAuth();
  const { data: members } = useAccountMembers(activeAccountId);
  const createChat = useCreateChat();
  const addMember = useAddChatMember();
  const [title, setTitle] = useState("");
  const [search, setSearch] = useState("");
  const [chosen, setChosen] = useState<Set<string>>(() => new Set());
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // What this form has made so far (the chat, the members added): a retry
  // after a failure completes that chat, never a second one.
  const made = useRef<{ accountId: string; chatId: string; added: Set<string> } | null>(null);
  const me = getUserFromToken()?.id;
  const candidates = filterMembers(members, search, (m) => m.userId === me);

  const toggle = (userId: string) =>
    setChosen((current) => {
      const next = new Set(current);
      if (next.has(userId)) next.delete(userId);
      else next.add(userId);
      return next;
    });

  const create = async () => {
    if (!activeAccountId || running) return;
    setRunning(true);
    setError(null);
    try {
      if (made.current?.accountId !== activeAccountId) {
        const chat = await createChat.mutateAsync({
          accountId: activeAccountId,
          title: title.trim(),
          isTeamChat: true,
        });
        made.current = { accountId: activeAccountId, chatId: chat.id, added: new Set() };
      }
      const { chatId, added } = made.current;
      const toAdd = [...chosen].filter((userId) => !added.has(userId));
      const results = await Promise.allSettled(
        toAdd.map((userId) => addMember.mutateAsync({ chatId, userId, role: "contributor" })),
      );
      results.forEach((r, i) => {
        if (r.status === "fulfilled") added.add(toAdd[i]);
      });
      const failed = results.find((r): r is PromiseRejectedResult => r.status === "rejected");
      if (failed) throw failed.reason;
      onCreated(chatId);
    } catch (err) {
      setError(errorMessage(err));
    } finally {
      setRunning(false);
    }
  };

  return (
    <form
      aria-label="New team chat"
      className="mx-3 mb-2 flex flex-col gap-2 rounded-lg border border-hs-border bg-hs-surface p-2.5 shadow-sm"
      onSubmit={(e) => {
        e.preventDefault();
        void create();
      }}
    >
      <input
        autoFocus
        className="rounded-md border border-hs-border bg-hs-surface-alt px-2 py-1 text-xs text-hs-text outline-none placeholder:text-hs-text-muted focus:border-hs-accent"
        placeholder="Chat title…"
        aria-label="Chat title…"
        value={title}
        onChange={(e) => setTitle(e.target.value)}
      />
      <input
        className="rounded-md border border-hs-border bg-hs-surface-alt px-2 py-1 text-xs text-hs-text outline-none placeholder:text-hs-text-muted focus:border-hs-accent"
        placeholder="Search members…"
        aria-label="Search members…"
        value={search}
        onChange={(e) => setSearch(e.target.value)}
      />
      <ul aria-label="Choose members" className="max-h-40 overflow-y-auto">
        {candidates.map((m) => {
          const on = chosen.has(m.userId);
          return (
            <li key={m.userId}>
              <button
                type="button"
                role="checkbox"
                aria-checked={on}
                className="flex w-full items-center gap-2 rounded-md px-1.5 py-1 text-left text-xs text-hs-text hover:bg-hs-surface-hover"
                onClick={() => toggle(m.userId)}
              >
                <span
                  aria-hidden
                  className={cn(
                    "flex size-4 items-center justify-center rounded border text-[10px]",
                    on ? "border-hs-accent bg-hs-accent text-hs-accent-fg" : "border-hs-border",
                  )}
                >
                  {on ? "✓" : ""}
                </span>
                {pickerName(m, m.userId)}
              </button>
            </li>
          );
        })}
      </ul>
      {error && (
        <p role="alert" className="text-xs text-hs-danger">
          {error}
        </p>
      )}
      <div className="flex justify-end gap-1.5">
        <Button type="button" variant="ghost" size="xs" onClick={onClose}>
          Cancel
        </Button>
        <Button
          type="submit"
          size="xs"
          className="bg-hs-accent text-hs-accent-fg hover:bg-hs-accent-hover"
          disabled={title.trim() === "" || chosen.size === 0 || running}
        >
          Create
        </Button>
      </div>
    </form>
  );
}

function ChatTitle({ chat, isOwner }: { chat: Chat; isOwner: boolean }) {
  const rename = useRenameChat();
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(chat.title);
  const input = useRef<HTMLInputElement | null>(null);
  // Another chat (or a new title): editing ends and the input follows the title.
  useEffect(() => {
    setEditing(false);
    setText(chat.title);
  }, [chat.id, chat.title]);
  useEffect(() => {
    if (editing) input.current?.focus();
  }, [editing]);
  const finish = () => {
    setEditing(false);
    const next = text.trim();
    if (next && next !== chat.title) rename.mutate({ chatId: chat.id, title: next });
  };
  if (editing) {
    return (
      <input
        ref={input}
        aria-label="Chat title"
        className="min-w-0 rounded-md border border-hs-accent bg-hs-surface px-2 py-0.5 text-sm font-semibold text-hs-text outline-none"
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") finish();
        }}
        onBlur={finish}
      />
    );
  }
  return (
    <button
      type="button"
      disabled={!isOwner}
      title={isOwner ? "Rename" : undefined}
      className="min-w-0 truncate rounded-md px-1 text-left text-sm font-semibold text-hs-text enabled:hover:bg-hs-surface-hover disabled:cursor-default"
      onClick={() => setEditing(true)}
    >
      {chat.title}
    </button>
  );
}

const chatTextOf = (row: ThreadRowOf<TeamMessage>) =>
  row.content !== null && typeof row.content === "object"
    ? decryptChatContent(row.content, row.chat_id)
    : Promise.resolve(String(row.content ?? ""));

// one empty list, so that a thread without rows stays the same value between renders
const NO_ROWS: ThreadRowOf<TeamMessage>[] = [];

export function TeamChatConversation({ displayName }: { displayName: DisplayName }) {
  const { activeAccountId } = useAuth();
  const activeChatId = useUiStore((s) => s.activeChatId);
  const setActiveChat = useUiStore((s) => s.setActiveChat);
  // Only a team chat opens here: the active chat may be a private AI chat
  // opened on the AI chat screen.
  const { teamChats } = useTeamChats(activeAccountId);
  const chat = activeChatId ? teamChats.find((c) => c.id === activeChatId) : undefined;
  const chatId = chat?.id ?? null;
  const messages = useMessages(chatId);
  useMessagesRealtime(chatId);
  useShownTeamChat(chatId);
  const members = useChatMembers(chatId);
  const { membersById } = useAccountMembers(activeAccountId);
  const send = useSendTeamMessage();
  const remove = useDeleteChat();
  const { gaps } = useOutboxEvents();
  const rows = (usePendingThread(
    chatId ? chatThread(chatId) : null,
    messages.data as TeamMessage[] | undefined,
    messages.dataUpdatedAt,
  ) ?? NO_ROWS) as ThreadRowOf<TeamMessage>[];
  const texts = useDisplayTexts(rows, chatTextOf, "hs:team-thread-texts");
  const me = getUserFromToken()?.id ?? "";
  // what a message here reads (the chat's account's mode, its group key),
  // read now: a send made after the network has gone finds it kept
  const chatAccountId = chat?.account_id ?? null;
  useEffect(() => {
    if (chatId && chatAccountId) void readAheadForChat(chatAccountId, chatId);
  }, [chatId, chatAccountId]);
  // beside the thread in a wide window; over it, when opened, in a narrow one
  const wide = useWideWindow();
  const [membersToggled, setMembersToggled] = useState<boolean | null>(null);
  useEffect(() => setMembersToggled(null), [wide]);
  const membersOpen = membersToggled ?? wide;
  const setMembersOpen = (open: boolean) => setMembersToggled(open);

  if (!chat) return <EmptyPane icon={<Users aria-hidden className="size-5" />} text="Select a team chat" />;
  const isOwner = chat.owner_id === me;
  const memberCount = members.data?.length ?? 0;
  return (
    <>
      <section aria-label="Team chat" className="flex min-w-0 flex-1 flex-col">
        <header className="flex items-center gap-2 border-b border-hs-border px-5 py-3">
          <span className="flex size-8 shrink-0 items-center justify-center rounded-lg bg-hs-accent-light text-hs-accent">
            <Hash aria-hidden className="size-4" />
          </span>
          <ChatTitle chat={chat} isOwner={isOwner} />
          {chat.project_id && (
            <Button variant="outline" size="xs" onClick={() => navigate("projects")}>
              <FolderOpen aria-hidden />
              Project
            </Button>
          )}
          <button
            type="button"
            aria-expanded={membersOpen}
            aria-controls="team-chat-members"
            className="ml-auto flex items-center gap-1 rounded-md px-1.5 py-0.5 text-xs text-hs-text-muted hover:bg-hs-surface-hover"
            onClick={() => setMembersOpen(!membersOpen)}
          >
            <Users aria-hidden className="size-3.5" />
            {memberCount === 1 ? "1 member" : `${memberCount} members`}
          </button>
          {isOwner && (
            <Button
              variant="ghost"
              size="icon-sm"
              aria-label="Delete chat"
              className="text-hs-text-muted hover:text-hs-danger"
              onClick={() => {
                if (!window.confirm("Delete this team chat and all messages?")) return;
                remove.mutate({ chatId: chat.id }, { onSuccess: () => setActiveChat(null) });
              }}
            >
              <Trash2 aria-hidden />
            </Button>
          )}
        </header>
        <ThreadList count={rows.length} thread={chatThread(chat.id)}>
          {(gaps.get(chat.id) ?? []).map((g) => (
            <li key={`gap-${g.gapStart}-${g.gapEnd}-${g.detectedAt}`}>
              <ImGapBanner gapStart={g.gapStart} gapEnd={g.gapEnd} detectedAt={g.detectedAt} />
            </li>
          ))}
          {rows.map((row) => {
            const own = row.sender_id === me;
            const text = texts.get(row.id);
            return (
              <MessageBubble
                key={row.id}
                row={row}
                text={text}
                own={own}
                senderName={!own && row.sender_id ? displayName(row.sender_id) : null}
                mentioned={!!text && mentionsUser(text, me, membersById)}
              />
            );
          })}
        </ThreadList>
        <ThreadComposer
          draftKey={chatThread(chat.id)}
          send={(content) => {
            if (!activeAccountId) return Promise.reject(new Error(NO_ACTIVE_ACCOUNT_TEXT));
            return send.mutateAsync({ chatId: chat.id, accountId: activeAccountId, content });
          }}
        />
      </section>
      <ChatMembersPanel
        chatId={chat.id}
        ownerId={chat.owner_id}
        isOwner={isOwner}
        open={membersOpen}
        onClose={wide ? undefined : () => setMembersOpen(false)}
      />
    </>
  );
}

// A window as wide as the layout's large breakpoint (64rem) has room for the members beside the thread.
const WIDE = "(min-width: 64rem)";
function subscribeWidth(onChange: () => void): () => void {
  if (typeof window.matchMedia !== "function") return () => undefined;
  const query = window.matchMedia(WIDE);
  query.addEventListener("change", onChange);
  return () => query.removeEventListener("change", onChange);
}
const wideWindow = () => typeof window.matchMedia !== "function" || window.matchMedia(WIDE).matches;
function useWideWindow(): boolean {
  return useSyncExternalStore(subscribeWidth, wideWindow);
}

export interface ChatMembersPanelProps {
  chatId: string;
  ownerId: string;
  isOwner: boolean;
  // shown (the thread's members button opens and closes it)
  open?: boolean;
  // over the thread (a narrow window): its own close button
  onClose?: () => void;
}

export function ChatMembersPanel({ chatId, ownerId, isOwner, open = true, onClose }: ChatMembersPanelProps) {
  const { activeAccountId } = useAuth();
  const { data: accountMembers, membersById } = useAccountMembers(activeAccountId);
  const members = useChatMembers(chatId);
  const add = useAddChatMember();
  const remove = useRemoveChatMember();
  const [adding, setAdding] = useState(false);
  const [search, setSearch] = useState("");
  const rows = members.data ?? [];
  const inChat = new Set(rows.map((r) => r.userId));
  const candidates = filterMembers(accountMembers, search, (m) => inChat.has(m.userId));
  return (
    <aside
      id="team-chat-members"
      aria-label="Members"
      className={cn(
        "w-60 shrink-0 flex-col border-l border-hs-border",
        open
          ? "absolute inset-y-0 right-0 z-10 flex bg-hs-surface shadow-xl lg:static lg:z-auto lg:bg-hs-surface-alt/40 lg:shadow-none"
          : "hidden",
      )}
    >
      <div className="flex items-center gap-1 px-4 pt-3 pb-2">
        <h3 className="mr-auto text-[11px] font-semibold tracking-wider text-hs-text-muted uppercase">Members</h3>
        {isOwner && (
          <Button
            variant="ghost"
            size="icon-xs"
            aria-label="Add member"
            aria-expanded={adding}
            onClick={() => setAdding((a) => !a)}
          >
            <UserPlus aria-hidden />
          </Button>
        )}
        {onClose && (
          <Button variant="ghost" size="icon-xs" aria-label="Close members" onClick={onClose}>
            <X aria-hidden />
          </Button>
        )}
      </div>
      {isOwner && adding && (
        <div className="mx-3 mb-2 rounded-lg border border-hs-border bg-hs-surface p-2 shadow-sm">
          <input
            autoFocus
            className="w-full rounded-md border border-hs-border bg-hs-surface-alt px-2 py-1 text-xs text-hs-text outline-none placeholder:text-hs-text-muted focus:border-hs-accent"
            placeholder="Search…"
            aria-label="Search…"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          <ul className="mt-1 max-h-40 overflow-y-auto">
            {candidates.map((m) => (
              <li key={m.userId}>
                <button
                  type="button"
                  className="w-full rounded-md px-2 py-1 text-left text-xs text-hs-text hover:bg-hs-surface-hover"
                  onClick={() => add.mutate({ chatId, userId: m.userId, role: "contributor" })}
                >
                  {pickerName(m, m.userId)}
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
      <div className="min-h-0 flex-1 overflow-y-auto px-2 pb-2">
        {members.isLoading ? (
          <p className="px-2 py-2 text-xs text-hs-text-muted">Loading…</p>
        ) : (
          <ul aria-label="Chat members" className="flex flex-col gap-0.5">
            {rows.map((r) => (
              <li
                key={r.userId}
                className="group flex items-center gap-2 rounded-lg px-2 py-1.5 hover:bg-hs-surface-hover"
              >
                <div className="min-w-0 flex-1">
                  <p className="truncate text-xs font-medium text-hs-text">
                    {pickerName(membersById.get(r.userId), r.userId)}
                  </p>
                  <p className="text-[10px] text-hs-text-muted">{r.userId === ownerId ? "owner" : r.role}</p>
                </div>
                {isOwner && r.userId !== ownerId && (
                  <Button
                    variant="ghost"
                    size="icon-xs"
                    aria-label="Remove member"
                    className="text-hs-text-muted hover:text-hs-danger"
                    onClick={() => remove.mutate({ chatId, userId: r.userId })}
                  >
                    <UserMinus aria-hidden />
                  </Button>
                )}
              </li>
            ))}
          </ul>
        )}
      </div>
    </aside>
  );
}
