// Work the page's first paint does not need waits for that paint: the start
// draws first, then reads and listens. Settles in a task after the page's
// first frame (or after FIRST_PAINT_LIMIT_MS when no frame comes, as in a
// window not shown); once settled, at once for every later caller.
export const FIRST_PAINT_LIMIT_MS = 100;

let painted: Promise<void> | null = null;

export function afterFirstPaint(): Promise<void> {
  painted ??= new Promise<void>((resolve) => {
    const limit = setTimeout(resolve, FIRST_PAINT_LIMIT_MS);
    if (typeof requestAnimationFrame !== "function") return;
    requestAnimationFrame(() =>
      setTimeout(() => {
        clearTimeout(limit);
        resolve();
      }, 0),
    );
  });
  return painted;
}
