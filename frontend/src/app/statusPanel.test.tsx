// The status panel of the booted page against the development service, with
// its MCP hub up: the hub's row counts the account's namespaces and each
// namespace has a row of its own, connected or on standby.
import { screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { until } from "../test/harness";
import { devServiceForFile } from "../test/devservice";
import { onboardingDone, signedInPage } from "../test/page";

const svc = devServiceForFile();

let unmount: (() => void) | null = null;
afterEach(() => {
  unmount?.();
  unmount = null;
});
beforeEach(async () => {
  await svc.reset();
  localStorage.clear();
  onboardingDone(svc);
});

const rows = () =>
  screen.getAllByTestId("status-row").map((row) =>
    Array.from(row.querySelectorAll("span"))
      .slice(1)
      .map((s) => s.textContent),
  );

describe("the status panel with the MCP hub up", () => {
  it("shows the hub connected with the account's tools, one row per namespace", async () => {
    const page = await signedInPage(svc, "demo");
    page.native.on("vdk_set_im_connection", () => null);
    const container = document.createElement("div");
    document.body.append(container);
    const { boot } = await import("./boot");
    const root = await boot(container);
    unmount = () => {
      act(() => root?.unmount());
      container.remove();
    };
    await screen.findByRole("navigation", { name: "Main" });
    await userEvent.click(screen.getByRole("button", { name: "Status panel" }));
    const panel = await screen.findByRole("dialog", { name: "HeathStall status" });
    await until(() => within(panel).queryByText("MCP TOOLS ACTIVE") !== null, "the hub's namespaces", 30_000);
    const hub = rows().findIndex(([name]) => name === "MCP Hub");
    expect(rows().slice(hub, hub + 4)).toEqual([
      ["MCP Hub", "3 tools connected"],
      ["Clinical records", "Connected"],
      ["Document store", "Connected"],
      ["Web search", "Standby"],
    ]);
    // green where connected: the hub (its probe answered) and the connected namespaces
    const dots = screen
      .getAllByTestId("status-row")
      .slice(hub, hub + 4)
      .map((row) => row.querySelector("span")?.className ?? "");
    expect(dots.map((c) => c.includes("bg-hs-accent"))).toEqual([true, true, true, false]);
  }, 120_000);
});
