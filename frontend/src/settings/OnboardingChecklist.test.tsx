// The onboarding checklist against the development service: the user's
// recorded progress, choosing a step, and the count.
import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { devServiceForFile } from "../test/devservice";
import { pageForFile, watchRequests } from "../test/page";

const svc = devServiceForFile();
const page = pageForFile(svc, "demo");
let OnboardingChecklist: typeof import("./OnboardingChecklist").default;

const STEPS = ["first_chat", "select_provider", "explore_settings", "review_audit"];

beforeAll(async () => {
  ({ default: OnboardingChecklist } = await import("./OnboardingChecklist"));
});

const record = (steps: string[], completed = true) =>
  svc.insert(
    "desktop_onboarding_status",
    steps.map((step_id) => ({ user_id: svc.ids.users.demo.id, step_id, completed })),
    "user_id,step_id",
  );

const recorded = async () =>
  ((
    await page.auth.supabase
      .from("desktop_onboarding_status")
      .select("step_id, completed")
      .eq("user_id", svc.ids.users.demo.id)
  ).data ?? []) as Array<{ step_id: string; completed: boolean }>;

function show() {
  const onClose = vi.fn();
  const onNavigate = vi.fn();
  const view = render(<OnboardingChecklist onClose={onClose} onNavigate={onNavigate} />);
  return { onClose, onNavigate, ...view };
}

const step = (label: string) => screen.getByRole("button", { name: new RegExp(label) });

describe("progress", () => {
  it.each([
    { done: [], incomplete: [], text: "0/4 steps completed" },
    { done: ["first_chat", "review_audit"], incomplete: [], text: "2/4 steps completed" },
    { done: ["first_chat"], incomplete: ["select_provider"], text: "1/4 steps completed" },
    { done: STEPS, incomplete: [], text: "All done! You're ready to go." },
  ])("$text", async ({ done, incomplete, text }) => {
    if (done.length) await record(done);
    if (incomplete.length) await record(incomplete, false);
    show();
    expect(await screen.findByText(text)).toBeInTheDocument();
    expect(screen.queryAllByLabelText("Completed")).toHaveLength(done.length);
    expect(screen.queryByRole("button", { name: "Get started" }) !== null).toBe(done.length === 4);
  });

  it("a failed read shows four open steps", async () => {
    await record(STEPS);
    await svc.switchOn({
      host: "auth",
      path: "/rest/v1/desktop_onboarding_status",
      status: 500,
      body: { message: "down" },
    });
    show();
    await waitFor(() => expect(screen.getByText("0/4 steps completed")).toBeInTheDocument());
    expect(screen.queryAllByLabelText("Completed")).toHaveLength(0);
  });
});

describe("choosing", () => {
  it("opens the step's screen first, then records the step and ticks it", async () => {
    const sent = watchRequests();
    const { onNavigate } = show();
    await screen.findByText("0/4 steps completed");
    onNavigate.mockImplementation(() => expect(sent.some((r) => r.method === "POST")).toBe(false));
    await userEvent.click(step("Review your settings"));
    expect(onNavigate).toHaveBeenCalledWith("settings");
    expect(await screen.findByText("1/4 steps completed")).toBeInTheDocument();
    const upsert = sent.find((r) => r.method === "POST")!;
    expect(upsert.url.pathname).toBe("/rest/v1/desktop_onboarding_status");
    expect(upsert.url.searchParams.get("on_conflict")).toBe("user_id,step_id");
    expect(upsert.headers.get("prefer")).toContain("resolution=merge-duplicates");
    expect(upsert.body).toEqual({ user_id: svc.ids.users.demo.id, step_id: "explore_settings", completed: true });
    expect(await recorded()).toEqual([{ step_id: "explore_settings", completed: true }]);
  });

  it("a step recorded as not completed is completed by choosing it; a completed step does nothing", async () => {
    await record(["select_provider"], false);
    await record(["first_chat"]);
    const { onNavigate } = show();
    await screen.findByText("1/4 steps completed");
    await userEvent.click(step("Start your first AI chat"));
    expect(onNavigate).not.toHaveBeenCalled();
    await userEvent.click(step("Select a provider and model"));
    expect(onNavigate).toHaveBeenCalledWith("ai-chat");
    await screen.findByText("2/4 steps completed");
    expect((await recorded()).find((r) => r.step_id === "select_provider")?.completed).toBe(true);
  });

  it("the write goes on after the checklist has gone", async () => {
    const view = show();
    await screen.findByText("0/4 steps completed");
    view.onNavigate.mockImplementation(() => view.unmount());
    await userEvent.click(step("View the audit log"));
    expect(view.onNavigate).toHaveBeenCalledWith("audit-log");
    await waitFor(async () => expect(await recorded()).toEqual([{ step_id: "review_audit", completed: true }]));
  });

  it("close and 'Get started' call onClose", async () => {
    await record(STEPS);
    const { onClose } = show();
    await userEvent.click(await screen.findByRole("button", { name: "Get started" }));
    await userEvent.click(screen.getByRole("button", { name: "Close onboarding" }));
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});

describe("without a signed-in user", () => {
  it("shows four open steps and records nothing", async () => {
    await page.auth.signOut();
    const sent = watchRequests();
    const { onNavigate } = show();
    expect(screen.getByText("0/4 steps completed")).toBeInTheDocument();
    await userEvent.click(step("Start your first AI chat"));
    expect(onNavigate).toHaveBeenCalledWith("ai-chat");
    expect(sent).toEqual([]);
    expect(screen.getByText("0/4 steps completed")).toBeInTheDocument();
  });
});
