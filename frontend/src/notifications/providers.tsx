// Presence, the notification list and the chat notifications of the active
// account. Until notifications and presence are built these providers only
// pass their children through, and the counts are empty.
import type { ReactNode } from "react";

export interface AccountProviderProps {
  accountId: string | null;
  children: ReactNode;
}

export function PresenceProvider({ children }: AccountProviderProps) {
  return <>{children}</>;
}

export function NotificationsProvider({ children }: AccountProviderProps) {
  return <>{children}</>;
}

export function ChatBannersProvider({ children }: AccountProviderProps) {
  return <>{children}</>;
}

// The number of unread notifications of the active account.
export function useUnreadNotificationCount(): number {
  return 0;
}

// Ensures the permission for desktop notifications and the tray's mute
// listener; answers whether notifications are permitted.
export async function initOsNotifications(): Promise<boolean> {
  return false;
}
