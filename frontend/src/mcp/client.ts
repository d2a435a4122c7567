// The MCP hub client: JSON-RPC 2.0 requests sent as single POSTs to the hub's
// "/mcp" ("tools/list", "tools/call"), and its health probe ("/health"). The
// hub is reached straight from the page with the signed-in user's token.
//
// Tool results are the hub's answer to the user only: they are never logged,
// stored, copied or handed to an AI request.
import { settings } from "../shared";
import { getAccessToken } from "../auth";
import { log } from "../bridge";

export const MCP_URL = `${settings.mcpHubUrl}/mcp`;
export const MCP_HEALTH_URL = `${settings.mcpHubUrl}/health`;

export const LIST_TIME_LIMIT_MS = 15_000;
export const CALL_TIME_LIMIT_MS = 60_000;
export const HEALTH_TIME_LIMIT_MS = 5_000;

export type TaintVerdict = "PASS" | "WARN" | "SANITISE" | "BLOCK";
const VERDICTS: readonly string[] = ["PASS", "WARN", "SANITISE", "BLOCK"];

export interface McpTool {
  name: string;
  description: string;
  inputSchema: Record<string, unknown>;
  namespace: string;
  requiredRole?: string;
}

export interface ToolCallResult {
  content: unknown[];
  isError: boolean;
  taintVerdict?: TaintVerdict;
  taintCategory?: string;
  taintMessage?: string;
  checkpointId?: string;
  checkpointPending: boolean;
}

export type McpMethod = "tools/list" | "tools/call";

export interface JsonRpcRequest {
  jsonrpc: "2.0";
  id: number;
  method: McpMethod;
  params: Record<string, unknown>;
}

// One counter for the whole page: starts at 1, never reset.
let lastRpcId = 0;

export function nextRpcId(): number {
  lastRpcId += 1;
  return lastRpcId;
}

export function jsonRpcRequest(method: McpMethod, params: Record<string, unknown>): JsonRpcRequest {
  return { jsonrpc: "2.0", id: nextRpcId(), method, params };
}

export function mcpHeaders(token: string, accountId: string): Record<string, string> {
  return {
    "Content-Type": "application/json",
    Authorization: `Bearer ${token}`,
    Accept: "application/json",
    "X-Account-Id": accountId,
  };
}

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// A member read as text: absent when missing (null or undefined).
function textOf(value: unknown): string | undefined {
  return value === undefined || value === null ? undefined : String(value);
}

// ...and absent when empty too.
function nonEmptyText(value: unknown): string | undefined {
  const t = textOf(value);
  return t === undefined || t === "" ? undefined : t;
}

// An error member counts when it is present and not empty: absent, null and {} do not.
function errorMessageOf(error: unknown): string | null | undefined {
  if (error === undefined || error === null) return undefined;
  if (isPlainObject(error) && Object.keys(error).length === 0) return undefined;
  const message = isPlainObject(error) ? error.message : undefined;
  return typeof message === "string" && message !== "" ? message : null;
}

// One hub call, in this order: the token (none: nothing is sent), the POST
// under one time limit that covers the body's reading, the status (a non-2xx
// body is not read), the JSON, the error member.
async function hubCall(
  method: McpMethod,
  params: Record<string, unknown>,
  accountId: string,
  limitMs: number,
): Promise<Record<string, unknown>> {
  const token = await getAccessToken();
  if (!token) throw new Error("Not authenticated");
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), limitMs);
  let answer: unknown;
  try {
    const res = await fetch(MCP_URL, {
      method: "POST",
      headers: mcpHeaders(token, accountId),
      body: JSON.stringify(jsonRpcRequest(method, params)),
      signal: controller.signal,
    });
    if (res.status < 200 || res.status > 299) {
      res.body?.cancel().catch(() => undefined);
      throw new Error(`MCP Hub returned ${res.status}`);
    }
    answer = await res.json();
  } finally {
    clearTimeout(timer);
  }
  const failed = `${method} failed`;
  if (!isPlainObject(answer)) throw new Error(failed);
  const message = errorMessageOf(answer.error);
  if (message !== undefined) throw new Error(message ?? failed);
  return answer;
}

function toTool(entry: unknown): McpTool {
  const e = isPlainObject(entry) ? entry : {};
  const tool: McpTool = {
    name: textOf(e.name) ?? "",
    description: textOf(e.description) ?? "",
    inputSchema: isPlainObject(e.inputSchema) ? e.inputSchema : {},
    namespace: textOf(e.namespace) ?? "",
  };
  const role = nonEmptyText(e.requiredRole);
  if (role !== undefined) tool.requiredRole = role;
  return tool;
}

export async function mcpListTools(accountId: string): Promise<McpTool[]> {
  const answer = await hubCall("tools/list", {}, accountId, LIST_TIME_LIMIT_MS);
  const result = answer.result;
  const tools = isPlainObject(result) ? result.tools : undefined;
  return Array.isArray(tools) ? tools.map(toTool) : [];
}

// The result and its _meta as the hub sent them; flags and verdicts count by
// exact value only (the text "true" is not true, "block" is no verdict).
export function toToolCallResult(resultValue: unknown): ToolCallResult {
  const result = isPlainObject(resultValue) ? resultValue : {};
  const meta = isPlainObject(result._meta) ? result._meta : {};
  const verdict = meta.taint_verdict;
  const out: ToolCallResult = {
    content: Array.isArray(result.content) ? result.content : [],
    isError: result.isError === true,
    checkpointPending: meta.checkpoint_pending === true,
  };
  if (typeof verdict === "string" && VERDICTS.includes(verdict)) out.taintVerdict = verdict as TaintVerdict;
  const category = nonEmptyText(meta.taint_category);
  if (category !== undefined) out.taintCategory = category;
  const message = nonEmptyText(meta.taint_message);
  if (message !== undefined) out.taintMessage = message;
  const checkpoint = nonEmptyText(meta.checkpoint_id);
  if (checkpoint !== undefined) out.checkpointId = checkpoint;
  return out;
}

export async function mcpCallTool(
  toolName: string,
  args: Record<string, unknown>,
  accountId: string,
): Promise<ToolCallResult> {
  const answer = await hubCall("tools/call", { name: toolName, arguments: args }, accountId, CALL_TIME_LIMIT_MS);
  return toToolCallResult(answer.result);
}

// The hub's health: true when it answers 2xx within 5 s. Never fails: a
// failure is false and a warning line.
export async function probeMcpHubHealth(): Promise<boolean> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), HEALTH_TIME_LIMIT_MS);
  try {
    const res = await fetch(MCP_HEALTH_URL, { method: "GET", signal: controller.signal });
    res.body?.cancel().catch(() => undefined);
    if (res.status >= 200 && res.status <= 299) return true;
    log.warn(`[mcp-health] Probe returned non-OK status: ${res.status}`);
    return false;
  } catch (err) {
    log.warn(`[mcp-health] Probe failed: ${err instanceof Error ? err.message : String(err)}`);
    return false;
  } finally {
    clearTimeout(timer);
  }
}
