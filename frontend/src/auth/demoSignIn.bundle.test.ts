// @vitest-environment node
// The demo sign-in of the development service's builds is left out of a
// production bundle: none of its texts or its demo user reach the files.
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { build } from "vite";
import { describe, expect, it } from "vitest";

async function bundleText(profile: string | undefined): Promise<string> {
  const out = mkdtempSync(join(tmpdir(), "hs-bundle-"));
  const before = process.env.HS_SERVICE_PROFILE;
  if (profile === undefined) delete process.env.HS_SERVICE_PROFILE;
  else process.env.HS_SERVICE_PROFILE = profile;
  try {
    await build({
      root: process.cwd(),
      mode: "production",
      logLevel: "silent",
      build: { outDir: out, emptyOutDir: true },
    });
    const assets = join(out, "assets");
    return readdirSync(assets)
      .filter((f) => f.endsWith(".js"))
      .map((f) => readFileSync(join(assets, f), "utf8"))
      .join("\n");
  } finally {
    if (before === undefined) delete process.env.HS_SERVICE_PROFILE;
    else process.env.HS_SERVICE_PROFILE = before;
    rmSync(out, { recursive: true, force: true });
  }
}

describe("the demo sign-in in the bundle", () => {
  it.each([
    ["a production build leaves it out", "production", false],
    ["a dev build has it", "dev", true],
  ])(
    "%s",
    async (_, profile, present) => {
      const text = await bundleText(profile);
      for (const mark of ["Demo sign-in (no browser)", "demo@heathstall.test", "redirect_to"]) {
        expect(text.includes(mark), mark).toBe(present);
      }
    },
    300_000,
  );
});
