// The engine and the command line: the template and its copies, the seed's
// key material against the checked-in fixture, the relative times of a fresh
// instance, and the CLI's ready line and clean stop.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync, chmodSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { decryptWithGroupKey, openEnvelope, type Envelope, type PrivateJwk } from "../src/seed/keys.js";
import { deviceKeyFixtures, PACKAGE_DIR, SEED_DIR } from "../src/seed/seed.js";
import { ANON_KEY, startHarness, type Harness } from "./support/devservice.js";

const FIXTURE = join(SEED_DIR, "device-keys.json");

describe("seed key material", () => {
  it("seed/device-keys.json is what the seed derives (UPDATE_FIXTURES=1 rewrites it)", () => {
    const derived = JSON.stringify(deviceKeyFixtures(), null, 2) + "\n";
    if (process.env.UPDATE_FIXTURES === "1") writeFileSync(FIXTURE, derived);
    expect(readFileSync(FIXTURE, "utf8")).toBe(derived);
  });
});

describe("a fresh instance", () => {
  let h: Harness;
  beforeAll(async () => {
    h = await startHarness();
  }, 60_000);
  afterAll(async () => {
    await h?.stop();
  });

  it("opens the seeded envelopes with the fixture's private keys", async () => {
    const fixture = JSON.parse(readFileSync(FIXTURE, "utf8")) as {
      devices: Record<string, { deviceId: string; privateJwk: PrivateJwk }>;
      groupKeys: Record<string, string>;
    };
    const demo = await h.client("demo");
    const laptop = fixture.devices.demoLaptop!;
    const wrapped = await demo
      .from("desktop_chat_group_keys")
      .select("wrapped_key")
      .eq("chat_id", h.ids.chats.teamB!)
      .eq("device_id", laptop.deviceId)
      .single();
    const groupKey = openEnvelope(wrapped.data!.wrapped_key as Envelope, laptop.privateJwk);
    expect(groupKey.toString("base64")).toBe(fixture.groupKeys.teamB);
    const messages = await demo
      .from("desktop_messages")
      .select("content")
      .eq("chat_id", h.ids.chats.teamB!)
      .order("created_at");
    expect(messages.data!.map((m) => decryptWithGroupKey(m.content, groupKey))).toEqual([
      "Privileged: the draft strategy is in the case file.",
      "Received, reviewing it now.",
    ]);

    const sealed = await demo
      .from("desktop_direct_messages")
      .select("content")
      .eq("id", h.ids.directMessages.ownerBToDemoSealed!)
      .single();
    const content = sealed.data!.content as Record<string, Envelope>;
    expect(Object.keys(content).sort()).toEqual(["bailey-laptop", "demo-laptop", "demo-workstation"]);
    expect(
      openEnvelope(content["demo-workstation"]!, fixture.devices.demoWorkstation!.privateJwk).toString("utf8"),
    ).toBe("Sealed hello from Brook Legal.");
    // a flipped bit fails the tag
    const broken = {
      ...content["demo-laptop"]!,
      ciphertext: Buffer.from(
        Buffer.from(content["demo-laptop"]!.ciphertext, "base64").map((b, i) => (i === 0 ? b ^ 1 : b)),
      ).toString("base64"),
    };
    expect(() => openEnvelope(broken, laptop.privateJwk)).toThrow();
  });

  it("moves the seed's live times to the present and keeps the audit trail's dates", async () => {
    const rows = await h.svc.db.asService(
      async (c) =>
        (
          await c.query<{ expires: Date; last_seen: Date; edge: Date; grace: Date }>(
            `select (select min(expires_at) from notifications where id = $1) as expires,
                  (select last_seen_at from desktop_user_device_keys where id = $2) as last_seen,
                  (select created_at from audit_logs where id = $3) as edge,
                  (select critical_grace_expires_at from desktop_release_approvals where id = $4) as grace`,
            [
              h.ids.notifications.infoA,
              h.ids.devices.complianceA!.keyId,
              h.ids.audit.dayEdges.rows[0]!.id,
              h.ids.releases.pendingCritical,
            ],
          )
        ).rows[0]!,
    );
    const now = Date.now();
    expect(rows.expires.getTime()).toBeGreaterThan(now + 29 * 86_400_000);
    expect(Math.abs(rows.last_seen.getTime() - (now - 3_600_000))).toBeLessThan(120_000);
    expect(rows.grace.getTime()).toBeGreaterThan(now + 2 * 86_400_000);
    expect(rows.edge.toISOString()).toBe(h.ids.audit.dayEdges.rows[0]!.created_at);
  });

  it("holds 1,000 device keys and 100,000 audit rows in account A", async () => {
    const demo = await h.client("demo");
    const keys = await demo
      .from("desktop_user_device_keys")
      .select("id", { count: "exact", head: true })
      .eq("account_id", h.ids.accounts.A.id);
    expect(keys.count).toBe(1000);
    const bulk = await demo
      .from("audit_logs")
      .select("id", { count: "exact", head: true })
      .eq("account_id", h.ids.accounts.A.id)
      .neq("event_type", "day_edge_probe");
    expect(bulk.count).toBe(100_000);
  });
});

describe("the command line", () => {
  const dist = join(PACKAGE_DIR, "dist", "main.js");
  beforeAll(() => {
    // the CLI runs the built service: build what is there (type errors elsewhere do not stop the emit)
    try {
      execFileSync(
        process.execPath,
        [join(PACKAGE_DIR, "node_modules", "typescript", "bin", "tsc"), "-p", join(PACKAGE_DIR, "tsconfig.json")],
        { stdio: "pipe" },
      );
    } catch {
      if (!existsSync(dist)) throw new Error("the service did not build");
    }
  }, 120_000);

  it("prints the ready line, serves, and stops on SIGTERM with exit 0", async () => {
    const data = mkdtempSync(join(tmpdir(), "devservice-cli-"));
    chmodSync(data, 0o711);
    try {
      const child = spawn(
        process.execPath,
        [dist, "--data", data, "--port", "0", "--test-controls", "--token-lifetime", "60"],
        { stdio: ["ignore", "pipe", "pipe"] },
      );
      let stderr = "";
      child.stderr.on("data", (d) => (stderr += d));
      const line = await new Promise<string>((resolve, reject) => {
        let out = "";
        child.stdout.on("data", (d) => {
          out += d;
          const nl = out.indexOf("\n");
          if (nl >= 0) resolve(out.slice(0, nl));
        });
        child.once("exit", (code) => reject(new Error(`exited ${code}: ${stderr}`)));
      });
      const ready = JSON.parse(line);
      expect(ready).toMatchObject({ ready: true, pid: child.pid });
      expect(Object.keys(ready.origins)).toEqual(["auth", "api", "app", "mcp", "gateway", "packages"]);
      for (const origin of Object.values(ready.origins) as string[])
        expect(origin).toMatch(/^http:\/\/127\.0\.0\.1:\d+$/);
      const r = await fetch(`${ready.origins.auth}/rest/v1/providers?select=slug`, { headers: { apikey: ANON_KEY } });
      expect(r.status).toBe(401); // anon reads nothing protected
      expect((await fetch(`${ready.origins.auth}/__dev/clock`)).status).toBe(200);
      const pidFile = join(data, "pg", "postmaster.pid");
      expect(existsSync(pidFile)).toBe(true);
      const exit = new Promise<number | null>((resolve) => child.once("exit", (code) => resolve(code)));
      child.kill("SIGTERM");
      expect(await exit).toBe(0);
      expect(existsSync(pidFile)).toBe(false); // the engine stopped cleanly
      expect(stderr).not.toMatch(/uncaught|unhandled/);
    } finally {
      rmSync(data, { recursive: true, force: true });
    }
  }, 60_000);

  it("refuses bad arguments", () => {
    for (const args of [[], ["--data"], ["--data", "/tmp/x", "--port", "abc"], ["--data", "/tmp/x", "--nope"]]) {
      let status = 0;
      try {
        execFileSync(process.execPath, [dist, ...args], { stdio: "pipe" });
      } catch (err) {
        status = (err as { status: number }).status;
      }
      expect(status).toBe(2);
    }
  });
});
