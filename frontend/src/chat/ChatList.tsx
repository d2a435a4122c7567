// The side list of the AI chat: a title filter or a message search, the
// new-chat button, and the user's chats newest change first.
import { MessageSquare, Plus, Search, Users } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useUiStore } from "../shared";
import { cn, Separator } from "../ui";
import { SEARCH_MIN_CHARS, useChatSearch, useChats } from "./data";
import type { Chat } from "./types";
import { preselectProvider } from "./startChat";
import { useCreateChat } from "./useCreateChat";

type Mode = "title" | "content";

const dateOf = (chat: Chat) => new Date(chat.updated_at ?? chat.created_at).toLocaleDateString("en-GB");

export function ChatList() {
  const { t } = useTranslation();
  const accountId = useUiStore((s) => s.activeAccountId);
  const activeChatId = useUiStore((s) => s.activeChatId);
  const setActiveChat = useUiStore((s) => s.setActiveChat);
  const [text, setText] = useState("");
  const [mode, setMode] = useState<Mode>("title");
  const chats = useChats(accountId);
  const create = useCreateChat();
  const search = useChatSearch(mode === "content" ? text : "", accountId);
  const hits = mode === "content" && text.length >= SEARCH_MIN_CHARS ? (search.data ?? []) : [];

  const needle = text.toLowerCase();
  const shown = (chats.data ?? []).filter(
    (c) => mode === "content" || needle === "" || c.title.toLowerCase().includes(needle),
  );

  const newChat = () => {
    if (!accountId) return;
    // opened once the pickers hold a provider and model the first question can use
    create.mutate(
      { accountId },
      { onSuccess: (chat) => preselectProvider(accountId).finally(() => setActiveChat(chat.id)) },
    );
  };

  return (
    <aside className="flex w-[260px] shrink-0 flex-col border-r border-hs-border bg-hs-surface" aria-label="Chats">
      <div className="flex flex-col gap-2 p-3">
        <h1 className="px-1 text-sm font-semibold text-hs-text">{t("nav.aiChat")}</h1>
        <div className="flex items-center gap-2">
          <label className="flex h-8 min-w-0 flex-1 items-center gap-2 rounded-lg border border-hs-border px-2 focus-within:border-hs-accent">
            <Search aria-hidden="true" className="size-4 shrink-0 text-hs-text-muted" />
            <input
              type="search"
              aria-label="Search"
              className="min-w-0 flex-1 bg-transparent text-sm text-hs-text outline-none placeholder:text-hs-text-muted"
              placeholder={mode === "title" ? t("chat.search") : "Search messages…"}
              value={text}
              onChange={(e) => setText(e.target.value)}
            />
          </label>
          <button
            type="button"
            aria-label={t("chat.newChat")}
            title={t("chat.newChat")}
            disabled={create.isPending || !accountId}
            onClick={newChat}
            className="flex size-8 shrink-0 items-center justify-center rounded-lg bg-hs-accent text-hs-accent-fg hover:bg-hs-accent-hover disabled:opacity-50"
          >
            <Plus className="size-4" />
          </button>
        </div>
        {create.isError && <p className="text-xs text-hs-danger">{create.error?.message || "Failed to create chat"}</p>}
        <div className="flex gap-1" role="group" aria-label="Search mode">
          {(
            [
              ["title", "Titles"],
              ["content", "Messages"],
            ] as const
          ).map(([value, label]) => (
            <button
              key={value}
              type="button"
              aria-pressed={mode === value}
              onClick={() => setMode(value)}
              className={cn(
                "rounded-md px-2 py-0.5 text-xs",
                mode === value
                  ? "bg-hs-accent-light font-medium text-hs-accent"
                  : "text-hs-text-muted hover:bg-hs-surface-hover",
              )}
            >
              {label}
            </button>
          ))}
        </div>
      </div>
      <nav className="flex min-h-0 flex-1 flex-col overflow-x-hidden overflow-y-auto px-2 pb-2">
        {hits.length > 0 && (
          <>
            <p className="px-2 pb-1 text-xs text-hs-text-muted">{hits.length} results</p>
            <ul className="flex flex-col gap-0.5">
              {hits.map((hit) => (
                <li key={hit.messageId}>
                  <button
                    type="button"
                    onClick={() => setActiveChat(hit.chatId)}
                    className="flex w-full flex-col items-start rounded-lg px-2 py-1.5 text-left hover:bg-hs-surface-hover"
                  >
                    <span className="w-full truncate text-sm font-medium text-hs-text">{hit.chatTitle}</span>
                    <span className="w-full truncate text-xs text-hs-text-muted">{hit.content}</span>
                  </button>
                </li>
              ))}
            </ul>
            <Separator className="my-2" />
          </>
        )}
        {shown.length === 0 ? (
          <p className="px-2 py-6 text-center text-sm text-hs-text-muted">{t("chat.noChats")}</p>
        ) : (
          <ul className="flex flex-col gap-0.5">
            {shown.map((c) => (
              <li key={c.id}>
                <button
                  type="button"
                  aria-current={c.id === activeChatId ? "true" : undefined}
                  onClick={() => setActiveChat(c.id)}
                  className={cn(
                    "flex w-full items-center gap-2 rounded-lg px-2 py-1.5 text-left",
                    c.id === activeChatId ? "bg-hs-surface-active" : "hover:bg-hs-surface-hover",
                  )}
                >
                  {/* a team chat (shared with other members) is marked as one */}
                  {c.is_team_chat ? (
                    <Users role="img" aria-label="Team chat" className="size-4 shrink-0 text-hs-accent" />
                  ) : (
                    <MessageSquare aria-hidden="true" className="size-4 shrink-0 text-hs-text-muted" />
                  )}
                  <span className="flex min-w-0 flex-1 flex-col">
                    <span className="truncate text-sm text-hs-text">{c.title}</span>
                    <span className="text-[11px] text-hs-text-muted">{dateOf(c)}</span>
                  </span>
                </button>
              </li>
            ))}
          </ul>
        )}
      </nav>
    </aside>
  );
}
