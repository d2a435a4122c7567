// The conversation's size against the model's context window: a rough token
// estimate (four characters a token).

// Context window by model-id prefix, in lookup order; any other model 128,000.
export const CONTEXT_LIMITS: ReadonlyArray<readonly [prefix: string, tokens: number]> = [
  ["claude-sonnet-4-5", 200_000],
  ["claude-opus-4-5", 200_000],
  ["claude-haiku-4-5", 200_000],
  ["gpt-4o", 128_000],
  ["gpt-4o-mini", 128_000],
  ["gpt-4-turbo", 128_000],
];
export const DEFAULT_CONTEXT_LIMIT = 128_000;
export const CONTEXT_WARN_FRACTION = 0.85;

export function estimateTokens(text: string): number {
  return Math.ceil(text.length / 4);
}

export function tokenUsage(messages: ReadonlyArray<{ role: string; content: string }>): {
  total: number;
  user: number;
  assistant: number;
} {
  let user = 0;
  let assistant = 0;
  for (const m of messages) {
    const n = estimateTokens(m.content);
    if (m.role === "user") user += n;
    else assistant += n;
  }
  return { total: user + assistant, user, assistant };
}

export function contextLimitOf(modelId: string | null | undefined): number {
  if (!modelId) return DEFAULT_CONTEXT_LIMIT;
  return CONTEXT_LIMITS.find(([prefix]) => modelId.startsWith(prefix))?.[1] ?? DEFAULT_CONTEXT_LIMIT;
}

export function contextUsage(
  totalTokens: number,
  modelId: string | null | undefined,
): { limit: number; fraction: number; warn: boolean } {
  const limit = contextLimitOf(modelId);
  const fraction = totalTokens / limit;
  return { limit, fraction, warn: fraction >= CONTEXT_WARN_FRACTION };
}
