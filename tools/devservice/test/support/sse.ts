// Reads an AI proxy stream the way the desktop's streaming command does:
// blocks end at two line feeds, only "data: " lines count, each is read as an
// Anthropic-format event (it has a text `type`) or else as an OpenAI chunk.
export type StreamEvent =
  | { type: "delta"; text: string }
  | { type: "message_start"; model: string }
  | { type: "message_stop" }
  | { type: "error"; code: string; message: string };

type Choice = { delta?: { content?: unknown }; finish_reason?: unknown };

function choices(list: unknown): StreamEvent[] {
  const out: StreamEvent[] = [];
  for (const c of Array.isArray(list) ? (list as Choice[]) : []) {
    const content = c?.delta?.content;
    if (typeof content === "string" && content !== "") out.push({ type: "delta", text: content });
    if (c?.finish_reason != null) out.push({ type: "message_stop" });
  }
  return out;
}

export function readStream(body: string): { events: StreamEvent[]; rest: string } {
  const events: StreamEvent[] = [];
  const blocks = body.split("\n\n");
  const rest = blocks.pop()!;
  for (const block of blocks) {
    for (const line of block.split("\n")) {
      if (!line.startsWith("data: ")) continue;
      const data = line.slice("data: ".length);
      if (data === "[DONE]") {
        events.push({ type: "message_stop" });
        continue;
      }
      let v: Record<string, unknown>;
      try {
        v = JSON.parse(data) as Record<string, unknown>;
      } catch {
        continue;
      }
      if (typeof v.type === "string") {
        const delta = v.delta as { type?: unknown; text?: unknown } | undefined;
        const message = v.message as { model?: unknown } | undefined;
        if (v.type === "content_block_delta") {
          if (delta?.type === "text_delta" && typeof delta.text === "string")
            events.push({ type: "delta", text: delta.text });
        } else if (v.type === "message_start") {
          if (typeof message?.model === "string") events.push({ type: "message_start", model: message.model });
        } else if (v.type === "message_stop") events.push({ type: "message_stop" });
        else if (v.type === "error")
          events.push({ type: "error", code: "STREAM_ERROR", message: `Stream error: ${data}` });
        else events.push(...choices(v.choices));
      } else {
        if (typeof v.model === "string") events.push({ type: "message_start", model: v.model });
        events.push(...choices(v.choices));
      }
    }
  }
  return { events, rest };
}

export const textOf = (events: StreamEvent[]): string => events.map((e) => (e.type === "delta" ? e.text : "")).join("");
