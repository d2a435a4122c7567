import { lazy } from "react";

export { useMcpHubHealth, useMcpHubSummary, type McpHubSummary, type McpNamespace } from "./hub";
export type { McpToolsScreenProps } from "./McpToolsScreen";

export const McpToolsScreen = lazy(() => import("./McpToolsScreen"));
