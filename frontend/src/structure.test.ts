// @vitest-environment node
// The page's layout rules: an area reaches another only through that area's
// index.ts, and only the settings module names where the service lives.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { describe, expect, it } from "vitest";

const SRC = resolve(process.cwd(), "src");

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return name === "test" ? [] : sources(path);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
  });
}

const area = (path: string) => relative(SRC, path).split("/")[0];

describe("the page's layout", () => {
  const files = sources(SRC);

  it("an area imports another only through its index", () => {
    const crossings: string[] = [];
    for (const file of files) {
      const text = readFileSync(file, "utf8");
      for (const m of text.matchAll(/(?:import|export)[^"']*?from\s*["']([^"']+)["']|import\(\s*["']([^"']+)["']\s*\)|import\s+["']([^"']+)["']/g)) {
        const spec = m[1] ?? m[2] ?? m[3];
        if (!spec.startsWith(".")) continue;
        const target = resolve(dirname(file), spec);
        const from = area(file);
        const to = area(target);
        // the entry (main.tsx) is no area; it starts the app area
        if (from === to || from.endsWith(".tsx") || from.endsWith(".ts")) continue;
        if (relative(SRC, target) !== to) crossings.push(`${relative(SRC, file)} -> ${spec}`);
      }
    }
    expect(crossings).toEqual([]);
  });

  it("no module but the settings module names a host", () => {
    const naming = files
      .filter((f) => relative(SRC, f) !== "shared/settings.ts")
      .filter((f) => /\b(?:https?|wss?):\/\//.test(readFileSync(f, "utf8")))
      .map((f) => relative(SRC, f));
    expect(naming).toEqual([]);
  });
});
