// The main screens; the current one is a piece of state of the main shell. Any
// component switches it by dispatching the window event "heathstall:navigate"
// with a screen id as its detail.
import { Bell, Folder, List, MessageSquare, Settings2, Shield, Users, Wrench, type LucideIcon } from "lucide-react";

export type ScreenId =
  | "ai-chat"
  | "team-chat"
  | "projects"
  | "mcp-tools"
  | "audit-log"
  | "notifications"
  | "admin"
  | "settings";

export const DEFAULT_SCREEN: ScreenId = "ai-chat";
export const NAVIGATE_EVENT = "heathstall:navigate";

export type NavGroup = "nav.workspace" | "nav.compliance" | "nav.account" | "footer";

export interface ScreenEntry {
  id: ScreenId;
  labelKey: string;
  icon: LucideIcon;
  group: NavGroup;
}

export const SCREENS: readonly ScreenEntry[] = [
  { id: "ai-chat", labelKey: "nav.aiChat", icon: MessageSquare, group: "nav.workspace" },
  { id: "team-chat", labelKey: "nav.teamChat", icon: Users, group: "nav.workspace" },
  { id: "projects", labelKey: "nav.projects", icon: Folder, group: "nav.workspace" },
  { id: "mcp-tools", labelKey: "nav.mcpTools", icon: Wrench, group: "nav.compliance" },
  { id: "audit-log", labelKey: "nav.auditLog", icon: List, group: "nav.compliance" },
  { id: "notifications", labelKey: "nav.notifications", icon: Bell, group: "nav.compliance" },
  { id: "admin", labelKey: "nav.adminPanel", icon: Shield, group: "nav.account" },
  { id: "settings", labelKey: "nav.settings", icon: Settings2, group: "footer" },
];

export function isScreenId(value: unknown): value is ScreenId {
  return SCREENS.some((s) => s.id === value);
}

export function screenEntry(id: ScreenId): ScreenEntry {
  return SCREENS.find((s) => s.id === id) ?? SCREENS[0];
}

// Asks the main shell to show a screen.
export function navigate(screen: ScreenId | string): void {
  window.dispatchEvent(new CustomEvent(NAVIGATE_EVENT, { detail: screen }));
}
