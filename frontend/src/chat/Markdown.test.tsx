// The Markdown renderer: GitHub-flavoured output, sanitising of what an AI
// reply might carry, link handling, and the streamed form that renders
// finished blocks once.
import { fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installNative, settle, type FakeNative } from "../test/native";

type MarkdownModule = typeof import("./Markdown");
let md: MarkdownModule;
let native: FakeNative;

beforeEach(async () => {
  vi.resetModules();
  native = installNative();
  md = await import("./Markdown");
});

const SAMPLE = `## A heading

Here is **bold**, *italic*, ~~gone~~ and \`inline code\`, with a [link](https://example.invalid/docs).

- a first point
- a second point
  - a nested point

1. step one
2. step two

- [x] done
- [ ] open

| Model | Format |
|---|:---:|
| claude | Anthropic |
| gpt-4o | OpenAI |

\`\`\`ts
const a = 1;

const b = 2;
\`\`\`

> a quote
`;

describe("GitHub-flavoured Markdown", () => {
  it("renders headings, emphasis, lists, task lists, tables, code blocks and quotes", () => {
    const { container } = render(<md.Markdown text={SAMPLE} />);
    expect(screen.getByRole("heading", { level: 2, name: "A heading" })).toBeInTheDocument();
    expect(container.querySelector("strong")?.textContent).toBe("bold");
    expect(container.querySelector("em")?.textContent).toBe("italic");
    expect(container.querySelector("del")?.textContent).toBe("gone");
    expect(screen.getAllByRole("list")).toHaveLength(4);
    expect(screen.getAllByRole("checkbox").map((c) => (c as HTMLInputElement).checked)).toEqual([true, false]);
    expect(screen.getByRole("table")).toBeInTheDocument();
    expect(screen.getAllByRole("columnheader").map((c) => c.textContent)).toEqual(["Model", "Format"]);
    expect(screen.getAllByRole("cell").map((c) => c.textContent)).toEqual(["claude", "Anthropic", "gpt-4o", "OpenAI"]);
    const code = container.querySelector("pre > code");
    expect(code?.className).toContain("language-ts");
    expect(code?.textContent).toBe("const a = 1;\n\nconst b = 2;\n");
    expect(container.querySelector("blockquote")?.textContent?.trim()).toBe("a quote");
  });
});

describe("sanitising", () => {
  it.each([
    { name: "a script element", text: "before <script>window.__pwned = 1</script> after" },
    { name: "an image with onerror", text: '<img src="x" onerror="window.__pwned = 1">' },
    { name: "an element with an event attribute", text: '<div onclick="window.__pwned = 1">click</div>' },
    { name: "an iframe", text: '<iframe src="javascript:window.__pwned = 1"></iframe>' },
    { name: "a style element", text: "<style>body { display: none }</style>" },
  ])("$name becomes no element and runs nothing", ({ text }) => {
    const { container } = render(<md.Markdown text={text} />);
    for (const el of container.querySelectorAll("*")) {
      expect(["SCRIPT", "IMG", "IFRAME", "STYLE"]).not.toContain(el.tagName);
      for (const attr of el.getAttributeNames()) expect(attr.startsWith("on")).toBe(false);
    }
    expect((window as { __pwned?: number }).__pwned).toBeUndefined();
  });

  it.each([
    "[click](javascript:window.__pwned=1)",
    "[click](JaVaScRiPt:window.__pwned=1)",
    "[click](vbscript:msgbox)",
    "[click](data:text/html;base64,PHNjcmlwdD4=)",
    "<javascript:window.__pwned=1>",
  ])("%s keeps no unsafe address and opens nothing", async (text) => {
    const { container } = render(<md.Markdown text={text} />);
    for (const a of container.querySelectorAll("a")) {
      const href = a.getAttribute("href") ?? "";
      expect(href).not.toMatch(/^\s*(javascript|vbscript|data):/i);
      fireEvent.click(a);
    }
    await settle();
    expect(native.callsOf("plugin:opener|open_url")).toEqual([]);
    expect((window as { __pwned?: number }).__pwned).toBeUndefined();
  });

  it("shows an image as a link to it instead of loading it", async () => {
    const { container } = render(<md.Markdown text="![a chart](https://example.invalid/chart.png)" />);
    expect(container.querySelector("img")).toBeNull();
    const link = screen.getByRole("link", { name: /a chart/ });
    expect(fireEvent.click(link)).toBe(false);
    await settle();
    expect(native.callsOf("plugin:opener|open_url").map((c) => c.args.url)).toEqual(["https://example.invalid/chart.png"]);
  });
});

describe("links", () => {
  it.each([
    { href: "https://example.invalid/docs?q=1#top", opened: "https://example.invalid/docs?q=1#top" },
    { href: "http://example.invalid/", opened: "http://example.invalid/" },
    { href: "mailto:care@example.invalid", opened: "mailto:care@example.invalid" },
    { href: "/settings", opened: null },
    { href: "relative/page.html", opened: null },
    { href: "#section", opened: null },
    { href: "file:///etc/passwd", opened: null },
    { href: "ftp://example.invalid/file", opened: null },
    { href: "tel:+441234567890", opened: null },
  ])("a click on $href is kept from the page and opens $opened", async ({ href, opened }) => {
    render(<md.Markdown text={`see [the link](${href})`} />);
    // an address the sanitiser refuses leaves the anchor without href (no link role)
    const link = screen.getByText("the link").closest("a")!;
    // fireEvent answers false when a handler prevented the default
    expect(fireEvent.click(link)).toBe(false);
    await settle();
    expect(native.callsOf("plugin:opener|open_url").map((c) => c.args.url)).toEqual(opened ? [opened] : []);
  });

  it("a refused opener changes nothing on the page and writes a log line", async () => {
    native.on("plugin:opener|open_url", () => {
      throw "not allowed";
    });
    render(<md.Markdown text="[docs](https://example.invalid/docs)" />);
    expect(fireEvent.click(screen.getByRole("link", { name: "docs" }))).toBe(false);
    await settle();
    expect(native.logs.some((l) => l.level === "warn" && l.message.startsWith("[chat] Could not open a link"))).toBe(true);
  });
});

describe("streamed Markdown", () => {
  it.each([
    { text: "one\n\ntwo", blocks: ["one\n", "two"] },
    { text: "- a\n\n- b\n\nafter", blocks: ["- a\n\n- b\n", "after"] },
    { text: "```\nx\n\ny\n```\n\nz", blocks: ["```\nx\n\ny\n```\n", "z"] },
    { text: "~~~~\n```\n\n~~~~\nz", blocks: ["~~~~\n```\n\n~~~~\nz"] },
    { text: "para\n\n    indented code", blocks: ["para\n\n    indented code"] },
    { text: "| a |\n|---|\n| 1 |\n\n## h", blocks: ["| a |\n|---|\n| 1 |\n", "## h"] },
    { text: "", blocks: [""] },
  ])("cuts $text into its blocks", ({ text, blocks }) => {
    expect(md.markdownBlocks(text)).toEqual(blocks);
  });

  it("renders the same document as the whole text", () => {
    const whole = render(<md.Markdown text={SAMPLE} />).container;
    const streamed = render(<md.StreamingMarkdown text={SAMPLE} />).container;
    const shape = (root: Element) =>
      [...root.querySelectorAll("*")].map((el) => `${el.tagName}:${el.children.length === 0 ? el.textContent : ""}`);
    expect(shape(streamed)).toEqual(shape(whole));
  });

  it("renders a finished block once while the text grows", async () => {
    vi.resetModules();
    const renders: string[] = [];
    vi.doMock("react-markdown", async (importOriginal) => {
      const real = (await importOriginal()) as { default: (p: { children: string }) => unknown };
      return {
        ...real,
        default: (props: { children: string }) => {
          renders.push(props.children);
          return real.default(props);
        },
      };
    });
    const m = await import("./Markdown");
    const view = render(<m.StreamingMarkdown text={"first block\n\nsec"} />);
    view.rerender(<m.StreamingMarkdown text={"first block\n\nsecond"} />);
    view.rerender(<m.StreamingMarkdown text={"first block\n\nsecond block"} />);
    vi.doUnmock("react-markdown");
    expect(renders.filter((r) => r.startsWith("first block"))).toHaveLength(1);
    expect(renders.filter((r) => !r.startsWith("first block"))).toEqual(["sec", "second", "second block"]);
  });
});
