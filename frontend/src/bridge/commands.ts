// Typed calls of the program's own native commands.
import { Channel, invoke } from "./ipc";

export type ConnectionStateText = "offline" | "connecting" | "online" | "degraded";
export interface ConnectionSnapshot {
  ai: ConnectionStateText;
  im: ConnectionStateText;
}

export type OutboxChannel = "ai" | "im" | "chat";

export interface SessionContext {
  accountId: string;
  accessToken: string;
  dataPlaneUrl: string;
  supabaseUrl: string;
}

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
  states?: string[];
}

export interface StatusArgs {
  channel?: OutboxChannel;
  conversation_id?: string;
}

export interface ListModelsArgs {
  apiKey: string;
  anthropicToken?: string | null;
  provider?: string;
}

export interface ModelEntry {
  id: string;
  display_name?: string;
  [key: string]: unknown;
}

export interface StreamEvent {
  type: string;
  [key: string]: unknown;
}

export const vdk_set_session_context = (context: SessionContext) =>
  invoke<void>("vdk_set_session_context", { ...context });

export const vdk_clear_session_context = () => invoke<void>("vdk_clear_session_context");

export const vdk_connection_state = () => invoke<ConnectionSnapshot>("vdk_connection_state");

export const vdk_outbox_enqueue = (args: EnqueueArgs) =>
  invoke<EnqueueResult>("vdk_outbox_enqueue", { args });

export const vdk_outbox_list = (args: ListArgs = {}) => invoke<unknown[]>("vdk_outbox_list", { args });

export const vdk_outbox_status = (args: StatusArgs = {}) => invoke<unknown>("vdk_outbox_status", { args });

export const vdk_outbox_cancel = (id: string) => invoke<unknown>("vdk_outbox_cancel", { args: { id } });

export const vdk_outbox_retry_terminal = (id: string) =>
  invoke<unknown>("vdk_outbox_retry_terminal", { args: { id } });

export const keychain_get_item = (key: string) => invoke<string | null>("keychain_get_item", { key });

export const keychain_set_item = (key: string, value: string) =>
  invoke<void>("keychain_set_item", { key, value });

export const keychain_remove_item = (key: string) => invoke<void>("keychain_remove_item", { key });

export const check_connection = (apiKey: string) => invoke<unknown>("check_connection", { apiKey });

export const list_models = (args: ListModelsArgs) => invoke<ModelEntry[]>("list_models", { ...args });

export const send_message_stream = (request: unknown, onEvent: Channel<StreamEvent>) =>
  invoke<unknown>("send_message_stream", { request, onEvent });
