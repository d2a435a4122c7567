// The signed-in page reads what a send in the chosen account needs (its
// encryption mode) as soon as the account is chosen, before any conversation
// is opened: a message sent after the network has gone is kept like any other.
// Against the development service, whose process is stopped for "the network
// is gone".
import { screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { until } from "../test/harness";
import { devServiceForFile } from "../test/devservice";
import { mountApp, newProcess, onboardingDone } from "../test/page";

const svc = devServiceForFile();

let unmount: (() => void) | null = null;
beforeEach(async () => {
  localStorage.clear();
  onboardingDone(svc);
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
    const native = newProcess(svc);
    native.on("vdk_outbox_enqueue", () => ({ id: "q1", backpressure_warn: false }));
    await svc.signInPage(native, "demo");
    unmount = await mountApp();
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
