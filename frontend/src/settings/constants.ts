// The settings screen's fixed tables: the keyboard shortcuts it lists (the
// main shell handles the keys) and the credentials it keeps in the operating
// system's credential store.
import type { NativeCommand } from "../bridge";
import type { ThemeMode } from "../ui";

export const KEYBOARD_SHORTCUTS: ReadonlyArray<{ keys: string; action: string }> = [
  { keys: "Ctrl/Cmd + B", action: "Toggle sidebar" },
  { keys: "Ctrl/Cmd + N", action: "Switch to chats view" },
  { keys: "Ctrl/Cmd + ,", action: "Open settings" },
];

export interface CredentialRow {
  label: string;
  getCmd: NativeCommand;
  setCmd: NativeCommand;
  deleteCmd: NativeCommand;
  // the argument key under which the set command takes the value
  setArg: "key" | "token";
}

export const CREDENTIAL_ROWS: readonly CredentialRow[] = [
  {
    label: "HeathStall API Key",
    getCmd: "get_api_key",
    setCmd: "set_api_key",
    deleteCmd: "delete_api_key",
    setArg: "key",
  },
  {
    label: "Anthropic Token",
    getCmd: "get_anthropic_token",
    setCmd: "set_anthropic_token",
    deleteCmd: "delete_anthropic_token",
    setArg: "token",
  },
  {
    label: "OpenAI Token",
    getCmd: "get_openai_token",
    setCmd: "set_openai_token",
    deleteCmd: "delete_openai_token",
    setArg: "token",
  },
];

export const THEME_CHOICES: ReadonlyArray<{ mode: ThemeMode; label: string; description: string }> = [
  { mode: "auto", label: "System", description: "Follows your operating system preference for light or dark mode." },
  { mode: "light", label: "Light", description: "Light theme with HeathStall brand colours." },
  { mode: "dark", label: "Dark", description: "Dark theme with HeathStall brand colours." },
  {
    mode: "high-contrast",
    label: "High contrast",
    description: "High-contrast mode for improved readability and accessibility.",
  },
];

export const MASKED_VALUE = "••••••••";
