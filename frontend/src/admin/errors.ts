// The admin data layer's own failures. Their message is a fixed text the
// screens show as it stands ("Operation failed", "Not authenticated", the web
// application's error text, the web view's network error...). A data-API
// error passed on unchanged is not one of these: the screens show their own
// fallback text for it. (The data-API client's errors are Error objects too,
// so the screens must not tell the two apart by `instanceof Error`.)
export class AdminError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "AdminError";
  }
}

export const OPERATION_FAILED = "Operation failed";
export const NOT_AUTHENTICATED = "Not authenticated";

// The text a screen shows for a failure: the layer's own text, else the
// screen's fallback.
export function shownText(error: unknown, fallback: string): string {
  return error instanceof AdminError ? error.message : fallback;
}
