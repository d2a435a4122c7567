// End-to-end encryption of person-to-person messages (direct messages and team
// chats), done in the page with WebCrypto: ECDH P-256, HKDF-SHA-256 and
// AES-256-GCM. The senders call the encryption routines before a message goes
// to the outbox; the threads call the decryption routines to show it.
//
// What each encryption mode of an account protects (its `encryption_mode` in
// desktop_chat_settings; the tests in this folder hold each line):
//
// rls_only (the default, also for an account without a row): messages are
//   stored as {"plaintext": text}. Only the service's row rules keep other
//   users out; the service, and whoever runs or breaks into it, reads
//   everything.
//
// full_e2ee: a direct message is sealed on the sender's machine once for every
//   registered device of both parties, a team-chat message is encrypted under
//   the chat's group key. The service reads no message text. It still sees:
//   - who writes to whom, in which chat, and when;
//   - the size of every message, and the exact length of every direct message
//     (the sender reports it to the audit procedure
//     write_desktop_dm_audit_metadata);
//   - read marks (read_at).
//   And it can still:
//   - hand out keys it owns: device public keys and wrapped group keys are
//     taken from the data API unverified, so a device row or a group-key row
//     the service adds receives a readable copy of every later message;
//   - insert rows of its own: envelopes are not signed, so a plain or forged
//     row under any sender id is shown like any other (plain rows of an
//     encrypted chat are shown as history from before a mode switch);
//   - read AI traffic: requests to the AI proxy and its replies (also those
//     of team chats) are not end-to-end encrypted.
//
// compliance_e2ee: as full_e2ee, and every direct message is also sealed to the
//   account's compliance key (the map member "__compliance__"): whoever holds
//   that private key reads every direct message. Team chats get no copy.
//
// Keys on this machine: the device's private key lives in the vault
// "keys.stronghold", whose password is an item of the credential store; both
// are reachable by any code running in this page. The page keeps the imported
// private key (not extractable) and the opened group keys in memory for the
// session, and drops them at sign-out. Nothing here creates device keys, vault
// records, the device id or group keys: that provisioning lies outside the
// front end.
export {
  bufferToBase64,
  base64ToBuffer,
  deriveMessageKey,
  importPublicKeyJwk,
  importPrivateKeyJwk,
  sealForPublicKey,
  openEnvelope,
  openEnvelopeText,
  aesEncrypt,
  aesDecrypt,
  unwrapGroupKey,
  isOperationError,
  type SealedEnvelope,
  type AesContent,
  type PublicJwk,
} from "./envelope";
export {
  getDeviceId,
  getVaultPassword,
  loadDevicePrivateKey,
  vaultPath,
  DEVICE_CONFIG_FILE,
  DEVICE_ID_KEY,
  VAULT_FILE,
  VAULT_CLIENT,
  DEVICE_PRIVATE_KEY_RECORD,
  VAULT_PASSWORD_ITEM,
  DEVICE_NOT_REGISTERED,
  PRIVATE_KEY_NOT_FOUND,
} from "./device";
export {
  getEncryptionMode,
  encryptDmContent,
  encryptChatContent,
  decryptChatContent,
  decryptDmContent,
  dropSessionKeys,
  readAheadForAccount,
  readAheadForDm,
  readAheadForChat,
  COMPLIANCE_MEMBER,
  ENCRYPTED_UNAVAILABLE_TEXT,
  INTEGRITY_FAILED_TEXT,
  NO_DEVICE_KEYS_TEXT,
  NO_COMPLIANCE_KEY_TEXT,
  NO_GROUP_KEY_TEXT,
  MODE_UNREADABLE_TEXT,
  DEVICE_KEYS_UNREADABLE_TEXT,
  COMPLIANCE_KEY_UNREADABLE_TEXT,
  GROUP_KEY_UNREADABLE_TEXT,
  type EncryptionMode,
  type PlainContent,
  type DmDeviceMap,
  type DmContent,
  type ChatContent,
} from "./e2ee";
