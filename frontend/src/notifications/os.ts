// Desktop notifications of the operating system. Every one goes through
// notifyOs, which applies the tray's mute, the user's preference for the type
// and the do-not-disturb window.
import { getUserFromToken, supabase, TABLES } from "../auth";
import {
  listenNative,
  notificationIsPermissionGranted,
  notificationNotify,
  notificationRequestPermission,
} from "../bridge";

export const NOTIFICATION_TYPES = [
  { type: "mention", label: "Mentions" },
  { type: "direct_message", label: "Direct messages" },
  { type: "gateway_alert", label: "Gateway alerts" },
  { type: "inspection_block", label: "Inspection blocks" },
  { type: "taint_verdict", label: "Taint verdicts" },
  { type: "admin_event", label: "Admin events" },
  { type: "app_update", label: "App updates" },
  { type: "admin_update", label: "Admin update notifications" },
  { type: "critical_update", label: "Critical update alerts" },
] as const;

export type NotificationType = (typeof NOTIFICATION_TYPES)[number]["type"];

export interface NotificationPref {
  enabled: boolean;
  silent: boolean;
  dndStart: string | null;
  dndEnd: string | null;
}

export const DEFAULT_PREF: NotificationPref = { enabled: true, silent: false, dndStart: null, dndEnd: null };

// The page's mute flag, set only by the tray's "Mute Notifications" item.
let muted = false;
let trayListener: Promise<unknown> | null = null;

export function isMuted(): boolean {
  return muted;
}

export async function initOsNotifications(): Promise<boolean> {
  let permitted = false;
  const decided = typeof Notification !== "undefined" ? Notification.permission : "default";
  if (decided === "granted" || decided === "denied") permitted = decided === "granted";
  else permitted = await notificationIsPermissionGranted().catch(() => false);
  if (!permitted) permitted = (await notificationRequestPermission().catch(() => "denied")) === "granted";
  if (!trayListener) {
    trayListener = listenNative("tray://muted", (payload) => {
      muted = payload?.muted ?? false;
    }).catch(() => undefined);
  }
  return permitted;
}

function minutesOf(time: string): number {
  const [h, m] = time.split(":");
  return (Number.parseInt(h ?? "", 10) || 0) * 60 + (Number.parseInt(m ?? "", 10) || 0);
}

// Whether the local time of day lies in the window; both ends included, to
// the minute; a window whose start is after its end wraps midnight.
export function isWithinDnd(start: string, end: string, now: Date = new Date()): boolean {
  const current = now.getHours() * 60 + now.getMinutes();
  const from = minutesOf(start);
  const to = minutesOf(end);
  return from <= to ? current >= from && current <= to : current >= from || current <= to;
}

export async function getNotificationPref(type: string): Promise<NotificationPref> {
  const user = getUserFromToken();
  if (!user) return DEFAULT_PREF;
  try {
    const { data, error } = await supabase
      .from(TABLES.desktopNotificationPrefs)
      .select("enabled, silent, dnd_start, dnd_end")
      .eq("user_id", user.id)
      .eq("type", type)
      .maybeSingle();
    if (error || !data) return DEFAULT_PREF;
    const row = data as { enabled: boolean; silent: boolean; dnd_start: string | null; dnd_end: string | null };
    return { enabled: row.enabled, silent: row.silent, dndStart: row.dnd_start, dndEnd: row.dnd_end };
  } catch {
    return DEFAULT_PREF;
  }
}

export async function notifyOs(type: string, title: string, body: string): Promise<void> {
  if (muted) return;
  const pref = await getNotificationPref(type);
  if (!pref.enabled) return;
  if (pref.dndStart && pref.dndEnd && isWithinDnd(pref.dndStart, pref.dndEnd)) return;
  await notificationNotify(pref.silent ? { title, body } : { title, body, sound: "default" });
}
