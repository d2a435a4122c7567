// A fresh page against the development service: new module state, the page's
// settings naming the service, the native stand-in, and the auth module
// started. `signedInPage` starts it signed in as a seeded user (the user's
// token record in the stand-in's credential store); `loadPage` starts it
// signed out, for tests that sign in through the page's own sign-in (and may
// change the user while the page runs).
import { act } from "react";
import { beforeAll, beforeEach, vi } from "vitest";
import { installDeviceFacilities, provisionDevice, type VaultStandIn } from "./device";
import type { DevService } from "./devservice";
import { installNative, type FakeNative, type Handler } from "./native";

export type AuthModule = typeof import("../auth");

export interface Page {
  native: FakeNative;
  auth: AuthModule;
  // Signs in as a seeded user through the page's own sign-in (signing out first).
  signInAs(user: string): Promise<void>;
  // The current access token and its session id.
  session(): Promise<{ token: string; sessionId: string }>;
}

// The OS description a Linux build hands to the page.
export function describeOs(): void {
  (window as { __heathstall_os?: unknown }).__heathstall_os = Object.freeze({
    platform: "linux",
    family: "unix",
    arch: "x86_64",
    version: "6.1.0",
    locale: "en-GB",
  });
}

// A new process of the page: fresh modules, the page's settings naming the
// service, the native stand-in (given the credential store and store file of
// `previous`, an earlier process's) and the OS description. Nothing started.
export function newProcess(svc: DevService, previous?: FakeNative): FakeNative {
  vi.resetModules();
  svc.pointPageAt();
  const native = svc.installApp();
  if (previous) {
    for (const [k, v] of previous.keychain) native.keychain.set(k, v);
    for (const [k, v] of previous.store) native.store.set(k, v);
  }
  describeOs();
  return native;
}

// The seeded accounts' onboarding checklists marked done: none stands in front of the screens.
export function onboardingDone(svc: DevService): void {
  for (const id of Object.values(svc.ids.accounts)) localStorage.setItem(`heathstall-onboarding-${id.id}`, "done");
}

// The whole page booted into a container of its own: what unmounts it and
// takes the container away.
export async function mountApp(): Promise<() => void> {
  const container = document.createElement("div");
  document.body.append(container);
  const { boot } = await import("../app/boot");
  const root = await boot(container);
  return () => {
    act(() => root?.unmount());
    container.remove();
  };
}

export async function loadPage(svc: DevService): Promise<Page> {
  const native = newProcess(svc);
  const auth = await import("../auth");
  await auth.init();
  const page: Page = {
    native,
    auth,
    async signInAs(user) {
      if (auth.isAuthenticated()) await auth.signOut();
      const { error } = await auth.signIn(svc.user(user).email);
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

// The file's one page, loaded (signed out) before its first test. Before each
// test the service is back at its seed and, when given, `user` is signed in.
export function pageForFile(svc: DevService, user: string | null = null): Page {
  const page = {} as Page;
  beforeAll(async () => void Object.assign(page, await loadPage(svc)), 120_000);
  beforeEach(async () => {
    await svc.reset();
    if (user !== null) await page.signInAs(user);
  });
  return page;
}

export interface SignedInPage {
  native: FakeNative;
  auth: AuthModule;
  // the path and vault facilities' stand-in (with `vault` or a `device`)
  vault: VaultStandIn | null;
  // the signed-in user's id (null when signed out)
  userId: string | null;
}

export interface PageOptions {
  // the native commands the test plays itself
  handlers?: Record<string, Handler>;
  // the path and vault facilities, with their counters (and the native calls) starting after the set-up
  vault?: boolean;
  // this device, provisioned through the native commands (implies `vault`)
  device?: { deviceId: string | null; privateJwk: JsonWebKey | null };
}

// A fresh page signed in as a seeded user (`null`: signed out).
export async function signedInPage(
  svc: DevService,
  user: string | null = "demo",
  options: PageOptions = {},
): Promise<SignedInPage> {
  vi.resetModules();
  svc.pointPageAt();
  const native = installNative(options.handlers);
  const vault = options.vault || options.device ? installDeviceFacilities(native) : null;
  if (user !== null) await svc.signInPage(native, user);
  const auth = await import("../auth");
  await auth.init();
  if (options.device) {
    const { invoke } = await import("../bridge");
    await provisionDevice(invoke, options.device);
  }
  if (vault) {
    vault.derivations = 0;
    native.calls.length = 0;
  }
  return { native, auth, vault, userId: user === null ? null : svc.user(user).id };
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

// Holds the page's first answer to a matching request: the request goes out
// and is answered at once, but the answer reaches the page only when the test
// releases it (an answer that arrives after later ones).
export function holdAnswer(match: (url: URL, method: string) => boolean): { seen: Promise<void>; release: () => void } {
  let taken = false;
  let arrived!: () => void;
  const seen = new Promise<void>((resolve) => (arrived = resolve));
  let free!: () => void;
  const released = new Promise<void>((resolve) => (free = resolve));
  vi.spyOn(globalThis, "fetch").mockImplementation(async (input: RequestInfo | URL, init?: RequestInit) => {
    const request = new Request(input, init);
    if (taken || !match(new URL(request.url), request.method)) return realFetch(input, init);
    taken = true;
    const answer = await realFetch(input, init);
    const body = await answer.text();
    arrived();
    await released;
    return new Response(body === "" ? null : body, {
      status: answer.status,
      statusText: answer.statusText,
      headers: answer.headers,
    });
  });
  return { seen, release: () => free() };
}
