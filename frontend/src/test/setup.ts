// Every test file starts with the settings the development profile hands to
// the page. Tests of page code without a DOM (the node environment) see the
// global object as the window, as the page's modules expect one.
import { afterEach } from "vitest";
import { devSettings } from "./devSettings";

const g = globalThis as { window?: unknown; document?: unknown };
const hasDom = g.document !== undefined;
if (!g.window) g.window = globalThis;
// Node 20 has no WebSocket; the data-API client needs one only once a channel joins.
if (typeof (globalThis as { WebSocket?: unknown }).WebSocket === "undefined") {
  (globalThis as { WebSocket?: unknown }).WebSocket = class {
    constructor() {
      throw new Error("no WebSocket in this test environment");
    }
  };
}
(g.window as { __heathstall_settings?: unknown }).__heathstall_settings = Object.freeze(devSettings());
if (hasDom) {
  await import("@testing-library/jest-dom/vitest");
  const { cleanup, configure } = await import("@testing-library/react");
  // A lazily loaded screen's first import is slow on a busy machine (the test
  // files run side by side); the find and wait helpers wait for it. Nothing
  // here is timed.
  configure({ asyncUtilTimeout: 5000 });
  afterEach(() => cleanup());
}
