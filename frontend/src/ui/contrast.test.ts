// @vitest-environment node
// The colour pairs the screens draw text in, read from the style sheet's
// tokens in each theme, hold a contrast of at least 4.5:1 (WCAG AA for body
// text), with the opacity the text is drawn at.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";

const SHEET = readFileSync(resolve(process.cwd(), "src/ui/styles.css"), "utf8");

// The product tokens (--color-hs-*) of one block of the sheet.
function tokensOf(opening: string): Map<string, string> {
  const start = SHEET.indexOf(`${opening} {`);
  expect(start, opening).toBeGreaterThanOrEqual(0);
  const body = SHEET.slice(start, SHEET.indexOf("}", start));
  return new Map([...body.matchAll(/--color-hs-([a-z-]+):\s*(#[0-9a-f]{3,6});/gi)].map((m) => [m[1], m[2]]));
}

const THEMES = {
  light: tokensOf("@theme static"),
  dark: tokensOf(".dark"),
  "high-contrast": tokensOf(".high-contrast"),
};

type Rgb = [number, number, number];

function rgb(hex: string): Rgb {
  const h = hex.slice(1);
  const full = h.length === 3 ? [...h].map((c) => c + c).join("") : h;
  return [0, 2, 4].map((i) => parseInt(full.slice(i, i + 2), 16)) as Rgb;
}

// Text at `alpha` over its background, as the page composes it.
const over = (fg: Rgb, bg: Rgb, alpha: number): Rgb => fg.map((c, i) => c * alpha + bg[i] * (1 - alpha)) as Rgb;

function luminance([r, g, b]: Rgb): number {
  const channel = (c: number) => {
    const s = c / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}

function contrast(a: Rgb, b: Rgb): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// [what, text token, background token, opacity of the text]
const PAIRS: Array<[string, string, string, number]> = [
  ["the status bar's states, the status panel's and sign-in brand panel's lines", "accent-fg", "accent", 0.9],
  ["an accent button's label", "accent-fg", "accent", 1],
  ["text on the surface", "text", "surface", 1],
  ["muted text on the surface", "text-muted", "surface", 1],
  ["accent text on the surface", "accent", "surface", 1],
  ["the title bar's text", "titlebar-text", "titlebar", 1],
];

// [what, token, background token]: marks that carry a state beside their word,
// at least 3:1 (WCAG AA for the parts of a control)
const MARKS: Array<[string, string, string]> = [
  ["the status bar's online dot", "online", "accent"],
  ["a code block's frame on its reply bubble", "code-frame", "surface-alt"],
];

describe.each(Object.entries(THEMES))("the %s theme", (_theme, tokens) => {
  it.each(MARKS)("%s: at least 3:1", (_what, mark, background) => {
    const fg = tokens.get(mark);
    const bg = tokens.get(background);
    expect(fg && bg, `${mark} and ${background}`).toBeTruthy();
    expect(contrast(rgb(fg!), rgb(bg!))).toBeGreaterThanOrEqual(3);
  });

  it.each(PAIRS)("%s: at least 4.5:1", (_what, text, background, alpha) => {
    const fg = tokens.get(text);
    const bg = tokens.get(background);
    expect(fg && bg, `${text} and ${background}`).toBeTruthy();
    const ratio = contrast(over(rgb(fg!), rgb(bg!), alpha), rgb(bg!));
    expect(ratio).toBeGreaterThanOrEqual(4.5);
  });
});
