// The development profile's service settings, as the native side hands them
// to the page: config/service/dev.json when it is there, else the same values
// as the development service's fixed default ports give them.
import { existsSync, readFileSync } from "node:fs";
import { resolve } from "node:path";

// Tests run from the front end's folder (npm test).
const PROFILE = resolve(process.cwd(), "../config/service/dev.json");

const DEFAULTS = {
  profile: "dev",
  serviceDomain: "127.0.0.1",
  oidcIssuer: "http://127.0.0.1:54321/auth/v1",
  oauthClientId: "6f1b7c2e-3d4a-4b5c-8d9e-0f1a2b3c4d5e",
  supabaseUrl: "http://127.0.0.1:54321",
  supabaseAnonKey:
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJoZWF0aHN0YWxsLWRldiIsInJvbGUiOiJhbm9uIiwiaWF0IjoxNzAwMDAwMDAwLCJleHAiOjIwMTUzNjAwMDB9.x9tT2OqoqYbG8pHzHcrxAf1qQ0b3l6W2s7m4kVjR5eY",
  dataPlaneUrl: "http://127.0.0.1:54322",
  aiProxyUrl: "http://127.0.0.1:54322/v1",
  webAppUrl: "http://127.0.0.1:54323",
  mcpHubUrl: "http://127.0.0.1:54324",
  gatewayUrl: "http://127.0.0.1:54325",
  updaterEndpoint: "http://127.0.0.1:54326/api/packages/heathstall/generic/heathstall-desktop/latest/latest.json",
  updaterPubkey: "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk=",
};

export type DevSettings = typeof DEFAULTS;

export function devSettings(): DevSettings {
  if (!existsSync(PROFILE)) return { ...DEFAULTS };
  return { ...DEFAULTS, ...(JSON.parse(readFileSync(PROFILE, "utf8")) as Partial<DevSettings>) };
}
