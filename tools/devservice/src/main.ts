// The development service: the whole external service of HeathStall Desktop
// on loopback, for running and testing the app.
//
//   node dist/main.js --data <dir> [--port <base>|0] [--test-controls] [--token-lifetime <s>]
//
// One port per host (base, base+1, ...; 0 gives each an ephemeral port). When
// ready it prints one JSON line with the origins; SIGTERM stops it cleanly.
import { existsSync, readFileSync, realpathSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createControls } from "./controls/index.js";
import { TestState } from "./controls/state.js";
import { createDb, type DbHandle } from "./db/db.js";
import { ensureTemplate, startInstance, type Instance } from "./db/engine.js";
import { createRest } from "./rest/index.js";
import { PACKAGE_DIR, rebaseSeedTimes, SEED_SOURCES, writeSeed } from "./seed/seed.js";
import { Service } from "./server.js";
import { createStorage } from "./storage/index.js";
import type { Auth, Clock, Ctx, Db, DevConfig, HostName, ServiceModule, ServiceProfile } from "./types.js";
import { HOST_NAMES } from "./types.js";

export const DEFAULT_PORT = 54321;
export const PROFILE_PATH = join(PACKAGE_DIR, "..", "..", "config", "service", "dev.json");

// The dev profile as config/service/dev.json gives it; used only when that
// file is missing.
export const DEFAULT_PROFILE: ServiceProfile = {
  profile: "dev",
  serviceDomain: "127.0.0.1",
  oidcIssuer: "http://127.0.0.1:54321/auth/v1",
  oauthClientId: "6f1b9a52-3c1e-4d5b-9a47-2f0c8e1d7b63",
  supabaseUrl: "http://127.0.0.1:54321",
  supabaseAnonKey:
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJoZWF0aHN0YWxsIiwicmVmIjoiZGV2c3ZjIiwicm9sZSI6ImFub24iLCJpYXQiOjE3MzU2ODk2MDB9.xd53sRk7obdGLUzWzHtl9L0aPjTEWvpNjLevxH1WVWQ",
  dataPlaneUrl: "http://127.0.0.1:54322",
  aiProxyUrl: "http://127.0.0.1:54322/v1",
  webAppUrl: "http://127.0.0.1:54323",
  mcpHubUrl: "http://127.0.0.1:54324",
  gatewayUrl: "http://127.0.0.1:54325",
  updaterEndpoint: "http://127.0.0.1:54326/api/packages/heathstall/generic/heathstall-desktop/latest/latest.json",
  updaterPubkey:
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDA5NDRFQTVGRkZDRDhGNkYKUldSdmo4My9YK3BFQ1R4a0lCaDQ5eWZ1ZFFtaVVYaUttNFg0cEdydWZTdXlqYUx0NzlQMDAzY20K",
};

export type Log = (line: string) => void;
const defaultLog: Log = (line) => process.stderr.write(`[devservice] ${line}\n`);

export function loadProfile(log: Log): ServiceProfile {
  if (!existsSync(PROFILE_PATH)) {
    log(`${PROFILE_PATH} is missing: using the built-in dev profile`);
    return DEFAULT_PROFILE;
  }
  return JSON.parse(readFileSync(PROFILE_PATH, "utf8")) as ServiceProfile;
}

export interface StartOptions {
  dataDir: string;
  port?: number;
  testControls?: boolean;
  tokenLifetimeSeconds?: number;
  profile?: ServiceProfile;
  log?: Log;
}

export interface RunningService {
  origins: Record<HostName, string>;
  config: DevConfig;
  ctx: Ctx;
  db: DbHandle;
  state: TestState;
  templateBuilt: boolean;
  close(): Promise<void>;
}

type ModuleExports = Record<string, unknown>;

// The parts built beside this file, by path and the factory names they may export.
const OPTIONAL_MODULES: { path: string; names: string[] }[] = [
  { path: "./realtime/index.js", names: ["createRealtime"] },
  { path: "./ai/index.js", names: ["createAi"] },
  { path: "./hosts/app.js", names: ["createAppHost", "createApp"] },
  { path: "./hosts/mcp.js", names: ["createMcpHub", "createMcp"] },
  { path: "./hosts/gateway.js", names: ["createGateway"] },
  { path: "./hosts/packages.js", names: ["createPackages"] },
];

function isModule(v: unknown): v is ServiceModule {
  return typeof v === "object" && v !== null && typeof (v as ServiceModule).register === "function";
}

async function importOptional(path: string, log: Log): Promise<ModuleExports | null> {
  try {
    return (await import(path)) as ModuleExports;
  } catch (err) {
    const code = (err as NodeJS.ErrnoException).code;
    if (
      code === "ERR_MODULE_NOT_FOUND" &&
      String((err as Error).message).includes(path.replace(/^\.\//, "").replace(/\.js$/, ""))
    ) {
      log(`${path} is not built: its part of the service is left out`);
      return null;
    }
    throw err;
  }
}

async function loadModule(spec: { path: string; names: string[] }, ctx: Ctx, log: Log): Promise<ServiceModule | null> {
  const mod = await importOptional(spec.path, log);
  if (!mod) return null;
  for (const name of ["default", "create", ...spec.names]) {
    const v = mod[name];
    if (isModule(v)) return v;
    if (typeof v === "function") {
      const made = await (v as (c: Ctx) => unknown)(ctx);
      if (isModule(made)) return made;
    }
  }
  log(`${spec.path} exports no service part: left out`);
  return null;
}

// Used when the issuer is not built: only the publishable key is accepted.
function refusingAuth(profile: ServiceProfile): Auth {
  return {
    verify: async () => ({ ok: false, code: "PGRST301", message: "No issuer in this build of the service" }),
    isPublishableKey: (k) => k === profile.supabaseAnonKey,
  };
}

async function loadAuth(config: DevConfig, db: Db, clock: Clock, log: Log): Promise<Auth> {
  const mod = await importOptional("./auth/index.js", log);
  const create = mod?.createAuth;
  if (typeof create !== "function") {
    log("the issuer is not built: every bearer token is refused");
    return refusingAuth(config.profile);
  }
  return (await (create as (c: DevConfig, d: Db, k: Clock) => Promise<Auth>)(config, db, clock)) as Auth;
}

export async function startService(options: StartOptions): Promise<RunningService> {
  const log = options.log ?? defaultLog;
  const dataDir = resolve(options.dataDir);
  const profile = options.profile ?? loadProfile(log);
  const state = new TestState(options.testControls ?? false);
  const clock: Clock = { now: () => Date.now() + state.clockOffsetMs };
  const cleanups: (() => Promise<void>)[] = [];
  const closeAll = async () => {
    for (const f of cleanups.reverse()) {
      try {
        await f();
      } catch (err) {
        log(`stopping: ${(err as Error).message}`);
      }
    }
    cleanups.length = 0;
  };
  try {
    const template = await ensureTemplate(
      { schemaDir: join(PACKAGE_DIR, "schema"), extraFiles: SEED_SOURCES, seed: writeSeed },
      log,
    );
    const instance: Instance = await startInstance(dataDir, template, log);
    cleanups.push(() => instance.server.stop());
    const db = createDb(instance.server, clock, log);
    cleanups.push(() => db.close());
    if (instance.fresh) await db.asService((c) => rebaseSeedTimes(c));

    const service = new Service(state, log);
    cleanups.push(() => service.close());
    const origins = await service.listen(options.port ?? DEFAULT_PORT);
    const config: DevConfig = {
      profile,
      origins,
      dataDir,
      testControls: options.testControls ?? false,
      tokenLifetimeSeconds: options.tokenLifetimeSeconds ?? 3600,
    };
    const auth = await loadAuth(config, db, clock, log);
    service.auth = auth;
    const ctx: Ctx = { config, db, auth, clock };

    const modules: ServiceModule[] = [];
    if (isModule(auth)) modules.push(auth);
    modules.push(createRest(state.flags, db.statementAsUser), createStorage());
    for (const spec of OPTIONAL_MODULES) {
      const m = await loadModule(spec, ctx, log);
      if (m) modules.push(m);
    }
    // Last, so that parts with their own /__dev paths are matched first.
    if (config.testControls) modules.push(createControls(state));
    for (const m of modules) {
      await m.register(service.hosts, ctx);
      if (m.close) cleanups.push(() => m.close!());
    }
    service.ctx = ctx;
    await service.open();
    return { origins, config, ctx, db, state, templateBuilt: template.built, close: closeAll };
  } catch (err) {
    await closeAll();
    throw err;
  }
}

function parseArgs(argv: string[]): StartOptions {
  const o: StartOptions = { dataDir: "" };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]!;
    const value = () => {
      const v = argv[++i];
      if (v === undefined) throw new Error(`${a} needs a value`);
      return v;
    };
    if (a === "--data") o.dataDir = value();
    else if (a === "--port") {
      const v = value();
      if (!/^\d+$/.test(v) || Number(v) > 65535 - HOST_NAMES.length)
        throw new Error(`--port takes 0 or a base port, got ${v}`);
      o.port = Number(v);
    } else if (a === "--test-controls") o.testControls = true;
    else if (a === "--token-lifetime") {
      const v = value();
      if (!/^\d+$/.test(v) || Number(v) < 1) throw new Error(`--token-lifetime takes seconds, got ${v}`);
      o.tokenLifetimeSeconds = Number(v);
    } else throw new Error(`unknown argument ${a}`);
  }
  if (!o.dataDir) throw new Error("--data <dir> is required");
  return o;
}

async function main(): Promise<void> {
  let options: StartOptions;
  try {
    options = parseArgs(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(
      `${(err as Error).message}\nusage: main.js --data <dir> [--port <base>|0] [--test-controls] [--token-lifetime <s>]\n`,
    );
    process.exit(2);
  }
  // A fault in one request must not end the service.
  process.on("unhandledRejection", (err) => defaultLog(`unhandled: ${(err as Error)?.stack ?? String(err)}`));
  process.on("uncaughtException", (err) => defaultLog(`uncaught: ${err.stack ?? String(err)}`));
  let running: RunningService | undefined;
  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    // Still starting: exiting stops the engine (and any template build) at once.
    if (!running) process.exit(0);
    await running.close();
    process.exit(0);
  };
  process.on("SIGTERM", () => void stop());
  process.on("SIGINT", () => void stop());
  try {
    running = await startService(options);
  } catch (err) {
    defaultLog(`could not start: ${(err as Error).message}`);
    process.exit(1);
  }
  if (stopping) {
    await running.close();
    process.exit(0);
  }
  process.stdout.write(JSON.stringify({ ready: true, pid: process.pid, origins: running.origins }) + "\n");
}

const invoked = process.argv[1] ? realpathSync(process.argv[1]) : "";
if (invoked === fileURLToPath(import.meta.url)) void main();
