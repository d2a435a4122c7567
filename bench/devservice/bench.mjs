// Development service figures:
//  1. template build: the engine's template cluster (initdb, schema, seed) into an empty cache;
//  2. ready with the template cached: process start to the ready line, for a new data folder
//     (copy of the template) and for a data folder used before;
//  3. a data-API read through the service against the same query run directly on the engine,
//     as the engine's superuser (no row rules) and as the same user (role `authenticated` and the
//     token's claims in one transaction, so the same row rules apply).
//
//   npm --prefix tools/devservice ci && npm --prefix tools/devservice run build
//   node bench/devservice/bench.mjs [rounds]
import { spawn } from "node:child_process";
import http from "node:http";
import { createHash, randomBytes } from "node:crypto";
import { chmodSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { createRequire } from "node:module";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const pkg = join(root, "tools", "devservice");
const dist = join(pkg, "dist");
const require = createRequire(join(pkg, "package.json"));
const pg = require("pg");
const rounds = Number(process.argv[2] ?? "5");

const { ensureTemplate } = await import(pathToFileURL(join(dist, "db", "engine.js")).href);
const { writeSeed, SEED_SOURCES, seedIds } = await import(pathToFileURL(join(dist, "seed", "seed.js")).href);
const { loadProfile } = await import(pathToFileURL(join(dist, "main.js")).href);
// The profile the service itself loads (config/service/dev.json): its client and anon key.
const profile = loadProfile(() => undefined);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];
const ms = (x) => x.toFixed(x < 10 ? 2 : 0);

function tempDir(prefix) {
  const d = mkdtempSync(join(tmpdir(), prefix));
  chmodSync(d, 0o711);
  return d;
}

// 1. template build into an empty cache
const cache = tempDir("devservice-bench-cache-");
const builds = [];
for (let i = 0; i < Math.min(rounds, 3); i++) {
  rmSync(join(cache, "heathstall-devservice"), { recursive: true, force: true });
  process.env.XDG_CACHE_HOME = cache;
  const t0 = performance.now();
  await ensureTemplate({ schemaDir: join(pkg, "schema"), extraFiles: SEED_SOURCES, seed: writeSeed }, () => undefined);
  builds.push(performance.now() - t0);
}

// 2. process start to the ready line, template cached
function startCli(data, extra = []) {
  return new Promise((resolve, reject) => {
    const t0 = performance.now();
    const child = spawn(process.execPath, [join(dist, "main.js"), "--data", data, "--port", "0", ...extra], {
      stdio: ["ignore", "pipe", "pipe"],
      env: { ...process.env, XDG_CACHE_HOME: cache },
    });
    let out = "";
    let err = "";
    child.stderr.on("data", (d) => (err += d));
    child.stdout.on("data", (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl >= 0) resolve({ child, ms: performance.now() - t0, ready: JSON.parse(out.slice(0, nl)) });
    });
    child.once("exit", (code) => reject(new Error(`service exited ${code}: ${err}`)));
  });
}
function stopCli(child) {
  return new Promise((resolve) => {
    child.once("exit", resolve);
    child.kill("SIGTERM");
  });
}
const freshStarts = [];
const reusedStarts = [];
for (let i = 0; i < rounds; i++) {
  const data = tempDir("devservice-bench-data-");
  const a = await startCli(data);
  freshStarts.push(a.ms);
  await stopCli(a.child);
  const b = await startCli(data);
  reusedStarts.push(b.ms);
  await stopCli(b.child);
  rmSync(data, { recursive: true, force: true });
}

// 3. reads through the service against the same queries on the engine
const data = tempDir("devservice-bench-data-");
const svc = await startCli(data, ["--test-controls"]);
const auth = svc.ready.origins.auth;
const ids = seedIds();
async function token(email) {
  const verifier = randomBytes(48).toString("base64url");
  const q = new URLSearchParams({
    response_type: "code",
    client_id: profile.oauthClientId,
    redirect_uri: "uk.heathstall.desktop://oauth/callback",
    scope: "email profile",
    state: "s",
    code_challenge: createHash("sha256").update(verifier).digest("base64url"),
    code_challenge_method: "S256",
  });
  const r = await fetch(`${auth}/auth/v1/authorize?${q}`, { headers: { "x-dev-sign-in": email }, redirect: "manual" });
  const code = new URL(r.headers.get("location")).searchParams.get("code");
  const t = await fetch(`${auth}/auth/v1/token`, {
    method: "POST",
    headers: { "content-type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams({ grant_type: "authorization_code", code, code_verifier: verifier, redirect_uri: "uk.heathstall.desktop://oauth/callback", client_id: profile.oauthClientId }),
  });
  return (await t.json()).access_token;
}
const bearer = await token(ids.users.demo.email);
const claims = Buffer.from(bearer.split(".")[1], "base64url").toString("utf8");

const headers = { apikey: profile.supabaseAnonKey, authorization: `Bearer ${bearer}`, "accept-profile": "public" };
const direct = new pg.Client({ host: join(data, "pg"), port: 5432, user: "postgres", database: "postgres" });
await direct.connect();
// A second connection that keeps the user's role and claims, as the service's statement connections do.
const kept = new pg.Client({ host: join(data, "pg"), port: 5432, user: "postgres", database: "postgres" });
await kept.connect();

const A = ids.accounts.A.id;
const reads = [
  {
    name: "audit log search: 200 newest of 100,000 rows",
    path: `/rest/v1/audit_logs?select=id,event_type,user_id,resource_type,description,created_at&account_id=eq.${A}&order=created_at.desc&limit=200`,
    sql: "select id, event_type, user_id, resource_type, description, created_at from audit_logs where account_id = $1 order by created_at desc limit 200",
    params: [A],
  },
  {
    name: "device keys of the account: 1,000 rows",
    path: `/rest/v1/desktop_user_device_keys?select=id,user_id,device_id,key_fingerprint,platform,created_at,last_seen_at,revoked_at&account_id=eq.${A}&order=created_at.desc`,
    sql: "select id, user_id, device_id, key_fingerprint, platform, created_at, last_seen_at, revoked_at from desktop_user_device_keys where account_id = $1 order by created_at desc",
    params: [A],
  },
  {
    name: "chat list under the row rules (8 columns, no filter)",
    path: "/rest/v1/desktop_chats?select=id,account_id,owner_id,project_id,title,is_team_chat,created_at,updated_at&order=updated_at.desc",
    sql: "select id, account_id, owner_id, project_id, title, is_team_chat, created_at, updated_at from desktop_chats order by updated_at desc",
    params: [],
  },
];
// One kept-alive connection, as a client library holds it; node:http rather than fetch, whose own
// cost per request is the client's, not the service's.
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
function get(path) {
  return new Promise((resolve, reject) => {
    http
      .get(auth + path, { headers, agent }, (res) => {
        let body = "";
        res.setEncoding("utf8");
        res.on("data", (c) => (body += c));
        res.on("end", () => resolve(JSON.parse(body)));
      })
      .on("error", reject);
  });
}
await kept.query("select set_config('role', 'authenticated', false), set_config('request.jwt.claims', $1, false)", [claims]);
const N = 300;
const results = [];
for (const read of reads) {
  const service = [];
  const engine = [];
  const asUser = [];
  const asKept = [];
  const userRun = async () => {
    await direct.query("begin");
    await direct.query("select set_config('role', 'authenticated', true), set_config('request.jwt.claims', $1, true)", [claims]);
    await direct.query(read.sql, read.params);
    await direct.query("commit");
  };
  const rowsOf = async () => (await get(read.path)).length;
  const n = await rowsOf();
  for (let i = 0; i < 50; i++) {
    await rowsOf();
    await direct.query(read.sql, read.params);
    await userRun();
    await kept.query(read.sql, read.params);
  }
  await fetch(`${auth}/__dev/log`, { method: "DELETE" });
  // alternate: service, engine, service, engine ...
  for (let i = 0; i < N; i++) {
    let t = performance.now();
    await get(read.path);
    service.push(performance.now() - t);
    t = performance.now();
    await direct.query(read.sql, read.params);
    engine.push(performance.now() - t);
    t = performance.now();
    await userRun();
    asUser.push(performance.now() - t);
    t = performance.now();
    await kept.query(read.sql, read.params);
    asKept.push(performance.now() - t);
  }
  const logged = (await (await fetch(`${auth}/__dev/log?path=/rest/v1/`)).json()).entries.map((e) => e.durationMs);
  results.push({
    name: read.name,
    inside: median(logged),
    rows: n,
    service: median(service),
    serviceP95: pct(service, 0.95),
    engine: median(engine),
    engineP95: pct(engine, 0.95),
    user: median(asUser),
    userP95: pct(asUser, 0.95),
    kept: median(asKept),
  });
}
await direct.end();
await kept.end();
await stopCli(svc.child);
rmSync(data, { recursive: true, force: true });
rmSync(cache, { recursive: true, force: true });

console.log(`template build (empty cache), ${builds.length} runs: median ${ms(median(builds))} ms, max ${ms(Math.max(...builds))} ms (target < 15,000 ms)`);
console.log(`ready line, template cached, new data folder, ${rounds} runs: median ${ms(median(freshStarts))} ms, max ${ms(Math.max(...freshStarts))} ms (target < 3,000 ms)`);
console.log(`ready line, template cached, data folder used before, ${rounds} runs: median ${ms(median(reusedStarts))} ms, max ${ms(Math.max(...reusedStarts))} ms`);
console.log("");
console.log("| read | rows | service p50 / p95 (ms) | of which in the service | engine, superuser p50 / p95 | engine as the user, own transaction p50 / p95 | engine as the user, identity kept p50 | service / superuser | service / user, transaction | service / user, kept |");
console.log("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|");
for (const r of results) {
  console.log(
    `| ${r.name} | ${r.rows} | ${ms(r.service)} / ${ms(r.serviceP95)} | ${ms(r.inside)} | ${ms(r.engine)} / ${ms(r.engineP95)} | ${ms(r.user)} / ${ms(r.userP95)} | ${ms(r.kept)} | ${(r.service / r.engine).toFixed(2)}x | ${(r.service / r.user).toFixed(2)}x | ${(r.service / r.kept).toFixed(2)}x |`,
  );
}
