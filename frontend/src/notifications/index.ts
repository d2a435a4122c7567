import { lazy } from "react";

export {
  initOsNotifications,
  notifyOs,
  getNotificationPref,
  isWithinDnd,
  isMuted,
  NOTIFICATION_TYPES,
  DEFAULT_PREF,
  type NotificationPref,
  type NotificationType,
} from "./os";
export {
  NotificationsProvider,
  useNotifications,
  useUnreadNotificationCount,
  type NotificationEntry,
  type NotificationsContextValue,
} from "./list";
export { ChatBannersProvider } from "./banners";
export { openChannel, type FreshChannel } from "./realtime";

export const NotificationsScreen = lazy(() => import("./NotificationsScreen"));
