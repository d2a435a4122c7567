// The stand-in AI: its reply is a fixed function of the last user message,
// so tests can assert it and a person can tell it is not a model.
//
// Words it reacts to in that message:
// - "markdown" (any letter case): the reply carries a Markdown sample with a
//   heading, emphasis, a link, lists, a table, a code block and a quote;
// - "HS-REPLY-CHARS=<n>" (1 to 200000): the reply is exactly n characters
//   (code points) long, the sample repeated as filler;
// - "HS-WARN": the answer carries an x-heathstall-warning header;
// - "HS-BLOCK": the request is refused with CONTENT_BLOCKED;
// - "HS-STREAM-ERROR": a streamed reply carries an error event half-way and
//   then goes on to its end.
export const REPLY_PREFIX = "Stand-in reply: ";
// A streamed reply is sent in pieces of this many code points...
export const DELTA_CHARS = 16;
// ...one piece every this many milliseconds.
export const DELTA_INTERVAL_MS = 10;
export const MAX_REPLY_CHARS = 200_000;

export const MARKDOWN_SAMPLE = `## A formatted stand-in answer

Here is **bold**, *italic* and \`inline code\`, with a [link to the docs](https://example.invalid/docs).

- a first point
- a second point with \`code\`
  - a nested point
- a third point

1. step one
2. step two

| Model | Format | Streams |
|---|---|---|
| claude-sonnet-4-5-20250929 | Anthropic | yes |
| gpt-4o | OpenAI | yes |

\`\`\`ts
export function greet(name: string): string {
  return \`Hello, \${name}!\`;
}
\`\`\`

> No model was asked: the development service wrote this reply.
`;

const PLAIN_TAIL =
  'This answer comes from the development service\'s stand-in AI: it repeats your message and knows nothing else. Ask for "markdown" to see formatted text.';

export interface Triggers {
  markdown: boolean;
  warn: boolean;
  block: boolean;
  streamError: boolean;
  replyChars: number | null;
}

export function triggersOf(text: string): Triggers {
  const chars = /HS-REPLY-CHARS=(\d{1,7})/.exec(text);
  const n = chars ? Number(chars[1]) : NaN;
  return {
    markdown: /\bmarkdown\b/i.test(text),
    warn: text.includes("HS-WARN"),
    block: text.includes("HS-BLOCK"),
    streamError: text.includes("HS-STREAM-ERROR"),
    replyChars: Number.isInteger(n) && n >= 1 && n <= MAX_REPLY_CHARS ? n : null,
  };
}

function quoteOf(text: string): string {
  const flat = text.replace(/\s+/g, " ").trim();
  const points = [...flat];
  return points.length > 200 ? `${points.slice(0, 200).join("")}…` : flat;
}

export function replyFor(text: string): string {
  const t = triggersOf(text);
  const head = `${REPLY_PREFIX}you wrote "${quoteOf(text)}".`;
  const reply = `${head}\n\n${t.markdown ? MARKDOWN_SAMPLE : PLAIN_TAIL}`;
  if (t.replyChars === null) return reply;
  const points = [...reply];
  const filler = [...`\n${MARKDOWN_SAMPLE}`];
  while (points.length < t.replyChars) points.push(...filler);
  return points.slice(0, t.replyChars).join("");
}

// The pieces a streamed reply is sent in: whole code points only.
export function deltasOf(reply: string): string[] {
  const points = [...reply];
  const out: string[] = [];
  for (let i = 0; i < points.length; i += DELTA_CHARS) out.push(points.slice(i, i + DELTA_CHARS).join(""));
  return out;
}

// A rough token count (four characters a token), the same for both formats.
export const tokensOf = (text: string): number => Math.ceil([...text].length / 4);
