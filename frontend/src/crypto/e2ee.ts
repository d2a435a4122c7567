// Message content by the account's encryption mode: plain {plaintext}, the
// direct-message device map of sealed envelopes (plus "__compliance__" in the
// compliance mode), or {iv, ciphertext} under a team chat's group key; and
// the display text of stored content.
import { failFast, onSessionEnd, readFreshOrKnown, subscribe, supabase, TABLES } from "../auth";
import { getDeviceId, loadDevicePrivateKey } from "./device";
import {
  aesDecrypt,
  aesEncrypt,
  importPrivateKeyJwk,
  isOperationError,
  openEnvelopeText,
  sealForPublicKey,
  unwrapGroupKey,
  type AesContent,
  type PublicJwk,
  type SealedEnvelope,
} from "./envelope";

export type EncryptionMode = "rls_only" | "full_e2ee" | "compliance_e2ee" | (string & {});

export interface PlainContent {
  plaintext: string;
}
export type DmDeviceMap = Record<string, SealedEnvelope>;
export type DmContent = PlainContent | DmDeviceMap;
export type ChatContent = PlainContent | AesContent;

export const COMPLIANCE_MEMBER = "__compliance__";
export const ENCRYPTED_UNAVAILABLE_TEXT = "[Encrypted — not available on this device]";
export const INTEGRITY_FAILED_TEXT = "[Encrypted — decryption failed: message integrity check failed]";
export const NO_DEVICE_KEYS_TEXT =
  "Cannot send encrypted message: no registered device keys found for sender or recipient. Both parties must sign in on the desktop app to register their encryption keys before exchanging encrypted messages.";
export const NO_COMPLIANCE_KEY_TEXT =
  "Compliance key not found. Mode 3 requires a provisioned compliance key. Contact your workspace owner to provision a compliance key.";
export const NO_GROUP_KEY_TEXT = "No group key available for this chat on this device";
export const MODE_UNREADABLE_TEXT = "Cannot send: the account's encryption mode could not be read";
export const DEVICE_KEYS_UNREADABLE_TEXT = "Cannot send: the encryption keys of this conversation could not be read";
export const COMPLIANCE_KEY_UNREADABLE_TEXT = "Cannot send: the account's compliance key could not be read";
export const GROUP_KEY_UNREADABLE_TEXT = "Cannot send: this chat's group key could not be read";

// ---- what the session keeps ----
//
// The vault is opened (one key derivation, a large fraction of a second) once
// per session: the imported private key (not extractable) is kept, shared by
// every caller while it loads; a failed load is not kept. Group keys are kept
// per (chat, wrapped key), so a new or rotated wrapped key is opened anew.
// Everything is dropped at the end of a session. What is read from the data
// API (the mode, device keys, the compliance key, group-key rows) is read
// fail-fast and falls back to the value last read in the session (auth's
// known reads).

interface HeldKey {
  promise: Promise<CryptoKey>;
  // loaded and imported
  ready: boolean;
  // loaded again because the held key failed an operation: not re-read once more
  reread: boolean;
}

let privateKey: HeldKey | null = null;
const groupKeys = new Map<string, Promise<CryptoKey>>();
const inFlight = new Map<string, Promise<unknown>>();

export function dropSessionKeys(): void {
  privateKey = null;
  groupKeys.clear();
  inFlight.clear();
}

onSessionEnd(dropSessionKeys);
subscribe("signed-in", dropSessionKeys);

// Callers that meet while the same read is running share it.
function shared<T>(key: string, read: () => Promise<T>): Promise<T> {
  const running = inFlight.get(key) as Promise<T> | undefined;
  if (running) return running;
  const attempt = read().finally(() => {
    if (inFlight.get(key) === attempt) inFlight.delete(key);
  });
  inFlight.set(key, attempt);
  return attempt;
}

function holdPrivateKey(reread: boolean): HeldKey {
  const held: HeldKey = { promise: loadDevicePrivateKey().then(importPrivateKeyJwk), ready: false, reread };
  privateKey = held;
  held.promise.then(
    () => {
      held.ready = true;
    },
    () => {
      if (privateKey === held) privateKey = null;
    },
  );
  return held;
}

// Runs `run` with this device's private key. When a key that was already
// held before this call fails its key operation, the vault is read once more
// (the device may have been provisioned anew) and `run` runs again with the
// new key; a key read again is not read a third time in the session, so
// forged envelopes cannot make the page open the vault over and over.
async function withPrivateKey<T>(run: (key: CryptoKey) => Promise<T>): Promise<T> {
  const earlier = privateKey;
  const held = earlier ?? holdPrivateKey(false);
  const mayReread = earlier !== null && earlier.ready && !earlier.reread;
  const key = await held.promise;
  try {
    return await run(key);
  } catch (err) {
    if (!isOperationError(err) || !mayReread) throw err;
    const next = privateKey === held || privateKey === null ? holdPrivateKey(true) : privateKey;
    return run(await next.promise);
  }
}

function wrappedKeyId(chatId: string, wrapped: SealedEnvelope): string {
  return `${chatId}\u0000${wrapped.iv}\u0000${wrapped.ciphertext}`;
}

function groupKeyFor(chatId: string, wrapped: SealedEnvelope): Promise<CryptoKey> {
  const id = wrappedKeyId(chatId, wrapped);
  let key = groupKeys.get(id);
  if (!key) {
    const opening = withPrivateKey((k) => unwrapGroupKey(wrapped, k));
    groupKeys.set(id, opening);
    opening.catch(() => {
      if (groupKeys.get(id) === opening) groupKeys.delete(id);
    });
    key = opening;
  }
  return key;
}

function deviceId(): Promise<string> {
  return shared("device-id", getDeviceId);
}

// This device's wrapped group key of the chat, or null when there is none
// (an answer without a row). A read that fails with nothing kept throws.
function wrappedGroupKey(chatId: string, device: string): Promise<SealedEnvelope | null> {
  const name = `group-key\u0000${chatId}\u0000${device}`;
  return shared(name, () =>
    readFreshOrKnown(name, async (signal) => {
      const { data, error } = await failFast(
        supabase.from(TABLES.desktopChatGroupKeys).select("wrapped_key").eq("chat_id", chatId).eq("device_id", device),
        signal,
      ).maybeSingle();
      if (error) throw new Error(error.message);
      const wrapped = (data as { wrapped_key?: unknown } | null)?.wrapped_key;
      return wrapped && typeof wrapped === "object" ? (wrapped as SealedEnvelope) : null;
    }),
  );
}

// ---- the mode ----

// Only an answer decides: no row or a null value is "rls_only". A failed read
// falls back to the mode last read for the account in this session, and
// without one the send fails, so a passing fault never sends plain text in an
// encrypted account.
export async function getEncryptionMode(accountId: string): Promise<EncryptionMode> {
  try {
    return await readFreshOrKnown(`encryption-mode\u0000${accountId}`, async (signal): Promise<EncryptionMode> => {
      const { data, error } = await failFast(
        supabase.from(TABLES.desktopChatSettings).select("encryption_mode").eq("account_id", accountId),
        signal,
      ).maybeSingle();
      if (error) throw new Error(error.message);
      const value = (data as { encryption_mode?: unknown } | null)?.encryption_mode;
      return typeof value === "string" ? value : "rls_only";
    });
  } catch {
    throw new Error(MODE_UNREADABLE_TEXT);
  }
}

// ---- sending ----

interface DeviceKeyRow {
  device_id: string;
  public_key: PublicJwk;
  user_id: string;
}

// The valid device keys of both parties (no account filter). A failed read
// is never "no keys": it falls back to the keys last read, or fails.
function deviceKeys(senderId: string, recipientId: string): Promise<DeviceKeyRow[]> {
  const pair = [senderId, recipientId].sort().join(":");
  return readFreshOrKnown(`device-keys\u0000${pair}`, async (signal) => {
    const { data, error } = await failFast(
      supabase
        .from(TABLES.desktopUserDeviceKeys)
        .select("device_id, public_key, user_id")
        .in("user_id", [senderId, recipientId])
        .is("revoked_at", null),
      signal,
    );
    if (error) throw new Error(error.message);
    return (data ?? []) as DeviceKeyRow[];
  }).catch(() => {
    throw new Error(DEVICE_KEYS_UNREADABLE_TEXT);
  });
}

// The account's compliance public key, or null when the account has none.
function complianceKeyOf(accountId: string): Promise<PublicJwk | null> {
  return readFreshOrKnown(`compliance-key\u0000${accountId}`, async (signal) => {
    const { data, error } = await failFast(
      supabase.from(TABLES.desktopAccountComplianceKeys).select("public_key").eq("account_id", accountId),
      signal,
    ).maybeSingle();
    if (error) throw new Error(error.message);
    return (data as { public_key?: PublicJwk } | null)?.public_key ?? null;
  }).catch(() => {
    throw new Error(COMPLIANCE_KEY_UNREADABLE_TEXT);
  });
}

export async function encryptDmContent(
  text: string,
  accountId: string,
  senderId: string,
  recipientId: string,
): Promise<DmContent> {
  const mode = await getEncryptionMode(accountId);
  if (mode === "rls_only") return { plaintext: text };
  const compliance = mode === "compliance_e2ee";
  const keys = deviceKeys(senderId, recipientId);
  const complianceKey = compliance ? complianceKeyOf(accountId) : Promise.resolve(null);
  // both reads run together; neither rejection is left unhandled
  void complianceKey.catch(() => undefined);
  const rows = await keys;
  // Sealed for the sender alone, the recipient could never read it.
  if (!rows.some((r) => r.user_id === recipientId)) throw new Error(NO_DEVICE_KEYS_TEXT);
  const compliancePublic = await complianceKey;
  if (compliance && !compliancePublic) throw new Error(NO_COMPLIANCE_KEY_TEXT);

  // Each envelope has its own one-off key pair and IV; the map keeps the
  // query's order and a later row of a device id replaces the earlier one.
  // The marks time the sealing alone for the front-end benchmark.
  performance.mark("hs:dm-seal-start", { detail: { envelopes: rows.length + (compliance ? 1 : 0) } });
  const sealed = await Promise.all(rows.map((r) => sealForPublicKey(text, r.public_key)));
  const map: DmDeviceMap = {};
  rows.forEach((r, i) => {
    map[r.device_id] = sealed[i];
  });
  if (compliance) {
    delete map[COMPLIANCE_MEMBER];
    map[COMPLIANCE_MEMBER] = await sealForPublicKey(text, compliancePublic!);
  }
  performance.mark("hs:dm-seal-done");
  return map;
}

export async function encryptChatContent(text: string, accountId: string, chatId: string): Promise<ChatContent> {
  const mode = await getEncryptionMode(accountId);
  if (mode === "rls_only") return { plaintext: text };
  const device = await deviceId();
  const wrapped = await wrappedGroupKey(chatId, device).catch(() => {
    throw new Error(GROUP_KEY_UNREADABLE_TEXT);
  });
  if (!wrapped) throw new Error(NO_GROUP_KEY_TEXT);
  return aesEncrypt(text, await groupKeyFor(chatId, wrapped));
}

// ---- reading ahead ----
//
// What a send will read (the mode, the device keys, the compliance key, a
// team chat's group key), read when the account is chosen and when a
// conversation opens, so that the first send after the network has gone
// finds the values kept like any later one. Failures change nothing: the
// send reads again and says what it could not read.

// The account's mode and, in the compliance mode, its compliance key.
export async function readAheadForAccount(accountId: string): Promise<void> {
  try {
    if ((await getEncryptionMode(accountId)) === "compliance_e2ee") await complianceKeyOf(accountId);
  } catch {
    // the send reads again
  }
}

// What a direct message between the two users in the account reads.
export async function readAheadForDm(accountId: string, senderId: string, recipientId: string): Promise<void> {
  try {
    const mode = await getEncryptionMode(accountId);
    if (mode === "rls_only") return;
    await Promise.allSettled([
      deviceKeys(senderId, recipientId),
      mode === "compliance_e2ee" ? complianceKeyOf(accountId) : Promise.resolve(null),
    ]);
  } catch {
    // the send reads again
  }
}

// What a message of the chat (of that account) reads: the mode and, when it
// encrypts, this device's group key of the chat.
export async function readAheadForChat(accountId: string, chatId: string): Promise<void> {
  try {
    if ((await getEncryptionMode(accountId)) === "rls_only") return;
    await wrappedGroupKey(chatId, await deviceId());
  } catch {
    // the send reads again
  }
}

// ---- display ----

function plainText(content: unknown): string | null {
  if (content !== null && typeof content === "object") {
    const plaintext = (content as { plaintext?: unknown }).plaintext;
    if (typeof plaintext === "string") return plaintext;
  }
  return null;
}

function nonEmptyText(value: unknown): value is string {
  return typeof value === "string" && value !== "";
}

function failureText(err: unknown): string {
  return isOperationError(err) ? INTEGRITY_FAILED_TEXT : ENCRYPTED_UNAVAILABLE_TEXT;
}

// The display text of a team-chat message; never fails.
export async function decryptChatContent(content: unknown, chatId: string): Promise<string> {
  const plain = plainText(content);
  if (plain !== null) return plain;
  const c = (content ?? {}) as Partial<AesContent>;
  if (!nonEmptyText(c.iv) || !nonEmptyText(c.ciphertext)) return ENCRYPTED_UNAVAILABLE_TEXT;
  try {
    const device = await deviceId();
    const wrapped = await wrappedGroupKey(chatId, device);
    if (!wrapped) return ENCRYPTED_UNAVAILABLE_TEXT;
    return await aesDecrypt({ iv: c.iv, ciphertext: c.ciphertext }, await groupKeyFor(chatId, wrapped));
  } catch (err) {
    return failureText(err);
  }
}

// The display text of a direct message: the plain text, a stored JSON
// string, or this device's envelope of the device map opened with the
// device's private key; never fails.
export async function decryptDmContent(content: unknown): Promise<string> {
  if (typeof content === "string") return content;
  const plain = plainText(content);
  if (plain !== null) return plain;
  if (content === null || typeof content !== "object") return ENCRYPTED_UNAVAILABLE_TEXT;
  try {
    const device = await deviceId();
    const entry = (content as Record<string, unknown>)[device] as Partial<SealedEnvelope> | undefined;
    if (!entry || typeof entry !== "object" || !entry.ephemeral_pub) return ENCRYPTED_UNAVAILABLE_TEXT;
    if (!nonEmptyText(entry.iv) || !nonEmptyText(entry.ciphertext)) return ENCRYPTED_UNAVAILABLE_TEXT;
    const envelope = entry as SealedEnvelope;
    return await withPrivateKey((key) => openEnvelopeText(envelope, key));
  } catch (err) {
    return failureText(err);
  }
}
