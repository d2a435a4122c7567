import type { MouseEvent } from "react";
import { windowInternalToggleMaximize, windowStartDragging } from "../bridge";

// Makes an element a drag region of the undecorated window: a left press
// (not on a button) drags the window, a double click toggles maximisation.
export function dragRegionProps() {
  const onControl = (e: MouseEvent) => (e.target as Element | null)?.closest?.("button, a, input, select, textarea");
  return {
    "data-drag-region": "",
    onMouseDown: (e: MouseEvent) => {
      if (e.button !== 0 || e.detail > 1 || onControl(e)) return;
      windowStartDragging().catch(() => undefined);
    },
    onDoubleClick: (e: MouseEvent) => {
      if (onControl(e)) return;
      windowInternalToggleMaximize().catch(() => undefined);
    },
  };
}
