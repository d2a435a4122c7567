import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { beforeEach, describe, expect, it, vi } from "vitest";
import {
  APP_LOGO,
  Button,
  buttonVariants,
  cn,
  Input,
  Separator,
  Tabs,
  TabsContent,
  TabsList,
  TabsTrigger,
  Textarea,
} from ".";
import { applyTheme, readStoredTheme, setThemeMode, startTheme, THEME_STORAGE_KEY } from "./theme";

describe("cn", () => {
  it.each([
    { input: ["px-2", "px-4"], out: "px-4" },
    {
      input: ["text-sm", { "font-bold": true, hidden: false }, ["rounded", undefined]],
      out: "text-sm font-bold rounded",
    },
    { input: ["bg-primary text-primary-foreground", "bg-hs-accent"], out: "text-primary-foreground bg-hs-accent" },
    { input: ["h-8", null, "h-9"], out: "h-9" },
  ])("$input gives $out", ({ input, out }) => {
    expect(cn(...(input as Parameters<typeof cn>))).toBe(out);
  });
});

describe("Button", () => {
  it("without variant or size is the default variant at 32 pixels, marked as a button", () => {
    render(<Button>Save</Button>);
    const button = screen.getByRole("button", { name: "Save" });
    expect(button).toHaveAttribute("data-slot", "button");
    expect(button.className).toContain("h-8");
    expect(button.className).toContain("bg-primary");
  });

  it("the caller's class wins over the fixed ones, and other properties pass through", async () => {
    const onClick = vi.fn();
    render(
      <Button variant="outline" size="lg" className="h-12" aria-describedby="x" onClick={onClick}>
        Go
      </Button>,
    );
    const button = screen.getByRole("button", { name: "Go" });
    expect(button.className).toContain("h-12");
    expect(button.className).not.toContain("h-9");
    expect(button).toHaveAttribute("aria-describedby", "x");
    await userEvent.click(button);
    expect(onClick).toHaveBeenCalledTimes(1);
  });

  it("a disabled button is not pressed", async () => {
    const onClick = vi.fn();
    render(
      <Button disabled onClick={onClick}>
        No
      </Button>,
    );
    await userEvent.click(screen.getByRole("button", { name: "No" }));
    expect(onClick).not.toHaveBeenCalled();
  });

  it.each(["default", "outline", "secondary", "ghost", "destructive", "link"] as const)(
    "variant %s has its look",
    (variant) => {
      const look = {
        default: "bg-primary",
        outline: "border-border",
        secondary: "bg-secondary",
        ghost: "hover:bg-muted",
        destructive: "text-destructive",
        link: "underline-offset-4",
      };
      expect(buttonVariants({ variant })).toContain(look[variant]);
    },
  );

  it.each([
    ["xs", "h-6"],
    ["sm", "h-7"],
    ["lg", "h-9"],
    ["icon", "size-8"],
    ["icon-xs", "size-6"],
    ["icon-sm", "size-7"],
    ["icon-lg", "size-9"],
  ] as const)("size %s is %s", (size, cls) => {
    expect(buttonVariants({ size }).split(" ")).toContain(cls);
  });
});

describe("the other primitives", () => {
  it("mark their root element with their slot", () => {
    render(
      <div>
        <Input aria-label="Name" type="email" />
        <Textarea aria-label="Notes" />
        <Separator />
        <Tabs defaultValue="a">
          <TabsList variant="line">
            <TabsTrigger value="a">A</TabsTrigger>
            <TabsTrigger value="b">B</TabsTrigger>
          </TabsList>
          <TabsContent value="a">panel a</TabsContent>
        </Tabs>
      </div>,
    );
    expect(screen.getByRole("textbox", { name: "Name" })).toHaveAttribute("data-slot", "input");
    expect(screen.getByRole("textbox", { name: "Name" })).toHaveAttribute("type", "email");
    expect(screen.getByRole("textbox", { name: "Notes" })).toHaveAttribute("data-slot", "textarea");
    expect(screen.getByRole("separator")).toHaveAttribute("data-slot", "separator");
    expect(screen.getByRole("tablist")).toHaveAttribute("data-slot", "tabs-list");
    expect(screen.getByRole("tablist")).toHaveAttribute("data-variant", "line");
    expect(screen.getByRole("tab", { name: "A" })).toHaveAttribute("data-slot", "tabs-trigger");
    expect(screen.getByRole("tabpanel")).toHaveAttribute("data-slot", "tabs-content");
    expect(document.querySelector("[data-slot=tabs]")).toHaveAttribute("data-orientation", "horizontal");
  });

  it("the logo is the hexagon mark, inline", () => {
    const { container } = render(<APP_LOGO size={72} white />);
    const svg = container.querySelector("svg")!;
    expect(svg.getAttribute("viewBox")).toBe("0 0 100 100");
    expect(svg.getAttribute("width")).toBe("72");
    expect(svg.querySelector("polygon")?.getAttribute("points")).toBe("50,4 88,24 88,76 50,96 12,76 12,24");
    expect(svg.querySelectorAll("rect")).toHaveLength(3);
    expect(svg.getAttribute("class")).toContain("invert");
  });
});

describe("the theme", () => {
  const media = (dark: boolean) => {
    const listeners: Array<() => void> = [];
    const query = { matches: dark, addEventListener: (_: string, l: () => void) => listeners.push(l) };
    window.matchMedia = vi.fn(() => query) as unknown as typeof window.matchMedia;
    return {
      flip(next: boolean) {
        query.matches = next;
        for (const l of listeners) l();
      },
    };
  };
  beforeEach(() => {
    localStorage.clear();
    document.documentElement.className = "";
  });

  it.each([
    { stored: "dark", mode: "dark" },
    { stored: "high-contrast", mode: "high-contrast" },
    { stored: "light", mode: "light" },
    { stored: "blue", mode: "auto" },
    { stored: null, mode: "auto" },
  ])("a stored '$stored' reads as $mode", ({ stored, mode }) => {
    if (stored) localStorage.setItem(THEME_STORAGE_KEY, stored);
    expect(readStoredTheme()).toBe(mode);
  });

  it("applies one class at most", () => {
    media(false);
    const cls = () => [...document.documentElement.classList].sort();
    applyTheme("dark");
    expect(cls()).toEqual(["dark"]);
    applyTheme("high-contrast");
    expect(cls()).toEqual(["high-contrast"]);
    applyTheme("light");
    expect(cls()).toEqual([]);
  });

  it("in auto the page follows the system's preference as it changes", () => {
    const system = media(false);
    localStorage.setItem(THEME_STORAGE_KEY, "auto");
    startTheme();
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    system.flip(true);
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    setThemeMode("light");
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe("light");
    system.flip(false);
    system.flip(true);
    expect(document.documentElement.classList.contains("dark")).toBe(false);
  });
});

describe("the style sheet", () => {
  const css = readFileSync(resolve(process.cwd(), "src/ui/styles.css"), "utf8");
  const block = (selector: string) => {
    const start = css.indexOf(`${selector} {`);
    return css.slice(start, css.indexOf("}", start));
  };
  const tokens = (text: string) =>
    Object.fromEntries([...text.matchAll(/(--color-hs-[a-z-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));

  it("gives every product token a value in each theme", () => {
    const light = tokens(block("@theme static"));
    const dark = tokens(block(".dark"));
    const contrast = tokens(block(".high-contrast"));
    expect(Object.keys(light)).toHaveLength(21);
    expect(Object.keys(dark)).toEqual(Object.keys(light));
    expect(Object.keys(contrast)).toEqual(Object.keys(light));
    expect([light["--color-hs-accent"], dark["--color-hs-accent"], contrast["--color-hs-accent"]]).toEqual([
      "#2d7a3b",
      "#4ab74c",
      "#1a5c2a",
    ]);
    // the status bar's online dot: the light green, dark on the dark theme's bright accent
    expect([light["--color-hs-online"], dark["--color-hs-online"], contrast["--color-hs-online"]]).toEqual([
      "#7dd99a",
      "#0b3b17",
      "#7dd99a",
    ]);
  });

  it("marks dark utilities for elements inside .dark only", () => {
    expect(css).toContain("@custom-variant dark (&:is(.dark *));");
  });
});
