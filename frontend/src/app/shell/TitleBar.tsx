import { APP_LOGO } from "../../ui";
import { WindowButtons, dragRegionProps } from "../../shared";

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
