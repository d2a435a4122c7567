import { lazy } from "react";

export { useCreateChat, type CreateChatArgs, type CreatedChat } from "./useCreateChat";

export const ChatView = lazy(() => import("./ChatView"));
