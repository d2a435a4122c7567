// The admin panel rendered against the development service for the panel's
// tests: a fresh page, the active account in the UI store, a query cache of
// the test's own.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { DevService } from "./devservice";
import { loadPage, type Page } from "./page";

export interface PanelHarness {
  svc: DevService;
  page: Page;
  client: QueryClient;
  render(accountId?: string | null): ReturnType<typeof render>;
  openTab(name: string): Promise<void>;
  stop(): Promise<void>;
}

export async function startPanelHarness(): Promise<PanelHarness> {
  const svc = await DevService.start();
  const page = await loadPage(svc);
  const app = await import("../app");
  const { default: AdminPanel } = await import("../admin/AdminPanel");
  const harness: PanelHarness = {
    svc,
    page,
    client: new QueryClient(),
    render(accountId = svc.ids.accounts.A.id) {
      app.useUiStore.setState({ activeAccountId: accountId });
      harness.client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
      return render(
        <QueryClientProvider client={harness.client}>
          <AdminPanel />
        </QueryClientProvider>,
      );
    },
    async openTab(name) {
      await userEvent.click(await screen.findByRole("tab", { name }));
    },
    stop: () => svc.stop(),
  };
  return harness;
}
