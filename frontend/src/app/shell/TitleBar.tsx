import { PanelLeft } from "lucide-react";
import { APP_LOGO, cn } from "../../ui";
import { TITLE_BAR_BUTTON, WindowButtons, dragRegionProps, useUiStore } from "../../shared";

export interface TitleBarProps {
  // the sidebar was put away: the bar offers it back at its left
  sidebarHidden?: boolean;
}

// The whole bar, its left group included, is a drag region.
export function TitleBar({ sidebarHidden = false }: TitleBarProps) {
  return (
    <header
      {...dragRegionProps()}
      className="flex h-9 shrink-0 items-center justify-between border-b border-hs-titlebar-border bg-hs-titlebar select-none"
    >
      <div className={cn("flex h-full items-center gap-2", sidebarHidden ? "pl-0" : "pl-3")}>
        {sidebarHidden && (
          <button
            type="button"
            aria-label="Show sidebar"
            className={cn(TITLE_BAR_BUTTON, "hover:bg-hs-surface-hover")}
            onClick={() => useUiStore.getState().toggleSidebar()}
          >
            <PanelLeft size={16} strokeWidth={1.8} aria-hidden="true" />
          </button>
        )}
        <APP_LOGO size={14} />
        <span className="text-xs font-medium text-hs-titlebar-text">HeathStall</span>
      </div>
      <WindowButtons />
    </header>
  );
}
