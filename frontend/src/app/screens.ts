// The main screens: the shell's table of them, in the order the sidebar
// shows them. (Their ids and the navigation event are shared, in
// shared/navigation.ts.)
import { Bell, Folder, List, MessageSquare, Settings2, Shield, Users, Wrench, type LucideIcon } from "lucide-react";
import type { ScreenId } from "../shared";

export { NAVIGATE_EVENT, type ScreenId } from "../shared";

export const DEFAULT_SCREEN: ScreenId = "ai-chat";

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
