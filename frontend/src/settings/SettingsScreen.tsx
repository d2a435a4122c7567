// The settings screen: the signed-in account, the user's desktop devices, the
// skills, the theme, the credentials, the keyboard shortcuts and the version.
import { Laptop } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { desktopSessionLine, useRevokeDesktopSession, useMyDesktopSessions } from "../admin";
import { settings } from "../shared";
import { getUserFromToken, signOut } from "../auth";
import { appVersion, shellOpen } from "../bridge";
import { Button, cn, Separator, useTheme } from "../ui";
import { Card } from "./Card";
import { KEYBOARD_SHORTCUTS, THEME_CHOICES } from "./constants";
import { CredentialsSection } from "./CredentialsSection";
import { SkillsSection } from "./SkillsSection";

const dateOf = (value: string) => {
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? value : d.toLocaleDateString("en-GB");
};

function Field({ label, children, mono }: { label: string; children: string; mono?: boolean }) {
  return (
    <div className="grid grid-cols-[7rem_1fr] items-baseline gap-3 py-1 text-sm">
      <dt className="text-hs-text-muted">{label}</dt>
      <dd className={cn("min-w-0 truncate text-hs-text", mono && "font-mono text-xs")}>{children}</dd>
    </div>
  );
}

function AccountCard() {
  const { t } = useTranslation();
  const user = getUserFromToken();
  const [signingOut, setSigningOut] = useState(false);
  if (!user) {
    return (
      <Card title="Account">
        <p className="text-sm text-hs-text-muted">Not signed in.</p>
      </Card>
    );
  }
  const out = async () => {
    setSigningOut(true);
    try {
      await signOut();
    } finally {
      setSigningOut(false);
    }
  };
  return (
    <Card title="Account">
      <dl>
        <Field label="Email">{user.email}</Field>
        <Field label="User ID" mono>
          {user.id}
        </Field>
        <Field label="Role">{user.role}</Field>
      </dl>
      <Separator className="my-4" />
      <div className="flex flex-wrap gap-2">
        <Button
          variant="outline"
          size="sm"
          onClick={() => void shellOpen(`${settings.webAppUrl}/dashboard`).catch(() => undefined)}
        >
          Open web dashboard
        </Button>
        <Button variant="destructive" size="sm" disabled={signingOut} onClick={() => void out()}>
          {signingOut ? "Signing out..." : t("auth.signOut")}
        </Button>
      </div>
    </Card>
  );
}

function DevicesCard() {
  const { t } = useTranslation();
  const sessions = useMyDesktopSessions();
  const revoke = useRevokeDesktopSession();
  let body;
  if (sessions.isLoading) body = <p className="text-sm text-hs-text-muted">{t("common.loading")}</p>;
  else if (!sessions.data || sessions.data.length === 0)
    body = <p className="text-sm text-hs-text-muted">No active sessions.</p>;
  else {
    body = (
      <ul className="divide-y divide-hs-border-light">
        {sessions.data.map((s) => (
          <li key={s.sessionId} className="flex items-center gap-3 py-2.5">
            <Laptop className="size-4 shrink-0 text-hs-text-muted" aria-hidden="true" />
            <div className="min-w-0 flex-1">
              <div className="flex items-center gap-2">
                <span className="truncate text-sm font-medium text-hs-text">{s.deviceName}</span>
                {s.isCurrentDevice && (
                  <span className="shrink-0 rounded-full bg-hs-accent-light px-2 py-0.5 text-[11px] font-medium text-hs-accent">
                    This device
                  </span>
                )}
              </div>
              <p className="truncate text-xs text-hs-text-muted">{desktopSessionLine(s, dateOf(s.lastSeen))}</p>
            </div>
            {!s.isCurrentDevice && (
              <Button
                variant="destructive"
                size="sm"
                disabled={revoke.isPending}
                onClick={() => revoke.mutate({ sessionId: s.sessionId })}
              >
                Revoke
              </Button>
            )}
          </li>
        ))}
      </ul>
    );
  }
  return <Card title="Signed-in devices">{body}</Card>;
}

function AppearanceCard() {
  const { mode, setMode } = useTheme();
  const current = THEME_CHOICES.find((c) => c.mode === mode) ?? THEME_CHOICES[0]!;
  return (
    <Card title="Appearance">
      <p id="settings-theme-label" className="mb-2 text-xs font-medium text-hs-text-muted">
        Theme
      </p>
      <div role="group" aria-labelledby="settings-theme-label" className="flex flex-wrap gap-2">
        {THEME_CHOICES.map((c) => (
          <button
            key={c.mode}
            type="button"
            aria-pressed={c.mode === mode}
            onClick={() => setMode(c.mode)}
            className={cn(
              "h-8 rounded-lg px-3 text-sm font-medium transition-colors",
              // Fixed colours, the same in every theme.
              c.mode === mode
                ? "border border-[#2d7a3b] bg-[#2d7a3b] text-white"
                : "border border-[#e8e4de] bg-white text-[#333] hover:bg-[#f5f3ef]",
            )}
          >
            {c.label}
          </button>
        ))}
      </div>
      <p className="mt-3 text-xs text-hs-text-muted">{current.description}</p>
    </Card>
  );
}

function ShortcutsCard() {
  return (
    <Card title="Keyboard shortcuts">
      <table className="w-full text-sm">
        <thead>
          <tr className="text-left text-xs text-hs-text-muted">
            <th className="pb-2 font-medium">Shortcut</th>
            <th className="pb-2 font-medium">Action</th>
          </tr>
        </thead>
        <tbody>
          {KEYBOARD_SHORTCUTS.map((s) => (
            <tr key={s.keys} className="border-t border-hs-border-light">
              <td className="py-2">
                <span className="inline-flex items-center gap-1">
                  {s.keys.split(" + ").map((k, i) => (
                    <span key={k} className="inline-flex items-center gap-1">
                      {i > 0 && <span className="text-xs text-hs-text-muted">+</span>}
                      <kbd className="rounded-md border border-hs-border bg-hs-surface-alt px-1.5 py-0.5 font-mono text-xs text-hs-text shadow-[0_1px_0_var(--color-hs-border)]">
                        {k}
                      </kbd>
                    </span>
                  ))}
                </span>
              </td>
              <td className="py-2 text-hs-text">{s.action}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </Card>
  );
}

export default function SettingsScreen() {
  const { t } = useTranslation();
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    appVersion().then(
      (v) => live && setVersion(v),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <div className="h-full overflow-y-auto bg-hs-surface">
      <div className="mx-auto flex max-w-3xl flex-col gap-4 px-6 py-6">
        <h1 className="text-xl font-semibold text-hs-text">{t("sidebar.settings")}</h1>
        <AccountCard />
        <DevicesCard />
        <SkillsSection />
        <AppearanceCard />
        <CredentialsSection />
        <ShortcutsCard />
        {version !== null && (
          <p className="pb-2 text-center text-xs text-hs-text-muted">{`HeathStall Desktop v${version}`}</p>
        )}
      </div>
    </div>
  );
}
