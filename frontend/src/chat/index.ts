import { lazy } from "react";

export { useCreateChat, type CreateChatArgs, type CreatedChat } from "./useCreateChat";
export { pickerChoice, preselectProvider, type PickerChoice } from "./startChat";
export type { SenderName } from "./Conversation";
export {
  CHAT_COLUMNS,
  MESSAGE_COLUMNS,
  MESSAGE_PAGE_ROWS,
  chatKeys,
  useChats,
  useRenameChat,
  useDeleteChat,
  fetchChatMessages,
  useMessages,
  useMessagesRealtime,
  useChatSearch,
  togglePin,
  isPinned,
} from "./data";
export {
  useSendMessage,
  checkSkillProvider,
  streamOnce,
  streamWithRetry,
  isRetryableStreamError,
  popLastExchange,
  editAndTruncate,
  forkChat,
  buildSummarisePrompt,
  STREAM_MAX_RETRIES,
  STREAM_RETRY_DELAYS_MS,
  type SendMessageRequest,
  type SendMessageApi,
  type StreamCallbacks,
  type RateLimitInfo,
} from "./send";
export { CONTEXT_LIMITS, CONTEXT_WARN_FRACTION, estimateTokens, tokenUsage, contextUsage } from "./context";
export { parseToolCommand } from "./toolCommand";
export {
  buildProjectContext,
  formatBytes,
  filePieces,
  cutText,
  PROJECT_TEXT_MIME_TYPES,
  PROJECT_CONTEXT_MAX_CHARS,
  type DigestFile,
} from "./digest";
export { plaintextOf, contentText, readableText, readableNow, readableWith, toDisplayMessages } from "./readable";
export { Markdown, type MarkdownProps } from "./LazyMarkdown";
export { openableLink, openMarkdownLink } from "./links";
export type { Chat, Message, MessageContent, ChatSearchHit, DisplayMessage } from "./types";

export const ChatView = lazy(() => import("./ChatView"));
