// The signed-in page reads what a send in the chosen account needs (its
// encryption mode) as soon as the account is chosen, before any conversation
// is opened: a message sent after the network has gone is kept like any other.
// Against the development service, whose process is stopped for "the network
// is gone".
import { screen } from "@testing-library/react";
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { until } from "../test/harness";
import { devServiceForFile } from "../test/devservice";

const svc = devServiceForFile();

let unmount: (() => void) | null = null;
beforeEach(async () => {
  localStorage.clear();
  for (const id of Object.values(svc.ids.accounts)) localStorage.setItem(`heathstall-onboarding-${id.id}`, "done");
  await svc.resume();
  await svc.reset();
}, 120_000);
afterEach(async () => {
  unmount?.();
  unmount = null;
  await svc.resume();
}, 120_000);

describe("an account chosen", () => {
  it("has its mode read at once: a direct message sent once the service has gone is queued", async () => {
    vi.resetModules();
    svc.pointPageAt();
    const native = svc.installApp();
    native.on("vdk_outbox_enqueue", () => ({ id: "q1", backpressure_warn: false }));
    (window as { __heathstall_os?: unknown }).__heathstall_os = Object.freeze({
      platform: "linux",
      family: "unix",
      arch: "x86_64",
      version: "6.1.0",
      locale: "en-GB",
    });
    await svc.signInPage(native, "demo");
    const container = document.createElement("div");
    document.body.append(container);
    const { boot } = await import("./boot");
    const root = await boot(container);
    unmount = () => {
      act(() => root?.unmount());
      container.remove();
    };
    await screen.findByRole("navigation", { name: "Main" }, { timeout: 20_000 });
    const { useUiStore } = await import("../shared");
    const { knownValue } = await import("../auth");
    const account = useUiStore.getState().activeAccountId!;
    expect(account).toBeTruthy();
    await until(() => knownValue(`encryption-mode\u0000${account}`) !== undefined, "the chosen account's mode");

    await svc.halt();
    const team = await import("../team");
    await team.sendDm({ recipientId: svc.user("teammate").id, accountId: account, content: "sent with nothing open" });
    const [call] = native.callsOf("vdk_outbox_enqueue");
    expect(call.args.args).toMatchObject({
      channel: "im",
      account_id: account,
      payload: { content: { plaintext: "sent with nothing open" } },
    });
  });
});
