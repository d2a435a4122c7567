// Deterministic key material of the seed: ECDH P-256 device and compliance
// keys, per-chat AES-256-GCM group keys, and the sealed envelopes the app
// opens (ephemeral ECDH P-256, HKDF-SHA-256 with the raw ephemeral key as salt
// and "heathstall-e2ee-v1" as info, AES-256-GCM with no additional data).
//
// Everything derives from a label, so a fresh seed always holds the same keys
// and tests hold the private halves (seed/device-keys.json). These keys are
// test fixtures of the development service only.
import { createCipheriv, createDecipheriv, createECDH, createHash, createHmac, hkdfSync } from "node:crypto";

const SEED_SECRET = "heathstall-devservice-seed-v1";
const HKDF_INFO = "heathstall-e2ee-v1";
// Order of the P-256 group.
const P256_N = BigInt("0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");

export interface PublicJwk {
  kty: "EC";
  crv: "P-256";
  x: string;
  y: string;
  ext: true;
  key_ops: string[];
}

export interface PrivateJwk extends PublicJwk {
  d: string;
}

export interface KeyPair {
  publicJwk: PublicJwk;
  privateJwk: PrivateJwk;
  // 65 bytes: 0x04, X, Y.
  raw: Buffer;
  fingerprint: string;
}

export interface Envelope {
  ephemeral_pub: PublicJwk;
  iv: string;
  ciphertext: string;
}

function b64url(b: Buffer): string {
  return b.toString("base64url");
}

function derive(label: string, length = 32): Buffer {
  return createHmac("sha256", SEED_SECRET).update(label).digest().subarray(0, length);
}

function scalarFor(label: string): Buffer {
  for (let i = 0; ; i++) {
    const d = derive(`${label}#${i}`);
    const n = BigInt("0x" + d.toString("hex"));
    if (n > 0n && n < P256_N) return d;
  }
}

function fromScalar(d: Buffer): KeyPair {
  const ecdh = createECDH("prime256v1");
  ecdh.setPrivateKey(d);
  const raw = ecdh.getPublicKey();
  const x = b64url(raw.subarray(1, 33));
  const y = b64url(raw.subarray(33, 65));
  return {
    publicJwk: { kty: "EC", crv: "P-256", x, y, ext: true, key_ops: [] },
    privateJwk: { kty: "EC", crv: "P-256", x, y, d: b64url(d), ext: true, key_ops: ["deriveBits"] },
    raw,
    fingerprint: fingerprintOf(raw),
  };
}

// The key pair named by a label ("device:demo-laptop", "compliance:<account>").
export function keyPairFor(label: string): KeyPair {
  return fromScalar(scalarFor(label));
}

// SHA-256 of the raw public key, in hex pairs.
export function fingerprintOf(raw: Buffer): string {
  return createHash("sha256").update(raw).digest("hex").match(/../g)!.slice(0, 16).join(":");
}

export function rawOfJwk(jwk: { x: string; y: string }): Buffer {
  return Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, "base64url"), Buffer.from(jwk.y, "base64url")]);
}

// The 32-byte group key of a chat.
export function groupKeyFor(chatId: string): Buffer {
  return derive(`group:${chatId}`);
}

function messageKey(shared: Buffer, salt: Buffer): Buffer {
  return Buffer.from(hkdfSync("sha256", shared, salt, HKDF_INFO, 32));
}

function aesGcm(key: Buffer, iv: Buffer, plain: Buffer): Buffer {
  const c = createCipheriv("aes-256-gcm", key, iv);
  return Buffer.concat([c.update(plain), c.final(), c.getAuthTag()]);
}

function aesGcmOpen(key: Buffer, iv: Buffer, sealed: Buffer): Buffer {
  const d = createDecipheriv("aes-256-gcm", key, iv);
  d.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([d.update(sealed.subarray(0, sealed.length - 16)), d.final()]);
}

// Seals bytes to a public key; `label` makes the ephemeral key and the IV.
export function sealFor(plain: Buffer, recipient: PublicJwk, label: string): Envelope {
  const ephemeral = keyPairFor(`ephemeral:${label}`);
  const ecdh = createECDH("prime256v1");
  ecdh.setPrivateKey(Buffer.from(ephemeral.privateJwk.d, "base64url"));
  const shared = ecdh.computeSecret(rawOfJwk(recipient));
  const key = messageKey(shared, ephemeral.raw);
  const iv = derive(`iv:${label}`, 12);
  return {
    ephemeral_pub: ephemeral.publicJwk,
    iv: iv.toString("base64"),
    ciphertext: aesGcm(key, iv, plain).toString("base64"),
  };
}

// Opens an envelope with a private key (what a device does).
export function openEnvelope(envelope: Envelope, privateJwk: PrivateJwk): Buffer {
  const ecdh = createECDH("prime256v1");
  ecdh.setPrivateKey(Buffer.from(privateJwk.d, "base64url"));
  const ephemeralRaw = rawOfJwk(envelope.ephemeral_pub);
  const shared = ecdh.computeSecret(ephemeralRaw);
  const key = messageKey(shared, ephemeralRaw);
  return aesGcmOpen(key, Buffer.from(envelope.iv, "base64"), Buffer.from(envelope.ciphertext, "base64"));
}

// Team-chat content under a group key.
export function encryptWithGroupKey(text: string, groupKey: Buffer, label: string): { iv: string; ciphertext: string } {
  const iv = derive(`chat-iv:${label}`, 12);
  return { iv: iv.toString("base64"), ciphertext: aesGcm(groupKey, iv, Buffer.from(text, "utf8")).toString("base64") };
}

export function decryptWithGroupKey(content: { iv: string; ciphertext: string }, groupKey: Buffer): string {
  return aesGcmOpen(groupKey, Buffer.from(content.iv, "base64"), Buffer.from(content.ciphertext, "base64")).toString("utf8");
}
