// The first-frame mark: the frame is asked for as the tree is committed, before
// any passive effect of the tree runs, and the mark is named in that frame.
import { render } from "@testing-library/react";
import { useEffect } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useFirstFrameMark } from "./frameMark";

let frames: Map<number, FrameRequestCallback>;
beforeEach(() => {
  frames = new Map();
  let next = 0;
  vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => {
    frames.set(++next, cb);
    return next;
  });
  vi.stubGlobal("cancelAnimationFrame", (id: number) => frames.delete(id));
  performance.clearMarks("hs:test-painted");
});
afterEach(() => vi.unstubAllGlobals());

const marked = () => performance.getEntriesByName("hs:test-painted", "mark").length;
const runFrames = () => {
  const due = [...frames.values()];
  frames.clear();
  for (const cb of due) cb(performance.now());
};

function Marked({ onChildEffect }: { onChildEffect: () => void }) {
  useFirstFrameMark("hs:test-painted");
  return <Child onEffect={onChildEffect} />;
}
function Child({ onEffect }: { onEffect: () => void }) {
  useEffect(onEffect, [onEffect]);
  return <p>shell</p>;
}

describe("the first-frame mark", () => {
  it("asks for its frame at commit, before the tree's passive effects, and marks in that frame", () => {
    let framesAtChildEffect = -1;
    render(
      <Marked
        onChildEffect={() => {
          framesAtChildEffect = frames.size;
        }}
      />,
    );
    expect(framesAtChildEffect).toBe(1);
    expect(marked()).toBe(0);
    runFrames();
    expect(marked()).toBe(1);
  });

  it("names no mark when the component is gone before its frame", () => {
    const { unmount } = render(<Marked onChildEffect={() => {}} />);
    unmount();
    runFrames();
    expect(marked()).toBe(0);
  });
});
