// The service settings, as the native side hands them to the page before any
// of its scripts run (window.__heathstall_settings, a frozen object). This is
// the one module that knows where the service lives: every other module takes
// its addresses from here.

export interface ServiceSettings {
  profile: "production" | "dev";
  serviceDomain: string;
  oidcIssuer: string;
  oauthClientId: string;
  supabaseUrl: string;
  supabaseAnonKey: string;
  dataPlaneUrl: string;
  aiProxyUrl: string;
  webAppUrl: string;
  mcpHubUrl: string;
  gatewayUrl: string;
  updaterEndpoint: string;
  updaterPubkey: string;
}

declare global {
  interface Window {
    __heathstall_settings?: unknown;
  }
}

const TEXT_KEYS = [
  "serviceDomain",
  "oidcIssuer",
  "oauthClientId",
  "supabaseUrl",
  "supabaseAnonKey",
  "dataPlaneUrl",
  "aiProxyUrl",
  "webAppUrl",
  "mcpHubUrl",
  "gatewayUrl",
  "updaterEndpoint",
  "updaterPubkey",
] as const;

// Reads and checks the handed-over object; the error names what is wrong.
export function readServiceSettings(value: unknown): ServiceSettings {
  if (value === null || typeof value !== "object") throw new Error("the service settings are missing");
  const source = value as Record<string, unknown>;
  if (source.profile !== "production" && source.profile !== "dev") {
    throw new Error(`the service settings name no known profile (${String(source.profile)})`);
  }
  const out: Record<string, string> = { profile: source.profile };
  for (const key of TEXT_KEYS) {
    const v = source[key];
    if (typeof v !== "string" || v.length === 0) throw new Error(`the service setting ${key} is missing`);
    out[key] = v;
  }
  return Object.freeze(out) as unknown as ServiceSettings;
}

// Without the native side's settings (a page opened outside the program) the
// page still starts, and every service request fails at once: the addresses
// below name the loopback discard port, where nothing answers.
const UNCONFIGURED: ServiceSettings = Object.freeze({
  profile: "production",
  serviceDomain: "",
  oidcIssuer: "http://127.0.0.1:9/auth/v1",
  oauthClientId: "unconfigured",
  supabaseUrl: "http://127.0.0.1:9",
  supabaseAnonKey: "unconfigured",
  dataPlaneUrl: "http://127.0.0.1:9",
  aiProxyUrl: "http://127.0.0.1:9/v1",
  webAppUrl: "http://127.0.0.1:9",
  mcpHubUrl: "http://127.0.0.1:9",
  gatewayUrl: "http://127.0.0.1:9",
  updaterEndpoint: "http://127.0.0.1:9",
  updaterPubkey: "unconfigured",
});

function load(): { settings: ServiceSettings; problem: string | null } {
  try {
    return { settings: readServiceSettings(globalThis.window?.__heathstall_settings), problem: null };
  } catch (err) {
    return { settings: UNCONFIGURED, problem: err instanceof Error ? err.message : String(err) };
  }
}

const loaded = load();

export const settings: ServiceSettings = loaded.settings;

// Why the handed-over settings could not be used, or null when they were.
export const settingsProblem: string | null = loaded.problem;

// The names the Parts of the page use for the same values.
export const SUPABASE_URL = settings.supabaseUrl;
export const SUPABASE_ANON_KEY = settings.supabaseAnonKey;
export const OIDC_ISSUER = settings.oidcIssuer;
export const OAUTH_CLIENT_ID = settings.oauthClientId;
export const DATA_PLANE_URL = settings.dataPlaneUrl;
export const AI_PROXY_URL = settings.aiProxyUrl;
export const WEB_APP_URL = settings.webAppUrl;
export const MCP_HUB_URL = settings.mcpHubUrl;
export const GATEWAY_URL = settings.gatewayUrl;
export const SERVICE_DOMAIN = settings.serviceDomain;

// The external monitoring dashboard the admin panel links to (its paths are
// appended): the service's Grafana host; the development service has none, so
// the dev profile names a path of its web application.
export const MONITORING_DASHBOARD_URL =
  settings.profile === "dev" ? `${settings.webAppUrl}/grafana` : `https://grafana.${settings.serviceDomain}`;
