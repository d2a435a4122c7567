import { lazy } from "react";

export {
  MCP_URL,
  MCP_HEALTH_URL,
  jsonRpcRequest,
  mcpHeaders,
  nextRpcId,
  mcpListTools,
  mcpCallTool,
  probeMcpHubHealth,
  type McpTool,
  type ToolCallResult,
  type TaintVerdict,
} from "./client";
export { SENSITIVE_ARG_KEYS, maskSensitiveArgs } from "./mask";
export { useMcpHubHealth, useMcpTools, useMcpToolCall, type ToolCallArgs } from "./hooks";
export {
  useMcpHubSummary,
  useMcpCheckpoints,
  useResolveCheckpoint,
  useInspectionRules,
  type McpHubSummary,
  type McpNamespace,
  type McpCheckpoint,
  type InspectionRule,
} from "./data";
export { TaintBadge, type TaintBadgeProps } from "./TaintBadge";
export { ToolCallCard, type ToolCallCardProps } from "./ToolCallCard";
export type { McpToolsScreenProps } from "./McpToolsScreen";

export const McpToolsScreen = lazy(() => import("./McpToolsScreen"));
