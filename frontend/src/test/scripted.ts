// A scripted HTTP service on 127.0.0.1 for the page's tests of one area: each
// test says how a method and path answer (a status with a JSON or text body,
// an answer held until the test releases it, a cut connection) and reads back
// every request the page sent, with its headers and body.
import {
  createServer,
  type IncomingHttpHeaders,
  type IncomingMessage,
  type Server,
  type ServerResponse,
} from "node:http";
import type { AddressInfo } from "node:net";
import { makeJwt } from "./service";

export interface Recorded {
  seq: number;
  method: string;
  path: string;
  query: URLSearchParams;
  headers: IncomingHttpHeaders;
  text: string;
  // the body parsed as JSON (undefined when it is empty or not JSON)
  body: unknown;
}

export interface Answer {
  status?: number;
  json?: unknown;
  text?: string;
  headers?: Record<string, string>;
}

// A route answers a request: an answer, a promise of one (held answers), or
// "cut" to close the connection without one.
export type Route = (req: Recorded) => Answer | "cut" | Promise<Answer | "cut">;

const CORS = {
  "access-control-allow-origin": "*",
  "access-control-allow-headers": "*",
  "access-control-allow-methods": "GET, HEAD, POST, PATCH, PUT, DELETE",
  "access-control-expose-headers": "Content-Range",
};

export class ScriptedService {
  server!: Server;
  origin = "";
  requests: Recorded[] = [];
  private routes = new Map<string, Route>();
  private seq = 0;

  static async start(): Promise<ScriptedService> {
    const s = new ScriptedService();
    s.server = createServer((req, res) => {
      s.handle(req, res).catch((err: unknown) => {
        if (!res.headersSent) res.writeHead(500, CORS);
        res.end(String(err));
      });
    });
    await new Promise<void>((resolve) => s.server.listen(0, "127.0.0.1", resolve));
    s.origin = `http://127.0.0.1:${(s.server.address() as AddressInfo).port}`;
    return s;
  }

  async stop(): Promise<void> {
    this.server.closeAllConnections();
    await new Promise<void>((resolve) => this.server.close(() => resolve()));
  }

  // "POST /mcp", "GET /health", "POST /rest/v1/rpc/mcp_checkpoint_pending", "GET /rest/v1/audit_logs"
  on(route: string, answer: Route | Answer): void {
    this.routes.set(route, typeof answer === "function" ? answer : () => answer);
  }

  reset(): void {
    this.routes.clear();
    this.requests = [];
  }

  to(route: string): Recorded[] {
    const [method, path] = route.split(" ");
    return this.requests.filter((r) => r.method === method && r.path === path);
  }

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const url = new URL(req.url ?? "/", this.origin);
    const chunks: Buffer[] = [];
    for await (const chunk of req) chunks.push(chunk as Buffer);
    if (req.method === "OPTIONS") {
      res.writeHead(204, CORS);
      res.end();
      return;
    }
    const text = Buffer.concat(chunks).toString("utf8");
    let body: unknown;
    try {
      body = text ? JSON.parse(text) : undefined;
    } catch {
      body = undefined;
    }
    const recorded: Recorded = {
      seq: ++this.seq,
      method: req.method ?? "GET",
      path: url.pathname,
      query: url.searchParams,
      headers: req.headers,
      text,
      body,
    };
    this.requests.push(recorded);
    const route = this.routes.get(`${recorded.method} ${recorded.path}`);
    const answer = route
      ? await route(recorded)
      : {
          status: 404,
          json: {
            code: "PGRST205",
            message: `no route ${recorded.method} ${recorded.path}`,
            details: null,
            hint: null,
          },
        };
    if (answer === "cut") {
      req.socket.destroy();
      return;
    }
    const headers: Record<string, string> = { ...CORS, ...(answer.headers ?? {}) };
    if (answer.json !== undefined) {
      headers["content-type"] ??= "application/json";
      res.writeHead(answer.status ?? 200, headers);
      res.end(JSON.stringify(answer.json));
      return;
    }
    res.writeHead(answer.status ?? 200, headers);
    res.end(answer.text ?? "");
  }
}

// An answer the test settles itself.
export function held<T = Answer>() {
  let release!: (value: T) => void;
  const promise = new Promise<T>((resolve) => {
    release = resolve;
  });
  return { promise, release };
}

export interface SessionUser {
  id: string;
  email: string;
}

// The stored sign-in record of a user (what the credential store holds under
// "heathstall_oauth_tokens"), valid for an hour.
export function storedSession(user: SessionUser): string {
  const now = Math.floor(Date.now() / 1000);
  const access = makeJwt({
    iss: "http://127.0.0.1:9/auth/v1",
    sub: user.id,
    email: user.email,
    role: "authenticated",
    aud: "authenticated",
    iat: now,
    exp: now + 3600,
    session_id: "test-session",
    user_metadata: {},
  });
  return JSON.stringify({
    access_token: access,
    refresh_token: "test-refresh",
    expires_at_unix_seconds: now + 3600,
    token_type: "bearer",
    scope: "email profile",
  });
}

// A data-API error body as the service sends it.
export function dataApiError(code: string, message: string, status = 400): Answer {
  return { status, json: { code, message, details: null, hint: null } };
}
