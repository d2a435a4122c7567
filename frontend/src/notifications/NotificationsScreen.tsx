// The notifications screen: the account's notifications with their dismissal,
// and the preference editor.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Bell, BellOff, SlidersHorizontal, X } from "lucide-react";
import { getUserFromToken, supabase, TABLES, useAuth } from "../auth";
import { Button, cn } from "../ui";
import { useNotifications, useUnreadNotificationCount, type NotificationEntry } from "./list";
import { NOTIFICATION_TYPES, type NotificationType } from "./os";

export const SEVERITY_LABELS: Record<string, string> = { info: "Info", warning: "Warning", error: "Error" };

const SEVERITY_CLASSES: Record<string, string> = {
  info: "bg-hs-accent-light text-hs-accent",
  warning: "bg-amber-100 text-amber-800 dark:bg-amber-500/15 dark:text-amber-300",
  error: "bg-hs-danger-light text-hs-danger",
};

const formatCreated = (iso: string) =>
  new Date(iso).toLocaleString("en-GB", {
    day: "2-digit",
    month: "2-digit",
    year: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  });

export interface NotificationItemProps {
  notification: NotificationEntry;
  onDismiss: (id: string) => void;
  isDismissing: boolean;
}

export function NotificationItem({ notification, onDismiss, isDismissing }: NotificationItemProps) {
  const label = SEVERITY_LABELS[notification.type] ?? notification.type;
  return (
    <li className="flex items-start gap-3 rounded-xl border border-hs-border bg-hs-surface px-4 py-3">
      <span
        className={cn(
          "mt-0.5 shrink-0 rounded-full px-2 py-0.5 text-[11px] font-semibold",
          SEVERITY_CLASSES[notification.type] ?? "bg-hs-surface-alt text-hs-text-muted",
        )}
      >
        {label}
      </span>
      <div className="min-w-0 flex-1">
        <p className="text-sm text-hs-text">{notification.body}</p>
        <p className="mt-1 text-xs text-hs-text-muted">{formatCreated(notification.createdAt)}</p>
        {notification.link && (
          // What opening the link does is not decided yet: the button has no action.
          <Button variant="link" size="xs" className="mt-1 h-auto px-0">
            View details
          </Button>
        )}
      </div>
      <Button
        variant="ghost"
        size="icon-xs"
        title="Dismiss"
        aria-label="Dismiss"
        disabled={isDismissing}
        onClick={() => onDismiss(notification.id)}
      >
        <X aria-hidden />
      </Button>
    </li>
  );
}

type Mode = "on" | "silent" | "off";
const MODES: { mode: Mode; label: string }[] = [
  { mode: "on", label: "On" },
  { mode: "silent", label: "Silent (badge only)" },
  { mode: "off", label: "Off" },
];

const startModes = (): Record<NotificationType, Mode> =>
  Object.fromEntries(NOTIFICATION_TYPES.map((t) => [t.type, "on"])) as Record<NotificationType, Mode>;

interface PrefRow {
  type: string;
  enabled: boolean;
  silent: boolean;
  dnd_start: string | null;
  dnd_end: string | null;
}

export function NotificationPreferences({ accountId }: { accountId: string }) {
  const [modes, setModes] = useState(startModes);
  const [dndOn, setDndOn] = useState(false);
  const [dndStart, setDndStart] = useState("22:00");
  const [dndEnd, setDndEnd] = useState("07:00");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    const user = getUserFromToken();
    if (!user) return;
    let live = true;
    // Only this user's rows: the service may let an administrator read others'.
    void Promise.resolve(
      supabase
        .from(TABLES.desktopNotificationPrefs)
        .select("type, enabled, silent, dnd_start, dnd_end")
        .eq("user_id", user.id),
    )
      .then(({ data, error: failure }) => {
        if (!live || failure || !data || data.length === 0) return;
        const rows = data as PrefRow[];
        const withDnd = rows.find((r) => r.dnd_start);
        if (withDnd) {
          setDndOn(true);
          setDndStart(withDnd.dnd_start!);
          setDndEnd(withDnd.dnd_end ?? "07:00");
        }
        setModes((current) => {
          const next = { ...current };
          for (const r of rows) {
            if (r.type in next) next[r.type as NotificationType] = r.silent ? "silent" : r.enabled ? "on" : "off";
          }
          return next;
        });
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [accountId]);

  const save = async () => {
    const user = getUserFromToken();
    if (!user) return;
    setSaving(true);
    setError(null);
    try {
      const rows = NOTIFICATION_TYPES.map(({ type }) => ({
        user_id: user.id,
        type,
        enabled: modes[type] !== "off",
        silent: modes[type] === "silent",
        dnd_start: dndOn ? dndStart : null,
        dnd_end: dndOn ? dndEnd : null,
      }));
      const { error: failure } = await supabase
        .from(TABLES.desktopNotificationPrefs)
        .upsert(rows, { onConflict: "user_id,type" });
      if (failure) {
        console.warn("Notification prefs save failed:", failure.message);
        setError("Failed to save preferences");
      }
    } catch {
      setError("Failed to save preferences");
    } finally {
      setSaving(false);
    }
  };

  return (
    <section aria-label="Notification Preferences" className="flex flex-col gap-4">
      <div>
        <h2 className="text-sm font-semibold text-hs-text">Notification Preferences</h2>
        <p className="mt-1 text-xs text-hs-text-muted">
          Control which notifications you receive and how they are delivered.
        </p>
      </div>
      <ul className="flex flex-col divide-y divide-hs-border-light rounded-xl border border-hs-border">
        {NOTIFICATION_TYPES.map(({ type, label }) => (
          <li key={type} className="flex flex-col gap-1.5 px-3 py-2.5">
            <span className="text-xs font-medium text-hs-text">{label}</span>
            <div role="radiogroup" aria-label={label} className="flex gap-1">
              {MODES.map(({ mode, label: modeLabel }) => (
                <label
                  key={mode}
                  className={cn(
                    "cursor-pointer rounded-md border px-2 py-0.5 text-[11px] transition-colors",
                    modes[type] === mode
                      ? "border-hs-accent bg-hs-accent-light text-hs-accent"
                      : "border-hs-border text-hs-text-muted hover:bg-hs-surface-hover",
                  )}
                >
                  <input
                    type="radio"
                    className="sr-only"
                    name={`pref-${type}`}
                    checked={modes[type] === mode}
                    onChange={() => setModes((m) => ({ ...m, [type]: mode }))}
                  />
                  {modeLabel}
                </label>
              ))}
            </div>
          </li>
        ))}
      </ul>
      <div className="rounded-xl border border-hs-border px-3 py-2.5">
        <label className="flex items-center gap-2 text-xs font-medium text-hs-text">
          <input type="checkbox" checked={dndOn} onChange={(e) => setDndOn(e.target.checked)} />
          Do Not Disturb schedule
        </label>
        {dndOn && (
          <div className="mt-2 flex items-center gap-2 text-xs text-hs-text-muted">
            <span>From</span>
            <input
              type="time"
              aria-label="From"
              className="rounded-md border border-hs-border bg-hs-surface px-1.5 py-0.5 text-hs-text"
              value={dndStart}
              onChange={(e) => setDndStart(e.target.value)}
            />
            <span>to</span>
            <input
              type="time"
              aria-label="to"
              className="rounded-md border border-hs-border bg-hs-surface px-1.5 py-0.5 text-hs-text"
              value={dndEnd}
              onChange={(e) => setDndEnd(e.target.value)}
            />
          </div>
        )}
      </div>
      {error && (
        <p role="alert" className="rounded-lg bg-hs-danger-light px-3 py-2 text-xs text-hs-danger">
          {error}
        </p>
      )}
      <Button
        className="self-start bg-hs-accent text-hs-accent-fg hover:bg-hs-accent-hover"
        disabled={saving}
        onClick={() => void save()}
      >
        {saving ? "Saving..." : "Save preferences"}
      </Button>
    </section>
  );
}

export default function NotificationsScreen() {
  const { t } = useTranslation();
  const { activeAccountId } = useAuth();
  const { notifications, isLoading, error, dismiss, dismissAll, isDismissing, isDismissingAll } = useNotifications();
  const count = useUnreadNotificationCount();
  const [prefsOpen, setPrefsOpen] = useState(false);
  const any = notifications.length > 0;
  return (
    <div className="flex h-full min-h-0">
      <section className="flex min-w-0 flex-1 flex-col">
        <header className="flex items-center gap-2 border-b border-hs-border px-6 py-4">
          <Bell aria-hidden className="size-5 text-hs-text-muted" />
          <h1 className="text-lg font-semibold text-hs-text">{t("notifications.title")}</h1>
          {any && (
            <span className="rounded-full bg-hs-accent px-2 py-0.5 text-[11px] font-semibold text-hs-accent-fg">
              {count}
            </span>
          )}
          <div className="ml-auto flex gap-2">
            {any && (
              <Button variant="outline" size="sm" disabled={isDismissingAll} onClick={dismissAll}>
                {isDismissingAll ? "Clearing…" : t("notifications.clearAll")}
              </Button>
            )}
            <Button
              variant="outline"
              size="sm"
              aria-pressed={prefsOpen}
              className={cn(prefsOpen && "border-hs-accent bg-hs-accent-light text-hs-accent")}
              onClick={() => setPrefsOpen((o) => !o)}
            >
              <SlidersHorizontal aria-hidden />
              Preferences
            </Button>
          </div>
        </header>
        <div className="flex-1 overflow-y-auto px-6 py-4">
          {error && (
            <p role="alert" className="mb-3 rounded-lg bg-hs-danger-light px-3 py-2 text-sm text-hs-danger">
              {error.message}
            </p>
          )}
          {isLoading ? (
            <p className="text-sm text-hs-text-muted">{t("common.loading")}</p>
          ) : !any ? (
            <div className="flex flex-col items-center gap-2 py-16 text-center">
              <BellOff aria-hidden className="size-10 text-hs-text-muted opacity-40" />
              <p className="text-sm font-medium text-hs-text">{t("notifications.empty")}</p>
              <p className="max-w-sm text-xs text-hs-text-muted">
                New notifications from gateway alerts, compliance events, app updates, and admin actions will appear
                here.
              </p>
            </div>
          ) : (
            <ul className="flex flex-col gap-2">
              {notifications.map((n) => (
                <NotificationItem key={n.id} notification={n} onDismiss={dismiss} isDismissing={isDismissing} />
              ))}
            </ul>
          )}
        </div>
      </section>
      {prefsOpen && activeAccountId && (
        <aside className="w-[360px] shrink-0 overflow-y-auto border-l border-hs-border px-4 py-4">
          <NotificationPreferences accountId={activeAccountId} />
        </aside>
      )}
    </div>
  );
}
