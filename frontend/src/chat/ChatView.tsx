// The AI chat screen: the chat list and the open conversation. The list
// shows at once; the conversation's code loads with the first open chat.
import { lazy, Suspense, useState } from "react";
import { useTranslation } from "react-i18next";
import { useUiStore } from "../shared";
import { ChatList } from "./ChatList";
import { useChats } from "./data";
import type { SenderName, ToolCallEntry } from "./Conversation";

const Conversation = lazy(() => import("./Conversation"));

// `senderName` names the other members of a shared chat (the team area knows them).
export default function ChatView({ senderName }: { senderName?: SenderName }) {
  const { t } = useTranslation();
  const activeChatId = useUiStore((s) => s.activeChatId);
  const accountId = useUiStore((s) => s.activeAccountId);
  const chats = useChats(accountId);
  const hasChats = (chats.data ?? []).length > 0;
  // tool runs stay listed whatever chat is open, for as long as the screen is shown
  const toolRuns = useState<ToolCallEntry[]>([]);
  return (
    <div className="flex h-full min-h-0">
      <ChatList />
      {activeChatId ? (
        <Suspense
          fallback={
            <section className="flex flex-1 items-center justify-center p-6 text-sm text-hs-text-muted">
              {t("common.loading")}
            </section>
          }
        >
          <Conversation key={activeChatId} chatId={activeChatId} toolRuns={toolRuns} senderName={senderName} />
        </Suspense>
      ) : (
        <section className="flex flex-1 items-center justify-center p-6 text-center text-sm text-hs-text-muted">
          {t(hasChats ? "chat.pickChat" : "chat.noChats")}
        </section>
      )}
    </div>
  );
}
