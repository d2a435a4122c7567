// The admin data layer's queries on a query cache, against the development service.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { devServiceForFile } from "../test/devservice";
import { pageForFile } from "../test/page";

type Admin = typeof import("./index");

const svc = devServiceForFile();
const page = pageForFile(svc);
let admin: Admin;
let client: QueryClient;

beforeAll(async () => {
  admin = await import("./index");
});
beforeEach(() => {
  client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
});

const wrapper = ({ children }: { children: ReactNode }) => (
  <QueryClientProvider client={client}>{children}</QueryClientProvider>
);

describe("desktop sessions", () => {
  it("are cached per user: the next user never sees the previous user's devices", async () => {
    const { ids } = svc;
    await page.signInAs("demo");
    const demo = renderHook(() => admin.useMyDesktopSessions(), { wrapper });
    await waitFor(() => expect(demo.result.current.isSuccess).toBe(true));
    expect(demo.result.current.data!.map((s) => s.sessionId)).toContain(ids.sessions.demoLaptop);
    expect(demo.result.current.data!.filter((s) => s.isCurrentDevice)).toHaveLength(1);
    demo.unmount();

    await page.signInAs("teammate");
    const teammate = renderHook(() => admin.useMyDesktopSessions(), { wrapper });
    await waitFor(() => expect(teammate.result.current.isSuccess).toBe(true));
    const seen = teammate.result.current.data!.map((s) => s.sessionId);
    expect(seen).toContain(ids.sessions.teammateLaptop);
    expect(seen).not.toContain(ids.sessions.demoLaptop);
    expect(
      client
        .getQueryCache()
        .getAll()
        .map((q) => q.queryKey),
    ).toEqual([
      ["my-desktop-sessions", ids.users.demo.id],
      ["my-desktop-sessions", ids.users.teammate.id],
    ]);
  });

  it("the account's sessions: the web application's list, marked by the caller's token; empty when refused", async () => {
    const { ids } = svc;
    await page.signInAs("demo");
    const { sessionId } = await page.session();
    const owner = renderHook(() => admin.useAccountDesktopSessions(ids.accounts.A.id), { wrapper });
    await waitFor(() => expect(owner.result.current.isSuccess).toBe(true));
    const list = owner.result.current.data!;
    expect(list.find((s) => s.sessionId === sessionId)?.isCurrentDevice).toBe(true);
    expect(list.filter((s) => s.isCurrentDevice)).toHaveLength(1);
    expect(list.map((s) => s.sessionId)).toContain(ids.sessions.teammateLaptop);

    await page.signInAs("teammate");
    client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const member = renderHook(() => admin.useAccountDesktopSessions(ids.accounts.A.id), { wrapper });
    await waitFor(() => expect(member.result.current.isSuccess).toBe(true));
    expect(member.result.current.data).toEqual([]);
  });
});

describe("gateway configuration summary", () => {
  it("the summary for a member; null for an answer that is not a success", async () => {
    const { ids } = svc;
    await page.signInAs("demo");
    const ok = renderHook(() => admin.useGatewayConfigSummary(ids.accounts.A.id), { wrapper });
    await waitFor(() => expect(ok.result.current.isSuccess).toBe(true));
    expect(ok.result.current.data).toMatchObject({ proxyUrl: expect.stringMatching(/\/v1$/), apiKeyPrefix: "hs_dev_" });
    await svc.switchOn({ host: "app", path: "/api/gateway/config", status: 503, body: { error: "down" } });
    const down = renderHook(() => admin.useGatewayConfigSummary(ids.accounts.B.id), { wrapper });
    await waitFor(() => expect(down.result.current.isSuccess).toBe(true));
    expect(down.result.current.data).toBeNull();
  });
});

describe("SCIM configuration", () => {
  it("the account's configuration; null when it cannot be read", async () => {
    const { ids } = svc;
    await page.signInAs("demo");
    const ok = renderHook(() => admin.useScimConfig(ids.accounts.A.id), { wrapper });
    await waitFor(() => expect(ok.result.current.isSuccess).toBe(true));
    expect(ok.result.current.data?.endpointUrl).toMatch(/scim/i);
    await svc.switchOn({
      host: "auth",
      path: "/rest/v1/account_scim_configs",
      status: 500,
      body: { message: "broken" },
    });
    const broken = renderHook(() => admin.useScimConfig(ids.accounts.B.id), { wrapper });
    await waitFor(() => expect(broken.result.current.isSuccess).toBe(true));
    expect(broken.result.current.data).toBeNull();
  });
});
