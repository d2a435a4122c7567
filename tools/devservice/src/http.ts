// Small request and answer helpers shared by every route.
import type { IncomingMessage, ServerResponse } from "node:http";

export const JSON_BODY_LIMIT = 1024 * 1024;
export const FILE_BODY_LIMIT = 10 * 1024 * 1024;

export class HttpError extends Error {
  constructor(
    readonly status: number,
    readonly body: unknown,
    readonly headers: Record<string, string> = {},
  ) {
    super(
      typeof body === "object" && body && "message" in body
        ? String((body as { message: unknown }).message)
        : String(body),
    );
  }
}

// Reads and drops the rest of a request body; resolves once the client has
// sent all of it. An answer written while the client is still sending can be
// lost: closing a socket with unread data makes the kernel reset the
// connection, and the client then sees ECONNRESET instead of the status.
export function discardBody(req: IncomingMessage): Promise<void> {
  if (req.complete || req.destroyed) return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => resolve();
    req.once("end", done);
    req.once("close", done);
    req.once("error", done);
    req.resume();
  });
}

// Reads the whole body; more than `limit` bytes is a 413, answered once the
// rest of the body has been read and dropped.
export async function readBody(req: IncomingMessage, limit: number = JSON_BODY_LIMIT): Promise<Buffer> {
  const declared = Number(req.headers["content-length"] ?? "NaN");
  if (Number.isFinite(declared) && declared > limit) {
    await discardBody(req);
    throw new HttpError(413, { message: "Payload too large" });
  }
  const chunks: Buffer[] = [];
  let size = 0;
  await new Promise<void>((resolve, reject) => {
    req.on("data", (chunk: Buffer) => {
      size += chunk.length;
      // past the limit the stream keeps flowing, so the body is read to its end
      if (size <= limit) chunks.push(chunk);
    });
    req.once("end", resolve);
    req.once("error", reject);
    req.once("close", () => (req.complete ? resolve() : reject(new Error("the request was aborted"))));
  });
  if (size > limit) throw new HttpError(413, { message: "Payload too large" });
  return Buffer.concat(chunks);
}

// Parses a JSON body; anything that is not JSON is a 400.
export async function readJson(req: IncomingMessage, limit: number = JSON_BODY_LIMIT): Promise<unknown> {
  const body = await readBody(req, limit);
  try {
    return JSON.parse(body.toString("utf8"));
  } catch {
    throw new HttpError(400, { message: "Body is not valid JSON" });
  }
}

export function sendJson(
  res: ServerResponse,
  status: number,
  value: unknown,
  headers: Record<string, string> = {},
): void {
  const text = value === undefined ? "" : JSON.stringify(value);
  res.writeHead(status, { "Content-Type": "application/json; charset=utf-8", ...headers });
  res.end(text);
}

export function sendText(
  res: ServerResponse,
  status: number,
  text: string,
  contentType = "text/plain; charset=utf-8",
): void {
  res.writeHead(status, { "Content-Type": contentType });
  res.end(text);
}

// The bearer token of a request, or null.
export function bearerOf(req: IncomingMessage): string | null {
  const h = req.headers.authorization;
  if (!h) return null;
  const m = /^Bearer\s+(.+)$/i.exec(h);
  return m ? m[1]!.trim() : null;
}
