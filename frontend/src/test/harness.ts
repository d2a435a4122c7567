// What the page's tests share: settings pointed at a test service, a fresh
// module graph with the native stand-in installed, and the system browser
// played by following the authorization URL against the service.
import { vi } from "vitest";
import { devSettings } from "./devSettings";
import { installNative, type FakeNative } from "./native";
import type { TestService } from "./service";

export const CLIENT_ID = "9b2d7c41-5e3f-4a6b-8c9d-1e2f3a4b5c6d";

export function pointSettingsAt(service: TestService | null): void {
  const base = devSettings();
  window.__heathstall_settings = Object.freeze(
    service
      ? // the hub too: nothing of the page then reaches a development service on the default ports
        {
          ...base,
          oidcIssuer: service.issuer,
          supabaseUrl: service.origin,
          mcpHubUrl: service.origin,
          oauthClientId: CLIENT_ID,
        }
      : { ...base, oauthClientId: CLIENT_ID },
  );
}

export interface Browser {
  // the authorization URLs opened, in order
  opened: string[];
  // when false, a sign-in's browser tab is closed without an answer
  answers: boolean;
}

// The program's native side, with the system browser following each opened
// authorization URL against the service and the redirect coming back as a
// later launch's deep link.
export function installApp(service: TestService | null): { native: FakeNative; browser: Browser } {
  const native = installNative();
  const browser: Browser = { opened: [], answers: true };
  native.on("plugin:opener|open_url", (args) => {
    const url = String(args.url);
    browser.opened.push(url);
    if (service && browser.answers) {
      void service.browse(url).then((redirect) => native.emit("deep-link://new-url", [redirect]));
    }
    return null;
  });
  return { native, browser };
}

// A fresh copy of the page's modules (each test starts from a new process state).
export async function freshModules(): Promise<void> {
  vi.resetModules();
}

// Waits (without a clock) until the check holds.
export async function until(check: () => boolean, what = "the condition", rounds = 10000): Promise<void> {
  for (let i = 0; i < rounds; i++) {
    if (check()) return;
    await new Promise<void>((r) => setTimeout(r, 1));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Flushes promise callbacks only (for tests whose timers are faked).
export async function microtasks(rounds = 200): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
