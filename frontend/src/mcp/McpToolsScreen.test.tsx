// The MCP tools screen as a user meets it, against a scripted data API and
// hub: its gates, the summary, the checkpoints and their resolution, the
// inspection rules.
import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { devSettings } from "../test/devSettings";
import { until } from "../test/harness";
import { installNative } from "../test/native";
import { ScriptedService, dataApiError, held, storedSession, type Answer } from "../test/scripted";

type AppArea = typeof import("../shared");

const USER = { id: "0b0b0b0b-0000-4000-8000-000000000001", email: "demo@heathstall.test" };
const ACCOUNT = "aaaaaaaa-0000-4000-8000-000000000001";
const HOUR = 3_600_000;

const SUMMARY = "POST /rest/v1/rpc/mcp_hub_admin_summary";
const PENDING = "POST /rest/v1/rpc/mcp_checkpoint_pending";
const RESOLVE = "POST /rest/v1/rpc/resolve_checkpoint";
const RULES = "GET /rest/v1/inspection_rules";

let svc: ScriptedService;
let app: AppArea;
let Screen: typeof import("./McpToolsScreen").default;

const checkpointRow = (id: string, over: Record<string, unknown> = {}) => ({
  id,
  session_id: `sess-${id}-0123456789`,
  agent_id: `desktop-agent-${id}-0123456789`,
  tool_namespace: `ns-${id}`,
  taint_context: {
    tool: "amend_record",
    token: "hs_dev_tok_abc",
    api_token: "seeded-secret-token",
    "X-Api-Key": "hs_key_1",
    upstream: { authorization: "Bearer xyz" },
    arguments: [{ password: "p", record_id: "r9" }],
  },
  status: "pending",
  expires_at: new Date(Date.now() + HOUR).toISOString(),
  created_at: new Date(Date.now() - HOUR).toISOString(),
  ...over,
});

const summaryOf = (namespaces: unknown[], pending: number): Answer => ({
  json: { namespaces, pending_checkpoints: pending },
});

beforeAll(async () => {
  svc = await ScriptedService.start();
});
afterAll(() => svc.stop());
beforeEach(async () => {
  svc.reset();
  vi.resetModules();
  window.__heathstall_settings = Object.freeze({ ...devSettings(), supabaseUrl: svc.origin, mcpHubUrl: svc.origin });
  const native = installNative();
  native.keychain.set("heathstall_oauth_tokens", storedSession(USER));
  await (await import("../auth")).init();
  app = await import("../shared");
  // failures show at once (the retries are the query client's, not the screen's)
  app.queryClient.setDefaultOptions({ queries: { ...app.queryClient.getDefaultOptions().queries, retry: false } });
  Screen = (await import("./McpToolsScreen")).default;
  app.useUiStore.getState().setActiveAccount(ACCOUNT);
  svc.on("GET /health", { json: { status: "ok" } });
  svc.on(
    SUMMARY,
    summaryOf(
      [
        {
          namespace: "clinical-records",
          display_name: "Clinical Records",
          tool_count: 4,
          connection_status: "connected",
        },
      ],
      1,
    ),
  );
  svc.on(PENDING, { json: [checkpointRow("a")] });
  svc.on(RULES, { json: [] });
  svc.on(RESOLVE, { status: 204 });
});
afterEach(() => vi.useRealTimers());

function show(opts: { permission?: boolean; loading?: boolean } = {}) {
  const has = (p: string) => (opts.permission ?? true) && p === "desktop.mcp.view";
  return render(
    <app.QueryProvider>
      <Screen hasPermission={has} permissionsLoading={opts.loading ?? false} />
    </app.QueryProvider>,
  );
}

const item = (ns: string) => screen.getByRole("listitem", { name: `Checkpoint ${ns}` });

describe("the gates", () => {
  it.each([
    { permission: false, loading: false, health: "down", shows: "Access restricted" },
    { permission: false, loading: false, health: "ok", shows: "Access restricted" },
    { permission: false, loading: true, health: "down", shows: "MCP Hub unavailable" },
    { permission: false, loading: true, health: "pending", shows: "loading" },
    { permission: true, loading: false, health: "pending", shows: "loading" },
    { permission: true, loading: false, health: "down", shows: "MCP Hub unavailable" },
    { permission: true, loading: false, health: "ok", shows: "main" },
    { permission: true, loading: true, health: "ok", shows: "loading" },
  ])(
    "permission $permission, permissions loading $loading, hub $health: $shows",
    async ({ permission, loading, health, shows }) => {
      const hold = held<Answer>();
      if (health === "down") svc.on("GET /health", { status: 503, text: "" });
      if (health === "pending") svc.on("GET /health", () => hold.promise);
      show({ permission, loading });
      if (shows === "Access restricted") {
        expect(await screen.findByRole("heading", { name: "Access restricted" })).toBeInTheDocument();
        expect(
          screen.getByText(
            "You do not have permission to view MCP tools. Contact your workspace owner to request access.",
          ),
        ).toBeInTheDocument();
      } else if (shows === "MCP Hub unavailable") {
        expect(await screen.findByRole("heading", { name: "MCP Hub unavailable" })).toBeInTheDocument();
        expect(
          screen.getByText(
            "The MCP Hub at 127.0.0.1 is not responding. Tool management and checkpoint resolution are temporarily unavailable. The hub health probe will retry automatically.",
          ),
        ).toBeInTheDocument();
        expect(screen.queryByText("Pending checkpoints")).toBeNull();
      } else if (shows === "loading") {
        expect(await screen.findByRole("heading", { name: "MCP Tools" })).toBeInTheDocument();
        await screen.findByText("Pending checkpoints");
        // (the rules' own line is gone once they are read)
        await screen.findByText("No active inspection rules for this account.");
        expect(screen.getByText("Loading…")).toBeInTheDocument();
        expect(screen.queryByText("Namespaces")).toBeNull();
      } else {
        expect(await screen.findByText("Namespaces")).toBeInTheDocument();
        await screen.findByText("No active inspection rules for this account.");
        expect(screen.queryByText("Loading…")).toBeNull();
      }
      hold.release({ json: {} });
    },
  );

  it("without an active account: 'No account selected'", async () => {
    app.useUiStore.getState().setActiveAccount(null);
    show();
    expect(await screen.findByRole("heading", { name: "No account selected" })).toBeInTheDocument();
    expect(screen.getByText("Choose a workspace to view its MCP tools.")).toBeInTheDocument();
  });
});

describe("the summary", () => {
  it.each([
    { namespaces: 1, pending: 1, text: "1 namespace · 1 pending checkpoint" },
    { namespaces: 0, pending: 0, text: "0 namespaces · 0 pending checkpoints" },
    { namespaces: 2, pending: 3, text: "2 namespaces · 3 pending checkpoints" },
  ])("$text", async ({ namespaces, pending, text }) => {
    svc.on(
      SUMMARY,
      summaryOf(
        Array.from({ length: namespaces }, (_, i) => ({ namespace: `n${i}` })),
        pending,
      ),
    );
    show();
    expect(await screen.findByText(text)).toBeInTheDocument();
  });

  it("maps each namespace: names, pills, descriptions and tool counts", async () => {
    svc.on(
      SUMMARY,
      summaryOf(
        [
          {
            namespace: "clinical-records",
            display_name: "Clinical Records",
            description: "Patient records",
            tool_count: 4,
            connection_status: "connected",
          },
          { namespace: "web-search", description: "", tool_count: 1, connection_status: "disconnected" },
          { namespace: "plain" },
        ],
        0,
      ),
    );
    show();
    const list = (await screen.findByText("Namespaces")).nextElementSibling as HTMLElement;
    const rows = within(list)
      .getAllByRole("listitem")
      .map((li) => Array.from(li.querySelectorAll("span")).map((s) => s.textContent));
    expect(rows).toEqual([
      ["Clinical Records", "connected", "Patient records", "4 tools"],
      ["web-search", "disconnected", "1 tool"],
      ["plain", "unknown", "0 tools"],
    ]);
    expect(within(list).getByText("connected")).toHaveClass("text-hs-accent");
    expect(within(list).getByText("disconnected")).toHaveClass("text-destructive");
    expect(within(list).getByText("unknown")).toHaveClass("text-hs-text-muted");
  });

  it("no namespaces", async () => {
    svc.on(SUMMARY, summaryOf([], 0));
    show();
    expect(await screen.findByText("No MCP namespaces registered for this account.")).toBeInTheDocument();
  });

  it("'42501' from both procedures reads as empty, with no error", async () => {
    svc.on(SUMMARY, dataApiError("42501", "Permission desktop.mcp.view required", 403));
    svc.on(PENDING, dataApiError("42501", "Permission desktop.mcp.view required", 403));
    show();
    expect(await screen.findByText("0 namespaces · 0 pending checkpoints")).toBeInTheDocument();
    expect(await screen.findByText("No pending checkpoints. All clear.")).toBeInTheDocument();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(svc.to(SUMMARY)[0].body).toEqual({ p_account_id: ACCOUNT });
    expect(svc.to(PENDING)[0].body).toEqual({ p_account_id: ACCOUNT });
  });

  it("other failures show their messages; the checkpoints' box is followed by the empty text; failed rules show theirs", async () => {
    svc.on(SUMMARY, dataApiError("XX000", "summary broke", 500));
    svc.on(PENDING, dataApiError("XX000", "", 500));
    svc.on(RULES, dataApiError("XX000", "rules broke", 500));
    show();
    const alerts = await screen.findAllByRole("alert");
    await waitFor(() =>
      expect(screen.getAllByRole("alert").map((a) => a.textContent)).toEqual([
        "summary broke",
        "Failed to load checkpoints",
      ]),
    );
    expect(alerts.length).toBeGreaterThan(0);
    expect(screen.getByText("No pending checkpoints. All clear.")).toBeInTheDocument();
    expect(await screen.findByText("No active inspection rules for this account.")).toBeInTheDocument();
    expect(screen.queryByText("Namespaces")).toBeNull();
  });
});

describe("inspection rules", () => {
  it("lists the account's enabled rules with their type and severity pills", async () => {
    svc.on(RULES, {
      json: [
        { id: "r1", name: "PII in results", description: null, rule_type: "content", severity: "high", enabled: true },
        { id: "r2", name: "Bulk export", description: "x", rule_type: "egress", severity: "medium", enabled: true },
        { id: "r3", name: "Odd one", description: null, rule_type: "other", severity: "critical", enabled: true },
      ],
    });
    show();
    const high = await screen.findByText("high");
    expect(high).toHaveClass("text-[#bd2c2c]", "bg-[#bd2c2c15]");
    expect(screen.getByText("medium")).toHaveClass("text-[#f59e0b]", "bg-[#f59e0b15]");
    expect(screen.getByText("critical")).toHaveClass("text-[#888]", "bg-[#88888815]");
    expect(screen.getByText("egress")).toBeInTheDocument();
    const q = svc.to(RULES)[0].query;
    expect(Object.fromEntries(q)).toEqual({
      select: "id,name,description,rule_type,severity,enabled",
      account_id: `eq.${ACCOUNT}`,
      enabled: "eq.true",
      order: "rule_type.asc",
    });
  });
});

describe("checkpoints", () => {
  it("shows agent, session, times and, on Details, the taint context masked; a context that is no object shows {}", async () => {
    svc.on(PENDING, { json: [checkpointRow("a"), checkpointRow("b", { taint_context: ["not", "an", "object"] })] });
    show();
    const a = await screen.findByRole("listitem", { name: "Checkpoint ns-a" });
    expect(within(a).getByText("Agent: desktop-agen... · Session: sess-a-0...")).toBeInTheDocument();
    expect(
      within(a).getByText(/^Created: \d\d\/\d\d\/\d{4}, \d\d:\d\d:\d\d · Expires: \d\d\/\d\d\/\d{4}, \d\d:\d\d:\d\d$/),
    ).toBeInTheDocument();
    await userEvent.click(within(a).getByRole("button", { name: "Details" }));
    const context = within(a).getByRole("heading", { name: "Taint context" }).nextElementSibling!;
    expect(JSON.parse(context.textContent!)).toEqual({
      tool: "amend_record",
      token: "••••••",
      api_token: "••••••",
      "X-Api-Key": "••••••",
      upstream: { authorization: "••••••" },
      arguments: [{ password: "••••••", record_id: "r9" }],
    });
    for (const secret of ["hs_dev_tok_abc", "seeded-secret-token", "hs_key_1"])
      expect(document.body.innerHTML).not.toContain(secret);
    await userEvent.click(within(a).getByRole("button", { name: "Collapse" }));
    expect(within(a).queryByText("Taint context")).toBeNull();
    const b = item("ns-b");
    await userEvent.click(within(b).getByRole("button", { name: "Details" }));
    expect(within(b).getByRole("heading", { name: "Taint context" }).nextElementSibling!.textContent).toBe("{}");
  });

  it("an expired checkpoint shows '(expired)' and cannot be resolved", async () => {
    svc.on(PENDING, { json: [checkpointRow("a", { expires_at: new Date(Date.now() - 1000).toISOString() })] });
    show();
    const a = await screen.findByRole("listitem", { name: "Checkpoint ns-a" });
    expect(within(a).getByText("(expired)")).toHaveClass("text-destructive");
    expect(within(a).queryByText(/Expires:/)).toBeNull();
    expect(within(a).getByRole("button", { name: "Approve" })).toBeDisabled();
    expect(within(a).getByRole("button", { name: "Reject" })).toBeDisabled();
  });

  it.each([
    { typed: "", button: "Approve", approved: true, reason: "Approved" },
    { typed: "   ", button: "Reject", approved: false, reason: "Rejected" },
    { typed: "  ok  ", button: "Approve", approved: true, reason: "ok" },
    { typed: " no, not now ", button: "Reject", approved: false, reason: "no, not now" },
  ])("$button with reason '$typed' sends '$reason'; the item leaves", async ({ typed, button, approved, reason }) => {
    show();
    const a = await screen.findByRole("listitem", { name: "Checkpoint ns-a" });
    if (typed) await userEvent.type(within(a).getByPlaceholderText("Reason (optional)"), typed);
    svc.on(PENDING, { json: [] });
    await userEvent.click(within(a).getByRole("button", { name: button }));
    await waitFor(() => expect(screen.queryByRole("listitem", { name: "Checkpoint ns-a" })).toBeNull());
    expect(svc.to(RESOLVE).map((r) => r.body)).toEqual([
      { p_checkpoint_id: "a", p_approved: approved, p_reason: reason },
    ]);
    expect(screen.getByText("No pending checkpoints. All clear.")).toBeInTheDocument();
    // the summary was fetched again too
    expect(svc.to(SUMMARY).length).toBeGreaterThanOrEqual(2);
  });

  it("after a successful resolution both buttons stay disabled while the item is still listed", async () => {
    show();
    const a = await screen.findByRole("listitem", { name: "Checkpoint ns-a" });
    await userEvent.click(within(a).getByRole("button", { name: "Approve" }));
    await until(() => svc.to(PENDING).length >= 2);
    await waitFor(() => expect(within(item("ns-a")).getByRole("button", { name: "Approve" })).toBeDisabled());
    expect(within(item("ns-a")).getByRole("button", { name: "Reject" })).toBeDisabled();
    await userEvent.click(within(item("ns-a")).getByRole("button", { name: "Reject" }));
    expect(svc.to(RESOLVE)).toHaveLength(1);
  });

  it("a refusal shows its message and the item stays, usable again; the error stays with its checkpoint when the list reorders", async () => {
    svc.on(PENDING, { json: [checkpointRow("a"), checkpointRow("b")] });
    svc.on(RESOLVE, (r) =>
      (r.body as { p_checkpoint_id: string }).p_checkpoint_id === "b"
        ? dataApiError("P0001", "Checkpoint already resolved")
        : dataApiError("P0001", ""),
    );
    show();
    const b = await screen.findByRole("listitem", { name: "Checkpoint ns-b" });
    await userEvent.type(within(b).getByPlaceholderText("Reason (optional)"), "typed for b");
    await userEvent.click(within(b).getByRole("button", { name: "Reject" }));
    expect(await within(b).findByRole("alert")).toHaveTextContent("Checkpoint already resolved");
    await waitFor(() => expect(within(item("ns-b")).getByRole("button", { name: "Reject" })).toBeEnabled());
    // the list comes back in another order: state follows the checkpoint, not the position
    svc.on(PENDING, { json: [checkpointRow("b"), checkpointRow("a")] });
    await act(() => app.queryClient.refetchQueries({ queryKey: ["mcp-checkpoints"] }));
    await waitFor(() =>
      expect(
        screen.getAllByRole("listitem", { name: /^Checkpoint / }).map((li) => li.getAttribute("aria-label")),
      ).toEqual(["Checkpoint ns-b", "Checkpoint ns-a"]),
    );
    expect(within(item("ns-b")).getByRole("alert")).toHaveTextContent("Checkpoint already resolved");
    expect(within(item("ns-b")).getByPlaceholderText("Reason (optional)")).toHaveValue("typed for b");
    expect(within(item("ns-a")).queryByRole("alert")).toBeNull();
    await userEvent.click(within(item("ns-a")).getByRole("button", { name: "Approve" }));
    expect(await within(item("ns-a")).findByRole("alert")).toHaveTextContent("Resolution failed");
  });

  it("a slow poll answered after a resolution does not bring the item back", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    show();
    const a = await screen.findByRole("listitem", { name: "Checkpoint ns-a" });
    // the next poll is held: it read the list before the resolution
    const slow = held<Answer>();
    svc.on(PENDING, () => slow.promise);
    await act(() => vi.advanceTimersByTimeAsync(15_000));
    await until(() => svc.to(PENDING).length === 2);
    svc.on(PENDING, { json: [] });
    await userEvent.click(within(a).getByRole("button", { name: "Approve" }));
    await until(() => screen.queryByRole("listitem", { name: "Checkpoint ns-a" }) === null);
    slow.release({ json: [checkpointRow("a")] });
    await new Promise((r) => setTimeout(r, 50));
    expect(screen.queryByRole("listitem", { name: "Checkpoint ns-a" })).toBeNull();
    expect(svc.to(PENDING)).toHaveLength(3);
  });
});
