// Desktop notifications for mentions in team chats and for direct messages.
// The open chat and the open direct-message partner are silent only while the
// page is visible: hidden in the tray, the user sees neither. The open chat is
// the active chat while its thread is on screen: the active chat stays set
// behind the DMs tab and other screens, where the user does not see it.
import { useEffect, useRef } from "react";
import { CHANNELS, getUserFromToken, TABLES } from "../auth";
import { useUiStore } from "../shared";
import { mentionsUser, teamChatOnScreen, useAccountMembers } from "../team";
import { notifyOs } from "./os";
import { openChannel } from "./realtime";
import type { AccountProviderProps } from "../presence";

function pageVisible(): boolean {
  return typeof document === "undefined" || document.visibilityState === "visible";
}

export function ChatBannersProvider({ accountId, children }: AccountProviderProps) {
  const { membersById } = useAccountMembers(accountId);
  const activeChatId = useUiStore((s) => s.activeChatId);
  const activeDmPartnerId = useUiStore((s) => s.activeDmPartnerId);
  const current = useRef({ membersById, activeChatId, activeDmPartnerId });
  current.current = { membersById, activeChatId, activeDmPartnerId };

  useEffect(() => {
    const user = getUserFromToken();
    if (!accountId || !user) return;
    const mentions = openChannel(`${CHANNELS.chatBannerMentions}${accountId}`, undefined, (channel) =>
      channel.on("postgres_changes", { event: "INSERT", schema: "public", table: TABLES.desktopMessages }, (change) => {
        const row = change.new as { sender_id?: string | null; chat_id?: string; content?: unknown };
        if (row.sender_id === user.id) return;
        const open = !!row.chat_id && row.chat_id === current.current.activeChatId && teamChatOnScreen(row.chat_id);
        if (open && pageVisible()) return;
        const content = row.content as { plaintext?: unknown } | null;
        const text =
          content && typeof content === "object" && typeof content.plaintext === "string" ? content.plaintext : null;
        if (text && mentionsUser(text, user.id, current.current.membersById)) {
          notifyOs("mention", "Mention", "You were mentioned in a chat").catch(() => undefined);
        }
      }),
    );
    const dms = openChannel(`${CHANNELS.chatBannerDms}${accountId}`, undefined, (channel) =>
      channel.on(
        "postgres_changes",
        {
          event: "INSERT",
          schema: "public",
          table: TABLES.desktopDirectMessages,
          filter: `recipient_id=eq.${user.id}`,
        },
        (change) => {
          const row = change.new as { sender_id?: string; recipient_id?: string };
          if (!row.sender_id || !row.recipient_id) return;
          if (row.sender_id === current.current.activeDmPartnerId && pageVisible()) return;
          notifyOs("direct_message", "New Message", "You have a new direct message").catch(() => undefined);
        },
      ),
    );
    return () => {
      mentions.stop();
      dms.stop();
    };
  }, [accountId]);

  return <>{children}</>;
}
