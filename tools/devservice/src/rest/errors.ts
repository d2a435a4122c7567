// Error answers of the data API: {code, message, details, hint} with the
// statuses PostgREST gives them.

export interface ErrorBody {
  code: string;
  message: string;
  details: string | null;
  hint: string | null;
}

export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly body: ErrorBody,
    readonly headers: Record<string, string> = {},
  ) {
    super(body.message);
  }
}

export function apiError(
  status: number,
  code: string,
  message: string,
  details: string | null = null,
  hint: string | null = null,
): ApiError {
  return new ApiError(status, { code, message, details, hint });
}

// HTTP status of an engine error, by SQLSTATE (PostgREST's table).
export function statusOfSqlState(code: string, anon: boolean): number {
  if (code === "42501") return anon ? 401 : 403;
  if (code === "23503" || code === "23505") return 409;
  if (code === "25006") return 405;
  if (code === "42883" || code === "42P01") return 404;
  if (code === "42P17") return 500;
  if (code === "P0001") return 400;
  const cls = code.slice(0, 2);
  switch (cls) {
    case "08":
    case "53":
      return 503;
    case "54":
      return 413;
    case "0L":
    case "0P":
    case "28":
      return 403;
    case "09":
    case "25":
    case "2D":
    case "38":
    case "39":
    case "3B":
    case "40":
    case "55":
    case "57":
    case "58":
    case "F0":
    case "HV":
    case "P0":
    case "XX":
      return 500;
    default:
      return 400;
  }
}

interface PgErrorLike {
  code?: unknown;
  message?: unknown;
  detail?: unknown;
  hint?: unknown;
}

export function isEngineError(err: unknown): err is PgErrorLike & { code: string } {
  return (
    typeof err === "object" &&
    err !== null &&
    typeof (err as PgErrorLike).code === "string" &&
    /^[0-9A-Z]{5}$/.test((err as PgErrorLike).code as string) &&
    "severity" in err
  );
}

export function fromEngineError(err: PgErrorLike & { code: string }, anon: boolean): ApiError {
  if (err.code === "PT116") {
    return new ApiError(406, {
      code: "PGRST116",
      message: String(err.message ?? ""),
      details: typeof err.detail === "string" ? err.detail : null,
      hint: null,
    });
  }
  return new ApiError(statusOfSqlState(err.code, anon), {
    code: err.code,
    message: String(err.message ?? ""),
    details: typeof err.detail === "string" ? err.detail : null,
    hint: typeof err.hint === "string" ? err.hint : null,
  });
}
