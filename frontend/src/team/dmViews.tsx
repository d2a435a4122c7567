// The direct-message side of the team chat screen: the conversation list with
// its member picker, and one thread with its composer.
import { useEffect, useState } from "react";
import { MessagesSquare, SquarePen } from "lucide-react";
import type { TFunction } from "i18next";
import { useTranslation } from "react-i18next";
import { useUiStore } from "../shared";
import { getUserFromToken, useAuth } from "../auth";
import { decryptDmContent, readAheadForDm } from "../crypto";
import type { PresenceEntry } from "../presence";
import { dmThread, usePendingThread } from "../outbox";
import { Button, cn } from "../ui";
import {
  Avatar,
  EmptyPane,
  filterMembers,
  MessageBubble,
  pickerName,
  presenceOf,
  PresenceDot,
  ThreadComposer,
  ThreadList,
  useDisplayTexts,
  NO_ACTIVE_ACCOUNT_TEXT,
  type DisplayName,
  type ThreadRowOf,
} from "./common";
import { useAccountMembers } from "./members";
import { mentionsUser } from "./mentions";
import { useDmConversations, useDmMessages, useSendDm, type DirectMessage } from "./messages";
import { usePresenceMap } from "./presence";

export interface DmListProps {
  t: TFunction;
  displayName: DisplayName;
  presence: ReadonlyMap<string, PresenceEntry>;
}

export function DmList({ t, displayName, presence }: DmListProps) {
  const { activeAccountId } = useAuth();
  const partner = useUiStore((s) => s.activeDmPartnerId);
  const setPartner = useUiStore((s) => s.setActiveDmPartner);
  const conversations = useDmConversations();
  const { data: members } = useAccountMembers(activeAccountId);
  const [picking, setPicking] = useState(false);
  const [search, setSearch] = useState("");
  const me = getUserFromToken()?.id;

  // Leaving the list forgets the open thread.
  useEffect(() => () => setPartner(null), [setPartner]);

  const choose = (userId: string) => setPartner(userId);
  const candidates = filterMembers(members, search, (m) => m.userId === me);
  const list = conversations.data ?? [];

  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="flex items-center justify-between px-4 pt-3 pb-2">
        <h2 className="text-[11px] font-semibold tracking-wider text-hs-text-muted uppercase">Conversations</h2>
        <Button
          variant="ghost"
          size="icon-xs"
          aria-label="New message"
          aria-expanded={picking}
          onClick={() => setPicking((p) => !p)}
        >
          <SquarePen aria-hidden />
        </Button>
      </div>
      {picking && (
        <div className="mx-3 mb-2 rounded-lg border border-hs-border bg-hs-surface p-2 shadow-sm">
          <input
            autoFocus
            className="w-full rounded-md border border-hs-border bg-hs-surface-alt px-2 py-1 text-xs text-hs-text outline-none placeholder:text-hs-text-muted focus:border-hs-accent"
            placeholder="Search members…"
            aria-label="Search members…"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          <ul aria-label="Members" className="mt-1 max-h-48 overflow-y-auto">
            {candidates.map((m) => (
              <li key={m.userId}>
                <button
                  type="button"
                  className="flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-xs text-hs-text hover:bg-hs-surface-hover"
                  onClick={() => {
                    choose(m.userId);
                    setPicking(false);
                    setSearch("");
                  }}
                >
                  <PresenceDot word={presenceOf(presence, m.userId)} />
                  {pickerName(m, m.userId)}
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
      <div className="min-h-0 flex-1 overflow-y-auto px-2 pb-2">
        {conversations.isLoading ? (
          <p className="px-2 py-3 text-xs text-hs-text-muted">{t("common.loading")}</p>
        ) : list.length === 0 ? (
          <p className="px-2 py-3 text-xs text-hs-text-muted">No conversations yet.</p>
        ) : (
          <ul aria-label="Conversations" className="flex flex-col gap-0.5">
            {list.map((c) => {
              const name = displayName(c.partnerId);
              const selected = c.partnerId === partner;
              return (
                <li key={c.partnerId}>
                  <button
                    type="button"
                    aria-current={selected ? "true" : undefined}
                    className={cn(
                      "flex w-full items-center gap-2.5 rounded-lg px-2 py-2 text-left transition-colors",
                      selected ? "bg-hs-surface-active" : "hover:bg-hs-surface-hover",
                    )}
                    onClick={() => choose(c.partnerId)}
                  >
                    <Avatar name={name} presence={presenceOf(presence, c.partnerId)} />
                    <span
                      className={cn(
                        "min-w-0 flex-1 truncate text-sm",
                        selected ? "font-semibold text-hs-accent" : "text-hs-text",
                      )}
                    >
                      {name}
                    </span>
                    {c.unreadCount > 0 && (
                      <span
                        aria-label={`${c.unreadCount} unread`}
                        className="flex h-5 min-w-5 items-center justify-center rounded-full bg-hs-accent px-1.5 text-[10px] font-semibold text-hs-accent-fg"
                      >
                        {c.unreadCount}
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

const dmText = (row: ThreadRowOf<DirectMessage>) => decryptDmContent(row.content);
// one empty list, so that a thread without rows stays the same value between renders
const NO_ROWS: ThreadRowOf<DirectMessage>[] = [];

export function DmConversation({ displayName }: { displayName: DisplayName }) {
  const { t } = useTranslation();
  const { activeAccountId } = useAuth();
  const partner = useUiStore((s) => s.activeDmPartnerId);
  const presence = usePresenceMap();
  const { membersById } = useAccountMembers(activeAccountId);
  const messages = useDmMessages(partner);
  const send = useSendDm();
  const rows = (usePendingThread(partner ? dmThread(partner) : null, messages.data, messages.dataUpdatedAt) ??
    NO_ROWS) as ThreadRowOf<DirectMessage>[];
  const texts = useDisplayTexts(rows, dmText, "hs:dm-thread-texts");
  const me = getUserFromToken()?.id ?? "";
  // what a message here reads (the mode, the keys), read now: a send made
  // after the network has gone finds it kept
  useEffect(() => {
    if (activeAccountId && me && partner) void readAheadForDm(activeAccountId, me, partner);
  }, [activeAccountId, me, partner]);

  if (!partner) {
    return <EmptyPane icon={<MessagesSquare aria-hidden className="size-5" />} text="Select a conversation" />;
  }
  const word = presenceOf(presence, partner);
  const partnerName = displayName(partner);
  return (
    <section aria-label="Direct messages" className="flex min-w-0 flex-1 flex-col">
      <header className="flex items-center gap-3 border-b border-hs-border px-5 py-3">
        <Avatar name={partnerName} presence={word} />
        <div className="min-w-0">
          <h2 className="truncate text-sm font-semibold text-hs-text">{`${t("nav.teamChat")} · ${partnerName}`}</h2>
          <p className="flex items-center gap-1.5 text-xs text-hs-text-muted">
            <PresenceDot word={word} />
            {word}
          </p>
        </div>
      </header>
      <ThreadList count={rows.length} thread={dmThread(partner)}>
        {rows.map((row) => {
          const own = row.sender_id !== partner;
          const text = texts.get(row.id);
          return (
            <MessageBubble
              key={row.id}
              row={row}
              text={text}
              own={own}
              senderName={own ? null : partnerName}
              mentioned={!!text && mentionsUser(text, me, membersById)}
            />
          );
        })}
      </ThreadList>
      <ThreadComposer
        draftKey={dmThread(partner)}
        send={(content) => {
          if (!activeAccountId) return Promise.reject(new Error(NO_ACTIVE_ACCOUNT_TEXT));
          return send.mutateAsync({ recipientId: partner, accountId: activeAccountId, content });
        }}
      />
    </section>
  );
}
