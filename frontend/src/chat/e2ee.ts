// What the chat uses of message encryption: the account's mode and the
// stored form of a team-chat text and back.
import { ENCRYPTED_UNAVAILABLE_TEXT, INTEGRITY_FAILED_TEXT } from "../crypto";

export {
  getEncryptionMode,
  encryptChatContent,
  decryptChatContent,
  readAheadForChat,
  ENCRYPTED_UNAVAILABLE_TEXT,
} from "../crypto";

// Texts that stand for content this device cannot read.
export const PLACEHOLDER_TEXTS: ReadonlySet<string> = new Set([ENCRYPTED_UNAVAILABLE_TEXT, INTEGRITY_FAILED_TEXT]);
