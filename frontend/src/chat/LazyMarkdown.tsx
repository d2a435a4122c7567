// The Markdown renderer, loaded with its first use: until then the text
// shows as it is. Other areas and the chat bubbles draw Markdown through it.
import { lazy, Suspense } from "react";
import type { MarkdownProps } from "./Markdown";

const Loaded = lazy(() => import("./Markdown"));
const LoadedStreaming = lazy(() => import("./Markdown").then((m) => ({ default: m.StreamingMarkdown })));

export function Markdown(props: MarkdownProps) {
  return (
    <Suspense fallback={<div className="whitespace-pre-wrap text-sm">{props.text}</div>}>
      <Loaded {...props} />
    </Suspense>
  );
}

export type { MarkdownProps };

// A text still growing (a streamed reply), drawn block by block once loaded.
export function StreamingMarkdown(props: MarkdownProps) {
  return (
    <Suspense fallback={<div className="whitespace-pre-wrap text-sm">{props.text}</div>}>
      <LoadedStreaming {...props} />
    </Suspense>
  );
}
