// The message formats and their WebCrypto steps: sealing a text to one ECDH
// P-256 public key (a one-off key pair, HKDF-SHA-256 with the one-off public
// key's 65 raw bytes as salt and "heathstall-e2ee-v1" as info, AES-256-GCM
// with a 12-byte random IV and no additional data), opening such an envelope
// with a device's private key, and AES-GCM under a chat's group key.

// A public key as WebCrypto exports it: kty "EC", crv "P-256", x, y (unpadded
// base64url), ext true and an empty key_ops.
export type PublicJwk = JsonWebKey;

export interface SealedEnvelope {
  ephemeral_pub: PublicJwk;
  iv: string;
  ciphertext: string;
}

export interface AesContent {
  iv: string;
  ciphertext: string;
}

const HKDF_INFO = new TextEncoder().encode("heathstall-e2ee-v1");
const ECDH = { name: "ECDH", namedCurve: "P-256" } as const;
const IV_BYTES = 12;

const subtle = () => globalThis.crypto.subtle;

// Standard base64 with padding.
export function bufferToBase64(bytes: ArrayBuffer | Uint8Array): string {
  const data = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let binary = "";
  const CHUNK = 0x8000;
  for (let i = 0; i < data.length; i += CHUNK) {
    binary += String.fromCharCode(...data.subarray(i, i + CHUNK));
  }
  return btoa(binary);
}

export function base64ToBuffer(text: string): Uint8Array<ArrayBuffer> {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

// HKDF over the 32-byte ECDH secret, salted with the one-off public key's raw form.
export async function deriveMessageKey(sharedSecret: ArrayBuffer, salt: BufferSource): Promise<CryptoKey> {
  const material = await subtle().importKey("raw", sharedSecret, "HKDF", false, ["deriveKey"]);
  return subtle().deriveKey(
    { name: "HKDF", hash: "SHA-256", salt, info: HKDF_INFO },
    material,
    { name: "AES-GCM", length: 256 },
    false,
    ["encrypt", "decrypt"],
  );
}

// Only the public members are taken, so a key row can never be read as a private key.
export function importPublicKeyJwk(jwk: PublicJwk): Promise<CryptoKey> {
  const { kty, crv, x, y } = jwk;
  return subtle().importKey("jwk", { kty, crv, x, y, ext: true }, ECDH, true, []);
}

export function importPrivateKeyJwk(jwk: JsonWebKey): Promise<CryptoKey> {
  return subtle().importKey("jwk", jwk, ECDH, false, ["deriveBits"]);
}

async function messageKey(privateKey: CryptoKey, publicKey: CryptoKey, ephemeralPublic: CryptoKey) {
  const shared = await subtle().deriveBits({ name: "ECDH", public: publicKey }, privateKey, 256);
  const salt = await subtle().exportKey("raw", ephemeralPublic);
  return deriveMessageKey(shared, salt);
}

export async function sealForPublicKey(text: string, recipient: PublicJwk): Promise<SealedEnvelope> {
  const ephemeral = (await subtle().generateKey(ECDH, true, ["deriveBits"])) as CryptoKeyPair;
  const recipientKey = await importPublicKeyJwk(recipient);
  const key = await messageKey(ephemeral.privateKey, recipientKey, ephemeral.publicKey);
  const iv = globalThis.crypto.getRandomValues(new Uint8Array(IV_BYTES));
  const ciphertext = await subtle().encrypt({ name: "AES-GCM", iv }, key, new TextEncoder().encode(text));
  return {
    ephemeral_pub: await subtle().exportKey("jwk", ephemeral.publicKey),
    iv: bufferToBase64(iv),
    ciphertext: bufferToBase64(ciphertext),
  };
}

// The plaintext bytes of an envelope sealed to this private key's public half.
export async function openEnvelope(envelope: SealedEnvelope, privateKey: CryptoKey): Promise<ArrayBuffer> {
  const ephemeral = await importPublicKeyJwk(envelope.ephemeral_pub);
  const key = await messageKey(privateKey, ephemeral, ephemeral);
  return subtle().decrypt(
    { name: "AES-GCM", iv: base64ToBuffer(envelope.iv) },
    key,
    base64ToBuffer(envelope.ciphertext),
  );
}

export async function openEnvelopeText(envelope: SealedEnvelope, privateKey: CryptoKey): Promise<string> {
  return new TextDecoder().decode(await openEnvelope(envelope, privateKey));
}

// A `wrapped_key`: an envelope whose plaintext is the chat's 32 raw key bytes.
export async function unwrapGroupKey(wrapped: SealedEnvelope, privateKey: CryptoKey): Promise<CryptoKey> {
  const raw = await openEnvelope(wrapped, privateKey);
  return subtle().importKey("raw", raw, { name: "AES-GCM" }, false, ["encrypt", "decrypt"]);
}

export async function aesEncrypt(text: string, key: CryptoKey): Promise<AesContent> {
  const iv = globalThis.crypto.getRandomValues(new Uint8Array(IV_BYTES));
  const ciphertext = await subtle().encrypt({ name: "AES-GCM", iv }, key, new TextEncoder().encode(text));
  return { iv: bufferToBase64(iv), ciphertext: bufferToBase64(ciphertext) };
}

export async function aesDecrypt(content: AesContent, key: CryptoKey): Promise<string> {
  const plain = await subtle().decrypt(
    { name: "AES-GCM", iv: base64ToBuffer(content.iv) },
    key,
    base64ToBuffer(content.ciphertext),
  );
  return new TextDecoder().decode(plain);
}

// A failed authentication tag or key operation.
export function isOperationError(error: unknown): boolean {
  return error !== null && typeof error === "object" && (error as { name?: unknown }).name === "OperationError";
}
