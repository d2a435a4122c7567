// What other areas use of the app area. (Boot, Root and the main shell are
// the app's own and are not exported.)
export {
  settings,
  settingsProblem,
  readServiceSettings,
  SUPABASE_URL,
  SUPABASE_ANON_KEY,
  OIDC_ISSUER,
  OAUTH_CLIENT_ID,
  DATA_PLANE_URL,
  AI_PROXY_URL,
  WEB_APP_URL,
  MCP_HUB_URL,
  GATEWAY_URL,
  SERVICE_DOMAIN,
  MONITORING_DASHBOARD_URL,
  type ServiceSettings,
} from "./settings";
export { useUiStore, uiStoreHydrated, UI_STORE_KEY, type UiState } from "./uiStore";
export { pluginStoreStorage, UI_STORE_FILE } from "./pluginStoreStorage";
export { queryClient, QueryProvider } from "./queryClient";
export { i18n, t, EN_RESOURCE } from "./i18n";
export { reportError, installGlobalErrorHandlers } from "./errors";
export {
  SCREENS,
  DEFAULT_SCREEN,
  NAVIGATE_EVENT,
  navigate,
  isScreenId,
  type ScreenId,
  type ScreenEntry,
} from "./screens";
export { dragRegionProps } from "./shell/dragRegion";
export { WindowButtons } from "./shell/TitleBar";
