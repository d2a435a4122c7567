// The top component below the authentication provider: a loading line, the
// sign-in screen, or the signed-in providers around the main shell.
import { Suspense, useEffect } from "react";
import { useTranslation } from "react-i18next";
import { SignInScreen, signIn, useAuth, useSessionRevocationWatch } from "../auth";
import { ChatBannersProvider, NotificationsProvider, PresenceProvider } from "../notifications";
import { OutboxEventsProvider } from "../outbox";
import { MainShell } from "./shell/MainShell";

function LoadingLine() {
  const { t } = useTranslation();
  useEffect(() => {
    performance.mark("hs:loading-painted");
  }, []);
  return (
    <div className="flex h-screen items-center justify-center bg-hs-surface text-sm text-hs-text-muted">
      {t("common.loading")}
    </div>
  );
}

export function Root() {
  const auth = useAuth();
  useSessionRevocationWatch(auth.isAuthenticated);

  if (auth.isLoading) return <LoadingLine />;
  if (!auth.isAuthenticated || !auth.accessToken) {
    return (
      <Suspense fallback={<div className="h-screen bg-hs-surface" />}>
        <SignInScreen onSignIn={(email) => void signIn(email)} onSso={() => void signIn()} />
      </Suspense>
    );
  }
  const accountId = auth.activeAccountId;
  return (
    <OutboxEventsProvider>
      <PresenceProvider accountId={accountId}>
        <NotificationsProvider accountId={accountId}>
          <ChatBannersProvider accountId={accountId}>
            <MainShell activeAccountId={accountId} userEmail={auth.user?.email ?? ""} />
          </ChatBannersProvider>
        </NotificationsProvider>
      </PresenceProvider>
    </OutboxEventsProvider>
  );
}
