// File storage at /storage/v1 on the auth host: upload (no overwrite),
// download and remove of objects in the bucket "desktop-files", under the
// same bearer rules as the data API. Objects live in storage.objects; the
// row rules there decide who may read or write which path.
import type { IncomingMessage, ServerResponse } from "node:http";
import busboy from "busboy";
import { discardBody, FILE_BODY_LIMIT, HttpError, JSON_BODY_LIMIT, readBody, sendJson } from "../http.js";
import { identify } from "../rest/index.js";
import { ApiError, isEngineError } from "../rest/errors.js";
import type { Claims, Ctx, HostName, HostRouter, ServiceModule } from "../types.js";

export const STORAGE_PREFIX = "/storage/v1";
export const BUCKET = "desktop-files";

class StorageError extends Error {
  constructor(
    readonly status: number,
    readonly statusCode: string,
    readonly error: string,
    message: string,
  ) {
    super(message);
  }
}

const notFound = () => new StorageError(400, "404", "not_found", "Object not found");
const bucketNotFound = () => new StorageError(400, "404", "Bucket not found", "Bucket not found");
const tooLarge = () =>
  new StorageError(413, "413", "Payload too large", "The object exceeded the maximum allowed size");

function send(res: ServerResponse, err: StorageError): void {
  if (res.headersSent) {
    res.destroy();
    return;
  }
  sendJson(res, err.status, { statusCode: err.statusCode, error: err.error, message: err.message });
}

// An object path: segments of safe characters, no empty or dot segments.
export function checkObjectPath(path: string): string {
  const segs = path.split("/");
  // eslint-disable-next-line no-control-regex -- a key may hold no control character
  const unsafe = /[\u0000-\u001f\\]/;
  if (
    path.length === 0 ||
    path.length > 1024 ||
    segs.some((s) => s === "" || s === "." || s === ".." || unsafe.test(s))
  ) {
    throw new StorageError(400, "400", "Invalid key", `Invalid key: ${path.slice(0, 200)}`);
  }
  return path;
}

interface Upload {
  data: Buffer;
  contentType: string;
  cacheControl: string | null;
}

function readMultipart(req: IncomingMessage): Promise<Upload> {
  return new Promise((resolve, reject) => {
    let bb: busboy.Busboy;
    try {
      bb = busboy({
        headers: req.headers,
        limits: { fileSize: FILE_BODY_LIMIT + 1, files: 1, fields: 10, fieldSize: 64 * 1024 },
      });
    } catch {
      reject(new StorageError(400, "400", "Invalid request", "Malformed multipart body"));
      return;
    }
    let upload: Upload | undefined;
    let cacheControl: string | null = null;
    let failed: Error | undefined;
    bb.on("field", (name, value) => {
      if (name === "cacheControl") cacheControl = value;
    });
    bb.on("file", (_name, stream, info) => {
      const chunks: Buffer[] = [];
      stream.on("data", (d: Buffer) => chunks.push(d));
      stream.on("limit", () => {
        failed = tooLarge();
      });
      stream.on("end", () => {
        upload = {
          data: Buffer.concat(chunks),
          contentType: info.mimeType || "application/octet-stream",
          cacheControl: null,
        };
      });
    });
    bb.on("error", () => reject(new StorageError(400, "400", "Invalid request", "Malformed multipart body")));
    bb.on("close", () => {
      if (failed) {
        req.resume();
        reject(failed);
      } else if (!upload) reject(new StorageError(400, "400", "Invalid request", "No file in the multipart body"));
      else resolve({ ...upload, cacheControl });
    });
    req.pipe(bb);
  });
}

export function createStorage(): ServiceModule {
  async function upload(
    req: IncomingMessage,
    res: ServerResponse,
    path: string,
    ctx: Ctx,
    claims: Claims | null,
  ): Promise<void> {
    const declared = Number(req.headers["content-length"] ?? "NaN");
    if (Number.isFinite(declared) && declared > FILE_BODY_LIMIT + 64 * 1024) {
      await discardBody(req);
      throw tooLarge();
    }
    const type = String(req.headers["content-type"] ?? "");
    let up: Upload;
    if (type.toLowerCase().startsWith("multipart/form-data")) up = await readMultipart(req);
    else {
      try {
        up = {
          data: await readBody(req, FILE_BODY_LIMIT),
          contentType: type || "application/octet-stream",
          cacheControl: String(req.headers["cache-control"] ?? "") || null,
        };
      } catch (err) {
        if (err instanceof HttpError && err.status === 413) throw tooLarge();
        throw err;
      }
    }
    if (up.data.length > FILE_BODY_LIMIT) throw tooLarge();
    if (!claims) throw new StorageError(403, "403", "Unauthorized", "new row violates row-level security policy");
    const upsert = String(req.headers["x-upsert"] ?? "false").toLowerCase() === "true";
    const row = await ctx.db.asUser(claims, async (c) => {
      const sql = `insert into storage.objects (bucket_id, name, owner, content, content_type, cache_control, size)
                   values ($1, $2, $3, $4, $5, $6, $7)
                   ${upsert ? "on conflict (bucket_id, name) do update set content = excluded.content, content_type = excluded.content_type, size = excluded.size, updated_at = app.now()" : ""}
                   returning id::text as id`;
      return (
        await c.query<{ id: string }>(sql, [
          BUCKET,
          path,
          claims.sub,
          up.data,
          up.contentType,
          up.cacheControl,
          up.data.length,
        ])
      ).rows[0]!;
    });
    sendJson(res, 200, { Key: `${BUCKET}/${path}`, Id: row.id });
  }

  async function download(
    res: ServerResponse,
    path: string,
    ctx: Ctx,
    claims: Claims | null,
    head: boolean,
  ): Promise<void> {
    if (!claims) throw notFound();
    const row = await ctx.db.asUser(
      claims,
      async (c) =>
        (
          await c.query<{
            content: Buffer;
            content_type: string | null;
            cache_control: string | null;
            updated_at: Date;
          }>(
            `select content, content_type, cache_control, updated_at from storage.objects where bucket_id = $1 and name = $2`,
            [BUCKET, path],
          )
        ).rows[0],
    );
    if (!row) throw notFound();
    res.writeHead(200, {
      "Content-Type": row.content_type ?? "application/octet-stream",
      "Content-Length": String(row.content.length),
      "Cache-Control": row.cache_control ?? "no-cache",
      "Last-Modified": row.updated_at.toUTCString(),
    });
    res.end(head ? undefined : row.content);
  }

  async function remove(req: IncomingMessage, res: ServerResponse, ctx: Ctx, claims: Claims | null): Promise<void> {
    let body: unknown;
    try {
      body = JSON.parse((await readBody(req, JSON_BODY_LIMIT)).toString("utf8"));
    } catch (err) {
      if (err instanceof HttpError) throw err;
      throw new StorageError(400, "400", "Invalid request", "Body is not valid JSON");
    }
    const prefixes = (body as { prefixes?: unknown }).prefixes;
    if (!Array.isArray(prefixes) || !prefixes.every((p) => typeof p === "string")) {
      throw new StorageError(400, "400", "Invalid request", "body must have a list of prefixes");
    }
    if (!claims) {
      sendJson(res, 200, []);
      return;
    }
    const rows = await ctx.db.asUser(
      claims,
      async (c) =>
        (
          await c.query(
            `delete from storage.objects where bucket_id = $1 and name = any($2::text[])
         returning name, bucket_id, owner, id, updated_at, created_at, created_at as last_accessed_at,
                   jsonb_build_object('size', size, 'mimetype', content_type, 'cacheControl', cache_control) as metadata`,
            [BUCKET, prefixes],
          )
        ).rows,
    );
    sendJson(res, 200, rows);
  }

  async function handle(req: IncomingMessage, res: ServerResponse, url: URL, ctx: Ctx): Promise<void> {
    let claims: Claims | null = null;
    try {
      claims = await identify(req, ctx);
      const rest = url.pathname.slice(STORAGE_PREFIX.length);
      const m = /^\/object\/([^/]+)(?:\/(.*))?$/.exec(rest);
      if (!m) throw new StorageError(404, "404", "not_found", "Route not found");
      let bucket: string;
      let path: string;
      try {
        bucket = decodeURIComponent(m[1]!);
        path = m[2] === undefined ? "" : m[2].split("/").map(decodeURIComponent).join("/");
      } catch {
        throw new StorageError(400, "400", "Invalid key", "Malformed path");
      }
      if (bucket !== BUCKET) throw bucketNotFound();
      const method = req.method ?? "GET";
      if (path === "") {
        if (method === "DELETE") return await remove(req, res, ctx, claims);
        throw new StorageError(404, "404", "not_found", "Route not found");
      }
      checkObjectPath(path);
      if (method === "POST" || method === "PUT") return await upload(req, res, path, ctx, claims);
      if (method === "GET" || method === "HEAD") return await download(res, path, ctx, claims, method === "HEAD");
      throw new StorageError(405, "405", "Method not allowed", `${method} is not supported here`);
    } catch (err) {
      if (err instanceof StorageError) return send(res, err);
      if (err instanceof ApiError) {
        if (res.headersSent) return void res.destroy();
        return sendJson(
          res,
          err.status,
          { statusCode: String(err.status), error: err.body.code, message: err.body.message },
          err.headers,
        );
      }
      if (err instanceof HttpError)
        return send(res, new StorageError(err.status, String(err.status), "Invalid request", err.message));
      if (isEngineError(err)) {
        const code = err.code;
        if (code === "23505")
          return send(res, new StorageError(409, "409", "Duplicate", "The resource already exists"));
        if (code === "42501")
          return send(res, new StorageError(403, "403", "Unauthorized", "new row violates row-level security policy"));
        return send(res, new StorageError(400, "400", "Invalid request", String(err.message ?? "")));
      }
      throw err;
    }
  }

  return {
    register(hosts: Record<HostName, HostRouter>) {
      hosts.auth.route("*", STORAGE_PREFIX, handle);
    },
  };
}
