// The Markdown renderer, loaded with its first use: until then the text
// shows as it is. Other areas and the chat bubbles draw Markdown through it.
import { lazy, Suspense } from "react";
import type { MarkdownProps } from "./Markdown";

const Loaded = lazy(() => import("./Markdown"));

export function Markdown(props: MarkdownProps) {
  return (
    <Suspense fallback={<div className="whitespace-pre-wrap text-sm">{props.text}</div>}>
      <Loaded {...props} />
    </Suspense>
  );
}

export type { MarkdownProps };
