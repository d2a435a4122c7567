// The team chat screen: on the left the switch between direct messages and
// team chats, the user's status line and the conversation list; on the right
// the open conversation (and, for a team chat, its members).
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Pencil, X } from "lucide-react";
import { useUiStore } from "../shared";
import { useAuth } from "../auth";
import { cn } from "../ui";
import { displayNameOf } from "./common";
import { DmConversation, DmList } from "./dmViews";
import { useKnownMembers } from "./members";
import { useMyPresence, usePresenceMap } from "./presence";
import { TeamChatConversation, TeamChatList, useTeamChats } from "./teamViews";

export type TeamTab = "dms" | "team";

function StatusLine() {
  const { customMessage, setCustomMessage } = useMyPresence();
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(customMessage);
  if (editing) {
    return (
      <div className="flex items-center gap-1 px-3 pb-2">
        <input
          autoFocus
          className="min-w-0 flex-1 rounded-md border border-hs-accent bg-hs-surface px-2 py-1 text-xs text-hs-text outline-none placeholder:text-hs-text-muted"
          placeholder="Set status…"
          aria-label="Set status…"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              setCustomMessage(text);
              setEditing(false);
            }
          }}
        />
        <button
          type="button"
          aria-label="Cancel status edit"
          className="rounded-md p-1 text-hs-text-muted hover:bg-hs-surface-hover"
          onClick={() => setEditing(false)}
        >
          <X aria-hidden className="size-3.5" />
        </button>
      </div>
    );
  }
  return (
    <div className="px-3 pb-2">
      <button
        type="button"
        className="flex w-full items-center gap-2 rounded-md px-2 py-1 text-left text-xs text-hs-text-muted hover:bg-hs-surface-hover"
        onClick={() => {
          setText(customMessage);
          setEditing(true);
        }}
      >
        <Pencil aria-hidden className="size-3 shrink-0" />
        <span className={cn("truncate", customMessage && "text-hs-text")}>{customMessage || "Set status…"}</span>
      </button>
    </div>
  );
}

export default function TeamChatScreen() {
  const { t } = useTranslation();
  const { activeAccountId } = useAuth();
  const [tab, setTab] = useState<TeamTab>("dms");
  const presence = usePresenceMap();
  // a partner or sender of another of the user's accounts is named too
  const known = useKnownMembers(activeAccountId);
  const displayName = useMemo(() => displayNameOf(known), [known]);

  // Opened with an active team chat (from another screen), it shows that chat.
  const activeChatId = useUiStore((s) => s.activeChatId);
  const { teamChats, isSuccess, isFetching } = useTeamChats(activeAccountId);
  const decided = useRef(false);
  useEffect(() => {
    if (decided.current || !activeChatId) return;
    if (teamChats.some((c) => c.id === activeChatId)) {
      decided.current = true;
      setTab("team");
    } else if (isSuccess && !isFetching) {
      // A cached list may predate the chat (one made on another screen):
      // only the list as fetched now can say the chat is not a team chat.
      decided.current = true;
    }
  }, [activeChatId, teamChats, isSuccess, isFetching]);

  const tabButton = (id: TeamTab, label: string) => (
    <button
      type="button"
      role="tab"
      aria-selected={tab === id}
      className={cn(
        "flex-1 rounded-md px-3 py-1 text-xs font-medium transition-colors",
        tab === id ? "bg-hs-surface text-hs-text shadow-xs" : "text-hs-text-muted hover:text-hs-text",
      )}
      onClick={() => {
        decided.current = true;
        setTab(id);
      }}
    >
      {label}
    </button>
  );

  return (
    <div className="flex h-full min-h-0 bg-hs-surface">
      <h1 className="sr-only">{t("nav.teamChat")}</h1>
      <nav aria-label={t("nav.teamChat")} className="flex w-56 shrink-0 flex-col border-r border-hs-border lg:w-72">
        <div className="px-3 pt-3 pb-2">
          <div role="tablist" className="flex gap-1 rounded-lg bg-hs-surface-alt p-1">
            {tabButton("dms", "DMs")}
            {tabButton("team", "Team Chats")}
          </div>
        </div>
        <StatusLine />
        <div className="border-t border-hs-border-light" />
        {tab === "dms" ? <DmList t={t} displayName={displayName} presence={presence} /> : <TeamChatList t={t} />}
      </nav>
      <div className="relative flex min-w-0 flex-1">
        {tab === "dms" ? (
          <DmConversation displayName={displayName} />
        ) : (
          <TeamChatConversation displayName={displayName} />
        )}
      </div>
    </div>
  );
}
