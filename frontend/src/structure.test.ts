// @vitest-environment node
// The page's layout rules: an area reaches another only through that area's
// index.ts; the areas' imports (tests left out) point one way, so no area
// reaches itself through others and nothing imports the app area, which
// composes them all; and only the settings module names where the service
// lives.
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

interface Crossing {
  file: string;
  spec: string;
  from: string;
  to: string;
  // the target as a path below src/, without its extension
  target: string;
}

// Every import of one area from another in the given files. The entry
// (main.tsx) is no area; it starts the app area.
function crossings(files: readonly string[]): Crossing[] {
  const found: Crossing[] = [];
  for (const file of files) {
    const text = readFileSync(file, "utf8");
    for (const m of text.matchAll(
      /(?:import|export)[^"']*?from\s*["']([^"']+)["']|import\(\s*["']([^"']+)["']\s*\)|import\s+["']([^"']+)["']/g,
    )) {
      const spec = m[1] ?? m[2] ?? m[3];
      if (!spec.startsWith(".")) continue;
      const target = resolve(dirname(file), spec);
      const from = area(file);
      const to = area(target);
      if (from === to || from.endsWith(".tsx") || from.endsWith(".ts")) continue;
      found.push({ file: relative(SRC, file), spec, from, to, target: relative(SRC, target) });
    }
  }
  return found;
}

// The circles of the areas' import graph: for each import of an area from
// another that reaches back, the shortest way back, named from its first
// area by name with the file of each step:
// "chat → skills → chat (chat/send.ts, skills/SkillEditor.tsx)".
function circles(edges: readonly Crossing[]): string[] {
  const next = new Map<string, Map<string, string>>();
  for (const e of edges) {
    const out = next.get(e.from) ?? new Map<string, string>();
    if (!out.has(e.to)) out.set(e.to, e.file);
    next.set(e.from, out);
  }
  // the shortest way from one area to another, breadth first, or null
  const way = (from: string, to: string): string[] | null => {
    const back = new Map<string, string>([[from, from]]);
    const queue = [from];
    while (queue.length > 0) {
      const at = queue.shift()!;
      if (at === to) break;
      for (const n of [...(next.get(at)?.keys() ?? [])].sort()) {
        if (back.has(n)) continue;
        back.set(n, at);
        queue.push(n);
      }
    }
    if (!back.has(to)) return null;
    const path = [to];
    for (let at = to; at !== from;) path.unshift((at = back.get(at)!));
    return path;
  };
  const found = new Set<string>();
  for (const [from, out] of next) {
    for (const to of out.keys()) {
      const rest = way(to, from);
      if (!rest) continue;
      // the circle from, to, ..., from, turned to begin at its first area by name
      const ring = [from, ...rest.slice(0, -1)];
      const first = ring.indexOf([...ring].sort()[0]);
      const turned = [...ring.slice(first), ...ring.slice(0, first)];
      const path = [...turned, turned[0]];
      const steps = path.slice(1).map((n, k) => next.get(path[k])!.get(n)!);
      found.add(`${path.join(" → ")} (${steps.join(", ")})`);
    }
  }
  return [...found].sort();
}

describe("the page's layout", () => {
  const files = sources(SRC);
  const edges = crossings(files);

  it("an area imports another only through its index", () => {
    expect(edges.filter((e) => e.target !== e.to).map((e) => `${e.file} -> ${e.spec}`)).toEqual([]);
  });

  it("the areas' imports form no circle", () => {
    expect(circles(edges)).toEqual([]);
  });

  it("nothing imports the app area", () => {
    expect(edges.filter((e) => e.to === "app").map((e) => `${e.file} -> ${e.spec}`)).toEqual([]);
  });

  it("no module but the settings module names a host", () => {
    const naming = files
      .filter((f) => relative(SRC, f) !== "shared/settings.ts")
      .filter((f) => /\b(?:https?|wss?):\/\//.test(readFileSync(f, "utf8")))
      .map((f) => relative(SRC, f));
    expect(naming).toEqual([]);
  });
});
