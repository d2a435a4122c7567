// What waits for the page's first paint: it settles in a task after the first
// frame, or after the limit when no frame comes, and at once once settled.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

let frames: FrameRequestCallback[] = [];
beforeEach(() => {
  vi.resetModules();
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  frames = [];
  vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => frames.push(cb));
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function start() {
  const { afterFirstPaint, FIRST_PAINT_LIMIT_MS } = await import("./firstPaint");
  let settled = false;
  void afterFirstPaint().then(() => (settled = true));
  const flush = async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };
  return { afterFirstPaint, FIRST_PAINT_LIMIT_MS, settled: () => settled, flush };
}

describe("after the first paint", () => {
  it("settles in a task after the first frame, not before", async () => {
    const page = await start();
    await page.flush();
    expect(page.settled()).toBe(false);
    expect(frames).toHaveLength(1);
    frames[0](0);
    await page.flush();
    expect(page.settled()).toBe(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(page.settled()).toBe(true);
  });

  it("settles after its limit when no frame comes", async () => {
    const page = await start();
    await vi.advanceTimersByTimeAsync(page.FIRST_PAINT_LIMIT_MS - 1);
    expect(page.settled()).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(page.settled()).toBe(true);
  });

  it("once settled, settles at once for a later caller, with no frame asked for", async () => {
    const page = await start();
    frames[0](0);
    await vi.advanceTimersByTimeAsync(0);
    let later = false;
    void page.afterFirstPaint().then(() => (later = true));
    await page.flush();
    expect(later).toBe(true);
    expect(frames).toHaveLength(1);
  });
});
