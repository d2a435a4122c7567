// The Db handle over the engine: one transaction per call, as the service or
// as a request's role with its claims.
import pg from "pg";
import type { Claims, Clock, Db } from "../types.js";
import type { Server } from "./engine.js";

export interface DbHandle extends Db {
  pool: pg.Pool;
  // One statement on its own (autocommit) as the claims' role: the data API's
  // path. Its connections keep the last identity they were given, so a
  // caller's repeated requests cost one round trip each.
  statementAsUser(claims: Claims | null, query: pg.QueryConfig): Promise<pg.QueryResult>;
  close(): Promise<void>;
}

export function createDb(server: Server, clock: Clock, log: (line: string) => void): DbHandle {
  const pool = new pg.Pool({ ...server.connectionConfig(), max: 16, idleTimeoutMillis: 30_000 });
  pool.on("error", (err) => log(`database pool: ${err.message}`));
  const listeners = new Set<pg.Client>();
  // A pool of its own: the identity its connections keep never reaches the
  // service's transactions.
  const statementPool = new pg.Pool({ ...server.connectionConfig(), max: 12, idleTimeoutMillis: 30_000 });
  statementPool.on("error", (err) => log(`database pool: ${err.message}`));
  const identities = new WeakMap<pg.PoolClient, string>();

  const offset = () => String(Math.round(clock.now() - Date.now()));

  async function inTransaction<T>(setup: (c: pg.PoolClient) => Promise<unknown>, fn: (c: pg.PoolClient) => Promise<T>): Promise<T> {
    const c = await pool.connect();
    let broken: Error | undefined;
    try {
      await c.query("begin");
      await setup(c);
      const result = await fn(c);
      await c.query("commit");
      return result;
    } catch (err) {
      try {
        await c.query("rollback");
      } catch (e) {
        broken = e as Error;
      }
      throw err;
    } finally {
      c.release(broken);
    }
  }

  return {
    pool,
    asService(fn) {
      return inTransaction((c) => c.query("select set_config('request.clock_offset_ms', $1, true)", [offset()]), fn);
    },
    asUser(claims: Claims | null, fn) {
      return inTransaction(
        (c) =>
          c.query(
            "select set_config('role', $1, true), set_config('request.jwt.claims', $2, true), set_config('request.clock_offset_ms', $3, true)",
            [claims ? "authenticated" : "anon", JSON.stringify(claims ?? { role: "anon" }), offset()],
          ),
        fn,
      );
    },
    async statementAsUser(claims, query) {
      const c = await statementPool.connect();
      let broken: Error | undefined;
      try {
        const role = claims ? "authenticated" : "anon";
        const claimsText = JSON.stringify(claims ?? { role: "anon" });
        const off = offset();
        const identity = `${role}\n${off}\n${claimsText}`;
        if (identities.get(c) !== identity) {
          identities.delete(c);
          await c.query(
            "select set_config('role', $1, false), set_config('request.jwt.claims', $2, false), set_config('request.clock_offset_ms', $3, false)",
            [role, claimsText, off],
          );
          identities.set(c, identity);
        }
        return await c.query(query);
      } catch (err) {
        // an engine error leaves the connection usable; anything else drops it
        if (!(typeof (err as { code?: unknown }).code === "string" && "severity" in (err as object))) broken = err as Error;
        throw err;
      } finally {
        c.release(broken);
      }
    },
    async listen(channel, onPayload) {
      const client = new pg.Client(server.connectionConfig());
      await client.connect();
      client.on("error", (err) => log(`listener on ${channel}: ${err.message}`));
      client.on("notification", (n) => {
        if (n.channel === channel) onPayload(n.payload ?? "");
      });
      await client.query(`listen ${client.escapeIdentifier(channel)}`);
      listeners.add(client);
      return async () => {
        if (!listeners.delete(client)) return;
        try {
          await client.query(`unlisten ${client.escapeIdentifier(channel)}`);
        } finally {
          await client.end().catch(() => undefined);
        }
      };
    },
    async close() {
      for (const l of listeners) await l.end().catch(() => undefined);
      listeners.clear();
      await statementPool.end();
      await pool.end();
    },
  };
}
