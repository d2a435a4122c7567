// The admin panel: ten tabs over the active account. Whoever reaches it (the
// main shell's admin gate decides) sees every tab; the service refuses what
// the user may not do, and the tabs show the refusal.
import {
  Activity,
  Download,
  FileText,
  Key,
  Laptop,
  Lock,
  Mail,
  Network,
  Shield,
  UserCheck,
  Users,
  type LucideIcon,
} from "lucide-react";
import type { ComponentType } from "react";
import { useTranslation } from "react-i18next";
import { useUiStore } from "../shared";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "../ui";
import type { AdminTabProps } from "./tabProps";
import { AdminAuditTab } from "./tabs/AuditTab";
import { AdminDevicesTab } from "./tabs/DevicesTab";
import { AdminEncryptionTab } from "./tabs/EncryptionTab";
import { AdminGatewayTab } from "./tabs/GatewayTab";
import { AdminInvitationsTab } from "./tabs/InvitationsTab";
import { AdminMonitoringTab } from "./tabs/MonitoringTab";
import { AdminOnboardingTab } from "./tabs/OnboardingTab";
import { AdminScimTab } from "./tabs/ScimTab";
import { AdminTeamTab } from "./tabs/TeamTab";
import { AdminUpdatesTab } from "./tabs/UpdatesTab";

export interface AdminTab {
  id: string;
  label: string;
  icon: LucideIcon;
  component: ComponentType<AdminTabProps>;
}

export const ADMIN_TABS: readonly AdminTab[] = [
  { id: "team", label: "Team", icon: Users, component: AdminTeamTab },
  { id: "gateway", label: "Gateway", icon: Network, component: AdminGatewayTab },
  { id: "audit", label: "Audit", icon: FileText, component: AdminAuditTab },
  { id: "monitoring", label: "Monitoring", icon: Activity, component: AdminMonitoringTab },
  { id: "updates", label: "Updates", icon: Download, component: AdminUpdatesTab },
  { id: "encryption", label: "Encryption", icon: Lock, component: AdminEncryptionTab },
  { id: "invitations", label: "Invitations", icon: Mail, component: AdminInvitationsTab },
  { id: "devices", label: "Devices", icon: Laptop, component: AdminDevicesTab },
  { id: "scim", label: "SCIM", icon: Key, component: AdminScimTab },
  { id: "onboarding", label: "Onboarding", icon: UserCheck, component: AdminOnboardingTab },
];

export default function AdminPanel() {
  const { t } = useTranslation();
  const accountId = useUiStore((s) => s.activeAccountId);
  if (!accountId) {
    return (
      <div className="flex h-full items-center justify-center text-sm text-hs-text-muted">
        No active account selected.
      </div>
    );
  }
  return (
    <div className="flex h-full min-h-0 flex-col bg-hs-surface">
      <header className="flex shrink-0 items-center gap-2 border-b border-hs-border px-6 py-3">
        <Shield className="size-5 text-hs-accent" aria-hidden="true" />
        <h1 className="text-lg font-semibold text-hs-text">{t("admin.title")}</h1>
      </header>
      <Tabs defaultValue="team" className="min-h-0 flex-1 gap-0">
        {/* The ten tabs wrap onto a second line in a narrow window rather than scroll out of sight. */}
        <div className="shrink-0 border-b border-hs-border px-4 pt-1">
          <TabsList
            variant="line"
            className="min-h-10 w-full flex-wrap justify-start group-data-[orientation=horizontal]/tabs:h-auto"
          >
            {ADMIN_TABS.map(({ id, label, icon: Icon }) => (
              <TabsTrigger key={id} value={id} className="h-9 flex-none px-1.5 data-active:text-hs-accent">
                <Icon aria-hidden="true" />
                {label}
              </TabsTrigger>
            ))}
          </TabsList>
        </div>
        {ADMIN_TABS.map(({ id, component: Tab }) => (
          <TabsContent key={id} value={id} className="min-h-0 overflow-y-auto">
            <div className="mx-auto flex max-w-5xl flex-col gap-4 px-6 py-5">
              <Tab accountId={accountId} />
            </div>
          </TabsContent>
        ))}
      </Tabs>
    </div>
  );
}
