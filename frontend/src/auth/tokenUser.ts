// The signed-in user as the access token's claims give it (the signature and
// expiry are not checked: the service checks them).

export interface TokenUser {
  id: string;
  email: string;
  role: string;
  aud: string;
  app_metadata: Record<string, unknown>;
  user_metadata: Record<string, unknown>;
}

function base64UrlDecode(part: string): Uint8Array {
  let b64 = part.replace(/-/g, "+").replace(/_/g, "/");
  while (b64.length % 4 !== 0) b64 += "=";
  const binary = atob(b64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function text(value: unknown, fallback: string): string {
  if (typeof value === "string") return value;
  if (Array.isArray(value) && typeof value[0] === "string") return value[0];
  return fallback;
}

// The claims of a JSON Web Token's middle part, or null when it has none or they are not JSON.
export function decodeTokenClaims(token: string): Record<string, unknown> | null {
  const parts = token.split(".");
  if (parts.length < 2) return null;
  try {
    const json = new TextDecoder("utf-8", { fatal: true }).decode(base64UrlDecode(parts[1]));
    const claims: unknown = JSON.parse(json);
    return isObject(claims) ? claims : null;
  } catch {
    return null;
  }
}

export function tokenUserFromToken(token: string): TokenUser | null {
  const claims = decodeTokenClaims(token);
  if (!claims) return null;
  return {
    id: text(claims.sub, ""),
    email: text(claims.email, ""),
    role: text(claims.role, "authenticated"),
    aud: text(claims.aud, "authenticated"),
    app_metadata: isObject(claims.app_metadata) ? claims.app_metadata : {},
    user_metadata: isObject(claims.user_metadata) ? claims.user_metadata : {},
  };
}
