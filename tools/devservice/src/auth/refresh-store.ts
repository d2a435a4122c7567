// Refresh tokens of the issuer, by session family. Each refresh hands out a
// new token and marks the old one used; presenting a used token again means
// it leaked, so the whole family (the device session) ends. Only hashes are
// kept, in a file of the data folder, so a restart keeps users signed in.
import { createHash, randomBytes } from "node:crypto";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { writeFileAtomically } from "./keys.js";

export const REFRESH_TOKEN_LIFETIME_MS = 30 * 24 * 3600 * 1000;

interface Entry {
  sid: string;
  sub: string;
  scope: string;
  expiresAt: number;
  used?: boolean;
}

export type RefreshOutcome =
  | { kind: "ok"; sid: string; sub: string; scope: string }
  | { kind: "unknown" }
  | { kind: "expired" }
  | { kind: "reused"; sid: string; sub: string };

const hashOf = (token: string): string => createHash("sha256").update(token).digest("hex");

export class RefreshStore {
  private entries = new Map<string, Entry>();
  private writing: Promise<void> = Promise.resolve();
  private readonly file: string;

  private constructor(dir: string) {
    this.file = path.join(dir, "refresh-tokens.json");
  }

  static async open(dir: string, now: number): Promise<RefreshStore> {
    const store = new RefreshStore(dir);
    try {
      const saved = JSON.parse(await readFile(store.file, "utf8")) as { tokens?: Record<string, Entry> };
      for (const [hash, entry] of Object.entries(saved.tokens ?? {})) {
        if (entry && typeof entry.sid === "string" && entry.expiresAt > now) store.entries.set(hash, entry);
      }
    } catch (err) {
      if ((err as NodeJS.ErrnoException).code !== "ENOENT" && !(err instanceof SyntaxError)) throw err;
    }
    return store;
  }

  // A new token of the family `sid`.
  async issue(sid: string, sub: string, scope: string, now: number): Promise<string> {
    const token = randomBytes(32).toString("base64url");
    for (const [hash, entry] of this.entries) if (entry.expiresAt <= now) this.entries.delete(hash);
    this.entries.set(hashOf(token), { sid, sub, scope, expiresAt: now + REFRESH_TOKEN_LIFETIME_MS });
    await this.save();
    return token;
  }

  // Uses a token up: the caller issues the next one of the family on "ok".
  async consume(token: string, now: number): Promise<RefreshOutcome> {
    const hash = hashOf(token);
    const entry = this.entries.get(hash);
    if (!entry) return { kind: "unknown" };
    if (entry.used) return { kind: "reused", sid: entry.sid, sub: entry.sub };
    if (entry.expiresAt <= now) {
      this.entries.delete(hash);
      await this.save();
      return { kind: "expired" };
    }
    entry.used = true;
    await this.save();
    return { kind: "ok", sid: entry.sid, sub: entry.sub, scope: entry.scope };
  }

  // Forgets every token of a family: none of them refreshes any more.
  async endFamily(sid: string): Promise<void> {
    let changed = false;
    for (const [hash, entry] of this.entries) {
      if (entry.sid === sid) {
        this.entries.delete(hash);
        changed = true;
      }
    }
    if (changed) await this.save();
  }

  private save(): Promise<void> {
    const text = JSON.stringify({ tokens: Object.fromEntries(this.entries) });
    const next = this.writing.then(() => writeFileAtomically(this.file, text));
    this.writing = next.catch(() => undefined);
    return next;
  }
}
