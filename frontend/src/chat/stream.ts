// One streamed AI request through send_message_stream and its retries: the
// events of each attempt handed to the caller's callbacks, the retry rule, and
// the texts a failed stream is told by.
import { Channel, errorMessage, send_message_stream, type ChatMessage, type StreamEvent } from "../bridge";
import type { ProviderEntry } from "../providers";

export const STREAM_MAX_RETRIES = 3;
export const STREAM_RETRY_DELAYS_MS = [1000, 2000, 4000] as const;
export const DEFAULT_MAX_TOKENS = 4096;
export const CONTENT_BLOCKED_TEXT = "Message blocked by HeathStall compliance policy.";
export const STREAM_BROKEN_PREFIX = "The connection to the AI service broke off before the reply was complete: ";
export const STREAM_NOT_REACHED_PREFIX = "The AI service could not be reached: ";

export interface StreamCallbacks {
  onDelta: (text: string) => void;
  onMessageStart?: (model: string) => void;
  onMessageStop: () => void;
  onError: (code: string, message: string, requestId: string | null) => void;
  onWarning?: (text: string) => void;
  // an attempt begins (0 for the first)
  onAttempt?: (attempt: number) => void;
  // an attempt failed with this rejection (before any wait for the next)
  onAttemptFailed?: (error: unknown, attempt: number) => void;
}

export interface StreamOptions {
  messages: ChatMessage[];
  model: string;
  maxTokens?: number;
  callbacks: StreamCallbacks;
  // an attempt that did not reach the service, with none reached before it,
  // ends the retries at once (the caller keeps the request some other way)
  stopWhenNotReached?: boolean;
}

export interface StreamOutcome {
  requestId: string | null;
  rateLimitRemaining: string | null;
  rateLimitTotal: string | null;
}

export interface RateLimitInfo {
  remaining: string | null;
  total: string | null;
}

function dispatch(event: StreamEvent, callbacks: StreamCallbacks): void {
  const e = event as Partial<Record<string, unknown>> & { type?: unknown };
  switch (e.type) {
    case "delta":
      if (typeof e.text === "string" && e.text !== "") callbacks.onDelta(e.text);
      break;
    case "message_start":
      if (typeof e.model === "string" && e.model !== "") callbacks.onMessageStart?.(e.model);
      break;
    case "message_stop":
      callbacks.onMessageStop();
      break;
    case "error":
      callbacks.onError(
        typeof e.code === "string" && e.code ? e.code : "UNKNOWN",
        typeof e.message === "string" && e.message ? e.message : "Unknown error",
        typeof e.request_id === "string" ? e.request_id : null,
      );
      break;
    case "warning":
      if (typeof e.text === "string" && e.text !== "") callbacks.onWarning?.(e.text);
      break;
  }
}

export async function streamOnce(
  accessToken: string,
  provider: ProviderEntry,
  { messages, model, maxTokens, callbacks }: StreamOptions,
  accountId: string | null,
): Promise<StreamOutcome> {
  // Every event of the call is handed over before the call settles.
  const channel = new Channel<StreamEvent>((event) => dispatch(event, callbacks));
  const result = await send_message_stream(
    {
      apiKey: accessToken,
      messages,
      model,
      maxTokens: maxTokens ?? DEFAULT_MAX_TOKENS,
      anthropicToken: null,
      provider: provider.id,
      accountId: accountId ?? null,
    },
    channel,
  );
  return {
    requestId: result?.request_id ?? null,
    rateLimitRemaining: result?.rate_limit_remaining ?? null,
    rateLimitTotal: result?.rate_limit_total ?? null,
  };
}

export function isRetryableStreamError(error: unknown): boolean {
  if (error !== null && typeof error === "object") {
    const e = error as { kind?: unknown; code?: unknown; status?: unknown };
    if (e.kind === "network") return true;
    if (e.code === "CONTENT_BLOCKED" || e.code === "MISSING_API_KEY" || e.code === "RATE_LIMIT_EXCEEDED") return false;
    if (typeof e.status === "number" && e.status >= 400 && e.status <= 499) return false;
  }
  return true;
}

// A network failure of the stream command in which nothing of the request
// was sent (the name not resolved, the connection refused, no route, a
// connect time-out). A failure that does not say is taken as reached.
export function isNotReachedError(error: unknown): boolean {
  if (error === null || typeof error !== "object") return false;
  const e = error as { kind?: unknown; reached?: unknown };
  return e.kind === "network" && e.reached === false;
}

export const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export async function streamWithRetry(
  accessToken: string,
  provider: ProviderEntry,
  options: StreamOptions,
  accountId: string | null,
): Promise<StreamOutcome> {
  let reached = false;
  for (let attempt = 0; ; attempt++) {
    options.callbacks.onAttempt?.(attempt);
    try {
      return await streamOnce(accessToken, provider, options, accountId);
    } catch (err) {
      options.callbacks.onAttemptFailed?.(err, attempt);
      const notReached = isNotReachedError(err);
      if (notReached && !reached && options.stopWhenNotReached) throw err;
      if (!notReached) reached = true;
      if (attempt >= STREAM_MAX_RETRIES || !isRetryableStreamError(err)) throw err;
      await wait(STREAM_RETRY_DELAYS_MS[attempt] ?? 4000);
    }
  }
}

// The banner's text for a send that failed: a network failure of the stream
// in plain words before the transport's own text.
export function sendFailureText(error: unknown): string {
  const text = errorMessage(error);
  if (error !== null && typeof error === "object" && (error as { kind?: unknown }).kind === "network")
    return (isNotReachedError(error) ? STREAM_NOT_REACHED_PREFIX : STREAM_BROKEN_PREFIX) + text;
  return text;
}

// A send the compliance policy blocked: its question is stored already, and
// asking again would be blocked the same way.
export function isBlockedSend(error: unknown): boolean {
  return error !== null && typeof error === "object" && (error as { code?: unknown }).code === "CONTENT_BLOCKED";
}
