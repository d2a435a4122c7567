// The chat's door to message encryption: the encryption mode of an account,
// and the stored form of a team-chat text and back. Plain content is handled
// here; encrypted content goes to the crypto area once it is part of the
// program. Until then an account that encrypts cannot send team-chat
// messages from here, and encrypted rows read as not available.
import { supabase, TABLES } from "../auth";

export const ENCRYPTED_UNAVAILABLE_TEXT = "[Encrypted — not available on this device]";
export const DECRYPTION_FAILED_TEXT = "[Encrypted — decryption failed: message integrity check failed]";

// Texts that stand for content this device cannot read.
export const PLACEHOLDER_TEXTS: ReadonlySet<string> = new Set([ENCRYPTED_UNAVAILABLE_TEXT, DECRYPTION_FAILED_TEXT]);

// The account's encryption mode ("rls_only" when it has none or it cannot be read).
export async function getEncryptionMode(accountId: string): Promise<string> {
  try {
    const { data, error } = await supabase
      .from(TABLES.desktopChatSettings)
      .select("encryption_mode")
      .eq("account_id", accountId)
      .maybeSingle();
    if (error || !data) return "rls_only";
    const mode = (data as { encryption_mode: unknown }).encryption_mode;
    return typeof mode === "string" ? mode : "rls_only";
  } catch {
    return "rls_only";
  }
}

// The stored form of a team-chat text in the account's mode.
export async function encryptChatContent(text: string, accountId: string, _chatId: string): Promise<object> {
  const mode = await getEncryptionMode(accountId);
  if (mode === "rls_only") return { plaintext: text };
  throw new Error("No group key available for this chat on this device");
}

// The readable text of stored team-chat content; never fails.
export async function decryptChatContent(content: unknown, _chatId: string): Promise<string> {
  const c = content as { plaintext?: unknown } | null;
  if (c !== null && typeof c === "object" && typeof c.plaintext === "string") return c.plaintext;
  return ENCRYPTED_UNAVAILABLE_TEXT;
}
