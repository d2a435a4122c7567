// What the test controls change: failure switches, the request log, the
// clock offset and the data API's switches. Shared by the server (which
// applies switches and writes the log before any handler) and /__dev.
import type { IncomingHttpHeaders } from "node:http";
import type { RestFlags } from "../rest/index.js";
import type { HostName } from "../types.js";
import { HOST_NAMES } from "../types.js";

export interface SwitchSpec {
  host: HostName;
  method?: string; // "*" (default) or a method
  path: string; // prefix of the path; with "?", of path and query
  status?: number;
  body?: unknown; // JSON value, or a string sent as text
  headers?: Record<string, string>;
  delayMs?: number;
  // the handler runs at once; its answer is held this long (what it did stands, even for a client gone meanwhile)
  holdAnswerMs?: number;
  cut?: boolean; // close the connection without an answer
  // the request waits, unhandled, until the switch is removed by a test (then the rest of the switch applies)
  hold?: boolean;
  times?: number; // for the next N matching requests; absent: until cleared
}

export interface Switch extends SwitchSpec {
  id: string;
  method: string;
  hits: number;
}

export interface LogEntry {
  seq: number;
  host: HostName;
  method: string;
  path: string;
  query: string;
  headers: Record<string, string>;
  status: number | null; // null: no answer (cut or aborted)
  time: string;
  durationMs: number | null;
  switchId?: string;
  // The `sub` claim of a bearer token (whose token it is; the token itself is never kept).
  sub?: string;
  // JSON bodies of the api, mcp and gateway hosts (at most 64 KiB).
  body?: unknown;
  bodyTruncated?: boolean;
}

export const LOG_LIMIT = 10_000;
export const LOGGED_BODY_LIMIT = 64 * 1024;
export const BODY_HOSTS: ReadonlySet<HostName> = new Set(["api", "mcp", "gateway"]);

// Headers the log keeps. Credentials are described, never copied.
const LOGGED_HEADERS = [
  "content-type",
  "content-length",
  "accept",
  "accept-profile",
  "content-profile",
  "prefer",
  "origin",
  "range",
  "x-client-info",
  "x-account-id",
  "x-desktop-version",
  "x-upsert",
  "x-retry-count",
  "idempotency-key",
  "idempotency-key-fingerprint",
  "anthropic-version",
  "anthropic-beta",
  "cache-control",
  "user-agent",
];

export function describeCredential(value: string, isPublishableKey: (k: string) => boolean): string {
  const bare = value.replace(/^Bearer\s+/i, "").trim();
  const scheme = /^Bearer\s+/i.test(value) ? "Bearer " : "";
  if (bare === "") return `${scheme}(empty)`;
  if (isPublishableKey(bare)) return `${scheme}(publishable key)`;
  if (bare.split(".").length === 3) return `${scheme}(token)`;
  return `${scheme}(other credential)`;
}

export function loggedHeaders(
  headers: IncomingHttpHeaders,
  isPublishableKey: (k: string) => boolean,
): Record<string, string> {
  const out: Record<string, string> = {};
  for (const name of LOGGED_HEADERS) {
    const v = headers[name];
    if (v !== undefined) out[name] = Array.isArray(v) ? v.join(", ") : v;
  }
  for (const name of ["authorization", "apikey", "x-api-key"]) {
    const v = headers[name];
    if (typeof v === "string") out[name] = describeCredential(v, isPublishableKey);
  }
  return out;
}

// The `sub` claim of a token-shaped bearer credential, read without judging
// the token (a forged or expired one is named too), or undefined.
export function bearerSub(headers: IncomingHttpHeaders): string | undefined {
  const value = headers.authorization;
  if (typeof value !== "string" || !/^Bearer\s+/i.test(value)) return undefined;
  const [, payload, ...rest] = value
    .replace(/^Bearer\s+/i, "")
    .trim()
    .split(".");
  if (payload === undefined || rest.length !== 1) return undefined;
  try {
    const claims: unknown = JSON.parse(Buffer.from(payload, "base64url").toString("utf8"));
    if (typeof claims !== "object" || claims === null) return undefined;
    const sub = (claims as Record<string, unknown>).sub;
    return typeof sub === "string" ? sub : undefined;
  } catch {
    return undefined;
  }
}

export class TestState {
  readonly switches: Switch[] = [];
  readonly log: LogEntry[] = [];
  private seq = 0;
  private nextSwitch = 0;
  clockOffsetMs = 0;
  readonly flags: RestFlags = { projectChatsUndefined: false, maxRows: null };

  constructor(readonly enabled: boolean) {}

  addSwitch(spec: SwitchSpec): Switch {
    const s: Switch = { ...spec, method: (spec.method ?? "*").toUpperCase(), id: `sw-${++this.nextSwitch}`, hits: 0 };
    this.switches.push(s);
    return s;
  }

  removeSwitch(id: string): boolean {
    const i = this.switches.findIndex((s) => s.id === id);
    if (i < 0) return false;
    this.switches.splice(i, 1);
    return true;
  }

  // A request taken by a holding switch waits here until a test removes the
  // switch (`release`); true when its client went away meanwhile.
  private readonly held = new Map<string, Set<() => void>>();

  hold(
    id: string,
    res: { once(e: "close", f: () => void): unknown; removeListener(e: "close", f: () => void): unknown },
  ): Promise<boolean> {
    return new Promise((resolve) => {
      const waiting = this.held.get(id) ?? new Set<() => void>();
      this.held.set(id, waiting);
      const onClose = () => {
        waiting.delete(go);
        resolve(true);
      };
      const go = () => {
        res.removeListener("close", onClose);
        resolve(false);
      };
      waiting.add(go);
      res.once("close", onClose);
    });
  }

  // Lets the requests a switch holds go on (a switch used up by `times` holds them too); true when there were any.
  release(id?: string): boolean {
    const ids = id === undefined ? [...this.held.keys()] : [id];
    let any = false;
    for (const key of ids) {
      const waiting = this.held.get(key);
      this.held.delete(key);
      for (const go of waiting ?? []) {
        any = true;
        go();
      }
    }
    return any;
  }

  // The first switch for this request, counted as used.
  takeSwitch(host: HostName, method: string, path: string, search: string): Switch | undefined {
    if (!this.enabled) return undefined;
    for (const s of this.switches) {
      if (s.host !== host) continue;
      if (s.method === "*" ? method === "OPTIONS" : s.method !== method) continue;
      const subject = s.path.includes("?") ? path + search : path;
      if (!subject.startsWith(s.path)) continue;
      s.hits++;
      if (s.times !== undefined) {
        s.times--;
        if (s.times <= 0) this.removeSwitch(s.id);
      }
      return s;
    }
    return undefined;
  }

  record(entry: Omit<LogEntry, "seq">): LogEntry | undefined {
    if (!this.enabled) return undefined;
    const e: LogEntry = { seq: ++this.seq, ...entry };
    this.log.push(e);
    if (this.log.length > LOG_LIMIT) this.log.splice(0, this.log.length - LOG_LIMIT);
    return e;
  }

  clearLog(): void {
    this.log.length = 0;
  }

  lastSeq(): number {
    return this.seq;
  }
}

export function validSwitchSpec(v: unknown): SwitchSpec | string {
  if (typeof v !== "object" || v === null || Array.isArray(v)) return "a switch is a JSON object";
  const s = v as Record<string, unknown>;
  if (typeof s.host !== "string" || !HOST_NAMES.includes(s.host as HostName))
    return `host must be one of ${HOST_NAMES.join(", ")}`;
  if (typeof s.path !== "string" || !s.path.startsWith("/")) return "path must be a path prefix starting with /";
  if (s.method !== undefined && (typeof s.method !== "string" || !/^(\*|[A-Za-z]+)$/.test(s.method)))
    return "method must be * or an HTTP method";
  if (
    s.status !== undefined &&
    (!Number.isInteger(s.status) || (s.status as number) < 100 || (s.status as number) > 599)
  )
    return "status must be 100..599";
  if (s.delayMs !== undefined && (typeof s.delayMs !== "number" || s.delayMs < 0 || s.delayMs > 600_000))
    return "delayMs must be 0..600000";
  if (
    s.holdAnswerMs !== undefined &&
    (typeof s.holdAnswerMs !== "number" || s.holdAnswerMs < 0 || s.holdAnswerMs > 600_000)
  )
    return "holdAnswerMs must be 0..600000";
  if (s.times !== undefined && (!Number.isInteger(s.times) || (s.times as number) < 1))
    return "times must be a whole number from 1";
  if (s.cut !== undefined && typeof s.cut !== "boolean") return "cut must be true or false";
  if (s.hold !== undefined && typeof s.hold !== "boolean") return "hold must be true or false";
  if (s.headers !== undefined) {
    if (typeof s.headers !== "object" || s.headers === null || Array.isArray(s.headers))
      return "headers must be an object of strings";
    for (const [k, val] of Object.entries(s.headers)) {
      if (typeof val !== "string" || !/^[A-Za-z0-9!#$%&'*+.^_`|~-]+$/.test(k) || /[\r\n]/.test(val))
        return `bad header ${k}`;
    }
  }
  if (s.status === undefined && !s.cut && !s.hold && s.delayMs === undefined && s.holdAnswerMs === undefined)
    return "a switch needs status, cut, hold, delayMs or holdAnswerMs";
  return {
    host: s.host as HostName,
    method: s.method as string | undefined,
    path: s.path,
    status: s.status as number | undefined,
    body: s.body,
    headers: s.headers as Record<string, string> | undefined,
    delayMs: s.delayMs as number | undefined,
    holdAnswerMs: s.holdAnswerMs as number | undefined,
    cut: s.cut as boolean | undefined,
    hold: s.hold as boolean | undefined,
    times: s.times as number | undefined,
  };
}
