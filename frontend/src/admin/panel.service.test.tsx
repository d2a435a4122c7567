// The admin panel's service tabs (Gateway, Monitoring, Audit, Encryption,
// Updates, SCIM, Onboarding) as a user meets them, against the development
// service.
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { panelForFile } from "../test/adminPanel";
import { settle } from "../test/native";
import { holdAnswer, watchRequests } from "../test/page";

const h = panelForFile();
const ids = h.svc.ids;
const A = ids.accounts.A.id;
const TZ = process.env.TZ;

afterEach(() => {
  vi.useRealTimers();
  process.env.TZ = TZ;
});

const asDemo = () => h.page.signInAs("demo");
const asTeammate = () => h.page.signInAs("teammate");
const quietErrors = () => vi.spyOn(console, "error").mockImplementation(() => undefined);
const stat = (label: string) => screen.getByRole("status", { name: label });
const rowWith = (text: string | RegExp) => screen.getByText(text).closest("tr") as HTMLElement;

async function openOn(tab: string) {
  h.render();
  await h.openTab(tab);
}

describe("Gateway", () => {
  it("shows the configuration summary and the account's providers", async () => {
    await asDemo();
    await openOn("Gateway");
    expect(await screen.findByRole("heading", { name: "Gateway" })).toBeInTheDocument();
    await waitFor(() => expect(stat("Providers")).toHaveTextContent("2"));
    expect(stat("Proxy endpoint")).toHaveTextContent(/\/v1$/);
    expect(within(rowWith("Anthropic")).getByText("Enabled")).toBeInTheDocument();
    expect(within(rowWith("Mistral AI")).getByText("Disabled")).toBeInTheDocument();
    expect(screen.getAllByRole("row")).toHaveLength(4);
  });

  it("Refresh cache: refused for a member, shown as 'Operation failed'", async () => {
    await asTeammate();
    quietErrors();
    await openOn("Gateway");
    await userEvent.click(await screen.findByRole("button", { name: "Refresh cache" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Operation failed");
    expect(screen.getByRole("button", { name: "Refresh cache" })).toBeEnabled();
  });

  it("a failed first load reads 'Failed to load provider status'; a missing summary hides its cards", async () => {
    await asDemo();
    await h.svc.switchOn({ host: "auth", path: "/rest/v1/account_providers", status: 500, body: { message: "down" } });
    await h.svc.switchOn({ host: "app", path: "/api/gateway/config", status: 503, body: { error: "down" } });
    await openOn("Gateway");
    expect(await screen.findByRole("alert")).toHaveTextContent("Failed to load provider status");
    expect(screen.getByText("No providers configured.")).toBeInTheDocument();
    expect(screen.queryByText("Proxy endpoint")).toBeNull();
  });
});

describe("Monitoring", () => {
  it("shows the day's figures and the alerts; acknowledging keeps the alert without its button", async () => {
    await asDemo();
    await openOn("Monitoring");
    expect(await screen.findByRole("heading", { name: "Monitoring" })).toBeInTheDocument();
    expect(stat("Active Alerts")).toHaveTextContent("2");
    expect(stat("Block Rate").textContent).toMatch(/^\d+\.\d%$/);
    expect(stat("Avg Latency").textContent).toMatch(/^\d+ms$/);
    const link = screen.getByRole("link", { name: "Grafana Dashboard" });
    expect(link).toHaveAttribute("href", `${h.svc.origins.app}/grafana/d/api-latency`);
    expect(link).toHaveAttribute("target", "_blank");
    expect(link).toHaveAttribute("rel", "noopener noreferrer");
    const high = screen.getByText("Blocked upload: patient identifiers in a PDF.").closest("li")!;
    expect(within(high).getByText(/^high · \d{2}\/\d{2}\/\d{4}$/)).toBeInTheDocument();
    expect(within(screen.getByText("A new device signed in.").closest("li")!).queryByRole("button")).toBeNull();
    await userEvent.click(within(high).getByRole("button", { name: "Acknowledge" }));
    await waitFor(() => expect(within(high).queryByRole("button")).toBeNull());
    expect(screen.getByText("Blocked upload: patient identifiers in a PDF.")).toBeInTheDocument();
    expect(stat("Active Alerts")).toHaveTextContent("2");
  });

  it("an acknowledgement the service refuses reads 'Failed to acknowledge alert'", async () => {
    await asTeammate();
    await openOn("Monitoring");
    const high = (await screen.findByText("Blocked upload: patient identifiers in a PDF.")).closest("li")!;
    await userEvent.click(within(high).getByRole("button", { name: "Acknowledge" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Failed to acknowledge alert");
    expect(within(high).getByRole("button", { name: "Acknowledge" })).toBeInTheDocument();
  });

  it("a failed load reads 'Failed to load monitoring data'", async () => {
    await asDemo();
    await h.svc.switchOn({
      host: "auth",
      path: "/rest/v1/gateway_alerts",
      method: "GET",
      status: 500,
      body: { message: "down" },
    });
    await openOn("Monitoring");
    expect(await screen.findByRole("alert")).toHaveTextContent("Failed to load monitoring data");
    expect(screen.queryByRole("status", { name: "Requests (24h)" })).toBeNull();
  });
});

describe("Audit", () => {
  const setDate = (label: string, value: string) =>
    fireEvent.change(screen.getByLabelText(label), { target: { value } });

  it.each([
    { tz: "America/New_York", day: "2025-03-14", rows: 3 },
    { tz: "Asia/Tokyo", day: "2025-03-14", rows: 3 },
    { tz: "Europe/London", day: "2025-07-14", rows: 3 },
  ])("the chosen days run from midnight to the last millisecond in UTC, under $tz", async ({ tz, day, rows }) => {
    process.env.TZ = tz;
    await h.svc.insert("audit_logs", [
      { account_id: A, event_type: "day_edge_probe", description: "before", created_at: "2025-07-13T23:59:59.999Z" },
      { account_id: A, event_type: "day_edge_probe", description: "first", created_at: "2025-07-14T00:00:00.000Z" },
      { account_id: A, event_type: "day_edge_probe", description: "midday", created_at: "2025-07-14T12:00:00.000Z" },
      { account_id: A, event_type: "day_edge_probe", description: "last", created_at: "2025-07-14T23:59:59.999Z" },
      { account_id: A, event_type: "day_edge_probe", description: "after", created_at: "2025-07-15T00:00:00.000Z" },
    ]);
    await asDemo();
    await openOn("Audit");
    expect(await screen.findByRole("heading", { name: "Audit & Compliance" })).toBeInTheDocument();
    await waitFor(() => expect(screen.getAllByRole("row")).toHaveLength(201));
    const sent = watchRequests();
    fireEvent.change(screen.getByRole("textbox", { name: "Event type" }), { target: { value: "day_edge_probe" } });
    setDate("From date", day);
    setDate("To date", day);
    await waitFor(() => expect(screen.getAllByRole("row")).toHaveLength(rows + 1));
    const last = sent.filter((r) => r.url.pathname === "/rest/v1/audit_logs").at(-1)!.url.searchParams;
    expect(last.getAll("created_at")).toEqual([`gte.${day}T00:00:00.000Z`, `lte.${day}T23:59:59.999Z`]);
    // Times are shown in local time, day/month/year and hours:minutes.
    const times = screen
      .getAllByRole("row")
      .slice(1)
      .map((r) => r.firstChild!.textContent);
    const local = new Date(`${day}T12:00:00.000Z`).toLocaleString("en-GB", {
      day: "2-digit",
      month: "2-digit",
      year: "numeric",
      hour: "2-digit",
      minute: "2-digit",
    });
    expect(times).toContain(local);
  });

  it("only the newest filter's answer is shown, however the answers arrive", async () => {
    await h.svc.insert("audit_logs", [
      { account_id: A, event_type: "a", description: "the answer to 'a'" },
      { account_id: A, event_type: "ab", description: "the answer to 'ab'" },
    ]);
    await asDemo();
    await openOn("Audit");
    await waitFor(() => expect(screen.getAllByRole("row")).toHaveLength(201));
    const field = screen.getByRole("textbox", { name: "Event type" });
    const prefix = `/rest/v1/audit_logs?select=id%2Cevent_type%2Cuser_id%2Cresource_type%2Cdescription%2Ccreated_at&account_id=eq.${A}&event_type=eq.a&`;
    await h.svc.switchOn({ host: "auth", method: "GET", path: prefix, delayMs: 1500, times: 1 });
    const sent = watchRequests();
    await userEvent.type(field, "ab");
    expect(await screen.findByText("the answer to 'ab'")).toBeInTheDocument();
    expect(
      sent.filter((r) => r.url.pathname === "/rest/v1/audit_logs").map((r) => r.url.searchParams.get("event_type")),
    ).toEqual(["eq.a", "eq.ab"]);
    // Once the slow answer to "a" has come in, it is dropped.
    await waitFor(async () => {
      const answered = await h.svc.log({ host: "auth", path: "/rest/v1/audit_logs" });
      expect(answered.some((e) => e.query.includes("event_type=eq.a&") && e.status === 200)).toBe(true);
    });
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(screen.getByText("the answer to 'ab'")).toBeInTheDocument();
    expect(screen.queryByText("the answer to 'a'")).toBeNull();
  });

  it("a failed load keeps the entries and reads 'Failed to load audit log'", async () => {
    await asDemo();
    await openOn("Audit");
    await waitFor(() => expect(screen.getAllByRole("row")).toHaveLength(201));
    await h.svc.switchOn({
      host: "auth",
      method: "GET",
      path: "/rest/v1/audit_logs",
      status: 500,
      body: { message: "down" },
    });
    fireEvent.change(screen.getByRole("textbox", { name: "User ID" }), { target: { value: ids.users.demo.id } });
    expect(await screen.findByRole("alert")).toHaveTextContent("Failed to load audit log");
    expect(screen.getAllByRole("row")).toHaveLength(201);
  });
});

// The tab draws a thousand device keys in the test DOM: slow on a loaded two-core machine.
const ENCRYPTION_TIMEOUT_MS = 120_000;

describe("Encryption", () => {
  it(
    "shows the mode, the compliance key and every device key; the current mode's button is disabled",
    async () => {
      await asDemo();
      await openOn("Encryption");
      expect(await screen.findByRole("heading", { name: "Device Keys (1000)" })).toBeInTheDocument();
      expect(screen.getByText("Mode 1 — RLS Only", { selector: "span" })).toBeInTheDocument();
      expect(screen.getByRole("button", { name: "Mode 1 — RLS Only" })).toBeDisabled();
      expect(screen.getByRole("button", { name: "Mode 2 — Full E2EE" })).toBeEnabled();
      expect(screen.getByText("🟢 Active")).toBeInTheDocument();
      const compliance = rowWith("__complian…");
      expect(within(compliance).getByText("Active")).toBeInTheDocument();
      expect(screen.getAllByRole("row")).toHaveLength(1001);
      expect(screen.getAllByText("Revoked").length).toBeGreaterThan(0);
    },
    ENCRYPTION_TIMEOUT_MS,
  );

  it(
    "a mode change is written and shown; a member's is refused with 'Operation failed' and the old mode stays",
    async () => {
      await asDemo();
      const view = h.render();
      await h.openTab("Encryption");
      await userEvent.click(await screen.findByRole("button", { name: "Mode 2 — Full E2EE" }));
      await waitFor(() => expect(screen.getByRole("button", { name: "Mode 2 — Full E2EE" })).toBeDisabled());
      expect(screen.getByText("Mode 2 — Full E2EE", { selector: "span" })).toBeInTheDocument();
      view.unmount();

      await asTeammate();
      quietErrors();
      await openOn("Encryption");
      await userEvent.click(await screen.findByRole("button", { name: "Mode 3 — Compliance E2EE" }));
      expect(await screen.findByRole("alert")).toHaveTextContent("Operation failed");
      expect(screen.getByRole("button", { name: "Mode 2 — Full E2EE" })).toBeDisabled();
    },
    ENCRYPTION_TIMEOUT_MS,
  );

  it(
    "revokes a key without asking; the compliance key's own row can be revoked, and the health turns to a warning",
    async () => {
      await asDemo();
      const confirm = vi.spyOn(window, "confirm");
      await openOn("Encryption");
      await screen.findByRole("heading", { name: "Device Keys (1000)" });
      await userEvent.click(within(rowWith("__complian…")).getByRole("button", { name: "Revoke" }));
      await waitFor(() => expect(within(rowWith("__complian…")).getByText("Revoked")).toBeInTheDocument());
      expect(within(rowWith("__complian…")).queryByRole("button")).toBeNull();
      expect(screen.getByText("🟡 Warning")).toBeInTheDocument();
      expect(confirm).not.toHaveBeenCalled();
    },
    ENCRYPTION_TIMEOUT_MS,
  );

  it(
    "an account without settings or key: Mode 1 current, no compliance key",
    async () => {
      await asDemo();
      h.render(ids.accounts.personal.id);
      await h.openTab("Encryption");
      expect(
        await screen.findByText("No compliance key provisioned. Provision from the desktop app."),
      ).toBeInTheDocument();
      expect(screen.getByRole("button", { name: "Mode 1 — RLS Only" })).toBeDisabled();
      expect(screen.getByText("No device keys registered.")).toBeInTheDocument();
    },
    ENCRYPTION_TIMEOUT_MS,
  );

  it(
    "a failed first load marks no mode current and shows the read's text",
    async () => {
      await asDemo();
      quietErrors();
      await h.svc.switchOn({
        host: "auth",
        path: "/rest/v1/desktop_user_device_keys",
        status: 500,
        body: { message: "down" },
      });
      await openOn("Encryption");
      expect(await screen.findByRole("alert")).toHaveTextContent(
        /^Failed to load (compliance key info|encryption data)$/,
      );
      for (const name of ["Mode 1 — RLS Only", "Mode 2 — Full E2EE", "Mode 3 — Compliance E2EE"]) {
        expect(screen.getByRole("button", { name })).toBeEnabled();
      }
      expect(screen.getByText("Device Keys (0)")).toBeInTheDocument();
    },
    ENCRYPTION_TIMEOUT_MS,
  );
});

describe("Updates", () => {
  it("shows the summary, the grace banner, the policy and the queue with its changelogs", async () => {
    await asDemo();
    await openOn("Updates");
    await waitFor(() => expect(stat("Current version")).toHaveTextContent("1.9.7"));
    expect(stat("Pending")).toHaveTextContent("2");
    expect(stat("Policy")).toHaveTextContent("admin_gated");
    expect(stat("Critical update").textContent).toMatch(/^2d \d+h remaining$/);
    expect(screen.getByRole("alert").textContent).toMatch(
      /^A critical security update requires attention\. Grace period expires 2d \d+h remaining\. Approve or reject before the deadline\.$/,
    );
    expect(screen.getByRole("button", { name: "Admin gated" })).toHaveAttribute("aria-pressed", "true");
    expect(screen.getByRole("button", { name: "Auto" })).toHaveClass("bg-white", "text-[#333]");
    expect(screen.getByText("Users only receive updates after admin approval.")).toBeInTheDocument();
    expect(within(rowWith("1.9.6")).getByText("rejected")).toBeInTheDocument();
    expect(within(rowWith("1.9.6")).queryByRole("button")).toBeNull();
    expect(
      within(screen.getByRole("button", { name: "2.0.1" }).closest("tr")!).getByText("CRITICAL"),
    ).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "2.0.1" }));
    expect(await screen.findByText(/Fixes a certificate check in the updater/)).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "2.0.0" }));
    expect(await screen.findByText(/Faster search/)).toBeInTheDocument();
    expect(screen.queryByText(/Fixes a certificate check/)).toBeNull();
  });

  it("a policy change is written and shown; approve and reject (reason trimmed) update the queue", async () => {
    await asDemo();
    const sent = watchRequests();
    await openOn("Updates");
    await userEvent.click(await screen.findByRole("button", { name: "Disabled" }));
    await waitFor(() => expect(stat("Policy")).toHaveTextContent("disabled"));
    expect(screen.getByText("No client-side updates. For MDM-managed organisations.")).toBeInTheDocument();
    await userEvent.click(
      within(screen.getByRole("button", { name: "2.0.0" }).closest("tr")!).getByRole("button", { name: "Approve" }),
    );
    await waitFor(() => expect(stat("Current version")).toHaveTextContent("2.0.0"));
    await userEvent.click(
      within(screen.getByRole("button", { name: "2.0.1" }).closest("tr")!).getByRole("button", { name: "Reject" }),
    );
    const reason = screen.getByPlaceholderText("Reason (required)");
    await userEvent.type(reason, "   ");
    const card = screen.getByRole("heading", { name: "Reject release" }).parentElement!;
    expect(within(card).getByRole("button", { name: "Reject" })).toBeDisabled();
    await userEvent.type(reason, " broken signature  ");
    await userEvent.click(within(card).getByRole("button", { name: "Reject" }));
    await waitFor(() =>
      expect(
        within(screen.getByRole("button", { name: "2.0.1" }).closest("tr")!).getByText("rejected"),
      ).toBeInTheDocument(),
    );
    expect(screen.queryByRole("heading", { name: "Reject release" })).toBeNull();
    expect(sent.find((r) => r.url.pathname === "/rest/v1/rpc/reject_desktop_release")?.body).toMatchObject({
      p_reason: "broken signature",
    });
    expect(screen.queryByRole("status", { name: "Critical update" })).toBeNull();
  });

  it("refused changes show 'Operation failed' and leave what is shown", async () => {
    await asTeammate();
    quietErrors();
    await openOn("Updates");
    await userEvent.click(await screen.findByRole("button", { name: "Auto" }));
    await waitFor(() =>
      expect(screen.getAllByRole("alert").some((a) => a.textContent === "Operation failed")).toBe(true),
    );
    expect(stat("Policy")).toHaveTextContent("admin_gated");
    await userEvent.click(
      within(screen.getByRole("button", { name: "2.0.0" }).closest("tr")!).getByRole("button", { name: "Approve" }),
    );
    await waitFor(() => expect(stat("Pending")).toHaveTextContent("2"));
  });

  it("a switch to another account drops the rejection being written for the first", async () => {
    await asDemo();
    const app = await import("../shared");
    await openOn("Updates");
    await userEvent.click(
      within((await screen.findByRole("button", { name: "2.0.1" })).closest("tr")!).getByRole("button", {
        name: "Reject",
      }),
    );
    await userEvent.type(screen.getByPlaceholderText("Reason (required)"), "broken");
    await act(async () => app.useUiStore.setState({ activeAccountId: ids.accounts.B.id }));
    expect(await screen.findByText("No releases detected.")).toBeInTheDocument();
    expect(screen.queryByRole("heading", { name: "Reject release" })).toBeNull();
    expect(screen.queryByPlaceholderText("Reason (required)")).toBeNull();
  });

  it("a failed load reads 'Failed to load update data' with the empty cards", async () => {
    await asDemo();
    await h.svc.switchOn({
      host: "auth",
      path: "/rest/v1/desktop_release_approvals",
      status: 500,
      body: { message: "down" },
    });
    await openOn("Updates");
    expect(await screen.findByText("Failed to load update data")).toBeInTheDocument();
    expect(stat("Current version")).toHaveTextContent("None approved");
    expect(stat("Policy")).toHaveTextContent("Unknown");
    expect(screen.queryByRole("heading", { name: "Update policy" })).toBeNull();
    expect(screen.getByText("No releases detected.")).toBeInTheDocument();
  });
});

describe("SCIM", () => {
  it("rotates the token, shows it once with its countdown, and never keeps it in the cache or the console", async () => {
    await asDemo();
    const logged = [
      vi.spyOn(console, "log"),
      vi.spyOn(console, "error"),
      vi.spyOn(console, "warn"),
      vi.spyOn(console, "info"),
    ];
    await openOn("SCIM");
    expect(await screen.findByText(`https://scim.heathstall.test/v2/${ids.accounts.A.slug}`)).toBeInTheDocument();
    expect(screen.getByText("Enabled")).toBeInTheDocument();
    // The countdown's clock is the test's; everything else runs as usual.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"], shouldAdvanceTime: true });
    fireEvent.click(screen.getByRole("button", { name: "Rotate token" }));
    const note = await screen.findByText(/^New token — copy it now\. Auto-clearing in (60|59)s\.$/);
    const token = note.parentElement!.querySelector("code")!.textContent!;
    expect(token).toMatch(/^scim_[0-9a-f]{64}$/);
    const left = () => Number(/in (\d+)s/.exec(screen.getByText(/^New token/).textContent!)![1]);
    const before = left();
    act(() => vi.advanceTimersByTime(1000));
    expect(left()).toBe(before - 1);
    const cached = JSON.stringify([
      h.client
        .getQueryCache()
        .getAll()
        .map((q) => [q.queryKey, q.state]),
      h.client
        .getMutationCache()
        .getAll()
        .map((m) => m.state),
    ]);
    expect(cached).not.toContain(token);
    for (let s = left(); s > 0; s--) act(() => vi.advanceTimersByTime(1000));
    expect(screen.queryByText(token)).toBeNull();
    expect(screen.getByRole("button", { name: "Rotate token" })).toBeInTheDocument();
    vi.useRealTimers();
    const everything = JSON.stringify([...logged.flatMap((s) => s.mock.calls), h.page.native.logs]);
    expect(everything).not.toContain(token);
  });

  it("copying the token puts it on the clipboard, hides it and shows the note", async () => {
    await asDemo();
    await openOn("SCIM");
    await userEvent.click(await screen.findByRole("button", { name: "Rotate token" }));
    const note = await screen.findByText(/^New token — copy it now/);
    const token = note.parentElement!.querySelector("code")!.textContent!;
    await userEvent.click(within(note.parentElement!).getByRole("button", { name: "Copy" }));
    expect(
      await screen.findByText("Token copied and cleared. Rotate again to reveal a new token."),
    ).toBeInTheDocument();
    expect(screen.queryByText(token)).toBeNull();
    expect(await navigator.clipboard.readText()).toBe(token);
  });

  it("a token revealed for one account is gone on a switch to another, also when the first is chosen again", async () => {
    await asDemo();
    const app = await import("../shared");
    await openOn("SCIM");
    await userEvent.click(await screen.findByRole("button", { name: "Rotate token" }));
    const note = await screen.findByText(/^New token — copy it now/);
    const token = note.parentElement!.querySelector("code")!.textContent!;
    await act(async () => app.useUiStore.setState({ activeAccountId: ids.accounts.B.id }));
    expect(await screen.findByText("SCIM is not provisioned for this account.")).toBeInTheDocument();
    await act(async () => app.useUiStore.setState({ activeAccountId: A }));
    expect(await screen.findByRole("button", { name: "Rotate token" })).toBeEnabled();
    expect(screen.queryByText(/^New token — copy it now/)).toBeNull();
    expect(screen.queryByText(token)).toBeNull();
  });

  it("a refused rotation shows 'Operation failed' and reveals nothing; an account without SCIM says so", async () => {
    await asTeammate();
    quietErrors();
    const view = h.render();
    await h.openTab("SCIM");
    await userEvent.click(await screen.findByRole("button", { name: "Rotate token" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Operation failed");
    expect(screen.getByRole("button", { name: "Rotate token" })).toBeEnabled();
    view.unmount();
    await asDemo();
    h.render(ids.accounts.personal.id);
    await h.openTab("SCIM");
    expect(await screen.findByText("SCIM is not provisioned for this account.")).toBeInTheDocument();
  });
});

describe("Onboarding", () => {
  it("one card per user with the progress and the last activity", async () => {
    await h.svc.insert("desktop_onboarding_status", [
      { user_id: ids.users.viewer.id, step_id: "first_chat", completed: true },
    ]);
    await asDemo();
    await openOn("Onboarding");
    const sam = (await screen.findByText("Sam Taylor")).closest("li")!;
    expect(within(sam).getByRole("progressbar")).toHaveAttribute("aria-valuenow", "50");
    expect(within(sam).getByText("50%")).toBeInTheDocument();
    expect(within(sam).getByText(/^Last active \d{2}\/\d{2}\/\d{4}$/)).toBeInTheDocument();
    const demo = screen.getByText("Demo User").closest("li")!;
    expect(within(demo).getByText("No activity")).toBeInTheDocument();
    expect(within(demo).getByText("0%")).toBeInTheDocument();
    expect(within(screen.getByText("Riley Viewer").closest("li")!).getByText("25%")).toBeInTheDocument();
  });

  it.each([
    { pct: 120, fill: "100", text: "120%" },
    { pct: 33.5, fill: "33.5", text: "34%" },
    { pct: -4, fill: "0", text: "-4%" },
  ])("completion $pct fills $fill% and reads $text", async ({ pct, fill, text }) => {
    await asDemo();
    await h.svc.switchOn({
      host: "auth",
      path: "/rest/v1/rpc/desktop_onboarding_progress",
      status: 200,
      body: [{ user_id: "u-1", display_name: null, completion_pct: pct, last_activity_at: null }],
    });
    await openOn("Onboarding");
    const card = (await screen.findByText("u-1")).closest("li")!;
    expect(within(card).getByRole("progressbar")).toHaveAttribute("aria-valuenow", fill);
    expect(within(card).getByText(text)).toBeInTheDocument();
  });

  it("no entries, or a failed load, read 'No onboarding data available.'", async () => {
    await asTeammate();
    await h.svc.switchOn({
      host: "auth",
      path: "/rest/v1/rpc/desktop_onboarding_progress",
      status: 500,
      body: { message: "down" },
    });
    await openOn("Onboarding");
    expect(await screen.findByText("No onboarding data available.")).toBeInTheDocument();
  });
});

// A load answered after a later one is not shown: the account chosen next, or
// the reload after a later change, keeps what its own answer said.
describe("the newest answer wins", () => {
  const B = ids.accounts.B.id;
  const reads = (path: string, account?: string) => (url: URL, method: string) =>
    method === "GET" &&
    url.pathname === path &&
    (account === undefined || url.searchParams.get("account_id") === `eq.${account}`);
  const late = async (held: ReturnType<typeof holdAnswer>) =>
    act(async () => {
      held.release();
      await settle(20);
    });
  const chooseB = async () => {
    const app = await import("../shared");
    await act(async () => app.useUiStore.setState({ activeAccountId: B }));
  };

  it(
    "Encryption: the first account's answer, arriving after the next account's, is not shown",
    async () => {
      await asDemo();
      const held = holdAnswer(reads("/rest/v1/desktop_chat_settings", A));
      await openOn("Encryption");
      await held.seen;
      await chooseB();
      await waitFor(() => expect(screen.getByRole("button", { name: "Mode 2 — Full E2EE" })).toBeDisabled(), {
        timeout: ENCRYPTION_TIMEOUT_MS,
      });
      await late(held);
      expect(screen.getByRole("button", { name: "Mode 2 — Full E2EE" })).toBeDisabled();
      expect(screen.getByRole("button", { name: "Mode 1 — RLS Only" })).toBeEnabled();
    },
    ENCRYPTION_TIMEOUT_MS,
  );

  it("Gateway: the first account's providers, arriving after the next account's, are not shown", async () => {
    await asDemo();
    const held = holdAnswer(reads("/rest/v1/account_providers", A));
    await openOn("Gateway");
    await held.seen;
    await chooseB();
    await waitFor(() => expect(within(rowWith("Anthropic")).getByText("Enabled")).toBeInTheDocument());
    await late(held);
    expect(screen.queryByText("OpenAI")).toBeNull();
    expect(screen.getAllByRole("row")).toHaveLength(2);
  });

  it("Updates: a release list read before a later change, arriving after that change's, is not shown", async () => {
    await asDemo();
    await openOn("Updates");
    const row = async (version: string) => (await screen.findByRole("button", { name: version })).closest("tr")!;
    const held = holdAnswer(reads("/rest/v1/desktop_release_approvals"));
    await userEvent.click(within(await row("2.0.0")).getByRole("button", { name: "Approve" }));
    await held.seen;
    await userEvent.click(within(await row("2.0.1")).getByRole("button", { name: "Reject" }));
    await userEvent.type(screen.getByPlaceholderText("Reason (required)"), "broken");
    const card = screen.getByRole("heading", { name: "Reject release" }).parentElement!;
    await userEvent.click(within(card).getByRole("button", { name: "Reject" }));
    await waitFor(async () => expect(within(await row("2.0.1")).getByText("rejected")).toBeInTheDocument());
    await late(held);
    expect(within(await row("2.0.1")).getByText("rejected")).toBeInTheDocument();
    expect(within(await row("2.0.0")).getByText("approved")).toBeInTheDocument();
  });

  it("Updates: a policy read before a later change, arriving after that change's, is not shown", async () => {
    await asDemo();
    await openOn("Updates");
    await screen.findByRole("button", { name: "Disabled" });
    const held = holdAnswer(reads("/rest/v1/desktop_update_policy"));
    await userEvent.click(screen.getByRole("button", { name: "Disabled" }));
    await held.seen;
    await userEvent.click(screen.getByRole("button", { name: "Auto" }));
    await waitFor(() => expect(stat("Policy")).toHaveTextContent("auto"));
    await late(held);
    expect(stat("Policy")).toHaveTextContent("auto");
    expect(screen.getByRole("button", { name: "Auto" })).toHaveAttribute("aria-pressed", "true");
  });
});
