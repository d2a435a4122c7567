// The audit log screen against the development service (its 100,000 seeded
// entries of account A): nothing searched on open, day bounds in UTC whatever
// the local zone, text sent as typed, failures that keep what was shown.
import { fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { URLSearchParams } from "node:url";
import { afterAll, beforeEach, describe, expect, it } from "vitest";
import { devServiceForFile } from "../test/devservice";
import { loadPage } from "../test/page";

const svc = devServiceForFile();
const A = svc.ids.accounts.A.id;
let Screen: typeof import("./AuditLogScreen").default;
let app: typeof import("../shared");

const ZONE = process.env.TZ;

// A fresh page in the given local time zone, signed in as the demo user with account A active.
async function open(tz?: string) {
  if (tz) process.env.TZ = tz;
  else if (ZONE === undefined) delete process.env.TZ;
  else process.env.TZ = ZONE;
  const page = await loadPage(svc);
  await page.signInAs("demo");
  app = await import("../shared");
  Screen = (await import("./AuditLogScreen")).default;
  app.useUiStore.getState().setActiveAccount(A);
}

afterAll(async () => {
  if (ZONE === undefined) delete process.env.TZ;
  else process.env.TZ = ZONE;
});
beforeEach(async () => {
  await svc.reset();
});

const auditReads = () => svc.log({ host: "auth", method: "GET", path: "/rest/v1/audit_logs" });
// the service logs a request once it has answered it
async function readsUntil(n: number) {
  for (;;) {
    const reads = await auditReads();
    if (reads.length >= n) return reads;
    await new Promise((r) => setTimeout(r, 20));
  }
}
const rows = () => screen.queryAllByRole("row").slice(1);
const cells = () =>
  rows().map((r) =>
    within(r)
      .getAllByRole("cell")
      .map((c) => c.textContent),
  );
const search = () => userEvent.click(screen.getByRole("button", { name: "Search" }));
const INTRO = "Set your filters and press Search to load audit entries.";

describe("the audit log", () => {
  it("fetches nothing when it opens or when filters and the account change; Search needs an account", async () => {
    await open();
    render(<Screen />);
    expect(screen.getByRole("heading", { name: "Audit Log" })).toBeInTheDocument();
    expect(screen.getByText(INTRO)).toBeInTheDocument();
    await userEvent.type(screen.getByPlaceholderText("e.g. usage_exported"), "login");
    app.useUiStore.getState().setActiveAccount(svc.ids.accounts.B.id);
    await new Promise((r) => setTimeout(r, 100));
    expect(await auditReads()).toEqual([]);
    app.useUiStore.getState().setActiveAccount(null);
    expect(await screen.findByRole("button", { name: "Search" })).toBeDisabled();
  });

  it("without filters shows the newest 200 entries, newest first", async () => {
    await open();
    render(<Screen />);
    await search();
    await screen.findByRole("table");
    expect(rows()).toHaveLength(200);
    const [read] = await readsUntil(1);
    expect(read.query).toBe(
      `select=id%2Cevent_type%2Cuser_id%2Cresource_type%2Cdescription%2Ccreated_at&account_id=eq.${A}&order=created_at.desc&limit=200`,
    );
  });

  it.each(["America/Los_Angeles", "Pacific/Kiritimati"])(
    "in %s, one day's bounds are that day in UTC; times are shown in local time",
    async (tz) => {
      await open(tz);
      render(<Screen />);
      const day = "2025-03-14";
      await userEvent.type(screen.getByPlaceholderText("e.g. usage_exported"), "day_edge_probe");
      fireEvent.change(screen.getByLabelText("From"), { target: { value: day } });
      fireEvent.change(screen.getByLabelText("To"), { target: { value: day } });
      expect(screen.getByLabelText("From")).toHaveValue(day);
      expect(screen.getByLabelText("To")).toHaveValue(day);
      await search();
      await screen.findByRole("table");
      const [read] = await readsUntil(1);
      const q = new URLSearchParams(read.query);
      expect(q.getAll("created_at")).toEqual(["gte.2025-03-14T00:00:00.000Z", "lte.2025-03-14T23:59:59.999Z"]);
      expect(q.get("event_type")).toBe("eq.day_edge_probe");
      const local = new Intl.DateTimeFormat("en-GB", {
        timeZone: tz,
        day: "2-digit",
        month: "2-digit",
        year: "numeric",
        hour: "2-digit",
        minute: "2-digit",
        second: "2-digit",
        hourCycle: "h23",
      });
      const edges = ["2025-03-14T23:59:59.999Z", "2025-03-14T12:00:00.000Z", "2025-03-14T00:00:00.000Z"];
      expect(cells().map((c) => c[0])).toEqual(edges.map((t) => local.format(Date.parse(t))));
      expect(cells()[0][1]).toBe("day_edge_probe");
      // emptying a day removes its bound
      fireEvent.change(screen.getByLabelText("To"), { target: { value: "" } });
      await search();
      const [, again] = await readsUntil(2);
      expect(new URLSearchParams(again.query).getAll("created_at")).toEqual(["gte.2025-03-14T00:00:00.000Z"]);
    },
  );

  it("sends the event type as typed: a trailing space matches nothing", async () => {
    await open();
    render(<Screen />);
    await userEvent.type(screen.getByPlaceholderText("e.g. usage_exported"), "day_edge_probe ");
    await userEvent.type(screen.getByPlaceholderText("UUID"), svc.ids.users.demo.id);
    await search();
    expect(await screen.findByText("No audit entries match the current filters.")).toBeInTheDocument();
    const q = new URLSearchParams((await readsUntil(1))[0].query);
    expect(q.get("event_type")).toBe("eq.day_edge_probe ");
    expect(q.get("user_id")).toBe(`eq.${svc.ids.users.demo.id}`);
  });

  it("an entry without a description shows '-'", async () => {
    await svc.insert("audit_logs", {
      account_id: A,
      event_type: "no_description_probe",
      description: null,
      created_at: "2025-12-01T09:00:00.000Z",
    });
    await open();
    render(<Screen />);
    await userEvent.type(screen.getByPlaceholderText("e.g. usage_exported"), "no_description_probe");
    await search();
    await screen.findByRole("table");
    expect(cells()).toEqual([[expect.any(String), "no_description_probe", "-"]]);
  });

  it.each([
    {
      name: "with the service's message",
      body: { code: "XX000", message: "The audit store is unavailable" },
      text: "The audit store is unavailable",
    },
    { name: "without a message", body: {}, text: "Failed to fetch audit log" },
  ])(
    "a failed first search keeps the intro text; a failed later search keeps the rows ($name)",
    async ({ body, text }) => {
      await open();
      render(<Screen />);
      await svc.switchOn({ host: "auth", path: "/rest/v1/audit_logs", status: 500, body, times: 1 });
      await search();
      expect(await screen.findByRole("alert")).toHaveTextContent(text);
      expect(screen.getByText(INTRO)).toBeInTheDocument();
      expect(screen.getByRole("button", { name: "Search" })).toBeEnabled();

      await userEvent.type(screen.getByPlaceholderText("e.g. usage_exported"), "day_edge_probe");
      await search();
      await screen.findByRole("table");
      expect(screen.queryByRole("alert")).toBeNull();
      expect(rows()).toHaveLength(5);

      await svc.switchOn({ host: "auth", path: "/rest/v1/audit_logs", status: 500, body, times: 1 });
      await userEvent.clear(screen.getByPlaceholderText("e.g. usage_exported"));
      await search();
      expect(await screen.findByRole("alert")).toHaveTextContent(text);
      expect(rows()).toHaveLength(5);
    },
  );
});
