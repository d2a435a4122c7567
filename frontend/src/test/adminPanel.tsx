// The admin panel rendered against the development service for the panel's
// tests: the file's own service instance and page (the service back at its
// seed before each test; each test signs in as the user it needs), the
// active account in the UI store, a query cache of the render's own.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeAll } from "vitest";
import { devServiceForFile, type DevService } from "./devservice";
import { pageForFile, type Page } from "./page";

export interface PanelHarness {
  svc: DevService;
  page: Page;
  client: QueryClient;
  render(accountId?: string | null): ReturnType<typeof render>;
  openTab(name: string): Promise<void>;
}

export function panelForFile(): PanelHarness {
  const svc = devServiceForFile();
  let app: typeof import("../shared");
  let AdminPanel: React.ComponentType;
  const harness: PanelHarness = {
    svc,
    page: pageForFile(svc),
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
  };
  beforeAll(async () => {
    app = await import("../shared");
    AdminPanel = (await import("../admin/AdminPanel")).default;
  }, 120_000);
  return harness;
}
