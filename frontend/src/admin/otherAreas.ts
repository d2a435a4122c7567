// Interim stand-ins for three things other areas provide (the account members
// directory, the clipboard copy with its clearing timer, the Markdown
// renderer); each is replaced by the real one as soon as it lands.
import { createElement } from "react";

// user id -> display name
export function useMemberNames(_accountId: string): ReadonlyMap<string, string> {
  return new Map();
}

export async function copyWithRetention(text: string, _seconds = 300): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

export function Markdown({ text, className }: { text: string; className?: string }) {
  return createElement("div", { className: `whitespace-pre-wrap ${className ?? ""}` }, text);
}
