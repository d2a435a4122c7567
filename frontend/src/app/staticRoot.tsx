// The floor of the front-end benchmark (bench/frontend): the page opened with
// the fragment "#static-root" evaluates the whole main bundle as usual, then
// paints one fixed line instead of starting the app (no sign-in, no native
// calls), and marks its first frame as the shell marks its own.
import { createRoot } from "react-dom/client";
import { useFirstFrameMark } from "../shared";

export { STATIC_ROOT_FRAGMENT } from "./staticRootFragment";

function StaticRoot() {
  useFirstFrameMark("hs:static-painted");
  return <div className="flex h-screen items-center justify-center bg-hs-surface text-hs-text">HeathStall</div>;
}

export function paintStaticRoot(container: HTMLElement | null = document.getElementById("root")): void {
  if (container) createRoot(container).render(<StaticRoot />);
}
