// The admin panel and its people tabs (Team, Invitations, Devices) as a user
// meets them, against the development service.
import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { panelForFile } from "../test/adminPanel";
import { settle } from "../test/native";
import { holdAnswer, watchRequests } from "../test/page";

const h = panelForFile();
const ids = h.svc.ids;

const asDemo = () => h.page.signInAs("demo");
const asTeammate = () => h.page.signInAs("teammate");
const TABS = [
  "Team",
  "Gateway",
  "Audit",
  "Monitoring",
  "Updates",
  "Encryption",
  "Invitations",
  "Devices",
  "SCIM",
  "Onboarding",
];
const rowWith = (text: string | RegExp) => screen.getByText(text).closest("tr") as HTMLElement;
// Members missing from the account's directory are shown by their ids: two
// more members of A, with ids of their own (the seeded users' ids share their
// first 12 characters).
const NEWBIE = "ab12cd34-ef56-4000-8000-0000000000a1";
const NOVICE = "9f8e7d6c-5b4a-4000-8000-0000000000b2";
async function newMembers() {
  await h.svc.insert("auth.users", [
    { id: NEWBIE, email: "newbie@heathstall.test", name: "Newbie" },
    { id: NOVICE, email: "novice@heathstall.test", name: "Novice" },
  ]);
  await h.svc.insert("accounts_memberships", [
    { account_id: ids.accounts.A.id, user_id: NEWBIE, account_role: "viewer" },
    { account_id: ids.accounts.A.id, user_id: NOVICE, account_role: "member" },
  ]);
  await h.svc.switchOn({ host: "auth", path: "/rest/v1/rpc/get_account_members", status: 200, body: [] });
}
const idLabel = (id: string) => `${id.slice(0, 12)}…`;
const memberRow = async (id: string) => (await screen.findByText(idLabel(id))).closest("tr") as HTMLElement;
const bulkCard = () =>
  screen.getByRole("heading", { name: "Bulk invite via CSV" }).parentElement!.parentElement as HTMLElement;

describe("the panel", () => {
  it("without an active account shows only 'No active account selected.'", async () => {
    await asDemo();
    h.render(null);
    expect(screen.getByText("No active account selected.")).toBeInTheDocument();
    expect(screen.queryAllByRole("tab")).toEqual([]);
  });

  it("a member holding the permission sees all ten tabs, starting on Team", async () => {
    await asTeammate();
    h.render();
    expect(screen.getByRole("heading", { name: "Admin Panel", level: 1 })).toBeInTheDocument();
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(TABS);
    expect(screen.getByRole("tab", { name: "Team" })).toHaveAttribute("aria-selected", "true");
    expect(await screen.findByRole("heading", { name: "Team Management" })).toBeInTheDocument();
  });
});

describe("Team", () => {
  it("an owner's row shows 'Owner' and no actions; the others a role select and Suspend and Remove", async () => {
    await asDemo();
    await newMembers();
    h.render();
    const viewer = await memberRow(NEWBIE);
    const owner = rowWith("Owner");
    expect(within(owner).queryByRole("button")).toBeNull();
    expect(within(owner).queryByRole("combobox")).toBeNull();
    expect(within(viewer).getByRole("combobox")).toHaveValue("viewer");
    expect(
      within(viewer)
        .getAllByRole("option")
        .map((o) => o.textContent),
    ).toEqual(["Manager", "Member", "Viewer"]);
    expect(
      within(viewer)
        .getAllByRole("button")
        .map((b) => b.textContent),
    ).toEqual(["Suspend", "Remove"]);
  });

  it("the first account's member list, arriving after the next account's, is not shown", async () => {
    await asDemo();
    const app = await import("../shared");
    const held = holdAnswer(
      (url, method) =>
        method === "GET" &&
        url.pathname === "/rest/v1/accounts_memberships" &&
        url.searchParams.get("account_id") === `eq.${ids.accounts.A.id}` &&
        !url.searchParams.has("user_id"),
    );
    h.render();
    await held.seen;
    await act(async () => app.useUiStore.setState({ activeAccountId: ids.accounts.B.id }));
    expect(await screen.findByText("Bailey Brook")).toBeInTheDocument();
    await act(async () => {
      held.release();
      await settle(20);
    });
    expect(screen.getByText("Bailey Brook")).toBeInTheDocument();
    expect(screen.getAllByRole("row")).toHaveLength(3);
  });

  it("a refused role change shows 'Operation failed' and the old role again", async () => {
    await asTeammate();
    await newMembers();
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    h.render();
    await userEvent.selectOptions(within(await memberRow(NEWBIE)).getByRole("combobox"), "manager");
    expect(await screen.findByRole("alert")).toHaveTextContent("Operation failed");
    await waitFor(async () => expect(within(await memberRow(NEWBIE)).getByRole("combobox")).toHaveValue("viewer"));
    expect(errors.mock.calls.map((c) => c[0])).toContain("Admin operation failed:");
  });

  it("a role change by the owner is written and shown", async () => {
    await asDemo();
    await newMembers();
    h.render();
    await userEvent.selectOptions(within(await memberRow(NEWBIE)).getByRole("combobox"), "manager");
    await waitFor(async () => expect(within(await memberRow(NEWBIE)).getByRole("combobox")).toHaveValue("manager"));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("Suspend and Remove ask first, naming the first 8 characters of the id; no does nothing", async () => {
    await asDemo();
    await newMembers();
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    h.render();
    const short = NEWBIE.slice(0, 8);
    await memberRow(NEWBIE);
    const sent = watchRequests();
    await userEvent.click(within(await memberRow(NEWBIE)).getByRole("button", { name: "Suspend" }));
    await userEvent.click(within(await memberRow(NEWBIE)).getByRole("button", { name: "Remove" }));
    expect(confirm.mock.calls).toEqual([
      [`Suspend user ${short}…? They will lose access until reinstated.`],
      [`Remove user ${short}…? This action cannot be undone.`],
    ]);
    expect(sent.filter((r) => r.url.pathname.startsWith("/rest/v1/rpc/desktop_"))).toEqual([]);
    confirm.mockReturnValue(true);
    await userEvent.click(within(await memberRow(NEWBIE)).getByRole("button", { name: "Remove" }));
    await waitFor(() => expect(screen.queryByText(idLabel(NEWBIE))).toBeNull());
    await userEvent.click(within(await memberRow(NOVICE)).getByRole("button", { name: "Suspend" }));
    await waitFor(() => expect(sent.some((r) => r.url.pathname === "/rest/v1/rpc/desktop_suspend_member")).toBe(true));
    // Suspended, the member keeps the membership and stays listed.
    expect(await memberRow(NOVICE)).toBeInTheDocument();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("invitations: a malformed address is refused unsent; a good one is sent trimmed and reported until the next", async () => {
    await asDemo();
    h.render();
    const field = await screen.findByRole("textbox", { name: "Email address" });
    const sent = watchRequests();
    await userEvent.type(field, "ada@heathstall{Enter}");
    expect(await screen.findByText("Please enter a valid email address")).toBeInTheDocument();
    expect(sent.filter((r) => r.url.pathname.includes("/invite"))).toEqual([]);
    await userEvent.clear(field);
    await userEvent.type(field, "  ada@heathstall.test  ");
    await userEvent.selectOptions(screen.getByRole("combobox", { name: "Role" }), "viewer");
    await userEvent.click(screen.getByRole("button", { name: "Invite" }));
    expect(await screen.findByText("Invitation sent successfully.")).toBeInTheDocument();
    expect(field).toHaveValue("");
    expect(sent.find((r) => r.url.pathname === "/api/desktop/members/invite")?.body).toEqual({
      account_id: ids.accounts.A.id,
      email: "ada@heathstall.test",
      role: "viewer",
    });
    // The same address again: the service's own text, and the success line goes.
    await userEvent.type(field, "ada@heathstall.test{Enter}");
    expect(await screen.findByText("An invitation for ada@heathstall.test is already pending")).toBeInTheDocument();
    expect(screen.queryByText("Invitation sent successfully.")).toBeNull();
  });

  it("an empty field cannot invite", async () => {
    await asDemo();
    h.render();
    await userEvent.type(await screen.findByRole("textbox", { name: "Email address" }), "   ");
    expect(screen.getByRole("button", { name: "Invite" })).toBeDisabled();
  });
});

describe("Invitations", () => {
  const csv = (text: string, name = "people.csv") => new File([text], name, { type: "text/csv" });

  it("previews a CSV, sends its valid rows and reports the counts", async () => {
    await asDemo();
    h.render();
    await h.openTab("Invitations");
    await screen.findByRole("heading", { name: "Bulk invite via CSV" });
    expect(
      within(bulkCard()).getByText("Upload a CSV with columns: email, display_name, role. Maximum 1 MB."),
    ).toBeInTheDocument();
    await userEvent.upload(
      screen.getByLabelText("CSV file"),
      csv("email,display_name,role\nada@heathstall.test,Ada,member\nbroken,Nobody,member\n"),
    );
    expect(screen.getByRole("button", { name: "people.csv" })).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Preview" }));
    const table = await within(bulkCard()).findByRole("table");
    expect(within(table).getByText("ada@heathstall.test")).toBeInTheDocument();
    expect(within(table).getByLabelText("valid")).toBeInTheDocument();
    expect(within(table).getByText("Invalid email address")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Preview" })).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Send 1 invitations" }));
    expect(await screen.findByText("1 invited · 0 skipped · 1 failed")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Select CSV" })).toBeInTheDocument();
  });

  it("a preview without valid rows cannot be sent; one without rows hides Preview until cleared", async () => {
    await asDemo();
    h.render();
    await h.openTab("Invitations");
    await userEvent.upload(
      await screen.findByLabelText("CSV file"),
      csv(`email,display_name,role\n${ids.users.teammate.email},Sam,member\n`),
    );
    await userEvent.click(screen.getByRole("button", { name: "Preview" }));
    expect(await screen.findByRole("button", { name: "Send 0 invitations" })).toBeDisabled();
    await userEvent.click(within(bulkCard()).getByRole("button", { name: "Cancel" }));
    expect(screen.getByRole("button", { name: "Preview" })).toBeInTheDocument();
    await userEvent.upload(screen.getByLabelText("CSV file"), csv("email,display_name,role\n", "empty.csv"));
    await userEvent.click(screen.getByRole("button", { name: "Preview" }));
    await waitFor(() => expect(screen.queryByRole("button", { name: "Preview" })).toBeNull());
    expect(screen.queryByRole("button", { name: /^Send/ })).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Clear" }));
    expect(screen.getByRole("button", { name: "Select CSV" })).toBeInTheDocument();
  });

  it("a switch to another account drops the file and preview of the first: nothing previewed for one is sent to the other", async () => {
    await asDemo();
    const sent = watchRequests();
    const app = await import("../shared");
    h.render();
    await h.openTab("Invitations");
    await userEvent.upload(
      await screen.findByLabelText("CSV file"),
      csv("email,display_name,role\nada@heathstall.test,Ada,member\n"),
    );
    await userEvent.click(screen.getByRole("button", { name: "Preview" }));
    expect(await screen.findByRole("button", { name: "Send 1 invitations" })).toBeEnabled();
    await act(async () => app.useUiStore.setState({ activeAccountId: ids.accounts.B.id }));
    expect(await screen.findByRole("button", { name: "Select CSV" })).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: /^Send/ })).toBeNull();
    expect(screen.queryByText("ada@heathstall.test")).toBeNull();
    expect(sent.filter((r) => r.url.pathname.endsWith("/bulk-invite") && !r.url.searchParams.has("preview"))).toEqual(
      [],
    );
  });

  it("a CSV over 1 MB is refused when Preview is pressed", async () => {
    await asDemo();
    h.render();
    await h.openTab("Invitations");
    await userEvent.upload(await screen.findByLabelText("CSV file"), csv("x".repeat(1024 * 1024 + 1), "big.csv"));
    await userEvent.click(screen.getByRole("button", { name: "Preview" }));
    expect(await screen.findByText("CSV file exceeds 1 MB limit")).toBeInTheDocument();
  });

  it("lists invitations with their actions; a cancel refreshes the list, a refused resend shows its text", async () => {
    await asDemo();
    const first = h.render();
    await h.openTab("Invitations");
    const pending = (await screen.findByText("new.hire@heathstall.test")).closest("tr")!;
    const expired = rowWith("late.joiner@heathstall.test");
    const accepted = rowWith(ids.users.viewer.email);
    expect(
      within(pending)
        .getAllByRole("button")
        .map((b) => b.textContent),
    ).toEqual(["Cancel"]);
    expect(
      within(expired)
        .getAllByRole("button")
        .map((b) => b.textContent),
    ).toEqual(["Resend"]);
    expect(within(accepted).queryByRole("button")).toBeNull();
    expect(within(accepted).getByText("accepted")).toHaveClass("text-hs-text-muted");
    expect(within(expired).getByText(/^\d{2}\/\d{2}\/\d{4}$/)).toBeInTheDocument();
    await userEvent.click(within(pending).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByText("new.hire@heathstall.test")).toBeNull());

    first.unmount();
    await asTeammate();
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    h.render();
    await h.openTab("Invitations");
    await userEvent.click(
      within((await screen.findByText("late.joiner@heathstall.test")).closest("tr")!).getByRole("button", {
        name: "Resend",
      }),
    );
    expect(await screen.findByRole("alert")).toHaveTextContent("Operation failed");
  });
});

describe("Devices", () => {
  it("lists the account's sessions; revoking another device refreshes the list", async () => {
    await asDemo();
    h.render();
    await h.openTab("Devices");
    const sam = (await screen.findByText("Sam's Laptop")).closest("li")!;
    expect(within(sam).getByText(/^macOS · v1\.9\.7 · Last seen \d{2}\/\d{2}\/\d{4}$/)).toBeInTheDocument();
    await userEvent.click(within(sam).getByRole("button", { name: "Revoke" }));
    await waitFor(() => expect(screen.queryByText("Sam's Laptop")).toBeNull());
    expect(h.page.auth.isAuthenticated()).toBe(true);
  });

  it("marks this program's own session as this device, by its token's session, and leaves out a version never recorded", async () => {
    await asDemo();
    const { sessionId } = await h.page.session();
    const seen = "2026-12-01T10:00:00Z";
    const card = { device_name: "HeathStall Desktop on vm", platform: "Linux", created_at: seen, last_seen: seen };
    // Two cards of the same name; the answer does not say which is this one.
    await h.svc.switchOn({
      host: "app",
      method: "GET",
      path: "/api/desktop/sessions",
      status: 200,
      body: {
        sessions: [
          { ...card, session_id: "5e551011-0000-4000-8000-000000000099", app_version: "1.9.6" },
          { ...card, session_id: sessionId, app_version: null },
        ],
      },
    });
    h.render();
    await h.openTab("Devices");
    await screen.findByText("Linux · v1.9.6 · Last seen 01/12/2026");
    const cards = screen.getAllByText("HeathStall Desktop on vm").map((name) => name.closest("li")!);
    expect(cards.map((c) => within(c).queryByText("This device") !== null)).toEqual([false, true]);
    expect(within(cards[1]).getByText("Linux · Last seen 01/12/2026")).toBeInTheDocument();
  });

  it("a member sees no sessions (the service answers them to administrators only)", async () => {
    await asTeammate();
    h.render();
    await h.openTab("Devices");
    expect(await screen.findByText("No active device sessions.")).toBeInTheDocument();
  });
});
