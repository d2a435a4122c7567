// The database engine: Debian's postgresql-15 server, one cluster per service
// instance, copied from a template cluster that is built once per schema.
//
// The template (schema, roles, grants, rules, procedures and the seed) lives
// in the cache folder under a name made of a hash of the schema files and the
// seed's sources, so a changed schema builds a new one. An instance copies it
// into its data folder and starts the server on a Unix socket there (no TCP,
// fsync off: throw-away data). Run as root, the server runs as the `postgres`
// user, as it refuses root.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { createHash } from "node:crypto";
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  renameSync,
  rmSync,
  statSync,
  writeFileSync,
  chmodSync,
  chownSync,
  realpathSync,
  utimesSync,
} from "node:fs";
import { homedir, tmpdir } from "node:os";
import { dirname, join } from "node:path";
import pg from "pg";

export const PG_BIN = process.env.HEATHSTALL_PG_BIN ?? "/usr/lib/postgresql/15/bin";
const SERVER_SETTINGS: [string, string][] = [
  ["listen_addresses", ""],
  ["fsync", "off"],
  ["synchronous_commit", "off"],
  ["full_page_writes", "off"],
  ["timezone", "UTC"],
  ["log_timezone", "UTC"],
  ["max_connections", "60"],
  ["shared_buffers", "64MB"],
  ["min_wal_size", "2MB"],
  ["max_wal_size", "256MB"],
  ["statement_timeout", "30s"],
  ["idle_in_transaction_session_timeout", "60s"],
  // Clients get their errors in their answers; the log keeps the fatal ones.
  ["log_min_messages", "fatal"],
  ["log_min_error_statement", "panic"],
  ["log_checkpoints", "off"],
  ["logging_collector", "off"],
];

export type Log = (line: string) => void;

interface RunAs {
  uid: number;
  gid: number;
}

// The postgres user when run as root; null otherwise.
function serverUser(): RunAs | null {
  if (typeof process.getuid !== "function" || process.getuid() !== 0) return null;
  const passwd = readFileSync("/etc/passwd", "utf8");
  const line = passwd.split("\n").find((l) => l.startsWith("postgres:"));
  if (!line) throw new Error("Running as root needs the postgres user (the database server refuses root)");
  const parts = line.split(":");
  return { uid: Number(parts[2]), gid: Number(parts[3]) };
}

function run(cmd: string, args: string[], as: RunAs | null): void {
  const r = spawnSync(cmd, args, {
    encoding: "utf8",
    ...(as ? { uid: as.uid, gid: as.gid } : {}),
    env: { ...process.env, LC_ALL: "C" },
  });
  if (r.status !== 0) {
    throw new Error(
      `${cmd} ${args.join(" ")} failed (${r.status ?? r.signal}): ${(r.stderr || r.stdout || "").trim().slice(-2000)}`,
    );
  }
}

function chownTree(dir: string, as: RunAs | null): void {
  if (as) run("chown", ["-R", `${as.uid}:${as.gid}`, dir], null);
}

// Whether `user` may pass through every folder on the way to `dir`.
function reachable(dir: string, as: RunAs): boolean {
  let p = realpathSync(dir);
  for (;;) {
    const st = statSync(p);
    const bit = st.uid === as.uid ? 0o100 : st.gid === as.gid ? 0o010 : 0o001;
    if ((st.mode & bit) === 0) return false;
    const up = dirname(p);
    if (up === p) return true;
    p = up;
  }
}

export function cacheRoot(): string {
  const base =
    process.env.XDG_CACHE_HOME && process.env.XDG_CACHE_HOME.trim() !== ""
      ? process.env.XDG_CACHE_HOME
      : join(homedir(), ".cache");
  return join(base, "heathstall-devservice");
}

export function templateHash(schemaDir: string, extraFiles: string[]): string {
  const h = createHash("sha256");
  h.update("postgresql-15\n");
  for (const f of readdirSync(schemaDir)
    .filter((n) => n.endsWith(".sql"))
    .sort()) {
    h.update(`schema/${f}\n`);
    h.update(readFileSync(join(schemaDir, f)));
  }
  for (const f of extraFiles) {
    h.update(`file/${f.split("/").slice(-2).join("/")}\n`);
    h.update(readFileSync(f));
  }
  return h.digest("hex").slice(0, 20);
}

// A running server and a pool of service connections to it.
export class Server {
  private exited: Promise<void>;
  constructor(
    readonly child: ChildProcess,
    readonly socketDir: string,
    readonly pgdata: string,
  ) {
    this.exited = new Promise((resolve) => child.once("exit", () => resolve()));
  }

  connectionConfig(): pg.ClientConfig {
    return { host: this.socketDir, port: 5432, user: "postgres", database: "postgres" };
  }

  // Fast shutdown: ends sessions, checkpoints, exits.
  async stop(): Promise<void> {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.kill("SIGINT");
    const timer = setTimeout(() => this.child.kill("SIGQUIT"), 10_000);
    await this.exited;
    clearTimeout(timer);
  }
}

async function startServer(pgdata: string, socketDir: string, as: RunAs | null, log: Log): Promise<Server> {
  const pidFile = join(pgdata, "postmaster.pid");
  if (existsSync(pidFile)) {
    const pid = Number(readFileSync(pidFile, "utf8").split("\n")[0]);
    let alive = false;
    try {
      process.kill(pid, 0);
      alive = true;
    } catch {
      alive = false;
    }
    if (alive) throw new Error(`A database server (pid ${pid}) is still running on ${pgdata}; stop it first`);
  }
  const args = ["-D", pgdata, "-k", socketDir];
  for (const [k, v] of SERVER_SETTINGS) args.push("-c", `${k}=${v}`);
  const child = spawn(join(PG_BIN, "postgres"), args, {
    stdio: ["ignore", "ignore", "pipe"],
    ...(as ? { uid: as.uid, gid: as.gid } : {}),
    env: { ...process.env, LC_ALL: "C" },
  });
  // If the service dies without stopping the engine, the engine goes too.
  const onExit = () => {
    if (child.exitCode === null) child.kill("SIGQUIT");
  };
  process.once("exit", onExit);
  child.once("exit", () => process.removeListener("exit", onExit));

  let tail = "";
  child.stderr!.on("data", (chunk: Buffer) => {
    tail = (tail + chunk.toString("utf8")).slice(-8000);
  });
  // The server writes "ready" into postmaster.pid once it accepts connections.
  await new Promise<void>((resolve, reject) => {
    let done = false;
    const finish = (err?: Error) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      clearInterval(poll);
      if (err) reject(err);
      else resolve();
    };
    const timer = setTimeout(
      () => finish(new Error(`database server did not start within 30 s: ${tail.slice(-1000)}`)),
      30_000,
    );
    const poll = setInterval(() => {
      try {
        const lines = readFileSync(pidFile, "utf8").split("\n");
        if (Number(lines[0]) === child.pid && lines[7]?.trim() === "ready") finish();
      } catch {
        // not written yet
      }
    }, 5);
    child.once("exit", (code, signal) =>
      finish(new Error(`database server exited (${code ?? signal}) during start: ${tail.slice(-2000)}`)),
    );
    child.once("error", (err) => finish(err));
  });
  child.stderr!.removeAllListeners("data");
  child.stderr!.on("data", (chunk: Buffer) => {
    for (const line of chunk.toString("utf8").split("\n")) if (line.trim() !== "") log(`engine: ${line}`);
  });
  return new Server(child, socketDir, pgdata);
}

export interface TemplateSpec {
  schemaDir: string;
  extraFiles: string[];
  // Writes the seed; runs in one transaction as the service.
  seed: (c: pg.ClientBase) => Promise<void>;
}

// Returns the template's cluster folder, building it first when needed.
export async function ensureTemplate(
  spec: TemplateSpec,
  log: Log,
): Promise<{ dir: string; hash: string; built: boolean }> {
  const hash = templateHash(spec.schemaDir, spec.extraFiles);
  const root = cacheRoot();
  const dir = join(root, `template-${hash}`);
  const ready = join(dir, "ready");
  if (existsSync(ready)) {
    touchAndPrune(root, dir, log);
    return { dir: join(dir, "pgdata"), hash, built: false };
  }
  mkdirSync(root, { recursive: true });
  const lock = join(root, `template-${hash}.lock`);
  // One builder at a time; others wait for its result.
  for (;;) {
    try {
      mkdirSync(lock);
      break;
    } catch (err) {
      if ((err as NodeJS.ErrnoException).code !== "EEXIST") throw err;
      if (existsSync(ready)) return { dir: join(dir, "pgdata"), hash, built: false };
      try {
        if (Date.now() - statSync(lock).mtimeMs > 120_000) rmSync(lock, { recursive: true, force: true });
      } catch {
        // the builder just finished
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  // A process that ends while building leaves neither its lock nor its work behind.
  let work: string | undefined;
  const onExit = () => {
    if (work) rmSync(work, { recursive: true, force: true });
    rmSync(lock, { recursive: true, force: true });
  };
  process.once("exit", onExit);
  try {
    if (existsSync(ready)) return { dir: join(dir, "pgdata"), hash, built: false };
    log(`building the database template ${hash}`);
    const as = serverUser();
    work = mkdtempSync(join(tmpdir(), "heathstall-template-"));
    try {
      chmodSync(work, 0o711);
      if (as) chownSync(work, as.uid, as.gid);
      const pgdata = join(work, "pgdata");
      run(
        join(PG_BIN, "initdb"),
        [
          "-D",
          pgdata,
          "-U",
          "postgres",
          "-A",
          "trust",
          "-E",
          "UTF8",
          "--locale=C",
          "--wal-segsize=1",
          "--no-sync",
          "--no-instructions",
        ],
        as,
      );
      const server = await startServer(pgdata, pgdata, as, log);
      try {
        const client = new pg.Client(server.connectionConfig());
        await client.connect();
        try {
          for (const f of readdirSync(spec.schemaDir)
            .filter((n) => n.endsWith(".sql"))
            .sort()) {
            try {
              await client.query(readFileSync(join(spec.schemaDir, f), "utf8"));
            } catch (err) {
              throw new Error(`schema/${f}: ${(err as Error).message}`);
            }
          }
          await client.query("begin");
          await spec.seed(client);
          await client.query("commit");
          await client.query("vacuum analyze");
          await client.query("checkpoint");
        } finally {
          await client.end();
        }
      } finally {
        await server.stop();
      }
      // After the clean shutdown the WAL holds nothing needed: drop it, so each
      // instance copies only the data.
      run(join(PG_BIN, "pg_resetwal"), ["-D", pgdata], as);
      const partial = join(root, `template-${hash}.partial-${process.pid}`);
      rmSync(partial, { recursive: true, force: true });
      mkdirSync(partial);
      run("cp", ["-a", pgdata, join(partial, "pgdata")], null);
      rmSync(dir, { recursive: true, force: true });
      renameSync(partial, dir);
      writeFileSync(ready, new Date().toISOString() + "\n");
    } finally {
      rmSync(work, { recursive: true, force: true });
      work = undefined;
    }
    touchAndPrune(root, dir, log);
    return { dir: join(dir, "pgdata"), hash, built: true };
  } finally {
    process.removeListener("exit", onExit);
    rmSync(lock, { recursive: true, force: true });
  }
}

export const TEMPLATE_KEEP_DAYS = 7;

// Marks a template as used now and removes the ones unused for a week (other
// schema versions, e.g. of other branches, are kept while they are in use).
function touchAndPrune(root: string, used: string, log: Log): void {
  const now = new Date();
  try {
    utimesSync(used, now, now);
    for (const name of readdirSync(root)) {
      const p = join(root, name);
      if (p === used || !/^template-[0-9a-f]+$/.test(name)) continue;
      if (now.getTime() - statSync(p).mtimeMs > TEMPLATE_KEEP_DAYS * 86_400_000) {
        rmSync(p, { recursive: true, force: true });
        log(`removed the database template ${name}, unused for ${TEMPLATE_KEEP_DAYS} days`);
      }
    }
  } catch {
    // another process pruned at the same time
  }
}

export interface Instance {
  server: Server;
  // True when the cluster was copied from the template just now.
  fresh: boolean;
  pgdata: string;
}

// Starts the instance's cluster in `dataDir`: reuses one made from the same
// template, else copies the template (an older cluster is kept as pg.previous).
export async function startInstance(
  dataDir: string,
  template: { dir: string; hash: string },
  log: Log,
): Promise<Instance> {
  const as = serverUser();
  mkdirSync(dataDir, { recursive: true });
  let home = realpathSync(dataDir);
  if (as) {
    const st = statSync(home);
    if ((st.mode & 0o001) === 0) chmodSync(home, st.mode | 0o011);
    if (!reachable(home, as)) {
      // e.g. a folder under root's home: the cluster goes where the postgres user can reach.
      const alt = join(
        "/var/lib/postgresql/heathstall-devservice",
        createHash("sha256").update(home).digest("hex").slice(0, 16),
      );
      log(`the postgres user cannot reach ${home}; its cluster lives in ${alt}`);
      mkdirSync(alt, { recursive: true });
      chownTree(dirname(alt), as);
      home = alt;
    }
  }
  const pgdata = join(home, "pg");
  const marker = join(home, "pg.template");
  let fresh = false;
  const current =
    existsSync(join(pgdata, "PG_VERSION")) && existsSync(marker) ? readFileSync(marker, "utf8").trim() : null;
  if (current !== template.hash) {
    if (existsSync(pgdata)) {
      const previous = join(home, "pg.previous");
      rmSync(previous, { recursive: true, force: true });
      renameSync(pgdata, previous);
      log(`the data folder held a cluster of another schema; kept it as ${previous}`);
    }
    run("cp", ["-a", template.dir, pgdata], null);
    chownTree(pgdata, as);
    writeFileSync(marker, template.hash + "\n");
    fresh = true;
  }
  const server = await startServer(pgdata, pgdata, as, log);
  return { server, fresh, pgdata };
}
