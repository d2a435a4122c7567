// The account's in-app notifications (gateway alerts, compliance events,
// updates, admin actions) and their dismissal.
import { createContext, useCallback, useContext, useEffect, useMemo, useState } from "react";
import { CHANNELS, supabase, TABLES } from "../auth";
import { log } from "../bridge";
import type { AccountProviderProps } from "../presence";
import { openChannel } from "./realtime";

export interface NotificationEntry {
  id: string;
  type: string;
  body: string;
  link: string | null;
  dismissed: boolean;
  createdAt: string;
  expiresAt: string;
}

export interface NotificationsContextValue {
  notifications: NotificationEntry[];
  unreadCount: number;
  isLoading: boolean;
  error: Error | null;
  dismiss: (id: string) => void;
  dismissAll: () => void;
  isDismissing: boolean;
  isDismissingAll: boolean;
}

const OUTSIDE: NotificationsContextValue = {
  notifications: [],
  unreadCount: 0,
  isLoading: false,
  error: null,
  dismiss: () => undefined,
  dismissAll: () => undefined,
  isDismissing: false,
  isDismissingAll: false,
};

const NotificationsContext = createContext<NotificationsContextValue>(OUTSIDE);

interface NotificationRow {
  id: string;
  type: string | null;
  body: string | null;
  link: string | null;
  dismissed: boolean | null;
  created_at: string;
  expires_at: string;
}

export function toEntry(row: NotificationRow): NotificationEntry {
  return {
    id: row.id,
    type: row.type ?? "info",
    body: row.body ?? "",
    link: row.link ?? null,
    dismissed: row.dismissed ?? false,
    createdAt: row.created_at,
    expiresAt: row.expires_at,
  };
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String((error as { message?: unknown })?.message ?? error);
}

export function NotificationsProvider({ accountId, children }: AccountProviderProps) {
  const [notifications, setNotifications] = useState<NotificationEntry[]>([]);
  const [isLoading, setLoading] = useState(false);
  const [error, setError] = useState<Error | null>(null);
  const [isDismissing, setDismissing] = useState(false);
  const [isDismissingAll, setDismissingAll] = useState(false);

  const load = useCallback(async (account: string | null, live: () => boolean) => {
    if (!account) {
      setNotifications([]);
      return;
    }
    setLoading(true);
    setError(null);
    try {
      const { data, error: failure } = await supabase
        .from(TABLES.notifications)
        .select("id, type, body, link, dismissed, created_at, expires_at")
        .eq("account_id", account)
        .eq("dismissed", false)
        .gt("expires_at", new Date().toISOString())
        .order("created_at", { ascending: false })
        .limit(200);
      if (!live()) return;
      if (failure) setError(new Error(failure.message));
      else setNotifications(((data ?? []) as NotificationRow[]).map(toEntry));
    } catch (err) {
      if (live()) setError(err instanceof Error ? err : new Error(messageOf(err)));
    } finally {
      if (live()) setLoading(false);
    }
  }, []);

  useEffect(() => {
    let live = true;
    const isLive = () => live;
    void load(accountId, isLive);
    if (!accountId) return;
    const channel = openChannel(
      `${CHANNELS.notifications}${accountId}`,
      undefined,
      (ch) =>
        ch.on("postgres_changes", { event: "INSERT", schema: "public", table: TABLES.notifications }, () => {
          void load(accountId, isLive);
        }),
      // inserts may have been missed while it was away
      { onResubscribed: () => void load(accountId, isLive) },
    );
    return () => {
      live = false;
      channel.stop();
    };
  }, [accountId, load]);

  const dismiss = useCallback((id: string) => {
    setDismissing(true);
    void Promise.resolve(supabase.from(TABLES.notifications).update({ dismissed: true }).eq("id", id))
      .then(({ error: failure }) => {
        if (failure) log.warn(`[notifications] Dismiss failed: ${failure.message}`);
        else setNotifications((list) => list.filter((n) => n.id !== id));
      })
      .catch((err: unknown) => log.warn(`[notifications] Dismiss failed: ${messageOf(err)}`))
      .finally(() => setDismissing(false));
  }, []);

  const dismissAll = useCallback(() => {
    if (!accountId) return;
    setDismissingAll(true);
    void Promise.resolve(
      supabase
        .from(TABLES.notifications)
        .update({ dismissed: true })
        .eq("account_id", accountId)
        .eq("dismissed", false),
    )
      .then(({ error: failure }) => {
        if (failure) log.warn(`[notifications] Dismiss all failed: ${failure.message}`);
        else setNotifications([]);
      })
      .catch((err: unknown) => log.warn(`[notifications] Dismiss all failed: ${messageOf(err)}`))
      .finally(() => setDismissingAll(false));
  }, [accountId]);

  const value = useMemo(
    () => ({
      notifications,
      unreadCount: notifications.length,
      isLoading,
      error,
      dismiss,
      dismissAll,
      isDismissing,
      isDismissingAll,
    }),
    [notifications, isLoading, error, dismiss, dismissAll, isDismissing, isDismissingAll],
  );
  return <NotificationsContext.Provider value={value}>{children}</NotificationsContext.Provider>;
}

export function useUnreadNotificationCount(): number {
  return useContext(NotificationsContext).unreadCount;
}

export function useNotifications(): Omit<NotificationsContextValue, "unreadCount"> {
  const { unreadCount: _count, ...rest } = useContext(NotificationsContext);
  return rest;
}
