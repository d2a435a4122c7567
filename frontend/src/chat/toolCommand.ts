// The composer's "/tool <name> <args>" command: the tool's name and its
// arguments (a JSON object, else the words under `input`, else nothing).

const TOOL_COMMAND = /^\/tool[ \t]+(\S+)(?:\s+([\s\S]*))?$/;

export interface ToolCommand {
  toolName: string;
  args: Record<string, unknown>;
}

export function parseToolCommand(text: string): ToolCommand | null {
  const m = TOOL_COMMAND.exec(text.trim());
  if (!m) return null;
  const argText = (m[2] ?? "").trim();
  if (argText === "") return { toolName: m[1], args: {} };
  try {
    const parsed: unknown = JSON.parse(argText);
    if (parsed !== null && typeof parsed === "object" && !Array.isArray(parsed))
      return { toolName: m[1], args: parsed as Record<string, unknown> };
  } catch {
    // not JSON: the words themselves
  }
  return { toolName: m[1], args: { input: argText } };
}
