// The page's log lines, written through the shell's log facility so that they
// reach the native log. Each line begins with its module's bracketed tag
// ("[auth] ..."). Never pass a token, verifier, code, credential value or a
// URL's query here.
import { logLine, type LogLevel } from "./plugins";

function write(level: LogLevel, message: string): void {
  // A line that cannot be written is dropped: logging never fails its caller.
  logLine(level, message).catch(() => undefined);
}

export const log = {
  error: (message: string) => write("error", message),
  warn: (message: string) => write("warn", message),
  info: (message: string) => write("info", message),
  debug: (message: string) => write("debug", message),
};

// A URL without its query and fragment, for log lines.
export function withoutQuery(url: string): string {
  const cut = url.search(/[?#]/);
  return cut === -1 ? url : url.slice(0, cut);
}
