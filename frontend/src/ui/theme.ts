// The theme: the mode stored in the web view's local storage and the class it
// puts on the document element (none for light, "dark", or "high-contrast").
// One theme state for the whole page: start-up applies the stored mode and
// follows the system's colour scheme (one listener); the settings screen reads
// and changes the same state through useTheme.
import { useSyncExternalStore } from "react";

export type ThemeMode = "light" | "dark" | "high-contrast" | "auto";
export type EffectiveTheme = "light" | "dark" | "high-contrast";

export const THEME_STORAGE_KEY = "heathstall-theme";
const DARK_QUERY = "(prefers-color-scheme: dark)";

// The stored mode; "auto" when missing, unreadable or any other value.
export function readStoredTheme(): ThemeMode {
  let stored: string | null = null;
  try {
    stored = window.localStorage.getItem(THEME_STORAGE_KEY);
  } catch {
    return "auto";
  }
  return stored === "light" || stored === "dark" || stored === "high-contrast" || stored === "auto" ? stored : "auto";
}

// Stores the mode; a failure to write is ignored.
export function storeTheme(mode: ThemeMode): void {
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, mode);
  } catch {
    // the mode stays in force until the page restarts
  }
}

export function systemTheme(): "light" | "dark" {
  return typeof window.matchMedia === "function" && window.matchMedia(DARK_QUERY).matches ? "dark" : "light";
}

export function effectiveTheme(mode: ThemeMode): EffectiveTheme {
  return mode === "auto" ? systemTheme() : mode;
}

export function applyTheme(mode: ThemeMode): void {
  const classes = document.documentElement.classList;
  classes.remove("dark", "high-contrast");
  const theme = effectiveTheme(mode);
  if (theme === "dark") classes.add("dark");
  else if (theme === "high-contrast") classes.add("high-contrast");
}

// The mode in force; the settings screen changes it through setThemeMode.
// Until start-up has run it is the stored mode.
let currentMode: ThemeMode | null = null;
const modeListeners = new Set<(mode: ThemeMode) => void>();
// Told of every change of the mode or, in "auto", of the system's scheme.
const themeListeners = new Set<() => void>();

export function currentThemeMode(): ThemeMode {
  currentMode ??= readStoredTheme();
  return currentMode;
}

function themeChanged(): void {
  snapshot = null;
  for (const listener of [...themeListeners]) listener();
}

export function setThemeMode(mode: ThemeMode): void {
  currentMode = mode;
  storeTheme(mode);
  applyTheme(mode);
  for (const listener of [...modeListeners]) listener(mode);
  themeChanged();
}

export function subscribeThemeMode(listener: (mode: ThemeMode) => void): () => void {
  modeListeners.add(listener);
  return () => modeListeners.delete(listener);
}

let followingSystem = false;

// At start: applies the stored mode and, for as long as the page runs, applies
// a change of the system's colour-scheme preference while the mode is "auto".
export function startTheme(): void {
  currentMode = readStoredTheme();
  applyTheme(currentMode);
  themeChanged();
  if (followingSystem || typeof window.matchMedia !== "function") return;
  followingSystem = true;
  window.matchMedia(DARK_QUERY).addEventListener("change", () => {
    if (currentThemeMode() !== "auto") return;
    applyTheme("auto");
    themeChanged();
  });
}

export interface ThemeState {
  mode: ThemeMode;
  setMode: (mode: ThemeMode) => void;
  effectiveTheme: EffectiveTheme;
}

let snapshot: ThemeState | null = null;

function themeSnapshot(): ThemeState {
  if (!snapshot) {
    const mode = currentThemeMode();
    snapshot = { mode, setMode: setThemeMode, effectiveTheme: effectiveTheme(mode) };
  }
  return snapshot;
}

function subscribeTheme(listener: () => void): () => void {
  themeListeners.add(listener);
  return () => themeListeners.delete(listener);
}

// The page's theme state: the mode, its setter and the effective theme.
export function useTheme(): ThemeState {
  return useSyncExternalStore(subscribeTheme, themeSnapshot, themeSnapshot);
}
