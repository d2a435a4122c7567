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

// What only the sanitiser stands for: the renderer shows raw HTML as text
// and empties an unsafe address to "" (a link to the page itself) when it
// is taken out; with it, raw HTML is dropped and an unsafe address leaves the
// anchor without any href (no link at all).
describe("sanitising", () => {
  const pwned = () => (window as { __pwned?: number }).__pwned;
  const SAFE_HREF = /^(https?:|mailto:)/i;

  // Every anchor is either no link at all or a link the system may open.
  const expectNoUnsafeLink = (container: HTMLElement) => {
    for (const a of container.querySelectorAll("a")) {
      if (a.hasAttribute("href")) expect(a.getAttribute("href")).toMatch(SAFE_HREF);
    }
  };

  it.each([
    { name: "a script block", text: "<script>window.__pwned = 1</script>\n\nafter" },
    { name: "an inline script", text: "before <script>window.__pwned = 1</script> after" },
    { name: "an image with onerror", text: 'look <img src="x" onerror="window.__pwned = 1"> here' },
    { name: "an element with an event attribute", text: '<div onclick="window.__pwned = 1">click</div>' },
    { name: "an iframe", text: '<iframe src="javascript:window.__pwned = 1"></iframe>' },
    { name: "a style element", text: "<style>body { display: none }</style>" },
    { name: "a style attribute", text: 'some <span style="position:fixed;inset:0">cover</span> text' },
    { name: "a raw link", text: 'a <a href="javascript:window.__pwned = 1">raw link</a>' },
    { name: "a form", text: '<form action="https://example.invalid/"><input name="q"></form>' },
    { name: "an object", text: '<object data="https://example.invalid/x.swf"></object>' },
  ])("$name becomes neither an element nor text on the screen, and runs nothing", ({ text }) => {
    const { container } = render(<md.Markdown text={text} />);
    // Inside the renderer's own wrapper.
    for (const el of container.querySelectorAll(".hs-markdown *")) {
      expect(["SCRIPT", "IMG", "IFRAME", "STYLE", "FORM", "INPUT", "OBJECT", "SPAN", "DIV"]).not.toContain(el.tagName);
      for (const attr of el.getAttributeNames()) {
        expect(attr.startsWith("on")).toBe(false);
        expect(attr).not.toBe("style");
      }
    }
    // The markup itself is dropped, not shown as text.
    expect(container.textContent).not.toMatch(/<\/?(script|img|div|iframe|style|span|a|form|input|object)\b/i);
    expect(container.textContent).not.toMatch(/onerror|onclick|display: none/);
    expectNoUnsafeLink(container);
    expect(pwned()).toBeUndefined();
  });

  it.each([
    { name: "javascript:", text: "[click](javascript:window.__pwned=1)" },
    { name: "javascript: in mixed case", text: "[click](JaVaScRiPt:window.__pwned=1)" },
    { name: "vbscript:", text: "[click](vbscript:msgbox)" },
    { name: "data:", text: "[click](data:text/html;base64,PHNjcmlwdD4=)" },
    { name: "an autolink", text: "<javascript:window.__pwned=1>" },
    { name: "a reference link", text: "[click][ref]\n\n[ref]: javascript:window.__pwned=1" },
    { name: "a reference link with a title", text: '[click][ref]\n\n[ref]: vbscript:msgbox "a title"' },
    { name: "a nested link", text: "[outer [inner](javascript:window.__pwned=1) text](https://example.invalid/)" },
    {
      name: "an image inside a link",
      text: "[![a chart](https://example.invalid/c.png)](javascript:window.__pwned=1)",
    },
    { name: "a scheme spelled with decimal entities", text: "[click](&#106;avascript&#58;window.__pwned=1)" },
    { name: "a scheme spelled with hex entities", text: "[click](jav&#x61;script&#x3A;window.__pwned=1)" },
    { name: "a scheme spelled with named entities", text: "[click](javascript&colon;window.__pwned=1)" },
    { name: "data: through an entity", text: "[click](&#100;ata:text/html,<script>x</script>)" },
  ])("a link by $name is no link, keeps no address and opens nothing", async ({ text }) => {
    const { container } = render(<md.Markdown text={text} />);
    const anchors = [...container.querySelectorAll("a")];
    expect(anchors.length).toBeGreaterThan(0);
    expectNoUnsafeLink(container);
    const refused = anchors.filter((a) => !a.hasAttribute("href"));
    expect(refused.length).toBeGreaterThan(0);
    for (const a of anchors) fireEvent.click(a);
    await settle();
    expect(native.callsOf("plugin:opener|open_url").map((c) => c.args.url)).toEqual(
      anchors.filter((a) => a.hasAttribute("href")).map((a) => a.getAttribute("href")),
    );
    expect(pwned()).toBeUndefined();
  });

  it.each([
    { name: "a data: image", text: "![a pixel](data:image/png;base64,iVBORw0KGgo=)" },
    { name: "a javascript: image", text: "![a chart](javascript:window.__pwned=1)" },
    { name: "an image over ftp", text: "![a chart](ftp://example.invalid/chart.png)" },
    { name: "a reference image", text: "![a chart][pic]\n\n[pic]: data:image/svg+xml,<svg/onload=alert(1)>" },
  ])("$name shows its text only: not loaded, no link", ({ text }) => {
    const { container } = render(<md.Markdown text={text} />);
    expect(container.querySelector("img")).toBeNull();
    const shown = container.querySelector("a.hs-md-image");
    expect(shown).not.toBeNull();
    expect(shown!.hasAttribute("href")).toBe(false);
    expect(screen.queryByRole("link")).toBeNull();
    expect(pwned()).toBeUndefined();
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

  it("shows an image as a link to it instead of loading it", async () => {
    const { container } = render(<md.Markdown text="![a chart](https://example.invalid/chart.png)" />);
    expect(container.querySelector("img")).toBeNull();
    const link = screen.getByRole("link", { name: /a chart/ });
    expect(fireEvent.click(link)).toBe(false);
    await settle();
    expect(native.callsOf("plugin:opener|open_url").map((c) => c.args.url)).toEqual([
      "https://example.invalid/chart.png",
    ]);
  });

  it("a refused opener changes nothing on the page and writes a log line", async () => {
    native.on("plugin:opener|open_url", () => {
      throw "not allowed";
    });
    render(<md.Markdown text="[docs](https://example.invalid/docs)" />);
    expect(fireEvent.click(screen.getByRole("link", { name: "docs" }))).toBe(false);
    await settle();
    expect(native.logs.some((l) => l.level === "warn" && l.message.startsWith("[chat] Could not open a link"))).toBe(
      true,
    );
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
