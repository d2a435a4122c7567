// The performance marks the front-end benchmarks read: a mark named at the
// start of the first frame after the component was put on the page, the
// frame that paints it. The frame is asked for as the tree is committed (a
// layout effect): the passive effects may run only after that frame has been
// drawn, and a frame asked for from them would be the one after it.
import { useLayoutEffect } from "react";

export function useFirstFrameMark(name: string): void {
  useLayoutEffect(() => {
    const frame = requestAnimationFrame(() => performance.mark(name));
    return () => cancelAnimationFrame(frame);
  }, [name]);
}
