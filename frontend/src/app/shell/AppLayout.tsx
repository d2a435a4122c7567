import type { ReactNode } from "react";
import { TooltipProvider } from "../../ui";
import type { ScreenId } from "../screens";
import { useUiStore } from "../../shared";
import { SidebarNav } from "./SidebarNav";
import { StatusBar } from "./StatusBar";
import { TitleBar } from "./TitleBar";

export interface AppLayoutProps {
  activeItem: ScreenId;
  onNavigate: (screen: ScreenId) => void;
  userEmail: string;
  unreadNotifications: boolean;
  children: ReactNode;
}

export function AppLayout({ activeItem, onNavigate, userEmail, unreadNotifications, children }: AppLayoutProps) {
  // Ctrl/Cmd + B and the sidebar's "Collapse" hide it; the title bar then offers it back.
  const sidebarOpen = useUiStore((s) => s.sidebarOpen);
  return (
    <TooltipProvider delay={0}>
      <div className="flex h-screen flex-col bg-hs-surface text-hs-text">
        <TitleBar sidebarHidden={!sidebarOpen} />
        <div className="flex min-h-0 flex-1">
          {sidebarOpen && (
            <SidebarNav activeItem={activeItem} onNavigate={onNavigate} unreadNotifications={unreadNotifications} />
          )}
          <main className="flex min-w-0 flex-1 flex-col overflow-hidden">{children}</main>
        </div>
        <StatusBar userEmail={userEmail} onNavigate={onNavigate} />
      </div>
    </TooltipProvider>
  );
}
