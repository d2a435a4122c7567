import { PanelLeft } from "lucide-react";
import { Fragment, useState } from "react";
import { useTranslation } from "react-i18next";
import { useAccounts, useAuth } from "../../auth";
import { APP_LOGO, cn, createTooltipHandle, Separator, Tooltip, TooltipContent, TooltipTrigger } from "../../ui";
import { SCREENS, type NavGroup, type ScreenEntry, type ScreenId } from "../screens";
import { useUiStore } from "../../shared";

const GROUPS: NavGroup[] = ["nav.workspace", "nav.compliance", "nav.account"];

// The items share one tooltip (one root for all), which names the item it is opened for.
type ItemTooltip = ReturnType<typeof createTooltipHandle<string>>;

export interface SidebarNavProps {
  activeItem: ScreenId;
  onNavigate: (screen: ScreenId) => void;
  unreadNotifications?: boolean;
}

function AccountHeader() {
  const { data: accounts = [] } = useAccounts();
  const { activeAccountId, setActiveAccount } = useAuth();
  if (accounts.length > 1) {
    return (
      <select
        aria-label="Account"
        value={activeAccountId ?? ""}
        onChange={(e) => setActiveAccount(e.target.value)}
        className="min-w-0 flex-1 truncate rounded-md border border-hs-border bg-hs-surface px-1.5 py-1 text-xs text-hs-text"
      >
        {accounts.map((a) => (
          <option key={a.id} value={a.id}>
            {a.name}
          </option>
        ))}
      </select>
    );
  }
  return (
    <span className="min-w-0 flex-1 truncate text-sm font-semibold text-hs-text">
      {accounts[0]?.name ?? "HeathStall"}
    </span>
  );
}

function NavItem({
  entry,
  active,
  wide,
  unread,
  onNavigate,
  tooltip,
}: {
  entry: ScreenEntry;
  active: boolean;
  wide: boolean;
  unread: boolean;
  onNavigate: (screen: ScreenId) => void;
  tooltip: ItemTooltip;
}) {
  const { t } = useTranslation();
  const label = t(entry.labelKey);
  const Icon = entry.icon;
  const className = cn(
    "relative flex h-9 w-full items-center gap-3 rounded-md px-[9px] text-sm transition-colors",
    active ? "bg-hs-surface-active text-hs-accent" : "text-hs-text hover:bg-hs-surface-hover",
  );
  const content = (
    <>
      <span className="relative shrink-0">
        <Icon size={18} strokeWidth={1.8} aria-hidden="true" />
        {unread && (
          <span aria-hidden="true" className="absolute -top-0.5 -right-0.5 size-[7px] rounded-full bg-hs-accent" />
        )}
      </span>
      {wide && <span className="truncate">{label}</span>}
      {wide && unread && <span aria-hidden="true" className="ml-auto size-2 rounded-full bg-hs-accent" />}
    </>
  );
  const common = {
    "aria-label": label,
    "aria-current": active ? ("page" as const) : undefined,
    className,
    onClick: () => onNavigate(entry.id),
  };
  // One element whether wide or narrow (the pointer widens the bar on its way to a click).
  return (
    <TooltipTrigger handle={tooltip} payload={label} {...common}>
      {content}
    </TooltipTrigger>
  );
}

export function SidebarNav({ activeItem, onNavigate, unreadNotifications = false }: SidebarNavProps) {
  const { t } = useTranslation();
  const [wide, setWide] = useState(false);
  const [tooltip] = useState(() => createTooltipHandle<string>());
  const item = (entry: ScreenEntry) => (
    <NavItem
      key={entry.id}
      entry={entry}
      active={entry.id === activeItem}
      wide={wide}
      unread={entry.id === "notifications" && unreadNotifications}
      onNavigate={onNavigate}
      tooltip={tooltip}
    />
  );
  // The narrow bar keeps its place in the row; the wide one lies over the
  // screen beside it, which therefore never moves under the pointer.
  return (
    <div className="relative w-12 shrink-0">
      <nav
        aria-label="Main"
        data-wide={wide ? "" : undefined}
        onMouseEnter={() => setWide(true)}
        onMouseLeave={() => setWide(false)}
        className={cn(
          "absolute inset-y-0 left-0 z-30 flex flex-col overflow-hidden border-r border-hs-border bg-hs-surface transition-[width] duration-200 ease-in-out",
          wide ? "w-[200px] shadow-lg" : "w-12",
        )}
      >
        <div className="flex h-12 shrink-0 items-center gap-2 px-[13px]">
          <APP_LOGO size={22} />
          {wide && <AccountHeader />}
        </div>
        <div className="flex min-h-0 flex-1 flex-col gap-0.5 overflow-y-auto px-1.5">
          {GROUPS.map((group, index) => (
            <Fragment key={group}>
              {index > 0 && <Separator className="my-1.5 bg-hs-border" />}
              {/* The group's heading keeps its height in the narrow bar too, so
                  the items do not move down under the pointer that widens it. */}
              <div
                aria-hidden={wide ? undefined : true}
                className="flex h-5 shrink-0 items-end truncate px-2 pb-0.5 text-[10px] leading-none font-semibold tracking-wide text-hs-text-muted uppercase"
              >
                {wide ? t(group) : null}
              </div>
              {SCREENS.filter((s) => s.group === group).map(item)}
            </Fragment>
          ))}
        </div>
        <div className="flex shrink-0 flex-col gap-0.5 px-1.5 pb-2">
          <Separator className="mb-1.5 bg-hs-border" />
          {SCREENS.filter((s) => s.group === "footer").map(item)}
          <button
            type="button"
            aria-label={t("nav.collapse")}
            className="flex h-9 w-full items-center gap-3 rounded-md px-[9px] text-sm text-hs-text-muted transition-colors hover:bg-hs-surface-hover"
            onClick={() => useUiStore.getState().toggleSidebar()}
          >
            <PanelLeft size={18} strokeWidth={1.8} aria-hidden="true" className="shrink-0" />
            {wide && <span>{t("nav.collapse")}</span>}
          </button>
        </div>
      </nav>
      {/* each item's label, at its right, while the bar is narrow */}
      <Tooltip handle={tooltip}>
        {({ payload }) => (!wide && payload ? <TooltipContent side="right">{payload}</TooltipContent> : null)}
      </Tooltip>
    </div>
  );
}
