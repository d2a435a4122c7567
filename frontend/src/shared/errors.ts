// Errors that no code caught reach the window's listeners and are collected here.

export interface ReportedError {
  message: string;
  source: string;
  line: number;
  column: number;
}

const MAX_KEPT = 50;
const reported: ReportedError[] = [];

// Keeps the last reports (for a later diagnostics view); nothing further is done with them.
export function reportError(message: string, source = "unknown", line = 0, column = 0): void {
  reported.push({ message, source, line, column });
  if (reported.length > MAX_KEPT) reported.shift();
}

export function reportedErrors(): readonly ReportedError[] {
  return reported;
}

let installed = false;

export function installGlobalErrorHandlers(): void {
  if (installed) return;
  installed = true;
  window.addEventListener("error", (event: ErrorEvent) => {
    reportError(event.message || "Unknown error", event.filename || "unknown", event.lineno || 0, event.colno || 0);
  });
  window.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
    const reason: unknown = event.reason;
    const message =
      reason instanceof Error ? reason.message : reason !== undefined && reason !== null ? String(reason) : "Unknown";
    reportError(message || "Unknown");
  });
}
