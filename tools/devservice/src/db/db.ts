// The Db handle over the engine: one transaction per call, as the service or
// as a request's role with its claims.
import { AsyncLocalStorage } from "node:async_hooks";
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

// Requests against a reset. A reset empties the seeded tables with TRUNCATE,
// which takes each table's exclusive lock in turn, while a request's
// statement takes share locks table by table as its row rules reach them:
// the two deadlock (40P01, a 500 for whichever Postgres picks). So a reset
// waits for the work in flight and holds new work until it is done. Work
// started inside work already admitted (a procedure reading as the service)
// goes straight through.
export class ResetGate {
  private active = 0;
  private resetting = false;
  private readonly waitingResets: (() => void)[] = [];
  private readonly waitingWork: (() => void)[] = [];
  private readonly inside = new AsyncLocalStorage<true>();

  async work<T>(fn: () => Promise<T>): Promise<T> {
    if (this.inside.getStore()) return fn();
    if (!this.resetting && this.waitingResets.length === 0) this.active++;
    else await new Promise<void>((admitted) => this.waitingWork.push(admitted)); // counted when admitted
    try {
      return await this.inside.run(true, fn);
    } finally {
      this.active--;
      this.next();
    }
  }

  async reset<T>(fn: () => Promise<T>): Promise<T> {
    if (this.inside.getStore()) return fn();
    if (!this.resetting && this.active === 0) this.resetting = true;
    else await new Promise<void>((admitted) => this.waitingResets.push(admitted)); // marked when admitted
    try {
      return await this.inside.run(true, fn);
    } finally {
      this.resetting = false;
      this.next();
    }
  }

  // Hands the gate on: a waiting reset once nothing runs, else all waiting work.
  private next(): void {
    if (this.resetting) return;
    if (this.waitingResets.length > 0) {
      if (this.active > 0) return;
      this.resetting = true;
      this.waitingResets.shift()!();
      return;
    }
    for (const admitted of this.waitingWork.splice(0)) {
      this.active++;
      admitted();
    }
  }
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
  const gate = new ResetGate();

  const offset = () => String(Math.round(clock.now() - Date.now()));

  function inTransaction<T>(
    setup: (c: pg.PoolClient) => Promise<unknown>,
    fn: (c: pg.PoolClient) => Promise<T>,
  ): Promise<T> {
    return gate.work(() => transaction(setup, fn));
  }

  async function transaction<T>(
    setup: (c: pg.PoolClient) => Promise<unknown>,
    fn: (c: pg.PoolClient) => Promise<T>,
  ): Promise<T> {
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

  async function statement(claims: Claims | null, query: pg.QueryConfig): Promise<pg.QueryResult> {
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
      if (!(typeof (err as { code?: unknown }).code === "string" && "severity" in (err as object)))
        broken = err as Error;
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
    asServiceAlone(fn) {
      return gate.reset(() =>
        transaction((c) => c.query("select set_config('request.clock_offset_ms', $1, true)", [offset()]), fn),
      );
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
    statementAsUser(claims, query) {
      return gate.work(() => statement(claims, query));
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
