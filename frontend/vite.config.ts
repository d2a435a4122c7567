import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { fileURLToPath } from "node:url";

// The built files are embedded into the program and served under a policy
// that runs no inline script and loads nothing from elsewhere: nothing may be
// inlined into the entry document, and no asset becomes a data: URL.
//
// What only the development service's profile has (its demo sign-in) is built
// in only when the build says so (HS_SERVICE_PROFILE=dev, set by the native
// build) and in the tests; a production bundle holds none of it.
export default defineConfig(({ mode }) => ({
  define: {
    __HS_DEV_PROFILE__: JSON.stringify(mode === "test" || process.env.HS_SERVICE_PROFILE === "dev"),
  },
  plugins: [react(), tailwindcss()],
  resolve: {
    alias: [
      {
        // The data-API client is given each token (accessToken): its own sign-in client is never made.
        find: /^@supabase\/auth-js$/,
        replacement: fileURLToPath(new URL("./src/auth/sessionlessAuthClient.ts", import.meta.url)),
      },
    ],
  },
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: {
    // The native build writes each build directory's bundle into that directory.
    outDir: process.env.HS_SITE_OUT_DIR ?? "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
    reportCompressedSize: false,
  },
  test: {
    environment: "happy-dom",
    // The page talks to the test service on 127.0.0.1 from its own origin.
    environmentOptions: {
      happyDOM: { url: "heathstall://localhost/", settings: { fetch: { disableSameOriginPolicy: true } } },
    },
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
    // A first import of the page's modules is slow on a busy or small machine; nothing here is timed.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
}));
