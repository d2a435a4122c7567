// A fresh page against the development service: new modules, the native
// stand-in, the OS description a Linux build hands to the page, and sign-in
// through the page's real auth module.
import { vi } from "vitest";
import type { DevService } from "./devservice";
import type { FakeNative } from "./native";

export type AuthModule = typeof import("../auth");

export interface Page {
  native: FakeNative;
  auth: AuthModule;
  signInAs(email: string): Promise<void>;
  // The current access token and its session id.
  session(): Promise<{ token: string; sessionId: string }>;
}

export async function loadPage(svc: DevService): Promise<Page> {
  vi.resetModules();
  svc.pointPageAt();
  const native = svc.installApp();
  (window as { __heathstall_os?: unknown }).__heathstall_os = Object.freeze({
    platform: "linux",
    family: "unix",
    arch: "x86_64",
    version: "6.1.0",
    locale: "en-GB",
  });
  const auth = await import("../auth");
  await auth.init();
  const page: Page = {
    native,
    auth,
    async signInAs(email) {
      if (auth.isAuthenticated()) await auth.signOut();
      const { error } = await auth.signIn(email);
      if (error) throw error;
    },
    async session() {
      const token = await auth.getAccessToken();
      if (!token) throw new Error("not signed in");
      return { token, sessionId: String(auth.decodeTokenClaims(token)?.session_id ?? "") };
    },
  };
  return page;
}

// The requests the page sends, observed on their way to the real fetch.
export interface SentRequest {
  method: string;
  url: URL;
  headers: Headers;
  body: unknown;
}

const realFetch = globalThis.fetch.bind(globalThis);

export function watchRequests(): SentRequest[] {
  const sent: SentRequest[] = [];
  vi.spyOn(globalThis, "fetch").mockImplementation(async (input: RequestInfo | URL, init?: RequestInit) => {
    const request = new Request(input, init);
    let body: unknown = init?.body ?? null;
    if (typeof body === "string") {
      try {
        body = JSON.parse(body);
      } catch {
        // kept as text
      }
    }
    sent.push({ method: request.method, url: new URL(request.url), headers: request.headers, body });
    return realFetch(input, init);
  });
  return sent;
}
