// The API host: the AI proxy (streamed chat in the Anthropic and the OpenAI
// wire format, both model lists) under /v1, and the data plane the outbox
// delivers queued AI requests to (non-streamed, with Idempotency-Key) plus its
// readiness probe.
//
// Idempotency on the data plane: the first successful request with a key is
// remembered for 24 hours by user and key, with its fingerprint (the
// Idempotency-Key-Fingerprint header, else a hash of the body). The same key
// again answers 409 with the tag "duplicate" when the fingerprint is the same
// (or the first is still running) and "fingerprint_mismatch" when it is not.
// A failed request leaves no record, so its retry runs afresh.
//
// The version of the program: its own calls here (chat, model lists, the
// outbox's data plane) carry X-Desktop-Version, which goes on the caller's
// device session row (the token request that made the session sends none).
//
// Which format the data plane answers in: it has no provider field, so a
// model whose id starts with "gpt-" gets the OpenAI reply format and every
// other model the Anthropic one.
import { createHash, randomUUID } from "node:crypto";
import type { IncomingMessage, ServerResponse } from "node:http";
import { bearerOf, HttpError, readBody, sendJson } from "../http.js";
import { activeRole } from "../db/membership.js";
import type { Claims, Ctx, HostName, HostRouter, ServiceModule } from "../types.js";
import { DELTA_INTERVAL_MS, deltasOf, replyFor, tokensOf, triggersOf } from "./reply.js";

export const RATE_LIMIT = 1000;
export const RATE_WINDOW_MS = 60_000;
export const IDEMPOTENCY_TTL_MS = 24 * 3600 * 1000;
const IDEMPOTENCY_KEY_SHAPE = /^[\x21-\x7e]{1,255}$/;
const DESKTOP_VERSION_SHAPE = /^[0-9A-Za-z.+-]{1,64}$/;
const RECORDED_VERSIONS_LIMIT = 4096;

export const ANTHROPIC_MODELS = [
  { id: "claude-sonnet-4-5-20250929", display_name: "Claude Sonnet 4.5 (stand-in)" },
  { id: "claude-opus-4-5-20250929", display_name: "Claude Opus 4.5 (stand-in)" },
  { id: "claude-haiku-4-5-20251001", display_name: "Claude Haiku 4.5 (stand-in)" },
];
export const OPENAI_MODELS = ["gpt-4o", "gpt-4o-mini", "gpt-4-turbo"];
const MODELS_CREATED = "2025-09-29T00:00:00Z";

type Format = "anthropic" | "openai";

interface ChatRequest {
  model: string;
  messages: { role: string; content: string }[];
  stream: boolean;
  lastUser: string;
}

class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly type: string,
    message: string,
    readonly headers: Record<string, string> = {},
  ) {
    super(message);
  }
}

const invalid = (message: string) => new ApiError(400, "INVALID_REQUEST", message);

function textOf(content: unknown, index: number): string {
  if (typeof content === "string") return content;
  if (Array.isArray(content)) {
    return content
      .map((block, j) => {
        const b = block as { type?: unknown; text?: unknown };
        if (b === null || typeof b !== "object" || typeof b.type !== "string")
          throw invalid(`messages.${index}.content.${j} is not a content block`);
        if (b.type !== "text") return "";
        if (typeof b.text !== "string") throw invalid(`messages.${index}.content.${j}.text must be a string`);
        return b.text;
      })
      .join("");
  }
  throw invalid(`messages.${index}.content must be a string or a list of content blocks`);
}

export function parseChatRequest(body: Buffer): ChatRequest {
  let value: unknown;
  try {
    value = JSON.parse(body.toString("utf8"));
  } catch {
    throw invalid("The body is not valid JSON");
  }
  if (value === null || typeof value !== "object" || Array.isArray(value))
    throw invalid("The body must be a JSON object");
  const v = value as Record<string, unknown>;
  if (typeof v.model !== "string" || v.model === "") throw invalid("model is required");
  if (v.max_tokens !== undefined && !(Number.isInteger(v.max_tokens) && (v.max_tokens as number) >= 0)) {
    throw invalid("max_tokens must be a non-negative integer");
  }
  if (v.stream !== undefined && typeof v.stream !== "boolean") throw invalid("stream must be a boolean");
  if (!Array.isArray(v.messages) || v.messages.length === 0) throw invalid("messages must be a non-empty list");
  const messages = v.messages.map((m, i) => {
    const msg = m as { role?: unknown; content?: unknown };
    if (msg === null || typeof msg !== "object") throw invalid(`messages.${i} must be an object`);
    if (msg.role !== "user" && msg.role !== "assistant" && msg.role !== "system") {
      throw invalid(`messages.${i}.role must be "user", "assistant" or "system"`);
    }
    return { role: msg.role, content: textOf(msg.content, i) };
  });
  const lastUser = [...messages].reverse().find((m) => m.role === "user");
  if (!lastUser) throw invalid("messages must hold a user message");
  return { model: v.model, messages, stream: v.stream === true, lastUser: lastUser.content };
}

const sseBlock = (data: unknown, event?: string): string =>
  `${event ? `event: ${event}\n` : ""}data: ${typeof data === "string" ? data : JSON.stringify(data)}\n\n`;

export function createAi(): ServiceModule {
  let ctx: Ctx;
  const usage = new Map<string, { windowStart: number; count: number }>();
  const remembered = new Map<string, { fingerprint: string; done: boolean; expiresAt: number }>();
  // Session id → the version last written to its row.
  const recordedVersions = new Map<string, string>();

  const errorAnswer = (res: ServerResponse, err: ApiError, requestId: string): void => {
    sendJson(
      res,
      err.status,
      { type: "error", error: { type: err.type, message: err.message } },
      { "x-request-id": requestId, ...err.headers },
    );
  };

  // The caller's token: x-api-key when a second credential was given, else the bearer.
  const authorise = async (req: IncomingMessage): Promise<Claims> => {
    const apiKey = req.headers["x-api-key"];
    const credential = typeof apiKey === "string" ? apiKey : bearerOf(req);
    if (!credential) throw new ApiError(401, "MISSING_API_KEY", "No access token was sent");
    const check = await ctx.auth.verify(credential);
    if (!check.ok) throw new ApiError(401, "INVALID_API_KEY", `The access token is not valid: ${check.message}`);
    await recordVersion(req, check.claims);
    return check.claims;
  };

  const recordVersion = async (req: IncomingMessage, claims: Claims): Promise<void> => {
    const version = req.headers["x-desktop-version"];
    if (typeof version !== "string" || !DESKTOP_VERSION_SHAPE.test(version)) return;
    if (recordedVersions.get(claims.session_id) === version) return;
    await ctx.db.asService((c) =>
      c.query(
        `update public.desktop_device_sessions set app_version = $2 where id = $1 and app_version is distinct from $2`,
        [claims.session_id, version],
      ),
    );
    if (recordedVersions.size >= RECORDED_VERSIONS_LIMIT) recordedVersions.clear();
    recordedVersions.set(claims.session_id, version);
  };

  const checkAccount = async (req: IncomingMessage, claims: Claims): Promise<void> => {
    const account = req.headers["x-account-id"];
    if (typeof account !== "string" || account === "") return;
    if (!(await activeRole(ctx.db, account, claims.sub)))
      throw new ApiError(403, "ACCOUNT_FORBIDDEN", "You are not a member of the account named by X-Account-Id");
  };

  // Counts a chat request against the caller's window; the headers to answer with.
  const countRequest = (claims: Claims): Record<string, string> => {
    const now = ctx.clock.now();
    let u = usage.get(claims.sub);
    if (!u || now - u.windowStart >= RATE_WINDOW_MS) usage.set(claims.sub, (u = { windowStart: now, count: 0 }));
    if (u.count >= RATE_LIMIT) {
      const retry = Math.max(1, Math.ceil((u.windowStart + RATE_WINDOW_MS - now) / 1000));
      throw new ApiError(429, "RATE_LIMIT_EXCEEDED", `More than ${RATE_LIMIT} requests in a minute`, {
        "Retry-After": String(retry),
        "x-ratelimit-limit": String(RATE_LIMIT),
        "x-ratelimit-remaining": "0",
      });
    }
    u.count += 1;
    return { "x-ratelimit-limit": String(RATE_LIMIT), "x-ratelimit-remaining": String(RATE_LIMIT - u.count) };
  };

  const readRequest = async (req: IncomingMessage): Promise<{ raw: Buffer; chat: ChatRequest }> => {
    let raw: Buffer;
    try {
      raw = await readBody(req);
    } catch (err) {
      if (err instanceof HttpError && err.status === 413)
        throw new ApiError(413, "REQUEST_TOO_LARGE", "The request body is larger than 1 MiB");
      throw err;
    }
    return { raw, chat: parseChatRequest(raw) };
  };

  const replyJson = (format: Format, chat: ChatRequest, text: string) => {
    const input = tokensOf(chat.messages.map((m) => m.content).join(""));
    const output = tokensOf(text);
    if (format === "openai") {
      return {
        id: `chatcmpl-${randomUUID().replace(/-/g, "")}`,
        object: "chat.completion",
        created: Math.floor(ctx.clock.now() / 1000),
        model: chat.model,
        choices: [{ index: 0, message: { role: "assistant", content: text }, finish_reason: "stop" }],
        usage: { prompt_tokens: input, completion_tokens: output, total_tokens: input + output },
      };
    }
    return {
      id: `msg_${randomUUID().replace(/-/g, "")}`,
      type: "message",
      role: "assistant",
      model: chat.model,
      content: [{ type: "text", text }],
      stop_reason: "end_turn",
      stop_sequence: null,
      usage: { input_tokens: input, output_tokens: output },
    };
  };

  const stream = (
    res: ServerResponse,
    format: Format,
    chat: ChatRequest,
    text: string,
    headers: Record<string, string>,
    withError: boolean,
  ): Promise<void> => {
    const deltas = deltasOf(text);
    const id =
      format === "openai" ? `chatcmpl-${randomUUID().replace(/-/g, "")}` : `msg_${randomUUID().replace(/-/g, "")}`;
    const created = Math.floor(ctx.clock.now() / 1000);
    const input = tokensOf(chat.messages.map((m) => m.content).join(""));
    const chunk = (delta: Record<string, unknown>, finish: string | null) => ({
      id,
      object: "chat.completion.chunk",
      created,
      model: chat.model,
      choices: [{ index: 0, delta, finish_reason: finish }],
    });
    const errorEvent = {
      type: "error",
      error: { type: "overloaded_error", message: "Stand-in stream error (HS-STREAM-ERROR)" },
    };
    const blocks: string[] = [];
    const head: string[] = [];
    if (format === "anthropic") {
      head.push(
        sseBlock(
          {
            type: "message_start",
            message: {
              id,
              type: "message",
              role: "assistant",
              model: chat.model,
              content: [],
              stop_reason: null,
              stop_sequence: null,
              usage: { input_tokens: input, output_tokens: 0 },
            },
          },
          "message_start",
        ),
        sseBlock(
          { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } },
          "content_block_start",
        ),
        sseBlock({ type: "ping" }, "ping"),
      );
      for (const d of deltas)
        blocks.push(
          sseBlock(
            { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: d } },
            "content_block_delta",
          ),
        );
    } else {
      head.push(sseBlock(chunk({ role: "assistant", content: "" }, null)));
      for (const d of deltas) blocks.push(sseBlock(chunk({ content: d }, null)));
    }
    if (withError)
      blocks.splice(
        Math.floor(blocks.length / 2),
        0,
        sseBlock(errorEvent, format === "anthropic" ? "error" : undefined),
      );
    const tail =
      format === "anthropic"
        ? [
            sseBlock({ type: "content_block_stop", index: 0 }, "content_block_stop"),
            sseBlock(
              {
                type: "message_delta",
                delta: { stop_reason: "end_turn", stop_sequence: null },
                usage: { output_tokens: tokensOf(text) },
              },
              "message_delta",
            ),
            sseBlock({ type: "message_stop" }, "message_stop"),
          ]
        : [sseBlock(chunk({}, "stop")), sseBlock("[DONE]")];

    res.writeHead(200, {
      "Content-Type": "text/event-stream; charset=utf-8",
      "Cache-Control": "no-cache",
      Connection: "keep-alive",
      ...headers,
    });
    res.write(head.join(""));
    return new Promise<void>((resolve) => {
      let i = 0;
      let timer: NodeJS.Timeout | null = null;
      const stop = () => {
        if (timer) clearTimeout(timer);
        resolve();
      };
      res.once("close", stop);
      const next = () => {
        if (res.destroyed) return stop();
        if (i < blocks.length) {
          res.write(blocks[i++]);
          timer = setTimeout(next, DELTA_INTERVAL_MS);
          return;
        }
        res.end(tail.join(""));
        stop();
      };
      timer = setTimeout(next, DELTA_INTERVAL_MS);
    });
  };

  const chat =
    (format: Format) =>
    async (req: IncomingMessage, res: ServerResponse): Promise<void> => {
      const requestId = `req_dev_${randomUUID().replace(/-/g, "")}`;
      try {
        const claims = await authorise(req);
        const { chat } = await readRequest(req);
        await checkAccount(req, claims);
        const limits = countRequest(claims);
        const triggers = triggersOf(chat.lastUser);
        const headers: Record<string, string> = { "x-request-id": requestId, ...limits };
        if (triggers.warn) headers["x-heathstall-warning"] = "Stand-in warning: the message holds the word HS-WARN";
        if (triggers.block) {
          throw new ApiError(
            403,
            "CONTENT_BLOCKED",
            "The message was blocked by the compliance policy (stand-in rule HS-BLOCK)",
            headers,
          );
        }
        const text = replyFor(chat.lastUser);
        if (!chat.stream) return sendJson(res, 200, replyJson(format, chat, text), headers);
        await stream(res, format, chat, text, headers, triggers.streamError);
      } catch (err) {
        if (err instanceof ApiError) return errorAnswer(res, err, requestId);
        throw err;
      }
    };

  const models =
    (format: Format) =>
    async (req: IncomingMessage, res: ServerResponse): Promise<void> => {
      const requestId = `req_dev_${randomUUID().replace(/-/g, "")}`;
      try {
        await authorise(req);
      } catch (err) {
        if (err instanceof ApiError) return errorAnswer(res, err, requestId);
        throw err;
      }
      if (format === "openai") {
        return sendJson(
          res,
          200,
          {
            object: "list",
            data: OPENAI_MODELS.map((id) => ({
              id,
              object: "model",
              created: 1727568000,
              owned_by: "heathstall-devservice",
            })),
          },
          { "x-request-id": requestId },
        );
      }
      const data = ANTHROPIC_MODELS.map((m) => ({ ...m, type: "model", created_at: MODELS_CREATED }));
      sendJson(
        res,
        200,
        { data, has_more: false, first_id: data[0]!.id, last_id: data[data.length - 1]!.id },
        { "x-request-id": requestId },
      );
    };

  const dataPlane = async (req: IncomingMessage, res: ServerResponse): Promise<void> => {
    const requestId = `req_dev_${randomUUID().replace(/-/g, "")}`;
    let slot: string | null = null;
    try {
      const claims = await authorise(req);
      const { raw, chat } = await readRequest(req);
      if (chat.stream) throw invalid("The data plane answers non-streamed requests only (stream must be false)");
      const key = req.headers["idempotency-key"];
      if (key !== undefined) {
        if (typeof key !== "string" || !IDEMPOTENCY_KEY_SHAPE.test(key)) {
          throw invalid("Idempotency-Key must be 1 to 255 visible ASCII characters");
        }
        const given = req.headers["idempotency-key-fingerprint"];
        const fingerprint =
          typeof given === "string" && given !== "" ? given : createHash("sha256").update(raw).digest("hex");
        const now = ctx.clock.now();
        for (const [k, r] of remembered) if (r.expiresAt <= now) remembered.delete(k);
        slot = `${claims.sub}\n${key}`;
        const seen = remembered.get(slot);
        if (seen) {
          const mismatch = seen.done && seen.fingerprint !== fingerprint;
          slot = null;
          return sendJson(
            res,
            409,
            mismatch
              ? {
                  type: "error",
                  error: {
                    type: "idempotency_conflict",
                    message: "This Idempotency-Key was used with another request",
                    conflict: "fingerprint_mismatch",
                  },
                }
              : {
                  type: "error",
                  error: {
                    type: "idempotency_conflict",
                    message: "This request has already been accepted",
                    conflict: "duplicate",
                  },
                },
            { "x-request-id": requestId },
          );
        }
        remembered.set(slot, { fingerprint, done: false, expiresAt: now + IDEMPOTENCY_TTL_MS });
      }
      const limits = countRequest(claims);
      const triggers = triggersOf(chat.lastUser);
      if (triggers.block)
        throw new ApiError(
          403,
          "CONTENT_BLOCKED",
          "The message was blocked by the compliance policy (stand-in rule HS-BLOCK)",
        );
      const format: Format = chat.model.startsWith("gpt-") ? "openai" : "anthropic";
      const body = replyJson(format, chat, replyFor(chat.lastUser));
      if (slot) {
        remembered.get(slot)!.done = true;
        slot = null;
      }
      sendJson(res, 200, body, { "x-request-id": requestId, ...limits });
    } catch (err) {
      if (slot) remembered.delete(slot);
      if (err instanceof ApiError) return errorAnswer(res, err, requestId);
      throw err;
    }
  };

  return {
    register(hosts: Record<HostName, HostRouter>, c: Ctx) {
      ctx = c;
      const exact = (
        path: string,
        method: string,
        handler: (req: IncomingMessage, res: ServerResponse) => Promise<void>,
      ) =>
        hosts.api.route("*", path, async (req, res, url) => {
          if (url.pathname !== path)
            throw new HttpError(404, {
              type: "error",
              error: { type: "NOT_FOUND", message: `No route ${url.pathname}` },
            });
          if (req.method !== method) {
            throw new HttpError(
              405,
              { type: "error", error: { type: "METHOD_NOT_ALLOWED", message: `${req.method} is not allowed here` } },
              { Allow: method },
            );
          }
          await handler(req, res);
        });
      exact("/v1/anthropic/v1/messages", "POST", chat("anthropic"));
      exact("/v1/openai/v1/chat/completions", "POST", chat("openai"));
      exact("/v1/anthropic/v1/models", "GET", models("anthropic"));
      exact("/v1/openai/v1/models", "GET", models("openai"));
      exact("/anthropic/v1/messages", "POST", dataPlane);
      hosts.api.route("GET", "/ready", (_req, res, url) => {
        if (url.pathname !== "/ready") throw new HttpError(404, { message: `No route ${url.pathname}` });
        sendJson(res, 200, { status: "ready" });
      });
    },
  };
}
