// The hub's health, the active account's tool list and a tool call, as
// queries and a mutation of the one query cache.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useMemo } from "react";
import { useUiStore } from "../shared";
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

const callTool = async ({ toolName, args }: ToolCallArgs): Promise<ToolCallResult> => {
  const accountId = useUiStore.getState().activeAccountId;
  if (!accountId) throw new Error("No account selected");
  return mcpCallTool(toolName, args, accountId);
};

export interface McpToolCall {
  mutateAsync(variables: ToolCallArgs): Promise<ToolCallResult>;
}

// The account is the one active when the call is made. Each call is a
// mutation of the query client's mutation cache (its defaults apply), run
// without an observer: the caller keeps each call's state itself (the chat's
// tool cards), so the component that makes calls is not drawn again for each
// state of each call; with one, the answer's card waited behind a redraw of
// the whole conversation for the mutation's success.
export function useMcpToolCall(): McpToolCall {
  const queryClient = useQueryClient();
  return useMemo(
    () => ({
      mutateAsync: (variables: ToolCallArgs) =>
        queryClient
          .getMutationCache()
          .build<ToolCallResult, Error, ToolCallArgs, unknown>(
            queryClient,
            queryClient.defaultMutationOptions({ mutationFn: callTool }),
          )
          .execute(variables),
    }),
    [queryClient],
  );
}
