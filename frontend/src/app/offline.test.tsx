// A start without the network, against the development service whose process
// is stopped ("the network is gone") and started again on the same ports and
// data ("it is back"): the stored session opens the shell with the last known
// accounts and says the service is unreachable, the session context reaches
// the native side at once, the "im" report follows the realtime socket, and
// the shell catches up on its own; a refusal still signs the user out.
import { screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { until } from "../test/harness";
import { devServiceForFile } from "../test/devservice";
import type { FakeNative } from "../test/native";
import { mountApp, newProcess, onboardingDone } from "../test/page";

const svc = devServiceForFile();
const KNOWN_KEY = (userId: string) => `heathstall-known-accounts:${userId}`;
const UNREACHABLE = /^Cannot reach the HeathStall service\./;

let unmount: (() => void) | null = null;
afterEach(() => {
  unmount?.();
  unmount = null;
});
beforeEach(() => {
  localStorage.clear();
  onboardingDone(svc);
});

const imReports = (native: FakeNative) => native.callsOf("vdk_set_im_connection").map((c) => String(c.args.status));

describe("a start without the network", () => {
  it("opens the shell with the last known accounts, pushes the session context, follows the socket and catches up", async () => {
    const demo = svc.user("demo");
    // An earlier run, online: the accounts are read and kept.
    let native = newProcess(svc);
    await svc.signInPage(native, "demo");
    native.on("vdk_set_im_connection", () => null);
    unmount = await mountApp();
    await screen.findByRole("navigation", { name: "Main" });
    await until(() => localStorage.getItem(KNOWN_KEY(demo.id)) !== null, "the known accounts");
    await until(() => imReports(native).includes("online"), "the socket reported connected");
    const known = JSON.parse(localStorage.getItem(KNOWN_KEY(demo.id))!) as {
      activeAccountId: string;
      accounts: unknown[];
    };
    expect(known.accounts).toHaveLength(2);
    unmount!();
    unmount = null;

    // The service goes; the program starts again.
    await svc.halt();
    native = newProcess(svc, native);
    native.on("vdk_set_im_connection", () => null);
    const stored = JSON.parse(native.keychain.get("heathstall_oauth_tokens")!) as { access_token: string };
    unmount = await mountApp();
    await screen.findByRole("navigation", { name: "Main" });
    expect(await screen.findByText(UNREACHABLE)).toBeInTheDocument();
    expect(screen.queryByRole("heading", { name: "Sign in" })).toBeNull();
    // the session context went out from what is known, with no service to answer
    expect(native.callsOf("vdk_set_session_context").map((c) => [c.args.accountId, c.args.accessToken])).toContainEqual(
      [known.activeAccountId, stored.access_token],
    );
    await until(() => imReports(native).includes("reconnecting"), "the socket reported reconnecting", 60_000);
    expect(imReports(native)).not.toContain("online");

    // It comes back: the shell catches up on its own.
    await svc.resume();
    await waitFor(() => expect(screen.queryByText(UNREACHABLE)).toBeNull(), { timeout: 90_000 });
    await until(() => imReports(native).at(-1) === "online", "the socket reported connected again", 60_000);
    expect(screen.getByRole("navigation", { name: "Main" })).toBeInTheDocument();
  }, 240_000);

  it("a refused refresh still signs the user out and drops the known accounts", async () => {
    const demo = svc.user("demo");
    const native = newProcess(svc);
    const record = await svc.signInPage(native, "demo");
    // an expired token whose refresh the issuer refuses
    native.keychain.set(
      "heathstall_oauth_tokens",
      JSON.stringify({
        ...record,
        refresh_token: "not-a-refresh-token",
        expires_at_unix_seconds: Math.floor(Date.now() / 1000) - 10,
      }),
    );
    const A = svc.ids.accounts.A;
    localStorage.setItem(
      KNOWN_KEY(demo.id),
      JSON.stringify({
        accounts: [
          { accountId: A.id, accountName: A.name, accountSlug: A.slug, role: "owner", isPersonalAccount: false },
        ],
        activeAccountId: A.id,
      }),
    );
    unmount = await mountApp();
    expect(await screen.findByRole("heading", { name: "Sign in" })).toBeInTheDocument();
    expect(localStorage.getItem(KNOWN_KEY(demo.id))).toBeNull();
    expect(native.keychain.has("heathstall_oauth_tokens")).toBe(false);
    // the expired token went to the outbox as it stood (the service judges it), and the end took it back
    await until(() => native.callsOf("vdk_clear_session_context").length > 0, "the context cleared");
    expect(native.callsOf("vdk_set_session_context").map((c) => c.args.accessToken)).toEqual([record.access_token]);
    const contexts = native.calls
      .filter((c) => c.cmd === "vdk_set_session_context" || c.cmd === "vdk_clear_session_context")
      .map((c) => c.cmd);
    expect(contexts.at(-1)).toBe("vdk_clear_session_context");
  }, 120_000);
});
