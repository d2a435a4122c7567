// The hub's health, the active account's tool list and a tool call, as
// queries and a mutation of the one query cache.
import { useMutation, useQuery } from "@tanstack/react-query";
import { useUiStore } from "../app";
import { mcpCallTool, mcpListTools, probeMcpHubHealth, type ToolCallResult } from "./client";

export const MCP_HEALTH_INTERVAL_MS = 30_000;

// true once the hub answered 2xx; repeated every 30 s while any view uses it.
export function useMcpHubHealth() {
  return useQuery({
    queryKey: ["mcp-hub-health"],
    queryFn: probeMcpHubHealth,
    refetchInterval: MCP_HEALTH_INTERVAL_MS,
    // the probe never fails; nothing to retry
    retry: false,
  });
}

export function useMcpTools() {
  const accountId = useUiStore((s) => s.activeAccountId);
  const health = useMcpHubHealth();
  return useQuery({
    queryKey: ["mcp-tools-list", accountId],
    queryFn: () => mcpListTools(accountId as string),
    enabled: health.data === true && !!accountId,
    staleTime: 60_000,
  });
}

export interface ToolCallArgs {
  toolName: string;
  args: Record<string, unknown>;
}

// The account is the one active when the call is made.
export function useMcpToolCall() {
  return useMutation<ToolCallResult, Error, ToolCallArgs>({
    mutationFn: async ({ toolName, args }) => {
      const accountId = useUiStore.getState().activeAccountId;
      if (!accountId) throw new Error("No account selected");
      return mcpCallTool(toolName, args, accountId);
    },
  });
}
