import { PanelLeft } from "lucide-react";
import { windowClose, windowMinimize, windowToggleMaximize } from "../../bridge";
import { APP_LOGO, cn } from "../../ui";
import { useUiStore } from "../uiStore";
import { dragRegionProps } from "./dragRegion";

const BUTTON = "flex size-9 items-center justify-center text-sm text-hs-titlebar-text transition-colors";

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
            className={cn(BUTTON, "hover:bg-hs-surface-hover")}
            onClick={() => useUiStore.getState().toggleSidebar()}
          >
            <PanelLeft size={16} strokeWidth={1.8} aria-hidden="true" />
          </button>
        )}
        <APP_LOGO size={14} />
        <span className="text-xs font-medium text-hs-titlebar-text">HeathStall</span>
      </div>
      <div className="flex h-full">
        <button
          type="button"
          aria-label="Minimise"
          className={cn(BUTTON, "hover:bg-hs-surface-hover")}
          onClick={() => void windowMinimize().catch(() => undefined)}
        >
          —
        </button>
        <button
          type="button"
          aria-label="Maximise"
          className={cn(BUTTON, "hover:bg-hs-surface-hover")}
          onClick={() => void windowToggleMaximize().catch(() => undefined)}
        >
          □
        </button>
        <button
          type="button"
          aria-label="Close"
          className={cn(BUTTON, "hover:bg-[#e81123] hover:text-white")}
          onClick={() => void windowClose().catch(() => undefined)}
        >
          ✕
        </button>
      </div>
    </header>
  );
}
