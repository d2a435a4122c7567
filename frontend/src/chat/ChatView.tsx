import { useTranslation } from "react-i18next";

// The AI chat screen (its chats, conversation and composer come with the chat area).
export default function ChatView() {
  const { t } = useTranslation();
  return (
    <section className="flex h-full flex-col items-center justify-center gap-2 p-6 text-center">
      <h1 className="text-lg font-semibold text-hs-text">{t("nav.aiChat")}</h1>
      <p className="text-sm text-hs-text-muted">{t("chat.noChats")}</p>
    </section>
  );
}
