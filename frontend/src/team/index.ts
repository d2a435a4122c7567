import { lazy } from "react";

export const TeamChatScreen = lazy(() => import("./TeamChatScreen"));
