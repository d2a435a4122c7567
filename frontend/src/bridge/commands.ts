// Typed calls of the program's own 27 native commands: the outbox and its
// session, connection and instant-message commands, and the chat, model-list,
// connection-check and credential-store commands. Each resolves with the
// command's result and rejects with its error value (`VdkOutboxError` for the
// outbox's, `AppError` for the others, or a text when the bridge refuses).
import { Channel, invoke } from "./ipc";

// ---- error values ----

export type AppErrorKind = "keychain" | "network" | "api" | "validation";

// The rejection of the chat, model-list and credential commands.
export interface AppError {
  kind: AppErrorKind;
  message: string;
  // api errors only
  code?: string;
  status?: number;
  request_id?: string | null;
  // network errors of the chat stream: false when nothing of the request was
  // sent (the name not resolved, refused, no route, a connect time-out)
  reached?: boolean;
}

export type VdkOutboxErrorKind =
  | "InvalidArgument"
  | "NoSessionContext"
  | "AccountMismatch"
  | "PayloadTooLarge"
  | "Disabled"
  | "Backpressure"
  | "NotFound"
  | "NotCancellable"
  | "Sql"
  | "Pool"
  | "Join"
  | "Io";

// The rejection of the outbox commands: {kind, detail} (no detail for NoSessionContext).
export interface VdkOutboxError {
  kind: VdkOutboxErrorKind;
  detail?: unknown;
}

// The message of any rejection value, for log lines.
export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (error !== null && typeof error === "object") {
    const e = error as { message?: unknown; kind?: unknown; detail?: unknown };
    if (typeof e.message === "string") return e.message;
    if (typeof e.kind === "string") {
      if (e.detail === undefined) return e.kind;
      return `${e.kind}: ${typeof e.detail === "string" ? e.detail : JSON.stringify(e.detail)}`;
    }
  }
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

// ---- session context and connection state ----

export type ConnectionStateText = "offline" | "connecting" | "online" | "degraded";
export interface ConnectionSnapshot {
  ai: ConnectionStateText;
  im: ConnectionStateText;
}

// What vdk_set_im_connection accepts for the "im" channel.
export type ImConnectionReport = ConnectionStateText | "reconnecting";

export interface SessionContext {
  accountId: string;
  accessToken: string;
  dataPlaneUrl: string;
  supabaseUrl: string;
}

export const vdk_set_session_context = (context: SessionContext) =>
  invoke<null>("vdk_set_session_context", { ...context });

export const vdk_clear_session_context = () => invoke<null>("vdk_clear_session_context");

export const vdk_connection_state = () => invoke<ConnectionSnapshot>("vdk_connection_state");

export const vdk_set_im_connection = (status: ImConnectionReport) => invoke<null>("vdk_set_im_connection", { status });

// ---- instant-message cursor and range fetch ----

export interface ImGapRecord {
  gap_start: number;
  gap_end: number;
  detected_at: number;
}

export interface ImCursor {
  last_seq: number;
  gaps: ImGapRecord[];
}

export interface FetchRangeResult {
  applied: number;
  remaining_gaps: ImGapRecord[];
}

export const vdk_im_cursor = (conversationId: string) =>
  invoke<ImCursor>("vdk_im_cursor", { args: { conversation_id: conversationId } });

export const vdk_im_fetch_range = (args: { conversation_id: string; from: number; to: number }) =>
  invoke<FetchRangeResult>("vdk_im_fetch_range", { args });

// ---- outbox queue ----

export type OutboxChannel = "ai" | "im" | "chat";
export type OutboxRowState = "pending" | "in_flight" | "failed_terminal";

export interface EnqueueArgs {
  channel: OutboxChannel;
  conversation_id: string;
  account_id: string;
  payload: unknown;
  metadata?: Record<string, unknown>;
}

export interface EnqueueResult {
  id: string;
  backpressure_warn: boolean;
}

export interface ListArgs {
  channel?: OutboxChannel;
  limit?: number;
  states?: OutboxRowState[];
  // the rows also carry "payload" and "metadata"
  with_payload?: boolean;
}

export interface OutboxRow {
  id: string;
  channel: OutboxChannel;
  conversation_id: string;
  account_id: string;
  state: OutboxRowState;
  attempts: number;
  enqueued_at: number;
  not_before: number;
  expires_at: number;
  last_error: string | null;
  // with `with_payload` only: the stored payload, and the metadata (or null)
  payload?: unknown;
  metadata?: Record<string, unknown> | null;
}

export interface OutboxList {
  rows: OutboxRow[];
  total: number;
}

export interface StatusArgs {
  channel?: OutboxChannel;
  conversation_id?: string;
}

export interface OutboxStatusCounts {
  pending: number;
  in_flight: number;
  failed_terminal: number;
}

// The metadata an "ai" row carries for the reply's write-back.
export interface OutboxAiMetadata {
  chat_id: string;
  account_id: string;
  provider: string;
  model: string;
  sender_id?: string | null;
  is_team_chat?: boolean;
}

export const vdk_outbox_enqueue = (args: EnqueueArgs) => invoke<EnqueueResult>("vdk_outbox_enqueue", { args });

// A streamed AI reply the page could not store: kept encrypted in the outbox
// and written back under the asker's token when the data API answers
// (`reply_id` is the id its row gets; `metadata.question`, the asker's row,
// is stored first when given, `metadata.replaces` removed after).
export interface KeepReplyArgs {
  conversation_id: string;
  account_id: string;
  reply_id: string;
  reply_text: string;
  metadata: OutboxAiMetadata & { question?: Record<string, unknown>; replaces?: string };
}

export const vdk_outbox_keep_reply = (args: KeepReplyArgs) => invoke<{ id: string }>("vdk_outbox_keep_reply", { args });

export const vdk_outbox_list = (args: ListArgs = {}) => invoke<OutboxList>("vdk_outbox_list", { args });

export const vdk_outbox_status = (args: StatusArgs = {}) => invoke<OutboxStatusCounts>("vdk_outbox_status", { args });

export const vdk_outbox_cancel = (id: string) => invoke<null>("vdk_outbox_cancel", { args: { id } });

export const vdk_outbox_retry_terminal = (id: string) => invoke<null>("vdk_outbox_retry_terminal", { args: { id } });

export const vdk_outbox_purge_expired = () => invoke<{ removed: number }>("vdk_outbox_purge_expired");

// ---- credential store ----

// The items the generic credential commands accept.
export type KeychainKey =
  | "id_token"
  | "expires_at"
  | "access_token"
  | "refresh_token"
  | "token_response"
  | "client_registration"
  | "heathstall_oauth_state"
  | "heathstall_oauth_tokens"
  | "stronghold_vault_password"
  | "heathstall_oauth_code_verifier";

export const keychain_get_item = (key: KeychainKey) => invoke<string | null>("keychain_get_item", { key });

export const keychain_set_item = (key: KeychainKey, value: string) => invoke<null>("keychain_set_item", { key, value });

export const keychain_remove_item = (key: KeychainKey) => invoke<null>("keychain_remove_item", { key });

export const get_api_key = () => invoke<string | null>("get_api_key");
export const set_api_key = (key: string) => invoke<null>("set_api_key", { key });
export const delete_api_key = () => invoke<null>("delete_api_key");
export const get_anthropic_token = () => invoke<string | null>("get_anthropic_token");
export const set_anthropic_token = (token: string) => invoke<null>("set_anthropic_token", { token });
export const delete_anthropic_token = () => invoke<null>("delete_anthropic_token");
export const get_openai_token = () => invoke<string | null>("get_openai_token");
export const set_openai_token = (token: string) => invoke<null>("set_openai_token", { token });
export const delete_openai_token = () => invoke<null>("delete_openai_token");

// ---- AI chat, model list, connection check ----

export interface ChatMessage {
  role: string;
  content: string;
}

// The "request" argument of send_message_stream.
export interface ChatRequest {
  apiKey: string;
  messages: ChatMessage[];
  model: string;
  maxTokens?: number;
  anthropicToken?: string | null;
  provider?: string | null;
  accountId?: string | null;
}

export type StreamEvent =
  | { type: "delta"; text: string }
  | { type: "message_start"; model: string }
  | { type: "message_stop" }
  | { type: "error"; code: string; message: string; request_id: string | null }
  | { type: "warning"; text: string };

export interface StreamResult {
  request_id: string | null;
  rate_limit_remaining: string | null;
  rate_limit_total: string | null;
}

export interface ListModelsArgs {
  apiKey: string;
  anthropicToken?: string | null;
  provider?: string;
}

export interface ModelEntry {
  id: string;
  display_name: string;
  type: string;
}

export interface HealthResult {
  connected: boolean;
  latency_ms: number;
  error: string | null;
}

export const check_connection = (apiKey: string) => invoke<HealthResult>("check_connection", { apiKey });

export const list_models = (args: ListModelsArgs) => invoke<ModelEntry[]>("list_models", { ...args });

export const send_message_stream = (request: ChatRequest, onEvent: Channel<StreamEvent>) =>
  invoke<StreamResult>("send_message_stream", { request, onEvent });

// Every native command by name (the router's table).
export const NATIVE_COMMANDS = [
  "vdk_set_session_context",
  "vdk_clear_session_context",
  "vdk_im_cursor",
  "vdk_im_fetch_range",
  "vdk_connection_state",
  "vdk_set_im_connection",
  "send_message_stream",
  "list_models",
  "check_connection",
  "keychain_get_item",
  "keychain_set_item",
  "keychain_remove_item",
  "get_api_key",
  "set_api_key",
  "delete_api_key",
  "get_anthropic_token",
  "set_anthropic_token",
  "delete_anthropic_token",
  "get_openai_token",
  "set_openai_token",
  "delete_openai_token",
  "vdk_outbox_enqueue",
  "vdk_outbox_list",
  "vdk_outbox_status",
  "vdk_outbox_cancel",
  "vdk_outbox_retry_terminal",
  "vdk_outbox_purge_expired",
] as const;
export type NativeCommand = (typeof NATIVE_COMMANDS)[number];
