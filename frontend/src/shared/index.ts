// What every area shares: the service settings, the UI store and its file,
// the query cache, the translations, the error reports, the window's drag
// regions and the navigation between the main screens. It builds on the
// bridge only; every other area may import it.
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
export { queryClient, QueryProvider, readAgain } from "./queryClient";
export { within } from "./timeLimit";
export { i18n, t, EN_RESOURCE } from "./i18n";
export { reportError, reportedErrors, installGlobalErrorHandlers, type ReportedError } from "./errors";
export { NAVIGATE_EVENT, navigate, type ScreenId } from "./navigation";
export { dragRegionProps } from "./dragRegion";
export { afterFirstPaint, FIRST_PAINT_LIMIT_MS } from "./firstPaint";
export { useFirstFrameMark } from "./frameMark";
export { TITLE_BAR_BUTTON, WindowButtons } from "./WindowButtons";
