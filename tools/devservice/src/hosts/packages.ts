// The package host's release feed: latest.json naming a version, and the
// download it names, signed with the TEST key in
// fixtures/release-test-key.json as the desktop's updater checks it
// (minisign's legacy Ed25519 signature over the file, as base64 of the
// signature file's text).
//
// What is offered, and the bytes served:
// - by default nothing new: the feed names the version the program already
//   is (config/app.json's package version, 1.9.7), so the updater finds no
//   update; the file is a small stand-in (a shell script that says what it
//   is);
// - at start, the environment variables HEATHSTALL_DEV_RELEASE_VERSION,
//   HEATHSTALL_DEV_RELEASE_NOTES and HEATHSTALL_DEV_RELEASE_FILE (an absolute
//   path whose bytes are served instead, read afresh on each request) replace
//   those defaults;
// - with --test-controls, /__dev/release on the auth origin: PUT JSON
//   {version?, notes?, pub_date?, file?} changes them (a newer version is an
//   offer), DELETE restores the start values, GET answers them.
import { createPrivateKey, sign, type KeyObject } from "node:crypto";
import { readFileSync } from "node:fs";
import { readFile, stat } from "node:fs/promises";
import type { IncomingMessage, ServerResponse } from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { HttpError, readJson, sendJson } from "../http.js";
import type { Ctx, Handler, HostName, HostRouter, ServiceModule } from "../types.js";

export const FEED_PATH = "/api/packages/heathstall/generic/heathstall-desktop/latest/latest.json";
const DOWNLOAD_PREFIX = "/api/packages/heathstall/generic/heathstall-desktop/";
export const RELEASE_CONTROL_PATH = "/__dev/release";
export const TARGETS = ["linux-x86_64", "linux-aarch64"] as const;
const VERSION_SHAPE = /^\d+\.\d+\.\d+(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?$/;

export interface ReleaseSetting {
  version: string;
  notes: string;
  pub_date: string;
  // Absolute path of the bytes to serve; null serves the stand-in file.
  file: string | null;
}

const here = path.dirname(fileURLToPath(import.meta.url));
export const APP_CONFIG_FILE = path.resolve(here, "../../../../config/app.json");
const FALLBACK_PROGRAM_VERSION = "1.9.7";

// The version of the program this tree builds.
export function programVersion(): string {
  try {
    const v = (JSON.parse(readFileSync(APP_CONFIG_FILE, "utf8")) as { package?: { version?: unknown } }).package
      ?.version;
    if (typeof v === "string" && VERSION_SHAPE.test(v)) return v;
  } catch {
    // a copy of the service without the tree around it
  }
  return FALLBACK_PROGRAM_VERSION;
}

export const DEFAULT_RELEASE: ReleaseSetting = {
  version: programVersion(),
  notes:
    "No update: the development service's feed names the version the program already is. A test asks for an update through /__dev/release.",
  pub_date: "2025-10-01T09:00:00Z",
  file: null,
};

export const standInFile = (version: string): Buffer =>
  Buffer.from(
    `#!/bin/sh\necho "HeathStall Desktop ${version}: the development service's stand-in update, not a real program."\n`,
  );

interface TestKey {
  keyId: string;
  secretKey: string;
  publicKeyText: string;
}

export const TEST_KEY_FILE = path.resolve(here, "../../fixtures/release-test-key.json");

export function loadTestKey(): { keyId: Buffer; privateKey: KeyObject; publicKeyText: string } {
  const k = JSON.parse(readFileSync(TEST_KEY_FILE, "utf8")) as TestKey;
  const secret = Buffer.from(k.secretKey, "base64");
  const privateKey = createPrivateKey({
    key: {
      kty: "OKP",
      crv: "Ed25519",
      d: secret.subarray(0, 32).toString("base64url"),
      x: secret.subarray(32).toString("base64url"),
    },
    format: "jwk",
  });
  return { keyId: Buffer.from(k.keyId, "hex"), privateKey, publicKeyText: k.publicKeyText };
}

// The signature text the updater reads: base64 of a minisign signature file.
export function signatureOf(
  data: Buffer,
  fileName: string,
  key: { keyId: Buffer; privateKey: KeyObject },
  timestamp: number,
): string {
  const sig = sign(null, data, key.privateKey);
  const trusted = `timestamp:${timestamp}\tfile:${fileName}`;
  const global = sign(null, Buffer.concat([sig, Buffer.from(trusted)]), key.privateKey);
  const text =
    "untrusted comment: signature from the HeathStall development service's TEST key\n" +
    `${Buffer.concat([Buffer.from("Ed"), key.keyId, sig]).toString("base64")}\n` +
    `trusted comment: ${trusted}\n` +
    `${global.toString("base64")}\n`;
  return Buffer.from(text).toString("base64");
}

function initialSetting(): ReleaseSetting {
  const env = process.env;
  return {
    ...DEFAULT_RELEASE,
    ...(env.HEATHSTALL_DEV_RELEASE_VERSION ? { version: env.HEATHSTALL_DEV_RELEASE_VERSION } : {}),
    ...(env.HEATHSTALL_DEV_RELEASE_NOTES ? { notes: env.HEATHSTALL_DEV_RELEASE_NOTES } : {}),
    ...(env.HEATHSTALL_DEV_RELEASE_FILE ? { file: env.HEATHSTALL_DEV_RELEASE_FILE } : {}),
  };
}

export type PackagesModule = ServiceModule & { releaseControl: Handler; setting(): ReleaseSetting };

export function createPackages(): PackagesModule {
  const key = loadTestKey();
  const start = initialSetting();
  let current: ReleaseSetting = { ...start };
  let ctx: Ctx;

  const fileName = (target: string) =>
    `heathstall-desktop_${current.version}_${target.slice("linux-".length)}.AppImage`;
  const bytes = async (): Promise<Buffer> => (current.file ? readFile(current.file) : standInFile(current.version));

  const feed = async (res: ServerResponse): Promise<void> => {
    let data: Buffer;
    try {
      data = await bytes();
    } catch (err) {
      throw new HttpError(500, { error: `The release file cannot be read: ${(err as Error).message}` });
    }
    const timestamp = Math.floor(Date.parse(current.pub_date) / 1000) || 0;
    const platforms: Record<string, { url: string; signature: string }> = {};
    for (const target of TARGETS) {
      const name = fileName(target);
      platforms[target] = {
        url: `${ctx.config.origins.packages}${DOWNLOAD_PREFIX}${encodeURIComponent(current.version)}/${name}`,
        signature: signatureOf(data, name, key, timestamp),
      };
    }
    sendJson(
      res,
      200,
      { version: current.version, notes: current.notes, pub_date: current.pub_date, platforms },
      { "Cache-Control": "no-store" },
    );
  };

  const download = async (res: ServerResponse, url: URL): Promise<void> => {
    const names = TARGETS.map((t) => `${DOWNLOAD_PREFIX}${encodeURIComponent(current.version)}/${fileName(t)}`);
    if (!names.includes(url.pathname)) throw new HttpError(404, { error: "No such package" });
    let data: Buffer;
    try {
      data = await bytes();
    } catch (err) {
      throw new HttpError(500, { error: `The release file cannot be read: ${(err as Error).message}` });
    }
    res.writeHead(200, {
      "Content-Type": "application/octet-stream",
      "Content-Length": String(data.length),
      "Cache-Control": "no-store",
    });
    res.end(data);
  };

  const releaseControl: Handler = async (req: IncomingMessage, res: ServerResponse) => {
    if (req.method === "GET") return sendJson(res, 200, current);
    if (req.method === "DELETE") {
      current = { ...start };
      return sendJson(res, 200, current);
    }
    if (req.method !== "PUT")
      throw new HttpError(405, { error: `${req.method} is not allowed here` }, { Allow: "GET, PUT, DELETE" });
    const body = (await readJson(req)) as Partial<Record<keyof ReleaseSetting, unknown>> | null;
    if (body === null || typeof body !== "object" || Array.isArray(body))
      throw new HttpError(400, { error: "The body must be a JSON object" });
    const next: ReleaseSetting = { ...current };
    if (body.version !== undefined) {
      if (typeof body.version !== "string" || !VERSION_SHAPE.test(body.version))
        throw new HttpError(400, { error: "version must be a semantic version" });
      next.version = body.version;
    }
    if (body.notes !== undefined) {
      if (typeof body.notes !== "string") throw new HttpError(400, { error: "notes must be text" });
      next.notes = body.notes;
    }
    if (body.pub_date !== undefined) {
      if (typeof body.pub_date !== "string" || Number.isNaN(Date.parse(body.pub_date)))
        throw new HttpError(400, { error: "pub_date must be an ISO 8601 time" });
      next.pub_date = body.pub_date;
    }
    if (body.file !== undefined) {
      if (body.file === null) next.file = null;
      else {
        if (typeof body.file !== "string" || !path.isAbsolute(body.file))
          throw new HttpError(400, { error: "file must be an absolute path or null" });
        const info = await stat(body.file).catch(() => null);
        if (!info?.isFile()) throw new HttpError(400, { error: "file must name a readable regular file" });
        next.file = body.file;
      }
    }
    current = next;
    sendJson(res, 200, current);
  };

  return {
    releaseControl,
    setting: () => ({ ...current }),
    register(hosts: Record<HostName, HostRouter>, c: Ctx) {
      ctx = c;
      hosts.packages.route("GET", DOWNLOAD_PREFIX, async (_req, res, url) => {
        if (url.pathname === FEED_PATH) return feed(res);
        return download(res, url);
      });
      if (c.config.testControls) hosts.auth.route("*", RELEASE_CONTROL_PATH, releaseControl);
    },
  };
}
