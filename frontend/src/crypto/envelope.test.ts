// @vitest-environment node
// The envelope and group-key formats against an independent implementation
// (node:crypto) and a checked-in fixture made by it. UPDATE_FIXTURES=1 writes
// the fixture anew.
import { readFileSync, writeFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { flipBit, gcmDecrypt, gcmEncrypt, newKeyPair, openNode, sealNode } from "../test/nodeEnvelope";
import {
  aesDecrypt,
  aesEncrypt,
  base64ToBuffer,
  bufferToBase64,
  importPrivateKeyJwk,
  openEnvelopeText,
  sealForPublicKey,
  unwrapGroupKey,
  type SealedEnvelope,
} from "./envelope";

const FIXTURE = resolve(process.cwd(), "src/test/fixtures/e2ee-envelopes.json");

const TEXTS = ["hello", "Grüße — ✓ 日本語 🙂", "", "x".repeat(2_000)];

interface Fixture {
  comment: string;
  recipient: { publicJwk: JsonWebKey; privateJwk: JsonWebKey };
  envelopes: { text: string; envelope: SealedEnvelope }[];
  // bytes that are not UTF-8, and what they read as
  malformed: { envelope: SealedEnvelope; reads: string };
  groupKey: string;
  wrappedGroupKey: SealedEnvelope;
  groupMessages: { text: string; iv: string; ciphertext: string }[];
}

function makeFixture(): Fixture {
  const recipient = newKeyPair();
  const groupKey = Buffer.from(Array.from({ length: 32 }, (_, i) => (i * 37 + 11) & 0xff));
  return {
    comment: "TEST key material and envelopes made with node:crypto, for the page's envelope tests only.",
    recipient,
    envelopes: TEXTS.map((text) => ({ text, envelope: sealNode(Buffer.from(text, "utf8"), recipient.publicJwk) })),
    malformed: { envelope: sealNode(Buffer.from([0xff, 0xfe, 0x41]), recipient.publicJwk), reads: "\uFFFD\uFFFDA" },
    groupKey: groupKey.toString("base64"),
    wrappedGroupKey: sealNode(groupKey, recipient.publicJwk),
    groupMessages: TEXTS.map((text) => ({ text, ...gcmEncrypt(groupKey, Buffer.from(text, "utf8")) })),
  };
}

if (process.env.UPDATE_FIXTURES) {
  writeFileSync(FIXTURE, JSON.stringify(makeFixture(), null, 1) + "\n");
}
const fixture = JSON.parse(readFileSync(FIXTURE, "utf8")) as Fixture;

async function importGroupKey(base64: string) {
  return crypto.subtle.importKey("raw", base64ToBuffer(base64), { name: "AES-GCM" }, false, ["encrypt", "decrypt"]);
}

describe("base64", () => {
  it.each([
    [[], ""],
    [[0x66], "Zg=="],
    [[0x66, 0x6f], "Zm8="],
    [[0x66, 0x6f, 0x6f], "Zm9v"],
    [[0xfb, 0xff, 0xbf], "+/+/"],
  ])("%j is %s, both ways", (bytes, text) => {
    expect(bufferToBase64(new Uint8Array(bytes))).toBe(text);
    expect(Array.from(base64ToBuffer(text))).toEqual(bytes);
  });

  it("carries a large buffer", () => {
    const data = Uint8Array.from({ length: 200_000 - 7 }, (_, i) => (i * 31 + 7) & 0xff);
    expect(Buffer.from(bufferToBase64(data), "base64").equals(Buffer.from(data))).toBe(true);
  });
});

describe("sealing to a public key", () => {
  it.each(TEXTS.map((t) => [t.length > 20 ? `${t.length} characters` : JSON.stringify(t), t]))(
    "the independent opener reads what the page sealed: %s",
    async (_name, text) => {
      const envelope = await sealForPublicKey(text, fixture.recipient.publicJwk);
      expect(openNode(envelope, fixture.recipient.privateJwk).toString("utf8")).toBe(text);
    },
  );

  it("the envelope has the one-off key as WebCrypto exports it, a 12-byte IV and a 16-byte tag", async () => {
    const envelope = await sealForPublicKey("abc", fixture.recipient.publicJwk);
    expect(Object.keys(envelope)).toEqual(["ephemeral_pub", "iv", "ciphertext"]);
    const pub = envelope.ephemeral_pub;
    expect(pub).toMatchObject({ kty: "EC", crv: "P-256", ext: true, key_ops: [] });
    expect(pub).not.toHaveProperty("d");
    expect(pub.x).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(pub.y).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(base64ToBuffer(envelope.iv)).toHaveLength(12);
    expect(base64ToBuffer(envelope.ciphertext)).toHaveLength(3 + 16);
    expect(envelope.iv).toMatch(/^[A-Za-z0-9+/]+=*$/);
  });

  it("two envelopes of one text to one key share nothing", async () => {
    const a = await sealForPublicKey("same", fixture.recipient.publicJwk);
    const b = await sealForPublicKey("same", fixture.recipient.publicJwk);
    expect(a.ephemeral_pub.x).not.toBe(b.ephemeral_pub.x);
    expect(a.iv).not.toBe(b.iv);
    expect(a.ciphertext).not.toBe(b.ciphertext);
  });
});

describe("opening", () => {
  it("the page opens the fixture's envelopes, made by the independent sealer", async () => {
    const key = await importPrivateKeyJwk(fixture.recipient.privateJwk);
    for (const { text, envelope } of fixture.envelopes) {
      expect(await openEnvelopeText(envelope, key)).toBe(text);
      expect(openNode(envelope, fixture.recipient.privateJwk).toString("utf8")).toBe(text);
    }
  });

  it("bytes that are not UTF-8 read as replacement characters", async () => {
    const key = await importPrivateKeyJwk(fixture.recipient.privateJwk);
    expect(await openEnvelopeText(fixture.malformed.envelope, key)).toBe(fixture.malformed.reads);
  });

  it.each([
    ["the ciphertext's first bit", "ciphertext", 0, 0],
    ["a bit inside the tag", "ciphertext", -1, 7],
    ["a bit of the IV", "iv", 5, 3],
  ] as const)("one flipped bit (%s) fails authentication", async (_name, member, byte, bit) => {
    const key = await importPrivateKeyJwk(fixture.recipient.privateJwk);
    const envelope = fixture.envelopes[0].envelope;
    const length = base64ToBuffer(envelope[member]).length;
    const tampered = { ...envelope, [member]: flipBit(envelope[member], byte < 0 ? length + byte : byte, bit) };
    await expect(openEnvelopeText(tampered, key)).rejects.toMatchObject({ name: "OperationError" });
    expect(() => openNode(tampered, fixture.recipient.privateJwk)).toThrow();
  });

  it("another private key cannot open it", async () => {
    const other = await importPrivateKeyJwk(newKeyPair().privateJwk);
    await expect(openEnvelopeText(fixture.envelopes[0].envelope, other)).rejects.toMatchObject({
      name: "OperationError",
    });
  });
});

describe("group keys", () => {
  it("the wrapped key opens to the fixture's group key, usable both ways", async () => {
    const key = await unwrapGroupKey(fixture.wrappedGroupKey, await importPrivateKeyJwk(fixture.recipient.privateJwk));
    for (const m of fixture.groupMessages) expect(await aesDecrypt(m, key)).toBe(m.text);
    const mine = await aesEncrypt("from the page", key);
    expect(gcmDecrypt(Buffer.from(fixture.groupKey, "base64"), mine).toString("utf8")).toBe("from the page");
  });

  it("page and independent implementation agree on the content form", async () => {
    const key = await importGroupKey(fixture.groupKey);
    const content = await aesEncrypt("Grüße", key);
    expect(Object.keys(content)).toEqual(["iv", "ciphertext"]);
    expect(base64ToBuffer(content.iv)).toHaveLength(12);
    expect(base64ToBuffer(content.ciphertext)).toHaveLength(Buffer.byteLength("Grüße") + 16);
    expect(gcmDecrypt(Buffer.from(fixture.groupKey, "base64"), content).toString("utf8")).toBe("Grüße");
  });

  it("a flipped bit of a group message fails authentication", async () => {
    const key = await importGroupKey(fixture.groupKey);
    const m = fixture.groupMessages[1];
    await expect(aesDecrypt({ iv: m.iv, ciphertext: flipBit(m.ciphertext, 2, 1) }, key)).rejects.toMatchObject({
      name: "OperationError",
    });
  });
});
