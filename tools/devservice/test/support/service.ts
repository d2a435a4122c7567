// A development service for the tests of the issuer, realtime, the AI, the web
// application, the MCP hub, the gateway and the release feed: the real
// engine (a cluster copied from the template), the real parts, each host on
// its own loopback port. Direct SQL as the service and a movable clock stand
// in for the test controls.
import { mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Duplex } from "node:stream";
import { createAuth } from "../../src/auth/index.js";
import { createAi } from "../../src/ai/index.js";
import { createDb, type DbHandle } from "../../src/db/db.js";
import { ensureTemplate, startInstance, type Instance } from "../../src/db/engine.js";
import { createAppHost } from "../../src/hosts/app.js";
import { createGateway } from "../../src/hosts/gateway.js";
import { createMcpHub } from "../../src/hosts/mcp.js";
import { createPackages, type PackagesModule } from "../../src/hosts/packages.js";
import { HttpError, sendJson } from "../../src/http.js";
import { createRealtime } from "../../src/realtime/index.js";
import { PACKAGE_DIR, SEED_SOURCES, seedIds, writeSeed, rebaseSeedTimes, type SeedIds } from "../../src/seed/seed.js";
import type { Ctx, DevConfig, Handler, HostName, HostRouter, ServiceModule, ServiceProfile, UpgradeHandler } from "../../src/types.js";
import { HOST_NAMES } from "../../src/types.js";

export const CLIENT_ID = "6c0d6a5e-8c1e-4a52-9a57-3f1f5b0d2e11";
// A publishable key of the dev profile's form (a JWT of role anon).
export const ANON_KEY =
  "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJoZWF0aHN0YWxsLWRldiIsInJvbGUiOiJhbm9uIiwiaWF0IjoxNzM1Njg5NjAwLCJleHAiOjIwNTEyMjI0MDB9.dGVzdC1wdWJsaXNoYWJsZS1rZXktc2lnbmF0dXJlLi4u";

export interface RunningService {
  origins: Record<HostName, string>;
  profile: ServiceProfile;
  ids: SeedIds;
  issuer: string;
  dataDir: string;
  db: DbHandle;
  packages: PackagesModule;
  // Moves the service clock by ms (what the clock control does).
  moveClock(ms: number): void;
  sql<T = Record<string, unknown>>(text: string, params?: unknown[]): Promise<T[]>;
  stop(): Promise<void>;
}

interface Route {
  method: string;
  prefix: string;
  handler: Handler;
}

function router(routes: Route[], upgrades: Map<string, UpgradeHandler>): HostRouter {
  return {
    route: (method, prefix, handler) => void routes.push({ method, prefix, handler }),
    upgrade: (path, handler) => void upgrades.set(path, handler),
  };
}

export async function startService(options: { tokenLifetimeSeconds?: number; testControls?: boolean } = {}): Promise<RunningService> {
  const log = (line: string) => {
    if (process.env.DEVSERVICE_TEST_LOG) console.error(line);
  };
  const template = await ensureTemplate({ schemaDir: join(PACKAGE_DIR, "schema"), extraFiles: SEED_SOURCES, seed: (c) => writeSeed(c as never) }, log);
  const dataDir = mkdtempSync(join(tmpdir(), "devservice-test-"));
  let instance: Instance | null = null;
  let offset = 0;
  const clock = { now: () => Date.now() + offset };
  try {
    instance = await startInstance(dataDir, template, log);
    const db = createDb(instance.server, clock, log);
    if (instance.fresh) {
      const c = await db.pool.connect();
      try {
        await c.query("begin");
        await rebaseSeedTimes(c);
        await c.query("commit");
      } finally {
        c.release();
      }
    }

    const routes = Object.fromEntries(HOST_NAMES.map((h) => [h, [] as Route[]])) as Record<HostName, Route[]>;
    const upgrades = Object.fromEntries(HOST_NAMES.map((h) => [h, new Map<string, UpgradeHandler>()])) as Record<HostName, Map<string, UpgradeHandler>>;
    const servers = {} as Record<HostName, http.Server>;
    const origins = {} as Record<HostName, string>;
    let ctx: Ctx | null = null;
    for (const host of HOST_NAMES) {
      const server = http.createServer((req, res) => {
        const url = new URL(req.url ?? "/", origins[host]);
        const route = routes[host].find(
          (r) =>
            (r.method === "*" || r.method === req.method || (r.method === "GET" && req.method === "HEAD")) &&
            (url.pathname === r.prefix || url.pathname.startsWith(r.prefix.endsWith("/") ? r.prefix : `${r.prefix}/`)),
        );
        const fail = (err: unknown) => {
          if (res.headersSent) return void res.destroy();
          if (err instanceof HttpError) sendJson(res, err.status, err.body, err.headers);
          else sendJson(res, 500, { message: (err as Error).message });
        };
        if (!route || !ctx) return fail(new HttpError(404, { message: "no route" }));
        Promise.resolve()
          .then(() => route.handler(req, res, url, ctx!))
          .catch(fail);
      });
      server.on("upgrade", (req, socket: Duplex, head: Buffer) => {
        const url = new URL(req.url ?? "/", origins[host]);
        const handler = upgrades[host].get(url.pathname);
        if (!handler || !ctx) return void socket.destroy();
        handler(req, socket, head, url, ctx);
      });
      await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
      servers[host] = server;
      origins[host] = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
    }
    const profile: ServiceProfile = {
      profile: "dev",
      serviceDomain: "127.0.0.1",
      oidcIssuer: "http://127.0.0.1:54321/auth/v1",
      oauthClientId: CLIENT_ID,
      supabaseUrl: origins.auth,
      supabaseAnonKey: ANON_KEY,
      dataPlaneUrl: origins.api,
      aiProxyUrl: `${origins.api}/v1`,
      webAppUrl: origins.app,
      mcpHubUrl: origins.mcp,
      gatewayUrl: origins.gateway,
      updaterEndpoint: `${origins.packages}/api/packages/heathstall/generic/heathstall-desktop/latest/latest.json`,
      updaterPubkey: "",
    };
    const config: DevConfig = {
      profile,
      origins,
      dataDir,
      testControls: options.testControls ?? true,
      tokenLifetimeSeconds: options.tokenLifetimeSeconds ?? 3600,
    };
    const auth = await createAuth(config, db, clock);
    const packages = createPackages();
    const modules: ServiceModule[] = [auth, createRealtime(), createAi(), createAppHost(), createMcpHub(), createGateway(), packages];
    ctx = { config, db, auth, clock };
    const hosts = Object.fromEntries(HOST_NAMES.map((h) => [h, router(routes[h], upgrades[h])])) as Record<HostName, HostRouter>;
    for (const m of modules) await m.register(hosts, ctx);

    const inst = instance;
    return {
      origins,
      profile,
      ids: seedIds(),
      issuer: auth.issuer,
      dataDir,
      db,
      packages,
      moveClock: (ms) => {
        offset += ms;
      },
      sql: async (text, params = []) => db.asService(async (c) => (await c.query(text, params)).rows),
      async stop() {
        for (const m of modules) await m.close?.();
        for (const s of Object.values(servers)) {
          s.closeAllConnections();
          await new Promise<void>((resolve) => s.close(() => resolve()));
        }
        await db.close();
        await inst.server.stop();
        rmSync(dataDir, { recursive: true, force: true });
      },
    };
  } catch (err) {
    await instance?.server.stop();
    rmSync(dataDir, { recursive: true, force: true });
    throw err;
  }
}
