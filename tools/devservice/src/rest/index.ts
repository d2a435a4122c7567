// The data API at /rest/v1 on the auth host: tables, views and procedures of
// schema public in PostgREST's grammar, one transaction per request as the
// bearer's role (`authenticated` with its claims, or `anon`).
import type { IncomingMessage, ServerResponse } from "node:http";
import type { QueryConfig, QueryResult } from "pg";
import { bearerOf, HttpError, JSON_BODY_LIMIT, readBody, sendJson } from "../http.js";
import type { Claims, Ctx, HostName, HostRouter, ServiceModule } from "../types.js";
import { Catalog, type Relation } from "./catalog.js";
import { ApiError, apiError, fromEngineError, isEngineError } from "./errors.js";
import { parseQuery, type Query } from "./parse.js";
import { rawQuery, rowsAsJson } from "./render.js";
import {
  callSql,
  countSql,
  deleteSql,
  insertSql,
  newBuilder,
  pickFunction,
  readSql,
  returningSql,
  tableName,
  updateSql,
  type Builder,
  type Row,
} from "./sql.js";

export const REST_PREFIX = "/rest/v1";
const OBJECT_MEDIA = "application/vnd.pgrst.object+json";

// Switches the test controls flip.
export interface RestFlags {
  // desktop_chats filtered by project_id answers 42703, as a service without
  // project chats does.
  projectChatsUndefined: boolean;
  // At most this many rows in the answer of a read (null: no cap), as
  // PostgREST's max-rows setting caps every read whatever limit it asks.
  maxRows: number | null;
}

interface Prefer {
  representation: boolean;
  count: boolean;
  resolution?: "merge" | "ignore";
  missingDefault: boolean;
}

function preferOf(req: IncomingMessage): Prefer {
  const raw = String(req.headers.prefer ?? "");
  const tokens = raw
    .split(",")
    .map((t) => t.trim().toLowerCase())
    .filter(Boolean);
  const p: Prefer = { representation: false, count: false, missingDefault: false };
  for (const t of tokens) {
    if (t === "return=representation") p.representation = true;
    else if (t === "count=exact" || t === "count=planned" || t === "count=estimated") p.count = true;
    else if (t === "resolution=merge-duplicates") p.resolution = "merge";
    else if (t === "resolution=ignore-duplicates") p.resolution = "ignore";
    else if (t === "missing=default") p.missingDefault = true;
  }
  return p;
}

function wantsObject(req: IncomingMessage): boolean {
  return String(req.headers.accept ?? "")
    .toLowerCase()
    .includes(OBJECT_MEDIA);
}

function header(req: IncomingMessage, name: string): string | undefined {
  const v = req.headers[name];
  return Array.isArray(v) ? v[0] : v;
}

// The caller: claims of a valid user token, or null for the publishable key.
export async function identify(req: IncomingMessage, ctx: Ctx): Promise<Claims | null> {
  const apikey = header(req, "apikey")?.trim();
  const bearer = bearerOf(req);
  if (!apikey) {
    throw new ApiError(401, {
      code: "401",
      message: "No API key found in request",
      details: null,
      hint: "No `apikey` request header or url param was found.",
    });
  }
  const token = bearer ?? apikey;
  const refuse = (message: string) =>
    new ApiError(
      401,
      { code: "PGRST301", message, details: null, hint: null },
      { "WWW-Authenticate": `Bearer error="invalid_token", error_description="${message.replace(/["\\]/g, "")}"` },
    );
  if (apikey !== token && !ctx.auth.isPublishableKey(apikey)) {
    const check = await ctx.auth.verify(apikey);
    if (!check.ok) throw refuse(check.message);
  }
  if (ctx.auth.isPublishableKey(token)) return null;
  const check = await ctx.auth.verify(token);
  if (!check.ok) throw refuse(check.message);
  return check.claims;
}

async function readJsonBody(req: IncomingMessage, { allowEmpty }: { allowEmpty: boolean }): Promise<unknown> {
  const raw = await readBody(req, JSON_BODY_LIMIT);
  const text = raw.toString("utf8");
  if (text.trim() === "") {
    if (allowEmpty) return {};
    throw apiError(400, "PGRST102", "Empty or invalid json");
  }
  try {
    return JSON.parse(text);
  } catch {
    throw apiError(400, "PGRST102", "Empty or invalid json");
  }
}

function isPlainObject(v: unknown): v is Row {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export function sendApiError(res: ServerResponse, err: ApiError): void {
  if (res.headersSent) {
    res.destroy();
    return;
  }
  sendJson(res, err.status, err.body, err.headers);
}

// Runs one statement as the caller (its own transaction).
export type StatementRunner = (claims: Claims | null, query: QueryConfig) => Promise<QueryResult>;

export function createRest(flags: RestFlags, runStatement?: StatementRunner): ServiceModule {
  let catalog: Catalog | undefined;
  let runner: StatementRunner | undefined = runStatement;
  // Rows in array mode, every value as the engine's text.
  const run = (claims: Claims | null, text: string, values: unknown[]) => runner!(claims, rawQuery(text, values));
  const first = (r: QueryResult): (string | null)[] => (r.rows[0] as unknown as (string | null)[]) ?? [];

  // The rows of a read as JSON text, their number, and the total when asked.
  async function readRows(
    claims: Claims | null,
    query: Query,
    rel: Relation,
    from: (b: Builder) => string,
    wantTotal: boolean,
  ): Promise<{ body: string; n: number; total: number | null }> {
    const b = newBuilder(catalog!, query);
    const source = from(b);
    const result = await run(claims, readSql(b, rel, source, { total: wantTotal }), b.params.values);
    const width = result.fields.length - (wantTotal ? 1 : 0);
    const n = result.rows.length;
    let total: number | null = null;
    if (wantTotal) {
      if (n > 0) total = Number((result.rows[0] as unknown as string[])[width]);
      else {
        const c = newBuilder(catalog!, query);
        const counted = from(c);
        total = Number(first(await run(claims, countSql(c, rel, counted), c.params.values))[0]);
      }
    }
    return { body: rowsAsJson(result, width), n, total };
  }

  function relationOf(name: string): Relation {
    const rel = catalog!.relations.get(name);
    if (!rel) throw apiError(404, "PGRST205", `Could not find the table 'public.${name}' in the schema cache`);
    return rel;
  }

  function sendRows(
    res: ServerResponse,
    req: IncomingMessage,
    status: number,
    body: string,
    n: number,
    extra: Record<string, string> = {},
  ): void {
    if (wantsObject(req)) {
      if (n !== 1) {
        throw apiError(
          406,
          "PGRST116",
          "JSON object requested, multiple (or no) rows returned",
          `The result contains ${n} rows`,
        );
      }
      res.writeHead(status, { "Content-Type": `${OBJECT_MEDIA}; charset=utf-8`, ...extra });
      res.end(body.slice(1, -1).trim());
      return;
    }
    res.writeHead(status, { "Content-Type": "application/json; charset=utf-8", ...extra });
    res.end(body);
  }

  async function table(
    req: IncomingMessage,
    res: ServerResponse,
    name: string,
    query: Query,
    ctx: Ctx,
    claims: Claims | null,
  ): Promise<void> {
    const rel = relationOf(name);
    const method = req.method ?? "GET";
    const prefer = preferOf(req);
    const b = newBuilder(catalog!, query);

    if (method === "GET" || method === "HEAD") {
      if (
        flags.projectChatsUndefined &&
        rel.name === "desktop_chats" &&
        query.levels.get("")?.conditions.some((c) => c.kind === "filter" && c.ref.column === "project_id")
      ) {
        throw apiError(400, "42703", "column desktop_chats.project_id does not exist");
      }
      if (method === "HEAD") {
        let total = "*";
        if (prefer.count)
          total = String(first(await run(claims, countSql(b, rel, tableName(rel)), b.params.values))[0]);
        res.writeHead(200, { "Content-Type": "application/json; charset=utf-8", "Content-Range": `*/${total}` });
        res.end();
        return;
      }
      const top = query.levels.get("");
      if (flags.maxRows !== null && top) top.limit = Math.min(top.limit ?? flags.maxRows, flags.maxRows);
      const rows = await readRows(claims, query, rel, () => tableName(rel), prefer.count);
      const total = rows.total === null ? "*" : String(rows.total);
      const offset = query.levels.get("")?.offset ?? 0;
      sendRows(res, req, 200, rows.body, rows.n, {
        "Content-Range": rows.n > 0 ? `${offset}-${offset + rows.n - 1}/${total}` : `*/${total}`,
      });
      return;
    }

    if (method === "POST") {
      const body = await readJsonBody(req, { allowEmpty: false });
      const rows = Array.isArray(body) ? body : [body];
      if (!rows.every(isPlainObject)) throw apiError(400, "PGRST102", "All items of the body must be JSON objects");
      let columns = query.columns;
      if (!columns) {
        const seen = new Set<string>();
        for (const r of rows) for (const k of Object.keys(r)) seen.add(k);
        columns = [...seen];
      }
      if (rows.length === 0) {
        sendRows(res, req, 201, "[]", 0);
        return;
      }
      const mutation = insertSql(b, rel, rows as Row[], columns, {
        onConflict: query.onConflict,
        resolution: prefer.resolution,
        missingDefault: prefer.missingDefault,
      });
      await mutate(req, res, rel, b, mutation, prefer, ctx, claims, 201);
      return;
    }

    if (method === "PATCH") {
      const body = await readJsonBody(req, { allowEmpty: false });
      if (!isPlainObject(body)) throw apiError(400, "PGRST102", "The body of an update must be a JSON object");
      if (Object.keys(body).length === 0) {
        res.writeHead(204);
        res.end();
        return;
      }
      await mutate(req, res, rel, b, updateSql(b, rel, body), prefer, ctx, claims, 200);
      return;
    }

    if (method === "DELETE") {
      await mutate(req, res, rel, b, deleteSql(b, rel), prefer, ctx, claims, 200);
      return;
    }

    throw apiError(405, "PGRST117", `Unsupported HTTP method: ${method}`);
  }

  async function mutate(
    req: IncomingMessage,
    res: ServerResponse,
    rel: Relation,
    b: ReturnType<typeof newBuilder>,
    mutation: string,
    prefer: Prefer,
    ctx: Ctx,
    claims: Claims | null,
    okStatus: number,
  ): Promise<void> {
    if (!prefer.representation) {
      await run(claims, mutation, b.params.values);
      const status = req.method === "POST" ? 201 : 204;
      res.writeHead(status, status === 201 ? { "Content-Type": "application/json; charset=utf-8" } : {});
      res.end();
      return;
    }
    // A single-object answer that cannot be given fails the statement, which undoes the change.
    const sql = returningSql(b, rel, mutation, wantsObject(req));
    const row = first(await run(claims, sql, b.params.values));
    sendRows(res, req, okStatus, row[0] ?? "[]", Number(row[1]));
  }

  async function rpc(
    req: IncomingMessage,
    res: ServerResponse,
    name: string,
    query: Query,
    ctx: Ctx,
    claims: Claims | null,
  ): Promise<void> {
    if (req.method !== "POST") throw apiError(405, "PGRST101", `Only POST is supported for the function ${name}`);
    const body = await readJsonBody(req, { allowEmpty: true });
    if (!isPlainObject(body)) throw apiError(400, "PGRST102", "The arguments of a function call must be a JSON object");
    const fn = pickFunction(catalog!, name, Object.keys(body));
    if (fn.returns === "rows") {
      const rows = await readRows(claims, query, fn.result!, (b) => callSql(b, fn, body), preferOf(req).count);
      if (!fn.returnsSet && !wantsObject(req)) {
        // One composite value: answered as an object (null when there is none).
        res.writeHead(200, { "Content-Type": "application/json; charset=utf-8" });
        res.end(rows.n === 1 ? rows.body.slice(1, -1) : "null");
        return;
      }
      sendRows(res, req, 200, rows.body, rows.n);
      return;
    }
    const b = newBuilder(catalog!, query);
    const call = callSql(b, fn, body);
    if (fn.returns === "void") {
      await run(claims, `SELECT ${call}`, b.params.values);
      res.writeHead(204);
      res.end();
      return;
    }
    if (fn.returns === "scalar") {
      const sql = fn.returnsSet
        ? `SELECT coalesce(json_agg(_v), '[]'::json)::text AS body FROM ${call} AS _v`
        : `SELECT to_json(${call})::text AS body`;
      const row = first(await run(claims, sql, b.params.values));
      res.writeHead(200, { "Content-Type": "application/json; charset=utf-8" });
      res.end(row[0] ?? "null");
      return;
    }
  }

  async function handle(req: IncomingMessage, res: ServerResponse, url: URL, ctx: Ctx): Promise<void> {
    let claims: Claims | null = null;
    try {
      if (!catalog) throw apiError(503, "PGRST002", "The schema cache is not loaded yet");
      let segments: string[];
      try {
        segments = url.pathname.slice(REST_PREFIX.length).split("/").filter(Boolean).map(decodeURIComponent);
      } catch {
        throw apiError(400, "PGRST100", "Malformed path");
      }
      claims = await identify(req, ctx);
      const profile = header(req, req.method === "GET" || req.method === "HEAD" ? "accept-profile" : "content-profile");
      if (profile !== undefined && profile !== "public") {
        throw apiError(406, "PGRST106", `The schema must be one of the following: public`);
      }
      const query = parseQuery(url.searchParams);
      if (segments.length === 2 && segments[0] === "rpc") {
        await rpc(req, res, segments[1]!, query, ctx, claims);
      } else if (segments.length === 1) {
        await table(req, res, segments[0]!, query, ctx, claims);
      } else {
        throw apiError(404, "PGRST125", `Invalid path specified in request URL`);
      }
    } catch (err) {
      if (err instanceof ApiError) return sendApiError(res, err);
      if (isEngineError(err)) return sendApiError(res, fromEngineError(err, claims === null));
      if (err instanceof HttpError) {
        const message = err.status === 413 ? "Request size limit exceeded" : err.message;
        return sendApiError(
          res,
          new ApiError(err.status, { code: String(err.status), message, details: null, hint: null }, err.headers),
        );
      }
      throw err;
    }
  }

  return {
    async register(hosts: Record<HostName, HostRouter>, ctx: Ctx) {
      catalog = await ctx.db.asService((c) => Catalog.load(c));
      runner ??= (claims, q) => ctx.db.asUser(claims, (c) => c.query(q));
      hosts.auth.route("*", REST_PREFIX, handle);
    },
  };
}
