// The MCP hub's health and its summary for an account, as cached queries.
// (The probe and the summary's procedure come with the MCP area: until then
// the hub counts as unavailable and its summary as unknown.)
import { useQuery } from "@tanstack/react-query";

export interface McpNamespace {
  namespace: string;
  displayName: string;
  description: string | null;
  toolCount: number;
  connectionStatus: string;
}

export interface McpHubSummary {
  namespaces: McpNamespace[];
  pendingCheckpoints: number;
}

export function useMcpHubHealth() {
  return useQuery({ queryKey: ["mcp-hub-health"], queryFn: async () => false, staleTime: Infinity });
}

export function useMcpHubSummary(accountId: string | null | undefined) {
  return useQuery({
    queryKey: ["mcp-hub-summary", accountId ?? ""],
    queryFn: async (): Promise<McpHubSummary> => ({ namespaces: [], pendingCheckpoints: 0 }),
    // unknown until the hub's summary is read
    enabled: false,
    staleTime: 30_000,
  });
}
