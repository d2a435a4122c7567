// Live updates against the development service: a channel that the service
// closed when its token expired is joined again after the next token, and a
// direct message that arrives while the user is on another screen is in its
// thread when they come back.
import { screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { until } from "../test/harness";
import { devServiceForFile } from "../test/devservice";
import { mountApp, onboardingDone, signedInPage } from "../test/page";

const svc = devServiceForFile();

let unmount: (() => void) | null = null;
afterEach(async () => {
  unmount?.();
  unmount = null;
  await svc.dev("/clock", { offsetMs: 0 });
});
beforeEach(async () => {
  await svc.reset();
  localStorage.clear();
  onboardingDone(svc);
});

describe("a channel the service closed", () => {
  it("is joined again after the next token, and hears what follows", async () => {
    const page = await signedInPage(svc, "demo");
    const A = svc.ids.accounts.A.id;
    const heard: string[] = [];
    let resubscribed = 0;
    const channel = page.auth.openChannel(
      `notifications:${A}`,
      undefined,
      (ch) =>
        ch.on("postgres_changes", { event: "INSERT", schema: "public", table: "notifications" }, (change) => {
          heard.push(String((change.new as { body?: unknown }).body));
        }),
      { onResubscribed: () => (resubscribed += 1) },
    );
    try {
      await until(() => channel.status() === "subscribed", "the first join", 30_000);
      await svc.insert("notifications", { account_id: A, type: "info", body: "before" });
      await until(() => heard.includes("before"), "the first insert", 30_000);

      // The token expires (no refresh reached it): the service closes the channel.
      await svc.dev("/clock", { advanceMs: 2 * 3600 * 1000 });
      await until(() => channel.status() === "closed", "the close", 30_000);
      expect(page.auth.channelStatuses().get(`notifications:${A}`)).toBe("closed");

      // The next token joins it again.
      expect(await page.auth.forceRefresh()).not.toBeNull();
      await until(() => channel.status() === "subscribed", "the join again", 30_000);
      expect(resubscribed).toBe(1);
      await svc.insert("notifications", { account_id: A, type: "info", body: "after" });
      await until(() => heard.includes("after"), "an insert after the join", 30_000);
    } finally {
      channel.stop();
    }
  }, 120_000);
});

describe("a direct message that arrives on another screen", () => {
  it("is in its thread when the user comes back", async () => {
    const page = await signedInPage(svc, "demo");
    const demo = svc.user("demo");
    const sam = svc.user("teammate");
    page.native.on("vdk_set_im_connection", () => null);
    unmount = await mountApp();
    const { queryClient } = await import("../shared");
    const navigate = (label: string) => userEvent.click(screen.getByRole("button", { name: label }));
    await screen.findByRole("navigation", { name: "Main" });

    // The thread with Sam is opened once (and so cached), then the user goes elsewhere.
    await navigate("Team Chat");
    const conversations = await screen.findByRole("list", { name: "Conversations" });
    await userEvent.click(await within(conversations).findByText("Sam Taylor"));
    const thread = ["desktop-dm-messages", sam.id];
    await until(() => queryClient.getQueryData(thread) !== undefined, "the thread", 30_000);
    await navigate("AI Chat");
    await until(() => screen.queryByRole("list", { name: "Conversations" }) === null, "the other screen");

    await svc.insert("desktop_direct_messages", {
      sender_id: sam.id,
      recipient_id: demo.id,
      content: { plaintext: "Sent while you were away" },
    });
    const has = () =>
      (queryClient.getQueryData<Array<{ content?: { plaintext?: string } }>>(thread) ?? []).some(
        (r) => r.content?.plaintext === "Sent while you were away",
      );
    await until(has, "the message in the cached thread", 30_000);

    await navigate("Team Chat");
    await userEvent.click(
      await within(await screen.findByRole("list", { name: "Conversations" })).findByText("Sam Taylor"),
    );
    expect(await screen.findByText("Sent while you were away")).toBeInTheDocument();
  }, 120_000);
});
