// What a signed-in user sees: the layout with one screen at a time, the
// update, back-pressure and onboarding panels, the tray's new-chat request,
// the global shortcut and the in-window keys, and navigation requests.
import { Suspense, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { AuditLogScreen } from "../../audit";
import { usePermissions, useAuth } from "../../auth";
import {
  Channel,
  listenNative,
  registerGlobalShortcut,
  unregisterGlobalShortcut,
  updaterCheck,
  windowSetFocus,
  windowShow,
  windowUnminimize,
  type ShortcutEvent,
} from "../../bridge";
import { ChatView, preselectProvider, useCreateChat } from "../../chat";
import { McpToolsScreen } from "../../mcp";
import { initOsNotifications, NotificationsScreen, useUnreadNotificationCount } from "../../notifications";
import { ProjectsScreen } from "../../projects";
import { OnboardingChecklist, SettingsScreen } from "../../settings";
import { displayNameOf, TeamChatScreen, useKnownMembers } from "../../team";
import { useCloseOnEscape } from "../../ui";
import { DEFAULT_SCREEN, isScreenId, NAVIGATE_EVENT, type ScreenId } from "../screens";
import { afterFirstPaint, useFirstFrameMark, useUiStore } from "../../shared";
import { AdminGate } from "./AdminGate";
import { AppLayout } from "./AppLayout";
import { BackpressureBanner, UnreachableBanner, UpdateBanner } from "./Banners";

export const GLOBAL_SHORTCUT = "CmdOrCtrl+Shift+Space";
export const BACKPRESSURE_BANNER_MS = 30_000;
export const ONBOARDING_KEY_PREFIX = "heathstall-onboarding-";

function onboardingDone(accountId: string): boolean {
  try {
    return window.localStorage.getItem(ONBOARDING_KEY_PREFIX + accountId) !== null;
  } catch {
    return true;
  }
}

function markOnboardingDone(accountId: string): void {
  try {
    window.localStorage.setItem(ONBOARDING_KEY_PREFIX + accountId, "done");
  } catch {
    // shown again next time
  }
}

function ScreenFallback() {
  const { t } = useTranslation();
  return (
    <div className="flex h-full items-center justify-center text-sm text-hs-text-muted">{t("common.loading")}</div>
  );
}

export interface MainShellProps {
  activeAccountId: string | null;
  userEmail: string;
}

export function MainShell({ activeAccountId, userEmail }: MainShellProps) {
  const [screen, setScreen] = useState<ScreenId>(DEFAULT_SCREEN);
  // the account whose checklist was closed in this run (the flag is per account)
  const [onboardingClosedFor, setOnboardingClosedFor] = useState<string | null>(null);
  const [updateVersion, setUpdateVersion] = useState<string | null>(null);
  const [backpressure, setBackpressure] = useState(false);
  const unread = useUnreadNotificationCount();
  const { activeAccountRole, serviceUnreachable } = useAuth();
  const permissions = usePermissions(activeAccountId);
  const createChat = useCreateChat();
  const createChatRef = useRef(createChat);
  createChatRef.current = createChat;

  const showScreen = useCallback((next: string) => setScreen(isScreenId(next) ? next : DEFAULT_SCREEN), []);

  // 1. Notifications set-up, then one update check per mount.
  useEffect(() => {
    let live = true;
    // after the shell's first paint, which does not need them
    void afterFirstPaint()
      .then(() => (live ? initOsNotifications() : false))
      .catch(() => false)
      .then(() => (live ? updaterCheck() : null))
      .then(
        (offer) => {
          if (live && offer) setUpdateVersion(offer.version);
        },
        () => undefined,
      );
    return () => {
      live = false;
    };
  }, []);

  // 3. Back-pressure warnings: each shows the banner and hides it 30 s later.
  useEffect(() => {
    let live = true;
    const timers = new Set<ReturnType<typeof setTimeout>>();
    let stop: (() => void) | null = null;
    listenNative("outbox://backpressure_warn", () => {
      setBackpressure(true);
      const timer = setTimeout(() => {
        timers.delete(timer);
        setBackpressure(false);
      }, BACKPRESSURE_BANNER_MS);
      timers.add(timer);
    }).then(
      (fn) => (live ? (stop = fn) : fn()),
      () => undefined,
    );
    return () => {
      live = false;
      stop?.();
      for (const timer of timers) clearTimeout(timer);
    };
  }, []);

  // 4. The tray's "New Chat", for the account in force when registered.
  useEffect(() => {
    let live = true;
    let stop: (() => void) | null = null;
    const accountId = activeAccountId;
    listenNative("tray://new-chat", () => {
      if (!accountId) return;
      setScreen("ai-chat");
      createChatRef.current.mutate({ accountId, title: "New Chat" }, { onSuccess: () => preselectProvider(accountId) });
    }).then(
      (fn) => (live ? (stop = fn) : fn()),
      () => undefined,
    );
    return () => {
      live = false;
      stop?.();
    };
  }, [activeAccountId]);

  // 5. The system-wide shortcut brings the window forward.
  useEffect(() => {
    const handler = new Channel<ShortcutEvent>((event) => {
      if (event.state !== "Pressed") return;
      void windowShow()
        .catch(() => undefined)
        .then(() => windowUnminimize())
        .catch(() => undefined)
        .then(() => windowSetFocus())
        .catch(() => undefined);
    });
    registerGlobalShortcut(GLOBAL_SHORTCUT, handler).catch(() => undefined);
    return () => {
      handler.onmessage = () => undefined;
      unregisterGlobalShortcut(GLOBAL_SHORTCUT).catch(() => undefined);
    };
  }, []);

  // 6. In-window keys and navigation requests.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey)) return;
      if (e.key === "n") showScreen("ai-chat");
      else if (e.key === ",") showScreen("settings");
      else if (e.key === "b") useUiStore.getState().toggleSidebar();
      else return;
      e.preventDefault();
    };
    const onNavigate = (e: Event) => {
      const detail = (e as CustomEvent<unknown>).detail;
      if (typeof detail !== "string" || detail === "") return;
      showScreen(detail);
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener(NAVIGATE_EVENT, onNavigate);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener(NAVIGATE_EVENT, onNavigate);
    };
  }, [showScreen]);

  // Read by the front-end benchmarks and the end-to-end suites.
  useFirstFrameMark("hs:shell-painted");

  // 2. The onboarding checklist, once per account on this machine.
  const showOnboarding =
    activeAccountId !== null && onboardingClosedFor !== activeAccountId && !onboardingDone(activeAccountId);
  const closeOnboarding = () => {
    if (!activeAccountId) return;
    markOnboardingDone(activeAccountId);
    setOnboardingClosedFor(activeAccountId);
  };
  useCloseOnEscape(showOnboarding, closeOnboarding);

  let body: ReactNode;
  if (showOnboarding) {
    body = (
      <div className="flex flex-1 items-center justify-center overflow-auto bg-hs-surface p-6">
        <OnboardingChecklist
          onClose={closeOnboarding}
          onNavigate={(next) => {
            closeOnboarding();
            showScreen(next);
          }}
        />
      </div>
    );
  } else {
    body = <div className="min-h-0 flex-1 overflow-auto">{renderScreen(screen, activeAccountRole, permissions)}</div>;
  }

  return (
    <AppLayout activeItem={screen} onNavigate={showScreen} userEmail={userEmail} unreadNotifications={unread > 0}>
      {serviceUnreachable && <UnreachableBanner />}
      {updateVersion && <UpdateBanner version={updateVersion} />}
      {backpressure && <BackpressureBanner onDismiss={() => setBackpressure(false)} />}
      <Suspense fallback={<ScreenFallback />}>{body}</Suspense>
    </AppLayout>
  );
}

function renderScreen(
  screen: ScreenId,
  role: string | null,
  permissions: ReturnType<typeof usePermissions>,
): ReactNode {
  switch (screen) {
    case "team-chat":
      return <TeamChatScreen />;
    case "projects":
      return <ProjectsScreen />;
    case "mcp-tools":
      return <McpToolsScreen hasPermission={permissions.has} permissionsLoading={permissions.isLoading} />;
    case "audit-log":
      return <AuditLogScreen />;
    case "notifications":
      return <NotificationsScreen />;
    case "admin":
      return <AdminGate role={role} permissions={permissions} />;
    case "settings":
      return <SettingsScreen />;
    default:
      return <AiChatScreen />;
  }
}

// The AI chat, naming the other members of a shared chat as the team screen does.
function AiChatScreen() {
  const { activeAccountId } = useAuth();
  const known = useKnownMembers(activeAccountId);
  const senderName = useMemo(() => displayNameOf(known), [known]);
  return <ChatView senderName={senderName} />;
}
