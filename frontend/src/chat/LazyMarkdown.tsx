// The Markdown renderer for other areas: its libraries load with the first
// use, and until then the text shows as it is.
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
