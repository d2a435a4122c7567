// The first-run checklist in the main shell, against the development service:
// it is closed for one account at a time, on this machine.
import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, expect, it } from "vitest";
import { devServiceForFile } from "../../test/devservice";
import { signedInPage } from "../../test/page";

const svc = devServiceForFile();
const A = svc.ids.accounts.A.id;
const B = svc.ids.accounts.B.id;

beforeEach(async () => {
  await svc.reset();
  localStorage.clear();
});

it("closed for one account, the checklist still shows for another account in the same run, and not again for the first", async () => {
  await signedInPage(svc, "demo");
  const app = await import("../../shared");
  const auth = await import("../../auth");
  const { OutboxEventsProvider } = await import("../../outbox");
  const { MainShell } = await import("./MainShell");
  await app.uiStoreHydrated();
  app.useUiStore.getState().setActiveAccount(A);
  let context: import("../../auth").AuthContextValue | null = null;
  function Shell() {
    context = auth.useAuth();
    return context.isAuthenticated ? (
      <MainShell activeAccountId={context.activeAccountId} userEmail="demo@heathstall.test" />
    ) : null;
  }
  render(
    <app.QueryProvider>
      <auth.AuthProvider>
        <OutboxEventsProvider>
          <Shell />
        </OutboxEventsProvider>
      </auth.AuthProvider>
    </app.QueryProvider>,
  );
  const checklist = () => screen.queryByRole("heading", { name: "Welcome to HeathStall" });
  expect(
    await screen.findByRole("heading", { name: "Welcome to HeathStall" }, { timeout: 20_000 }),
  ).toBeInTheDocument();
  expect(context!.activeAccountId).toBe(A);
  await userEvent.click(screen.getByRole("button", { name: "Close onboarding" }));
  expect(checklist()).toBeNull();
  expect(localStorage.getItem(`heathstall-onboarding-${A}`)).toBe("done");

  await act(async () => context!.setActiveAccount(B));
  expect(await screen.findByRole("heading", { name: "Welcome to HeathStall" })).toBeInTheDocument();
  await userEvent.click(screen.getByRole("button", { name: "Close onboarding" }));
  expect(localStorage.getItem(`heathstall-onboarding-${B}`)).toBe("done");

  await act(async () => context!.setActiveAccount(A));
  expect(checklist()).toBeNull();
});
