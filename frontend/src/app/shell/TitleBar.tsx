import { windowClose, windowMinimize, windowToggleMaximize } from "../../bridge";
import { APP_LOGO, cn } from "../../ui";
import { dragRegionProps } from "./dragRegion";

const BUTTON = "flex size-9 items-center justify-center text-sm text-hs-titlebar-text transition-colors";

// Minimise, maximise and close of the window, as the title bars show them.
export function WindowButtons() {
  return (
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
  );
}

// The whole bar, its left group included, is a drag region.
export function TitleBar() {
  return (
    <header
      {...dragRegionProps()}
      className="flex h-9 shrink-0 items-center justify-between border-b border-hs-titlebar-border bg-hs-titlebar select-none"
    >
      <div className="flex h-full items-center gap-2 pl-3">
        <APP_LOGO size={14} />
        <span className="text-xs font-medium text-hs-titlebar-text">HeathStall</span>
      </div>
      <WindowButtons />
    </header>
  );
}
