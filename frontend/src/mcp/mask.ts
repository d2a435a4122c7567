// Tool arguments and checkpoint contexts as the screens show them: the values
// of sensitive names are replaced by a mask, at any depth, inside objects and
// inside lists alike.

// A name is sensitive when it holds one of these words anywhere, in any case
// and whatever separates the words: api_token, apiKey, X-Api-Key,
// client_secret, Set-Cookie, DB_PASSWORD and credentials all count. Holding
// rather than equalling errs towards masking: a "keyboard" is masked too.
export const SENSITIVE_ARG_KEYS = [
  "token",
  "key",
  "secret",
  "password",
  "authorization",
  "cookie",
  "credential",
] as const;

export const MASK = "••••••";

export function isSensitiveKey(key: string): boolean {
  const name = key.toLowerCase();
  return SENSITIVE_ARG_KEYS.some((word) => name.includes(word));
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function maskValue(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(maskValue);
  if (isPlainObject(value)) return maskSensitiveArgs(value);
  return value;
}

// A new object for display; the argument is not changed.
export function maskSensitiveArgs(object: Record<string, unknown>): Record<string, unknown> {
  // fromEntries defines own members, so a "__proto__" key stays a plain key.
  return Object.fromEntries(
    Object.keys(object).map((key) => [key, isSensitiveKey(key) ? MASK : maskValue(object[key])]),
  );
}
