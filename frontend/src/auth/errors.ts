// The auth module's error classes and the form its log lines give an error.

export class OAuthDiscoveryError extends Error {
  readonly code = "OAUTH_DISCOVERY_ERROR";
  constructor(issuer: string, cause: string) {
    super(`Failed to fetch OIDC discovery from ${issuer}: ${cause}`);
    this.name = "OAuthDiscoveryError";
  }
}

export class OAuthStateMismatchError extends Error {
  readonly code = "OAUTH_STATE_MISMATCH";
  constructor(message: string) {
    super(message);
    this.name = "OAuthStateMismatchError";
  }
}

export class OAuthCodeExchangeError extends Error {
  readonly code = "OAUTH_CODE_EXCHANGE_ERROR";
  constructor(message: string) {
    super(message);
    this.name = "OAuthCodeExchangeError";
  }
}

export class KeychainError extends Error {
  readonly code = "KEYCHAIN_ERROR";
  constructor(item: string, cause: string) {
    super(`Failed to write keychain key "${item}": ${cause}`);
    this.name = "KeychainError";
  }
}

// A sign-in that the user abandoned while it waited (the next one starts afresh).
export class SignInCancelledError extends Error {
  readonly code = "SIGN_IN_CANCELLED";
  constructor() {
    super("Sign-in cancelled");
    this.name = "SignInCancelledError";
  }
}

export interface ErrorInfo {
  message: string;
  code?: string;
  status?: number;
  stack?: string;
}

// Any thrown value as {message, code, status, stack}.
export function errorInfo(error: unknown): ErrorInfo {
  if (!(error instanceof Error)) return { message: describe(error) };
  const e = error as Error & { code?: unknown; status?: unknown };
  return {
    message: e.message,
    code: typeof e.code === "string" ? e.code : undefined,
    status: typeof e.status === "number" ? e.status : undefined,
    stack: e.stack,
  };
}

function describe(value: unknown): string {
  if (typeof value === "string") return value;
  if (value !== null && typeof value === "object" && typeof (value as { message?: unknown }).message === "string") {
    return (value as { message: string }).message;
  }
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}
