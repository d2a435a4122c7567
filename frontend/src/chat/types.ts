// The records of the chat tables as the data API returns them.

// One row of desktop_chats.
export interface Chat {
  id: string;
  account_id: string;
  owner_id: string;
  project_id: string | null;
  title: string;
  is_team_chat: boolean;
  created_at: string;
  updated_at: string;
}

// Stored message content: {plaintext} when readable, {iv, ciphertext} when
// encrypted under the chat's group key.
export type MessageContent = { plaintext: string } | { iv: string; ciphertext: string } | Record<string, unknown>;

// One row of desktop_messages.
export interface Message {
  id: string;
  chat_id: string;
  sender_id: string | null;
  content: MessageContent | unknown;
  role: string;
  tokens_used: number | null;
  provider: string | null;
  model: string | null;
  created_at: string;
}

// One hit of the message search.
export interface ChatSearchHit {
  messageId: string;
  chatId: string;
  chatTitle: string;
  content: string;
  role: string;
  createdAt: string;
}

// A message as the chat view shows it.
export interface DisplayMessage {
  id: string;
  content: string;
  role: string;
  createdAt: string;
  // who wrote it (none for an AI reply)
  senderId?: string;
  // a question not stored yet, or whose queued request still waits
  pending?: boolean;
  // that request's outbox row
  outboxId?: string;
  // the outbox's listing at start showed that row failed, with this error
  listedError?: string;
  // a streamed reply kept until the service stores it
  unsaved?: boolean;
}
