import { lazy } from "react";

export { useCreateChat, type CreateChatArgs, type CreatedChat } from "./useCreateChat";
export {
  CHAT_COLUMNS,
  MESSAGE_COLUMNS,
  MESSAGE_PAGE_ROWS,
  PROVIDERS,
  FALLBACK_ANTHROPIC_MODELS,
  FALLBACK_OPENAI_MODELS,
  chatKeys,
  providerEntry,
  fallbackModels,
  useChats,
  useRenameChat,
  useDeleteChat,
  fetchChatMessages,
  useMessages,
  useMessagesRealtime,
  useChatSearch,
  togglePin,
  isPinned,
  listModels,
  fetchTenantProviders,
  useTenantProviders,
  type ProviderEntry,
} from "./data";
export { plaintextOf, contentText, readableText, toDisplayMessages } from "./readable";
export { Markdown, type MarkdownProps } from "./LazyMarkdown";
export { openableLink, openMarkdownLink } from "./links";
export type { Chat, Message, MessageContent, ChatSearchHit, ProviderModel, TenantProvider, DisplayMessage } from "./types";

export const ChatView = lazy(() => import("./ChatView"));
