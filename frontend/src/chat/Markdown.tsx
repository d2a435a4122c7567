// The one Markdown renderer of the page: GitHub-flavoured Markdown, the
// output sanitised by the default schema (no raw HTML, no script, no event
// attributes, no javascript: or other unsafe URLs), links that never
// navigate the page itself.
//
// A link click is always kept from the page (a relative link would reload
// the app, one to another origin is not the page's to follow); http, https
// and mailto links open with the system's handler, any other does nothing.
// Images are not loaded (the page loads nothing from elsewhere): an image
// shows as a link to it.
import { memo, useMemo, type MouseEvent, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import rehypeSanitize from "rehype-sanitize";
import remarkGfm from "remark-gfm";
import { openMarkdownLink } from "./links";
import "./markdown.css";

function onLinkClick(href: string | undefined) {
  return (event: MouseEvent<HTMLAnchorElement>) => {
    event.preventDefault();
    openMarkdownLink(href);
  };
}

function Link({ href, children, title }: { href?: string; children?: ReactNode; title?: string }) {
  return (
    <a href={href} title={title} onClick={onLinkClick(href)} rel="noreferrer">
      {children}
    </a>
  );
}

function Image({ src, alt }: { src?: string | Blob; alt?: string }) {
  const href = typeof src === "string" ? src : undefined;
  return (
    <a href={href} onClick={onLinkClick(href)} className="hs-md-image" rel="noreferrer">
      {alt || href || "image"}
    </a>
  );
}

const COMPONENTS: Components = {
  a: ({ href, children, title }) => (
    <Link href={href} title={title}>
      {children}
    </Link>
  ),
  img: ({ src, alt }) => <Image src={src} alt={alt} />,
  // Wide tables scroll inside the bubble instead of widening it.
  table: ({ children }) => (
    <div className="hs-md-table">
      <table>{children}</table>
    </div>
  ),
};

const REMARK = [remarkGfm];
const REHYPE = [rehypeSanitize];

export interface MarkdownProps {
  text: string;
  className?: string;
}

// One Markdown text. Memoised: the same text is not rendered again.
export const Markdown = memo(function Markdown({ text, className }: MarkdownProps) {
  return (
    <div className={className ? `hs-markdown ${className}` : "hs-markdown"}>
      <ReactMarkdown remarkPlugins={REMARK} rehypePlugins={REHYPE} components={COMPONENTS}>
        {text}
      </ReactMarkdown>
    </div>
  );
});

const Block = memo(function Block({ text }: { text: string }) {
  return (
    <ReactMarkdown remarkPlugins={REMARK} rehypePlugins={REHYPE} components={COMPONENTS}>
      {text}
    </ReactMarkdown>
  );
});

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const LIST_ITEM = /^ {0,3}([-*+]|\d{1,9}[.)])(\s|$)/;

// A text cut into its top-level blocks at blank lines outside fenced code.
// Every block but the last is complete: a growing reply renders its finished
// blocks once and only its last block again on each new piece.
export function markdownBlocks(text: string): string[] {
  const lines = text.split("\n");
  const blocks: string[] = [];
  let current: string[] = [];
  let fence: string | null = null;
  for (const line of lines) {
    const inCode = fence !== null;
    const m = FENCE.exec(line);
    if (!inCode && m) fence = m[1][0].repeat(m[1].length);
    else if (inCode && m && m[1][0] === fence![0] && m[1].length >= fence!.length && line.trim() === m[1]) fence = null;
    // After a blank line, a line that neither continues a list item (indented)
    // nor starts another one begins a new block.
    const previous = current.length > 0 ? current[current.length - 1] : null;
    if (
      !inCode &&
      previous !== null &&
      previous.trim() === "" &&
      line.trim() !== "" &&
      !/^\s/.test(line) &&
      !LIST_ITEM.test(line)
    ) {
      blocks.push(current.join("\n"));
      current = [];
    }
    current.push(line);
  }
  if (current.length > 0) blocks.push(current.join("\n"));
  return blocks;
}

// A text that is still growing (a streamed reply).
export const StreamingMarkdown = memo(function StreamingMarkdown({ text, className }: MarkdownProps) {
  const blocks = useMemo(() => markdownBlocks(text), [text]);
  return (
    <div className={className ? `hs-markdown ${className}` : "hs-markdown"}>
      {blocks.map((block, i) => (
        <Block key={i} text={block} />
      ))}
    </div>
  );
});

export default Markdown;
