// A development service for the tests of the issuer, realtime, the AI, the web
// application, the MCP hub, the gateway and the release feed: the service as
// main.js starts it (the real engine from the template, every part, the
// servers with CORS, the request log and the switches), in this process so
// that a test may move the clock and write rows as the service directly.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { isSessionControl } from "../../src/auth/index.js";
import type { DbHandle } from "../../src/db/db.js";
import { startService as start } from "../../src/main.js";
import { seedIds, type SeedIds } from "../../src/seed/seed.js";
import type { HostName, ServiceProfile } from "../../src/types.js";

export interface RunningService {
  origins: Record<HostName, string>;
  profile: ServiceProfile;
  ids: SeedIds;
  issuer: string;
  dataDir: string;
  db: DbHandle;
  // Moves the service clock by ms (what the clock control does).
  moveClock(ms: number): void;
  sql<T = Record<string, unknown>>(text: string, params?: unknown[]): Promise<T[]>;
  stop(): Promise<void>;
}

export async function startService(
  options: { tokenLifetimeSeconds?: number; testControls?: boolean } = {},
): Promise<RunningService> {
  const dataDir = mkdtempSync(join(tmpdir(), "devservice-test-"));
  const log = (line: string) => {
    if (process.env.DEVSERVICE_TEST_LOG) process.stderr.write(`[devservice] ${line}\n`);
  };
  try {
    const running = await start({
      dataDir,
      port: 0,
      testControls: options.testControls ?? true,
      tokenLifetimeSeconds: options.tokenLifetimeSeconds ?? 3600,
      log,
    });
    const auth = running.ctx.auth;
    if (!isSessionControl(auth)) throw new Error("the service runs without its issuer");
    return {
      origins: running.origins,
      profile: running.config.profile,
      ids: seedIds(),
      issuer: auth.issuer,
      dataDir,
      db: running.db,
      moveClock: (ms) => {
        running.state.clockOffsetMs += ms;
      },
      sql: async (text, params = []) => running.db.asService(async (c) => (await c.query(text, params)).rows),
      async stop() {
        await running.close();
        rmSync(dataDir, { recursive: true, force: true });
      },
    };
  } catch (err) {
    rmSync(dataDir, { recursive: true, force: true });
    throw err;
  }
}
