// One HTTP server per host of the real service, each with its router. Before
// any handler: CORS for the page's origin, the request log and the test
// controls' failure switches. A handler's failure is answered (never with a
// stack) and the service keeps serving.
import { createServer, STATUS_CODES, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import type { Duplex } from "node:stream";
import {
  BODY_HOSTS,
  LOGGED_BODY_LIMIT,
  bearerSub,
  loggedHeaders,
  type Switch,
  type TestState,
} from "./controls/state.js";
import { HttpError, sendJson } from "./http.js";
import type { Auth, Ctx, Handler, HostName, HostRouter, UpgradeHandler } from "./types.js";
import { HOST_NAMES } from "./types.js";

export const PAGE_ORIGIN = "heathstall://localhost";
export const CORS_ALLOW_HEADERS = [
  "authorization",
  "apikey",
  "content-type",
  "prefer",
  "accept",
  "accept-profile",
  "content-profile",
  "x-client-info",
  "x-upsert",
  "x-account-id",
  "cache-control",
  "range",
  "range-unit",
  "x-retry-count",
  "x-metadata",
  "x-desktop-version",
  "idempotency-key",
  "idempotency-key-fingerprint",
  "anthropic-version",
  "anthropic-beta",
  "x-api-key",
].join(", ");
export const CORS_ALLOW_METHODS = "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS";
export const CORS_EXPOSE_HEADERS = [
  "Content-Range",
  "Content-Location",
  "Content-Type",
  "Content-Length",
  "Location",
  "Preference-Applied",
  "Retry-After",
  "WWW-Authenticate",
  "X-Request-Id",
  "X-RateLimit-Remaining",
  "X-RateLimit-Limit",
  "X-Heathstall-Warning",
].join(", ");

interface Route {
  method: string;
  prefix: string;
  handler: Handler;
}

// The log entry's `sub`, when the request carries a bearer token.
function withSub(headers: IncomingMessage["headers"]): { sub?: string } {
  const sub = bearerSub(headers);
  return sub === undefined ? {} : { sub };
}

function prefixMatches(prefix: string, path: string): boolean {
  return path === prefix || (path.startsWith(prefix) && (prefix.endsWith("/") || path[prefix.length] === "/"));
}

export type ServerLog = (line: string) => void;

export class HostServer implements HostRouter {
  readonly routes: Route[] = [];
  readonly upgrades = new Map<string, UpgradeHandler>();
  readonly server: Server;
  origin = "";

  constructor(
    readonly host: HostName,
    private readonly service: Service,
  ) {
    // An idle connection is kept longer than its clients keep theirs (Node's
    // agents drop an idle socket after 5 s): with equal times, a client could
    // reuse a socket in the moment the server closes it, and its request
    // would end in "socket hang up".
    this.server = createServer(
      { requestTimeout: 0, keepAliveTimeout: 65_000 },
      (req, res) => void this.onRequest(req, res),
    );
    this.server.on("upgrade", (req, socket, head) => this.onUpgrade(req, socket, head));
    this.server.on("clientError", (err, socket) => {
      if (socket.writable && !(err as NodeJS.ErrnoException).code?.startsWith("ECONNRESET")) {
        socket.end("HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      } else socket.destroy();
    });
  }

  route(method: string, pathPrefix: string, handler: Handler): void {
    this.routes.push({ method: method.toUpperCase(), prefix: pathPrefix, handler });
  }

  upgrade(path: string, handler: UpgradeHandler): void {
    this.upgrades.set(path, handler);
  }

  private cors(req: IncomingMessage, res: ServerResponse): void {
    if (req.headers.origin === PAGE_ORIGIN) {
      res.setHeader("Access-Control-Allow-Origin", PAGE_ORIGIN);
      res.setHeader("Access-Control-Expose-Headers", CORS_EXPOSE_HEADERS);
    }
    res.setHeader("Vary", "Origin");
  }

  private async onRequest(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const started = performance.now();
    const svc = this.service;
    const time = new Date(svc.ctx?.clock.now() ?? Date.now()).toISOString();
    const method = (req.method ?? "GET").toUpperCase();
    res.on("error", () => undefined);
    req.on("error", () => undefined);
    let url: URL;
    try {
      url = new URL(req.url ?? "/", this.origin || "http://127.0.0.1");
    } catch {
      sendJson(res, 400, { message: "Malformed request URL" });
      return;
    }
    this.cors(req, res);
    const preflight = method === "OPTIONS" && req.headers["access-control-request-method"] !== undefined;
    if (preflight) {
      res.writeHead(204, {
        "Access-Control-Allow-Methods": CORS_ALLOW_METHODS,
        "Access-Control-Allow-Headers": CORS_ALLOW_HEADERS,
        "Access-Control-Max-Age": "600",
      });
      res.end();
      return;
    }
    const state = svc.state;
    const logged = state.enabled && !url.pathname.startsWith("/__dev");
    let captured: { chunks: Buffer[]; size: number; truncated: boolean } | undefined;
    if (
      logged &&
      BODY_HOSTS.has(this.host) &&
      String(req.headers["content-type"] ?? "")
        .toLowerCase()
        .includes("json")
    ) {
      captured = tapBody(req);
    }
    let sw: Switch | undefined;
    if (logged) {
      res.once("close", () => {
        const entry = state.record({
          host: this.host,
          method,
          path: url.pathname,
          query: url.search.replace(/^\?/, ""),
          headers: loggedHeaders(req.headers, (k) => svc.isPublishableKey(k)),
          status: res.headersSent ? res.statusCode : null,
          time,
          durationMs: Math.round((performance.now() - started) * 100) / 100,
          ...(sw ? { switchId: sw.id } : {}),
          ...withSub(req.headers),
        });
        if (entry && captured) {
          const text = Buffer.concat(captured.chunks).toString("utf8");
          entry.bodyTruncated = captured.truncated;
          if (captured.truncated) entry.body = text;
          else {
            try {
              entry.body = text === "" ? null : JSON.parse(text);
            } catch {
              entry.body = text;
            }
          }
        }
      });
    }
    try {
      sw = state.takeSwitch(this.host, method, url.pathname, url.search);
      if (sw) {
        if (sw.hold) {
          const closed = await state.hold(sw.id, res);
          if (closed) return;
        }
        if (sw.delayMs) {
          const closed = await delay(sw.delayMs, req, res);
          if (closed) return;
        }
        if (sw.cut) {
          req.socket.destroy();
          return;
        }
        if (sw.holdAnswerMs) holdAnswer(res, sw.holdAnswerMs);
        if (sw.status !== undefined) {
          // The answer waits for the whole request: a client still sending
          // its body would otherwise meet a closed connection (EPIPE).
          req.resume();
          if (!req.complete) {
            await new Promise<void>((done) => {
              req.once("end", done);
              req.once("close", done);
            });
          }
          const headers = { ...(sw.headers ?? {}) };
          if (typeof sw.body === "string") {
            res.writeHead(sw.status, { "Content-Type": "text/plain; charset=utf-8", ...headers });
            res.end(sw.body);
          } else if (sw.body === undefined) {
            res.writeHead(sw.status, headers);
            res.end();
          } else sendJson(res, sw.status, sw.body, headers);
          return;
        }
      }
      const ctx = svc.ctx;
      if (!ctx) {
        // Until it is ready the service takes no request: one that comes
        // meanwhile (only on an ephemeral port, which no client should know
        // yet: fixed ports listen once the service is ready) is closed
        // unanswered (an answer would count as the service's word on it).
        req.socket.destroy();
        return;
      }
      const route = this.routes.find(
        (r) => (r.method === "*" || r.method === method) && prefixMatches(r.prefix, url.pathname),
      );
      if (!route) {
        sendJson(res, 404, { message: "Not found", path: url.pathname });
        return;
      }
      await route.handler(req, res, url, ctx);
    } catch (err) {
      answerFailure(res, err, svc.log, `${this.host} ${method} ${url.pathname}`);
    }
  }

  private onUpgrade(req: IncomingMessage, socket: Duplex, head: Buffer): void {
    socket.on("error", () => undefined);
    const svc = this.service;
    let url: URL;
    try {
      url = new URL(req.url ?? "/", this.origin || "http://127.0.0.1");
    } catch {
      socket.destroy();
      return;
    }
    const method = (req.method ?? "GET").toUpperCase();
    if (svc.state.enabled) {
      svc.state.record({
        host: this.host,
        method,
        path: url.pathname,
        query: "",
        headers: loggedHeaders(req.headers, (k) => svc.isPublishableKey(k)),
        status: 101,
        time: new Date(svc.ctx?.clock.now() ?? Date.now()).toISOString(),
        durationMs: null,
        ...withSub(req.headers),
      });
    }
    const sw = svc.state.takeSwitch(this.host, method, url.pathname, url.search);
    const handler = this.upgrades.get(url.pathname);
    const refuse = (status: number, body = "") => {
      socket.end(
        `HTTP/1.1 ${status} ${STATUS_CODES[status] ?? ""}\r\nConnection: close\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`,
      );
    };
    const go = () => {
      try {
        if (sw?.cut) return void socket.destroy();
        if (sw?.status !== undefined)
          return refuse(
            sw.status,
            typeof sw.body === "string" ? sw.body : sw.body === undefined ? "" : JSON.stringify(sw.body),
          );
        if (!handler || !svc.ctx) return refuse(404);
        handler(req, socket, head, url, svc.ctx);
      } catch (err) {
        svc.log(`upgrade ${url.pathname}: ${(err as Error).message}`);
        socket.destroy();
      }
    };
    const after = () => (sw?.delayMs ? setTimeout(go, sw.delayMs) : go());
    if (sw?.hold) void svc.state.hold(sw.id, socket).then((closed) => closed || after());
    else after();
  }

  // The origin of a fixed port, before the server listens there.
  reserve(port: number): void {
    this.origin = `http://127.0.0.1:${port}`;
  }

  listen(port: number): Promise<void> {
    return new Promise((resolve, reject) => {
      this.server.once("error", reject);
      this.server.listen(port, "127.0.0.1", () => {
        this.server.removeListener("error", reject);
        this.origin = `http://127.0.0.1:${(this.server.address() as AddressInfo).port}`;
        resolve();
      });
    });
  }

  close(): Promise<void> {
    return new Promise((resolve) => {
      if (!this.server.listening) return resolve();
      this.server.close(() => resolve());
      this.server.closeAllConnections();
    });
  }
}

// Tees the raw bytes of a request body as they arrive (up to the log's limit),
// whoever reads the body and however.
function tapBody(req: IncomingMessage): { chunks: Buffer[]; size: number; truncated: boolean } {
  const cap = { chunks: [] as Buffer[], size: 0, truncated: false };
  const push = req.push.bind(req);
  req.push = (chunk: unknown, encoding?: BufferEncoding) => {
    if (Buffer.isBuffer(chunk)) {
      const room = LOGGED_BODY_LIMIT - cap.size;
      if (room > 0) {
        const part = chunk.subarray(0, room);
        cap.chunks.push(Buffer.from(part));
        cap.size += part.length;
        if (part.length < chunk.length) cap.truncated = true;
      } else if (chunk.length > 0) cap.truncated = true;
    }
    return push(chunk, encoding);
  };
  return cap;
}

// Waits; true when the client went away meanwhile.
function delay(ms: number, req: IncomingMessage, res: ServerResponse): Promise<boolean> {
  return new Promise((resolve) => {
    const onClose = () => {
      clearTimeout(timer);
      resolve(true);
    };
    const timer = setTimeout(() => {
      res.removeListener("close", onClose);
      resolve(false);
    }, ms);
    res.once("close", onClose);
  });
}

// The handler's answer reaches the client `ms` later: what it writes is held
// (its head goes out with its first write), and written then unless the
// client has gone meanwhile. The handler's own work is done at once.
function holdAnswer(res: ServerResponse, ms: number): void {
  let chain = new Promise<void>((release) => setTimeout(release, ms));
  const write = res.write.bind(res) as (...args: unknown[]) => boolean;
  const end = res.end.bind(res) as (...args: unknown[]) => ServerResponse;
  const later = (send: () => void) => {
    chain = chain.then(() => {
      if (!res.destroyed) send();
    });
  };
  res.write = ((...args: unknown[]) => {
    later(() => write(...args));
    return true;
  }) as typeof res.write;
  res.end = ((...args: unknown[]) => {
    later(() => end(...args));
    return res;
  }) as typeof res.end;
}

export function answerFailure(res: ServerResponse, err: unknown, log: ServerLog, where: string): void {
  if (err instanceof HttpError) {
    if (res.headersSent) res.destroy();
    else sendJson(res, err.status, err.body, err.headers);
    return;
  }
  log(`${where}: ${(err as Error)?.stack ?? String(err)}`);
  if (res.headersSent) res.destroy();
  else sendJson(res, 500, { message: "Internal error" });
}

// The hosts, their shared state and the context handlers run with.
export class Service {
  readonly hosts: Record<HostName, HostServer>;
  ctx: Ctx | undefined;
  auth: Auth | undefined;
  private base = 0;

  constructor(
    readonly state: TestState,
    readonly log: ServerLog,
  ) {
    this.hosts = Object.fromEntries(HOST_NAMES.map((h) => [h, new HostServer(h, this)])) as Record<
      HostName,
      HostServer
    >;
  }

  isPublishableKey(k: string): boolean {
    return this.auth?.isPublishableKey(k) ?? false;
  }

  // Base 0: every host on its own ephemeral port, listening at once (its
  // port is known only from there, and no client knows it before the ready
  // line). Else base, base+1, ...: the origins are set here and the hosts
  // listen only at `open`, once the service is ready, so that a client of a
  // service coming back finds its connection refused until then (nothing
  // reached the service), never a connection closed after its request
  // (which may have reached a service).
  async listen(base: number): Promise<Record<HostName, string>> {
    this.base = base;
    let i = 0;
    for (const h of HOST_NAMES) {
      if (base === 0) await this.hosts[h].listen(0);
      else this.hosts[h].reserve(base + i);
      i++;
    }
    return this.origins();
  }

  // The hosts of fixed ports start listening (see `listen`).
  async open(): Promise<void> {
    if (this.base === 0) return;
    let i = 0;
    for (const h of HOST_NAMES) {
      await this.hosts[h].listen(this.base + i);
      i++;
    }
  }

  origins(): Record<HostName, string> {
    return Object.fromEntries(HOST_NAMES.map((h) => [h, this.hosts[h].origin])) as Record<HostName, string>;
  }

  async close(): Promise<void> {
    await Promise.all(HOST_NAMES.map((h) => this.hosts[h].close()));
  }
}
