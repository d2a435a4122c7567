// Tool arguments and checkpoint contexts as the screens show them: the values
// of sensitive names are replaced by a mask, at any depth, inside objects and
// inside lists alike.

export const SENSITIVE_ARG_KEYS = ["token", "password", "secret", "api_key", "apiKey", "authorization", "credentials"] as const;

export const MASK = "••••••";

const SENSITIVE = new Set<string>(SENSITIVE_ARG_KEYS.map((k) => k.toLowerCase()));

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function maskValue(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(maskValue);
  if (isPlainObject(value)) return maskSensitiveArgs(value);
  return value;
}

// A new object for display; the argument is not changed. Keys compare without
// regard to case (apiKey, APIKEY and api_key all count).
export function maskSensitiveArgs(object: Record<string, unknown>): Record<string, unknown> {
  // fromEntries defines own members, so a "__proto__" key stays a plain key.
  return Object.fromEntries(
    Object.keys(object).map((key) => [key, SENSITIVE.has(key.toLowerCase()) ? MASK : maskValue(object[key])]),
  );
}
