// Start-up. While the main bundle is evaluated, the data-API client, the UI
// store (which starts restoring at once), the query cache and the
// translations are made (by the modules imported below). Then:
// the theme, the error listeners, the auth module's start-up (the class
// merger's tables are built while it waits for the native side), and once that
// has settled (whether or not it succeeded) the scheduler's refresh listener
// and the mount of the tree.
import { StrictMode } from "react";
import { createRoot, type Root as ReactRoot } from "react-dom/client";
import {
  AuthProvider,
  init,
  isAuthenticated,
  listenTokenRefreshNeeded,
  onSessionEnd,
  preloadSignInScreen,
} from "../auth";
import { errorMessage, log } from "../bridge";
import { installGlobalErrorHandlers, queryClient, QueryProvider, settingsProblem, useUiStore } from "../shared";
import { prepareClassMerge, startTheme } from "../ui";
import { Root } from "./Root";

export async function boot(container: HTMLElement | null = document.getElementById("root")): Promise<ReactRoot | null> {
  performance.mark("hs:boot-start");
  startTheme();
  if (settingsProblem) log.error(`[settings] ${settingsProblem}; the service cannot be reached`);
  installGlobalErrorHandlers();
  // The first screen's class merging is readied while the stored session is read.
  const starting = init();
  prepareClassMerge();
  try {
    await starting;
  } catch (err) {
    log.warn(`[auth] Start-up failed: ${errorMessage(err)}`);
  }
  performance.mark("hs:auth-ready");
  // Without a session the sign-in screen comes next: have it ready.
  if (!isAuthenticated()) await preloadSignInScreen().catch(() => undefined);
  listenTokenRefreshNeeded().catch(() => undefined);
  // The next user must not see the previous user's cached data, nor work in
  // the previous user's chat, skill or model (the account stays: a sign-in
  // returns to it while it is among that user's accounts).
  onSessionEnd(() => {
    queryClient.clear();
    useUiStore.getState().forgetUser();
  });
  if (!container) return null;
  const root = createRoot(container);
  root.render(
    <StrictMode>
      <QueryProvider>
        <AuthProvider>
          <Root />
        </AuthProvider>
      </QueryProvider>
    </StrictMode>,
  );
  performance.mark("hs:mounted");
  return root;
}
