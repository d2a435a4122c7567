// The MCP tools screen's data from the data API: the hub summary and the
// pending checkpoints of an account (two procedures that answer "42501" to a
// user without the hub's rights: read as empty), the resolution of a
// checkpoint and the account's enabled inspection rules.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { DATA_API_ERRORS, RPC, TABLES, supabase } from "../auth";
import { isPlainObject } from "./client";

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

export interface McpCheckpoint {
  id: string;
  sessionId: string;
  agentId: string;
  toolNamespace: string;
  taintContext: Record<string, unknown>;
  status: string;
  expiresAt: string;
  createdAt: string;
}

export interface InspectionRule {
  id: string;
  name: string;
  description: string | null;
  ruleType: string;
  severity: string;
  isEnabled: boolean;
}

export interface ResolveCheckpointArgs {
  checkpointId: string;
  approved: boolean;
  reason: string;
}

const text = (value: unknown, fallback = ""): string =>
  value === undefined || value === null ? fallback : String(value);
const nonEmpty = (value: unknown): string | null => {
  const t = text(value);
  return t === "" ? null : t;
};
const count = (value: unknown): number => {
  const n = typeof value === "number" ? value : Number(value ?? 0);
  return Number.isFinite(n) ? n : 0;
};

export function asObject(value: unknown): Record<string, unknown> {
  return isPlainObject(value) ? value : {};
}

export function toNamespace(row: unknown): McpNamespace {
  const r = asObject(row);
  return {
    namespace: text(r.namespace),
    displayName: nonEmpty(r.display_name) ?? text(r.namespace),
    description: nonEmpty(r.description),
    toolCount: count(r.tool_count),
    connectionStatus: text(r.connection_status, "unknown"),
  };
}

export function toSummary(data: unknown): McpHubSummary {
  const d = asObject(data);
  return {
    namespaces: Array.isArray(d.namespaces) ? d.namespaces.map(toNamespace) : [],
    pendingCheckpoints: count(d.pending_checkpoints),
  };
}

export function toCheckpoint(row: unknown): McpCheckpoint {
  const r = asObject(row);
  return {
    id: text(r.id),
    sessionId: text(r.session_id),
    agentId: text(r.agent_id),
    toolNamespace: text(r.tool_namespace),
    taintContext: asObject(r.taint_context),
    status: text(r.status, "pending"),
    expiresAt: text(r.expires_at),
    createdAt: text(r.created_at),
  };
}

export function toInspectionRule(row: unknown): InspectionRule {
  const r = asObject(row);
  return {
    id: text(r.id),
    name: text(r.name),
    description: r.description === undefined || r.description === null ? null : String(r.description),
    ruleType: text(r.rule_type),
    severity: text(r.severity),
    isEnabled: r.enabled === true,
  };
}

// "42501" (insufficient privilege) is read from the error's code.
const refused = (error: { code?: unknown } | null): boolean => error?.code === DATA_API_ERRORS.insufficientPrivilege;

export function useMcpHubSummary(accountId: string | null | undefined) {
  return useQuery({
    queryKey: ["mcp-hub-summary", accountId],
    queryFn: async ({ signal }): Promise<McpHubSummary> => {
      const { data, error } = await supabase
        .rpc(RPC.mcpHubAdminSummary, { p_account_id: accountId })
        .abortSignal(signal);
      if (refused(error)) return { namespaces: [], pendingCheckpoints: 0 };
      if (error) throw error;
      return toSummary(data);
    },
    enabled: !!accountId,
    staleTime: 30_000,
  });
}

export const CHECKPOINT_POLL_MS = 15_000;

export function useMcpCheckpoints(accountId: string | null | undefined) {
  return useQuery({
    queryKey: ["mcp-checkpoints", accountId],
    queryFn: async ({ signal }): Promise<McpCheckpoint[]> => {
      const { data, error } = await supabase
        .rpc(RPC.mcpCheckpointPending, { p_account_id: accountId })
        .abortSignal(signal);
      if (refused(error)) return [];
      if (error) throw error;
      return Array.isArray(data) ? data.map(toCheckpoint) : [];
    },
    enabled: !!accountId,
    refetchInterval: CHECKPOINT_POLL_MS,
  });
}

// On success both lists are fetched again; the invalidation cancels a poll
// still in flight, whose answer (read before the resolution) is dropped.
export function useResolveCheckpoint(accountId: string | null | undefined) {
  const client = useQueryClient();
  return useMutation<void, Error, ResolveCheckpointArgs>({
    mutationFn: async ({ checkpointId, approved, reason }) => {
      const { error } = await supabase.rpc(RPC.resolveCheckpoint, {
        p_checkpoint_id: checkpointId,
        p_approved: approved,
        p_reason: reason,
      });
      if (error) throw error;
    },
    onSuccess: () =>
      Promise.all([
        client.invalidateQueries({ queryKey: ["mcp-checkpoints", accountId] }),
        client.invalidateQueries({ queryKey: ["mcp-hub-summary", accountId] }),
      ]).then(() => undefined),
  });
}

export function useInspectionRules(accountId: string | null | undefined) {
  return useQuery({
    queryKey: ["inspection-rules", accountId],
    queryFn: async ({ signal }): Promise<InspectionRule[]> => {
      const { data, error } = await supabase
        .from(TABLES.inspectionRules)
        .select("id, name, description, rule_type, severity, enabled")
        .eq("account_id", accountId as string)
        .eq("enabled", true)
        .order("rule_type", { ascending: true })
        .abortSignal(signal);
      if (error) throw error;
      return (data ?? []).map(toInspectionRule);
    },
    enabled: !!accountId,
    staleTime: 300_000,
  });
}
