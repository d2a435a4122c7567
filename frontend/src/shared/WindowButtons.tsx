import { windowClose, windowMinimize, windowToggleMaximize } from "../bridge";
import { cn } from "../ui";

// a button of the title bar, as the window buttons are drawn
export const TITLE_BAR_BUTTON =
  "flex size-9 items-center justify-center text-sm text-hs-titlebar-text transition-colors";

// Minimise, maximise and close of the window, as the title bars show them.
export function WindowButtons() {
  return (
    <div className="flex h-full">
      <button
        type="button"
        aria-label="Minimise"
        className={cn(TITLE_BAR_BUTTON, "hover:bg-hs-surface-hover")}
        onClick={() => void windowMinimize().catch(() => undefined)}
      >
        —
      </button>
      <button
        type="button"
        aria-label="Maximise"
        className={cn(TITLE_BAR_BUTTON, "hover:bg-hs-surface-hover")}
        onClick={() => void windowToggleMaximize().catch(() => undefined)}
      >
        □
      </button>
      <button
        type="button"
        aria-label="Close"
        className={cn(TITLE_BAR_BUTTON, "hover:bg-[#e81123] hover:text-white")}
        onClick={() => void windowClose().catch(() => undefined)}
      >
        ✕
      </button>
    </div>
  );
}
