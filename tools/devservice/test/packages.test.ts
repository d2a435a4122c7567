// The release feed: by default nothing newer than the program; a newer
// version when a test asks for one, whose download verifies, with
// node:crypto, against the public key text the dev profile trusts, as the
// updater reads it.
import { createPublicKey, verify } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import {
  APP_CONFIG_FILE,
  DEFAULT_RELEASE,
  FEED_PATH,
  RELEASE_CONTROL_PATH,
  TEST_KEY_FILE,
} from "../src/hosts/packages.js";
import { startService, type RunningService } from "./support/service.js";

vi.setConfig({ testTimeout: 30_000 });

let svc: RunningService;
beforeAll(async () => {
  svc = await startService();
}, 180_000);
afterAll(async () => svc?.stop());

interface Feed {
  version: string;
  notes: string;
  pub_date: string;
  platforms: Record<string, { url: string; signature: string }>;
}

// The first line of a minisign text that is not a comment, decoded.
function payloadLine(base64Text: string): Buffer {
  const text = Buffer.from(base64Text, "base64").toString("utf8");
  const line = text.split("\n").find((l) => l.trim() !== "" && !l.startsWith("untrusted comment:"))!;
  return Buffer.from(line, "base64");
}

const publicKeyText = (JSON.parse(readFileSync(TEST_KEY_FILE, "utf8")) as { publicKeyText: string }).publicKeyText;

// Verifies a download as the updater does: "Ed", the key id, then the signature over the file.
function verifiesWithTestKey(file: Buffer, signature: string): boolean {
  const pk = payloadLine(publicKeyText);
  const sig = payloadLine(signature);
  expect(pk.subarray(0, 2).toString()).toBe("Ed");
  expect(sig.length).toBe(74);
  expect(sig.subarray(0, 2).toString()).toBe("Ed");
  expect(sig.subarray(2, 10).equals(pk.subarray(2, 10))).toBe(true);
  const key = createPublicKey({
    key: { kty: "OKP", crv: "Ed25519", x: pk.subarray(10).toString("base64url") },
    format: "jwk",
  });
  return verify(null, file, key, sig.subarray(10));
}

const feed = async (): Promise<Feed> => {
  const r = await fetch(`${svc.origins.packages}${FEED_PATH}`);
  expect(r.status).toBe(200);
  return (await r.json()) as Feed;
};
const control = (method: string, body?: unknown) =>
  fetch(`${svc.origins.auth}${RELEASE_CONTROL_PATH}`, {
    method,
    ...(body ? { body: JSON.stringify(body), headers: { "Content-Type": "application/json" } } : {}),
  });

const programVersion = (JSON.parse(readFileSync(APP_CONFIG_FILE, "utf8")) as { package: { version: string } }).package
  .version;
const newer = (a: string, b: string) => a.localeCompare(b, undefined, { numeric: true }) > 0;

describe("release feed", () => {
  it("offers nothing by default: it names the version the program already is", async () => {
    const f = await feed();
    expect(f.version).toBe(programVersion);
    expect(DEFAULT_RELEASE.version).toBe(programVersion);
    expect(newer(f.version, programVersion)).toBe(false);
    // after a test's offer, the reset of the controls offers nothing again
    expect((await control("PUT", { version: "9.9.9" })).status).toBe(200);
    expect((await control("DELETE")).status).toBe(200);
    expect((await feed()).version).toBe(programVersion);
  });

  it("offers a newer version when asked, whose download verifies with the test key", async () => {
    expect((await control("PUT", { version: "1.9.8" })).status).toBe(200);
    const f = await feed();
    expect(f.version).toBe("1.9.8");
    expect(newer(f.version, programVersion)).toBe(true);
    expect(Number.isNaN(Date.parse(f.pub_date))).toBe(false);
    const linux = f.platforms["linux-x86_64"]!;
    expect(linux.url.startsWith(`${svc.origins.packages}/`)).toBe(true);
    const download = await fetch(linux.url);
    expect(download.status).toBe(200);
    const bytes = Buffer.from(await download.arrayBuffer());
    expect(bytes.length).toBeGreaterThan(0);
    expect(verifiesWithTestKey(bytes, linux.signature)).toBe(true);
    expect(verifiesWithTestKey(Buffer.concat([bytes, Buffer.from("x")]), linux.signature)).toBe(false);
    expect(Buffer.from(linux.signature, "base64").toString()).toMatch(
      /^untrusted comment: .*\n[A-Za-z0-9+/=]+\ntrusted comment: .*\n[A-Za-z0-9+/=]+\n$/,
    );
    expect((await control("DELETE")).status).toBe(200);
  });

  it("the test controls serve another file and version, and restore the defaults", async () => {
    const file = join(svc.dataDir, "next-build.bin");
    writeFileSync(file, Buffer.from("the next build of the program\n"));
    const put = await control("PUT", { version: "2.0.0", file, notes: "Big changes" });
    expect(put.status).toBe(200);
    const f = await feed();
    expect(f).toMatchObject({ version: "2.0.0", notes: "Big changes" });
    const linux = f.platforms["linux-x86_64"]!;
    const bytes = Buffer.from(await (await fetch(linux.url)).arrayBuffer());
    expect(bytes.toString()).toBe("the next build of the program\n");
    expect(verifiesWithTestKey(bytes, linux.signature)).toBe(true);
    // The file is read afresh: a rebuilt file is what the feed signs next.
    writeFileSync(file, Buffer.from("rebuilt\n"));
    const again = (await feed()).platforms["linux-x86_64"]!;
    expect(verifiesWithTestKey(Buffer.from("rebuilt\n"), again.signature)).toBe(true);
    expect((await fetch(linux.url.replace("2.0.0", "1.9.6"))).status).toBe(404);

    for (const bad of [
      { version: "latest" },
      { file: "relative/path" },
      { file: join(svc.dataDir, "missing") },
      { pub_date: "soon" },
    ]) {
      expect((await control("PUT", bad)).status, JSON.stringify(bad)).toBe(400);
    }
    expect((await control("DELETE")).status).toBe(200);
    expect((await feed()).version).toBe(DEFAULT_RELEASE.version);
  });
});
