import { lazy } from "react";

export {
  PresenceProvider,
  NotificationsProvider,
  ChatBannersProvider,
  useUnreadNotificationCount,
  initOsNotifications,
  type AccountProviderProps,
} from "./providers";

export const NotificationsScreen = lazy(() => import("./NotificationsScreen"));
