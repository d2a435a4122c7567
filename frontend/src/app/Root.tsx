// The top component below the authentication provider: a loading line, the
// sign-in screen, or the signed-in providers around the main shell.
import { Suspense, useEffect } from "react";
import { useTranslation } from "react-i18next";
import {
  DEMO_EMAIL,
  SignInScreen,
  cancelSignIn,
  demoLogin,
  demoSignInAvailable,
  signIn,
  useAuth,
  useRealtimeConnectionReport,
  useSessionRevocationWatch,
} from "../auth";
import { readAheadForAccount } from "../crypto";
import { readAheadProviders } from "../providers";
import { readAheadSkills } from "../skills";
import { ChatBannersProvider, NotificationsProvider } from "../notifications";
import { OutboxEventsProvider } from "../outbox";
import { PresenceProvider } from "../presence";
import { afterFirstPaint } from "../shared";
import { DmRealtime } from "../team";
import { UNREACHABLE_TEXT } from "./shell/Banners";
import { MainShell } from "./shell/MainShell";

function LoadingLine({ unreachable }: { unreachable: boolean }) {
  const { t } = useTranslation();
  useEffect(() => {
    performance.mark("hs:loading-painted");
  }, []);
  return (
    <div className="flex h-screen flex-col items-center justify-center gap-2 bg-hs-surface px-6 text-center text-sm text-hs-text-muted">
      <span>{t("common.loading")}</span>
      {unreachable && (
        <span role="status" className="max-w-md text-hs-text">
          {UNREACHABLE_TEXT}
        </span>
      )}
    </div>
  );
}

export function Root() {
  const auth = useAuth();
  useSessionRevocationWatch(auth.isAuthenticated);
  useRealtimeConnectionReport(auth.isAuthenticated);
  // What a send in the chosen account reads (its mode, its compliance key, its
  // AI providers and skills), read when it is chosen: the first send after the
  // network has gone finds it kept.
  const chosen = auth.isAuthenticated ? auth.activeAccountId : null;
  useEffect(() => {
    if (!chosen) return;
    let live = true;
    // after the shell's first paint, which does not need it
    void afterFirstPaint().then(() => {
      if (!live) return;
      void readAheadForAccount(chosen);
      readAheadProviders(chosen);
      readAheadSkills(chosen);
    });
    return () => {
      live = false;
    };
  }, [chosen]);

  if (auth.isLoading) return <LoadingLine unreachable={auth.serviceUnreachable === true} />;
  if (!auth.isAuthenticated || !auth.accessToken) {
    return (
      <Suspense fallback={<div className="h-screen bg-hs-surface" />}>
        <SignInScreen
          onSignIn={(email) => signIn(email)}
          onSso={() => signIn()}
          onCancel={cancelSignIn}
          onDemoSignIn={__HS_DEV_PROFILE__ && demoSignInAvailable() ? () => signIn(DEMO_EMAIL, demoLogin) : undefined}
        />
      </Suspense>
    );
  }
  const accountId = auth.activeAccountId;
  return (
    <OutboxEventsProvider>
      <PresenceProvider accountId={accountId}>
        <NotificationsProvider accountId={accountId}>
          <ChatBannersProvider accountId={accountId}>
            <DmRealtime />
            <MainShell activeAccountId={accountId} userEmail={auth.user?.email ?? ""} />
          </ChatBannersProvider>
        </NotificationsProvider>
      </PresenceProvider>
    </OutboxEventsProvider>
  );
}
