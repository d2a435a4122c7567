// One theme state for the page: start-up and useTheme share it, with one
// listener on the system's colour scheme.
import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startTheme, THEME_STORAGE_KEY, useTheme, type ThemeMode } from "./theme";

const system = { dark: false, listeners: [] as Array<() => void>, added: 0 };

beforeAll(() => {
  window.matchMedia = vi.fn(() => ({
    get matches() {
      return system.dark;
    },
    addEventListener: (_: string, listener: () => void) => {
      system.added++;
      system.listeners.push(listener);
    },
  })) as unknown as typeof window.matchMedia;
});

beforeEach(() => {
  localStorage.clear();
  document.documentElement.className = "";
  system.dark = false;
});

function flipSystem(dark: boolean) {
  act(() => {
    system.dark = dark;
    for (const listener of system.listeners) listener();
  });
}

function Probe({ name }: { name: string }) {
  const { mode, setMode, effectiveTheme } = useTheme();
  return (
    <div>
      <output aria-label={name}>{`${mode}/${effectiveTheme}`}</output>
      {(["auto", "light", "dark", "high-contrast"] as ThemeMode[]).map((m) => (
        <button key={m} type="button" onClick={() => setMode(m)}>{`${name} ${m}`}</button>
      ))}
    </div>
  );
}

const shown = (name: string) => screen.getByRole("status", { name }).textContent;
const classes = () => [...document.documentElement.classList].sort();

describe("the theme state", () => {
  it.each([
    { stored: "dark", start: "dark/dark", cls: ["dark"] },
    { stored: "high-contrast", start: "high-contrast/high-contrast", cls: ["high-contrast"] },
    { stored: "blue", start: "auto/light", cls: [] },
    { stored: null, start: "auto/light", cls: [] },
  ])("a stored $stored is in force before the first render", ({ stored, start, cls }) => {
    if (stored) localStorage.setItem(THEME_STORAGE_KEY, stored);
    startTheme();
    expect(classes()).toEqual(cls);
    render(<Probe name="a" />);
    expect(shown("a")).toBe(start);
  });

  it("in auto, a change of the system's scheme reaches the page and every reader at once", () => {
    localStorage.setItem(THEME_STORAGE_KEY, "auto");
    startTheme();
    startTheme();
    render(
      <>
        <Probe name="a" />
        <Probe name="b" />
      </>,
    );
    expect(system.added).toBe(1);
    flipSystem(true);
    expect(classes()).toEqual(["dark"]);
    expect([shown("a"), shown("b")]).toEqual(["auto/dark", "auto/dark"]);
    flipSystem(false);
    expect(classes()).toEqual([]);
    expect(shown("b")).toBe("auto/light");
  });

  it("a chosen mode is stored, applied at once, shown to every reader, and followed from then on", async () => {
    startTheme();
    render(
      <>
        <Probe name="a" />
        <Probe name="b" />
      </>,
    );
    await userEvent.click(screen.getByRole("button", { name: "a high-contrast" }));
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe("high-contrast");
    expect(classes()).toEqual(["high-contrast"]);
    expect(shown("b")).toBe("high-contrast/high-contrast");
    flipSystem(true);
    expect(classes()).toEqual(["high-contrast"]);
    await userEvent.click(screen.getByRole("button", { name: "b auto" }));
    expect(classes()).toEqual(["dark"]);
    expect(shown("a")).toBe("auto/dark");
  });

  it("a store that cannot be written keeps the chosen mode for this run", async () => {
    startTheme();
    render(<Probe name="a" />);
    vi.spyOn(window.localStorage, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    await userEvent.click(screen.getByRole("button", { name: "a dark" }));
    expect(shown("a")).toBe("dark/dark");
    expect(classes()).toEqual(["dark"]);
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBeNull();
  });
});
