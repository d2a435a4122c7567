// The test controls at /__dev on the auth origin (only with --test-controls):
// failure switches, the request log, the clock offset, a reset to the seed,
// inserts as the service, and the data API's switches.
import type { IncomingMessage, ServerResponse } from "node:http";
import { FILE_BODY_LIMIT, HttpError, readJson, sendJson } from "../http.js";
import { resetToSeed } from "../seed/seed.js";
import type { Ctx, HostName, HostRouter, ServiceModule } from "../types.js";
import { HOST_NAMES } from "../types.js";
import { validSwitchSpec, type TestState } from "./state.js";

export const CONTROLS_PREFIX = "/__dev";
const IDENT = /^[A-Za-z_][A-Za-z0-9_]*$/;
const INSERT_SCHEMAS = ["public", "auth"];

function bad(message: string): HttpError {
  return new HttpError(400, { message });
}

async function body(req: IncomingMessage): Promise<Record<string, unknown>> {
  const v = await readJson(req);
  if (typeof v !== "object" || v === null || Array.isArray(v)) throw bad("the body must be a JSON object");
  return v as Record<string, unknown>;
}

export function createControls(state: TestState): ServiceModule {
  async function insert(ctx: Ctx, b: Record<string, unknown>): Promise<unknown[]> {
    const qualified = typeof b.table === "string" ? b.table : "";
    const [schema, table] = qualified.includes(".") ? qualified.split(".", 2) : ["public", qualified];
    if (!INSERT_SCHEMAS.includes(schema!) || !IDENT.test(table ?? ""))
      throw bad("table must name a table of public (or auth.users)");
    const rows = Array.isArray(b.rows) ? b.rows : [b.rows];
    if (rows.length === 0 || !rows.every((r) => typeof r === "object" && r !== null && !Array.isArray(r)))
      throw bad("rows must be an object or a list of objects");
    const onConflictRaw = b.onConflict;
    const onConflict =
      typeof onConflictRaw === "string"
        ? onConflictRaw.split(",").map((s) => s.trim())
        : Array.isArray(onConflictRaw)
          ? onConflictRaw
          : undefined;
    return ctx.db.asService(async (c) => {
      const known = await c.query<{ column_name: string }>(
        `select column_name from information_schema.columns c join information_schema.tables t using (table_schema, table_name)
         where table_schema = $1 and table_name = $2 and t.table_type = 'BASE TABLE'`,
        [schema, table],
      );
      if (known.rows.length === 0) throw new HttpError(404, { message: `no table ${schema}.${table}` });
      const columns = new Set(known.rows.map((r) => r.column_name));
      const used = [...new Set(rows.flatMap((r) => Object.keys(r as object)))];
      for (const col of [...used, ...(onConflict ?? [])]) {
        if (typeof col !== "string" || !columns.has(col)) throw bad(`${schema}.${table} has no column ${String(col)}`);
      }
      const target = `"${schema}"."${table}"`;
      const cols = used.map((x) => `"${x}"`).join(", ");
      let sql = `insert into ${target} as t (${cols}) select ${cols} from json_populate_recordset(null::${target}, $1::json)`;
      if (onConflict) {
        const sets = used.filter((x) => !onConflict.includes(x)).map((x) => `"${x}" = excluded."${x}"`);
        sql += ` on conflict (${onConflict.map((x) => `"${x}"`).join(", ")}) ${sets.length > 0 ? `do update set ${sets.join(", ")}` : "do nothing"}`;
      }
      sql += " returning to_json(t.*) as row";
      return (await c.query<{ row: unknown }>(sql, [JSON.stringify(rows)])).rows.map((r) => r.row);
    });
  }

  async function handle(req: IncomingMessage, res: ServerResponse, url: URL, ctx: Ctx): Promise<void> {
    const path = url.pathname.slice(CONTROLS_PREFIX.length) || "/";
    const method = req.method ?? "GET";
    const key = `${method} ${path.replace(/^\/switches\/[^/]+$/, "/switches/:id")}`;
    switch (key) {
      case "GET /":
        return sendJson(res, 200, {
          switches: "GET|POST|DELETE /__dev/switches, DELETE /__dev/switches/<id>",
          log: "GET|DELETE /__dev/log",
          clock: "GET|POST /__dev/clock",
          reset: "POST /__dev/reset",
          insert: "POST /__dev/insert",
          flags: "GET|POST /__dev/flags",
          hosts: HOST_NAMES,
        });
      case "GET /switches":
        return sendJson(res, 200, { switches: state.switches });
      case "POST /switches": {
        // a switched answer may stand for a large read (benchmarks answer thousands of rows)
        const spec = validSwitchSpec(await readJson(req, FILE_BODY_LIMIT));
        if (typeof spec === "string") throw bad(spec);
        return sendJson(res, 201, state.addSwitch(spec));
      }
      case "DELETE /switches":
        state.switches.length = 0;
        state.release();
        return sendJson(res, 200, { switches: [] });
      case "DELETE /switches/:id": {
        const id = decodeURIComponent(path.slice("/switches/".length));
        // (a holding switch used up by `times` still holds what it took)
        const removed = state.removeSwitch(id);
        if (!state.release(id) && !removed) throw new HttpError(404, { message: `no switch ${id}` });
        return sendJson(res, 200, { removed: id });
      }
      case "GET /log": {
        const p = url.searchParams;
        const since = Number(p.get("since") ?? "0");
        const host = p.get("host");
        const m = p.get("method")?.toUpperCase();
        const prefix = p.get("path");
        const entries = state.log.filter(
          (e) =>
            e.seq > (Number.isFinite(since) ? since : 0) &&
            (!host || e.host === host) &&
            (!m || e.method === m) &&
            (!prefix || e.path.startsWith(prefix)),
        );
        return sendJson(res, 200, { entries, last: state.lastSeq() });
      }
      case "DELETE /log":
        state.clearLog();
        return sendJson(res, 200, { last: state.lastSeq() });
      case "GET /clock":
        return sendJson(res, 200, clockInfo(ctx));
      case "POST /clock": {
        const b = await body(req);
        if (b.offsetMs !== undefined) {
          if (typeof b.offsetMs !== "number" || !Number.isFinite(b.offsetMs)) throw bad("offsetMs must be a number");
          state.clockOffsetMs = Math.round(b.offsetMs);
        } else if (b.advanceMs !== undefined) {
          if (typeof b.advanceMs !== "number" || !Number.isFinite(b.advanceMs)) throw bad("advanceMs must be a number");
          state.clockOffsetMs += Math.round(b.advanceMs);
        } else throw bad("give offsetMs (from the real clock) or advanceMs");
        return sendJson(res, 200, clockInfo(ctx));
      }
      case "POST /reset": {
        const started = Date.now();
        await ctx.db.asServiceAlone((c) => resetToSeed(c));
        state.flags.projectChatsUndefined = false;
        state.flags.maxRows = null;
        return sendJson(res, 200, { reset: true, ms: Date.now() - started });
      }
      case "POST /insert":
        return sendJson(res, 201, { rows: await insert(ctx, await body(req)) });
      case "GET /flags":
        return sendJson(res, 200, state.flags);
      case "POST /flags": {
        const b = await body(req);
        for (const [k, v] of Object.entries(b)) {
          if (!(k in state.flags)) throw bad(`unknown flag ${k}`);
          if (k === "maxRows") {
            if (v !== null && !(Number.isInteger(v) && (v as number) >= 1))
              throw bad("maxRows must be a whole number from 1, or null");
            state.flags.maxRows = v as number | null;
            continue;
          }
          if (typeof v !== "boolean") throw bad(`${k} must be true or false`);
          (state.flags as unknown as Record<string, boolean>)[k] = v;
        }
        return sendJson(res, 200, state.flags);
      }
      default:
        throw new HttpError(404, { message: `no control ${method} ${url.pathname}` });
    }
  }

  function clockInfo(ctx: Ctx) {
    const now = ctx.clock.now();
    return { now: new Date(now).toISOString(), nowMs: now, offsetMs: state.clockOffsetMs };
  }

  return {
    register(hosts: Record<HostName, HostRouter>) {
      hosts.auth.route("*", CONTROLS_PREFIX, async (req, res, url, ctx) => {
        try {
          await handle(req, res, url, ctx);
        } catch (err) {
          if (err instanceof HttpError) return sendJson(res, err.status, err.body);
          const code = (err as { code?: unknown }).code;
          if (typeof code === "string" && /^[0-9A-Z]{5}$/.test(code)) {
            return sendJson(res, 400, { message: (err as Error).message, code });
          }
          throw err;
        }
      });
    },
  };
}
