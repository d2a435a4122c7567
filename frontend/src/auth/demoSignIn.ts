// The development service's demo login, for a machine without a browser: the
// program posts the issuer's sign-in form for the demo user itself and takes
// the callback address it answers; the sign-in then goes on as any other
// (state check, code exchange with the PKCE verifier). Only a bundle built for
// the dev profile has it, and only against an issuer on this machine.
import { settings } from "../shared";
import type { AuthorizationOpener } from "./auth";
import { deliverCallback } from "./callback";

export const DEMO_EMAIL = "demo@heathstall.test";

const LOOPBACK = new Set(["127.0.0.1", "localhost", "[::1]"]);

export function demoSignInAvailable(): boolean {
  return __HS_DEV_PROFILE__ && settings.profile === "dev" && LOOPBACK.has(new URL(settings.oidcIssuer).hostname);
}

export const demoLogin: AuthorizationOpener = async (href) => {
  const url = new URL(href);
  if (url.protocol !== "http:" || !LOOPBACK.has(url.hostname)) {
    throw new Error("The demo sign-in works only with the development service on this machine");
  }
  const form = new URLSearchParams(url.searchParams);
  form.delete("login_hint");
  form.set("email", DEMO_EMAIL);
  let response: Response;
  try {
    response = await fetch(`${url.origin}${url.pathname}`, {
      method: "POST",
      headers: { Accept: "application/json", "Content-Type": "application/x-www-form-urlencoded" },
      body: form.toString(),
    });
  } catch (err) {
    throw new Error(`The development service cannot be reached: ${err instanceof Error ? err.message : String(err)}`);
  }
  const answer = (await response.json().catch(() => null)) as { redirect_to?: unknown } | null;
  if (!response.ok || typeof answer?.redirect_to !== "string") {
    throw new Error(`The development service refused the demo sign-in (HTTP ${response.status})`);
  }
  deliverCallback(answer.redirect_to);
};
