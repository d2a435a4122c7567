import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The built files are embedded into the program and served under a policy
// that runs no inline script: nothing may be inlined into the entry document.
export default defineConfig({
  plugins: [react()],
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
  },
});
