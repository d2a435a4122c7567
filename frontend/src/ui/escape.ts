// Esc closes what was opened last of the panels that are open (the status
// panel over the checklist, say), one per press. A key that a control inside
// has already used (a select's open list) closes nothing.
import { useEffect, useRef } from "react";

const open: Array<{ current: () => void }> = [];

function onKey(e: KeyboardEvent) {
  if (e.key !== "Escape" || e.defaultPrevented || open.length === 0) return;
  e.preventDefault();
  open[open.length - 1].current();
}

export function useCloseOnEscape(active: boolean, onClose: () => void): void {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    if (!active) return;
    const entry = { current: () => close.current() };
    open.push(entry);
    if (open.length === 1) window.addEventListener("keydown", onKey);
    return () => {
      open.splice(open.indexOf(entry), 1);
      if (open.length === 0) window.removeEventListener("keydown", onKey);
    };
  }, [active]);
}
