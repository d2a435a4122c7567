// Which team chats are on screen now. The UI store's active chat outlives the
// thread that shows it (the DMs tab, another screen), so whether a chat is
// actually in front of the user is kept here, by the thread while it is drawn.
import { useEffect } from "react";

const shown = new Map<string, number>();

// Marks the chat as on screen until the returned function is called.
export function showTeamChat(chatId: string): () => void {
  shown.set(chatId, (shown.get(chatId) ?? 0) + 1);
  let released = false;
  return () => {
    if (released) return;
    released = true;
    const left = (shown.get(chatId) ?? 1) - 1;
    if (left > 0) shown.set(chatId, left);
    else shown.delete(chatId);
  };
}

export function teamChatOnScreen(chatId: string): boolean {
  return shown.has(chatId);
}

// The chat (or none) is on screen while the calling component is mounted.
export function useShownTeamChat(chatId: string | null): void {
  useEffect(() => (chatId ? showTeamChat(chatId) : undefined), [chatId]);
}
