import { defineConfig } from "vitest/config";

// Each test file starts its own service (engine included); on a small or busy
// machine a start or a large upload can take longer than the default limits.
// Nothing here is timed.
export default defineConfig({
  test: {
    include: ["test/**/*.test.ts"],
    testTimeout: 30_000,
    hookTimeout: 120_000,
  },
});
