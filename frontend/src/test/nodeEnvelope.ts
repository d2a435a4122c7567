// An independent implementation of the message envelope with node:crypto (not
// WebCrypto), for checking the page's envelopes from the outside: ECDH P-256,
// HKDF-SHA-256 (salt: the one-off public key's 65 raw bytes, info
// "heathstall-e2ee-v1"), AES-256-GCM with a 12-byte IV and the 16-byte tag
// after the ciphertext, base64 with padding.
import {
  createCipheriv,
  createDecipheriv,
  createPrivateKey,
  createPublicKey,
  diffieHellman,
  generateKeyPairSync,
  hkdfSync,
  randomBytes,
  type KeyObject,
} from "node:crypto";

const INFO = Buffer.from("heathstall-e2ee-v1", "utf8");

export interface NodeEnvelope {
  ephemeral_pub: JsonWebKey;
  iv: string;
  ciphertext: string;
}

function rawPublic(jwk: JsonWebKey): Buffer {
  return Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x!, "base64url"), Buffer.from(jwk.y!, "base64url")]);
}

function publicKey(jwk: JsonWebKey): KeyObject {
  return createPublicKey({ key: { kty: "EC", crv: "P-256", x: jwk.x, y: jwk.y }, format: "jwk" });
}

function privateKey(jwk: JsonWebKey): KeyObject {
  return createPrivateKey({ key: { kty: "EC", crv: "P-256", x: jwk.x, y: jwk.y, d: jwk.d }, format: "jwk" });
}

function messageKey(shared: Buffer, ephemeral: JsonWebKey): Buffer {
  return Buffer.from(hkdfSync("sha256", shared, rawPublic(ephemeral), INFO, 32));
}

export function gcmEncrypt(
  key: Buffer,
  plain: Buffer,
  iv: Buffer = randomBytes(12),
): { iv: string; ciphertext: string } {
  const cipher = createCipheriv("aes-256-gcm", key, iv);
  const body = Buffer.concat([cipher.update(plain), cipher.final(), cipher.getAuthTag()]);
  return { iv: iv.toString("base64"), ciphertext: body.toString("base64") };
}

export function gcmDecrypt(key: Buffer, content: { iv: string; ciphertext: string }): Buffer {
  const data = Buffer.from(content.ciphertext, "base64");
  const decipher = createDecipheriv("aes-256-gcm", key, Buffer.from(content.iv, "base64"));
  decipher.setAuthTag(data.subarray(data.length - 16));
  return Buffer.concat([decipher.update(data.subarray(0, data.length - 16)), decipher.final()]);
}

export function sealNode(plain: Buffer, recipient: JsonWebKey): NodeEnvelope {
  const pair = generateKeyPairSync("ec", { namedCurve: "P-256" });
  const ephemeral = pair.publicKey.export({ format: "jwk" }) as JsonWebKey;
  const shared = diffieHellman({ privateKey: pair.privateKey, publicKey: publicKey(recipient) });
  return {
    ephemeral_pub: { kty: "EC", crv: "P-256", x: ephemeral.x, y: ephemeral.y, ext: true, key_ops: [] },
    ...gcmEncrypt(messageKey(shared, ephemeral), plain),
  };
}

export function openNode(envelope: NodeEnvelope, recipientPrivate: JsonWebKey): Buffer {
  const shared = diffieHellman({
    privateKey: privateKey(recipientPrivate),
    publicKey: publicKey(envelope.ephemeral_pub),
  });
  return gcmDecrypt(messageKey(shared, envelope.ephemeral_pub), envelope);
}

export function newKeyPair(): { publicJwk: JsonWebKey; privateJwk: JsonWebKey } {
  const pair = generateKeyPairSync("ec", { namedCurve: "P-256" });
  const pub = pair.publicKey.export({ format: "jwk" }) as JsonWebKey;
  const priv = pair.privateKey.export({ format: "jwk" }) as JsonWebKey;
  return {
    publicJwk: { kty: "EC", crv: "P-256", x: pub.x, y: pub.y, ext: true, key_ops: [] },
    privateJwk: { kty: "EC", crv: "P-256", x: priv.x, y: priv.y, d: priv.d, ext: true, key_ops: ["deriveBits"] },
  };
}

// Flips one bit of a base64 value.
export function flipBit(base64: string, byte = 0, bit = 0): string {
  const data = Buffer.from(base64, "base64");
  data[byte] ^= 1 << bit;
  return data.toString("base64");
}
