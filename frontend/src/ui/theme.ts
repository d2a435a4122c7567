// The theme: the mode stored in the web view's local storage and the class it
// puts on the document element (none for light, "dark", or "high-contrast").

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
let currentMode: ThemeMode = "auto";
const modeListeners = new Set<(mode: ThemeMode) => void>();

export function currentThemeMode(): ThemeMode {
  return currentMode;
}

export function setThemeMode(mode: ThemeMode): void {
  currentMode = mode;
  storeTheme(mode);
  applyTheme(mode);
  for (const listener of [...modeListeners]) listener(mode);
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
  if (followingSystem || typeof window.matchMedia !== "function") return;
  followingSystem = true;
  window.matchMedia(DARK_QUERY).addEventListener("change", () => {
    if (currentMode === "auto") applyTheme("auto");
  });
}
