import { lazy } from "react";

export { useAccountMembers, useKnownMembers, toAccountMember, type AccountMember } from "./members";
export { displayNameOf, type DisplayName } from "./common";
export { MENTION_PATTERN, buildHandleIndex, parseMentions, mentionsUser, type Mention } from "./mentions";
export {
  dmKeys,
  dmConversationId,
  useDmConversations,
  useDmMessages,
  useDmRealtime,
  DmRealtime,
  receiveDm,
  useSendDm,
  useSendTeamMessage,
  sendDm,
  sendTeamMessage,
  INVALID_IDS_TEXT,
  type DirectMessage,
  type TeamMessage,
  type DmConversationSummary,
  type SendDmArgs,
  type SendTeamMessageArgs,
} from "./messages";
export { useChatMembers, useAddChatMember, useRemoveChatMember, chatMembersKey, type ChatMember } from "./chatMembers";
export { useMyPresence, usePresenceMap } from "./presence";
export { showTeamChat, teamChatOnScreen } from "./onScreen";

export const TeamChatScreen = lazy(() => import("./TeamChatScreen"));
