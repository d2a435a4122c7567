// The main screens by id. The current one is a piece of state of the main
// shell (its table of screens is the app's own); any component switches it
// by dispatching the window event "heathstall:navigate" with a screen id as
// its detail.
export type ScreenId =
  "ai-chat" | "team-chat" | "projects" | "mcp-tools" | "audit-log" | "notifications" | "admin" | "settings";

export const NAVIGATE_EVENT = "heathstall:navigate";

// Asks the main shell to show a screen.
export function navigate(screen: ScreenId | string): void {
  window.dispatchEvent(new CustomEvent(NAVIGATE_EVENT, { detail: screen }));
}
