// The projects screen against the development service: what the user sees
// and what each action sends.
import { configure, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it } from "vitest";
import { devServiceForFile } from "../test/devservice";
import { loadPage, watchRequests, type SentRequest } from "../test/page";

// every answer comes from the development service, slow on a busy machine
configure({ asyncUtilTimeout: 10_000 });

const svc = devServiceForFile();
let app: typeof import("../shared");
let Screen: typeof import("./ProjectsScreen").default;
let sent: SentRequest[];
let page: Awaited<ReturnType<typeof loadPage>>;
const A = svc.ids.accounts.A.id;
const alpha: string = svc.ids.projects.alpha.id;

beforeEach(async () => {
  await svc.reset();
  page = await loadPage(svc);
  await page.signInAs("demo");
  app = await import("../shared");
  app.queryClient.setDefaultOptions({ queries: { ...app.queryClient.getDefaultOptions().queries, retry: false } });
  app.useUiStore.getState().setActiveAccount(A);
  Screen = (await import("./ProjectsScreen")).default;
  // the detail view is loaded when first shown; loaded here, so that finding it does not wait for the import
  await import("./ProjectDetail");
  sent = watchRequests();
});

const writes = (table: string) =>
  sent.filter((r) => r.method === "POST" && r.url.pathname === `/rest/v1/${table}`).map((r) => r.body);
const open = () =>
  render(
    <app.QueryProvider>
      <Screen />
    </app.QueryProvider>,
  );

async function selectProject(name: string) {
  await userEvent.click(await screen.findByRole("button", { name: new RegExp(`^${name}`) }));
  return screen.findByRole("heading", { level: 2, name });
}

async function setFlag(flags: Record<string, boolean>) {
  const r = await fetch(`${svc.origins.auth}/__dev/flags`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(flags),
  });
  expect(r.ok).toBe(true);
}

describe("the list and the create form", () => {
  it("lists the projects with their status; nothing selected at first", async () => {
    await svc.insert("desktop_projects", {
      account_id: A,
      owner_id: svc.ids.users.demo.id,
      name: "Old ward",
      status: "archived",
      updated_at: "2020-01-01T00:00:00Z",
    });
    await svc.insert("desktop_projects", {
      account_id: A,
      owner_id: svc.ids.users.demo.id,
      name: "Paused work",
      status: "paused",
      updated_at: "2019-01-01T00:00:00Z",
    });
    open();
    expect(screen.getByRole("heading", { name: "Projects" })).toBeInTheDocument();
    const list = await screen.findByRole("list");
    await waitFor(() => expect(within(list).getAllByRole("button")).toHaveLength(4));
    expect(
      within(list)
        .getAllByRole("button")
        .map((b) => b.textContent),
    ).toEqual(["Clinical Notes AssistantActive", "Sam's ResearchActive", "Old wardArchived", "Paused workActive"]);
    expect(screen.getByText("Select a project to view its details")).toBeInTheDocument();
    // neither active nor archived: listed as "Active", no Archive button
    await selectProject("Paused work");
    expect(screen.getByText("paused")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Archive" })).toBeNull();
  });

  it("creates with the name and prompt trimmed, once for a double Enter; selects it and closes the form", async () => {
    open();
    await userEvent.click(screen.getByRole("button", { name: "New project" }));
    const name = screen.getByPlaceholderText("Project name");
    expect(name).toHaveFocus();
    expect(screen.getByRole("button", { name: "Create project" })).toBeDisabled();
    await userEvent.type(name, "   ");
    expect(screen.getByRole("button", { name: "Create project" })).toBeDisabled();
    await userEvent.keyboard("{Enter}");
    expect(writes("desktop_projects")).toEqual([]);
    await userEvent.type(name, "Ward rounds  ");
    await userEvent.type(screen.getByPlaceholderText("System prompt (optional)"), "  Answer briefly.  ");
    fireEvent.keyDown(name, { key: "Enter" });
    fireEvent.keyDown(name, { key: "Enter" });
    await screen.findByRole("heading", { level: 2, name: "Ward rounds" });
    expect(writes("desktop_projects")).toEqual([
      {
        account_id: A,
        owner_id: svc.ids.users.demo.id,
        name: "Ward rounds",
        description: null,
        system_prompt: "Answer briefly.",
      },
    ]);
    expect(screen.queryByPlaceholderText("Project name")).toBeNull();
    expect(screen.getByText("active")).toBeInTheDocument();

    // a blank prompt is sent as null
    await userEvent.click(screen.getByRole("button", { name: "New project" }));
    expect(screen.getByPlaceholderText("Project name")).toHaveValue("");
    await userEvent.type(screen.getByPlaceholderText("System prompt (optional)"), "   ");
    await userEvent.type(screen.getByPlaceholderText("Project name"), "No prompt{Enter}");
    await screen.findByRole("heading", { level: 2, name: "No prompt" });
    expect(writes("desktop_projects")[1]).toMatchObject({ name: "No prompt", system_prompt: null });
  });

  it.each([
    {
      body: { code: "42501", message: "new row violates row-level security policy" },
      shown: "new row violates row-level security policy",
    },
    { body: { code: "XX000", message: "" }, shown: "Failed to create project" },
  ])("a refused creation shows '$shown' and keeps the form", async ({ body, shown }) => {
    await svc.switchOn({
      host: "auth",
      method: "POST",
      path: "/rest/v1/desktop_projects",
      status: 403,
      body,
      times: 1,
    });
    open();
    await userEvent.click(screen.getByRole("button", { name: "New project" }));
    await userEvent.type(screen.getByPlaceholderText("Project name"), "Refused{Enter}");
    expect(await screen.findByRole("alert")).toHaveTextContent(shown);
    expect(screen.getByPlaceholderText("Project name")).toHaveValue("Refused");
  });

  it("without an account the plus button is disabled", async () => {
    app.useUiStore.getState().setActiveAccount(null);
    open();
    expect(screen.getByRole("button", { name: "New project" })).toBeDisabled();
  });
});

describe("a project's details", () => {
  it("archives without asking; the button goes and the list says Archived", async () => {
    open();
    await selectProject("Clinical Notes Assistant");
    await userEvent.click(screen.getByRole("button", { name: "Archive" }));
    await waitFor(() => expect(screen.queryByRole("button", { name: "Archive" })).toBeNull());
    expect(screen.getByText("archived")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /^Clinical Notes Assistant/ })).toHaveTextContent("Archived");
    expect(sent.filter((r) => r.method === "PATCH").map((r) => [r.url.search, r.body])).toEqual([
      [`?id=eq.${alpha}&select=id`, { status: "archived" }],
    ]);
  });

  it("Archive is offered only to the project's owner and the account's administrators", async () => {
    await page.signInAs("teammate");
    open();
    // the teammate contributes to this one
    await selectProject("Clinical Notes Assistant");
    await screen.findByRole("tab", { name: "Files (1)" });
    expect(screen.queryByRole("button", { name: "Archive" })).toBeNull();
    // and owns this one
    await selectProject("Sam's Research");
    expect(await screen.findByRole("button", { name: "Archive" })).toBeEnabled();
  });

  it("an archiving the service carries out on no row says so, and the project stays active", async () => {
    await svc.switchOn({
      host: "auth",
      method: "PATCH",
      path: "/rest/v1/desktop_projects",
      status: 200,
      body: [],
      times: 1,
    });
    open();
    await selectProject("Clinical Notes Assistant");
    await userEvent.click(await screen.findByRole("button", { name: "Archive" }));
    expect(await screen.findByRole("alert")).toHaveTextContent(
      "The project was not archived: only its owner or an administrator of its account may archive it.",
    );
    expect(screen.getByRole("button", { name: "Archive" })).toBeEnabled();
    expect(screen.getByRole("button", { name: /^Clinical Notes Assistant/ })).toHaveTextContent("Active");
  });

  it("files: counted on the tab; a passing and a blocked upload, the same file twice; failure texts", async () => {
    open();
    await selectProject("Clinical Notes Assistant");
    await screen.findByRole("tab", { name: "Files (1)" });
    expect(await screen.findByText("care-guidelines.md")).toBeInTheDocument();
    const chooser = screen.getByLabelText("Project file") as HTMLInputElement;
    expect(chooser.accept).toBe(".pdf,.docx,.txt,.md,.csv,.json,.png,.jpg,.jpeg,.webp,.gif");
    const file = new File(["ward notes\n"], "ward.md", { type: "text/markdown" });
    await userEvent.upload(chooser, file);
    await screen.findByRole("tab", { name: "Files (2)" });
    expect(chooser.value).toBe("");
    await userEvent.upload(chooser, file);
    await screen.findByRole("tab", { name: "Files (3)" });
    expect(screen.getAllByText("ward.md")).toHaveLength(2);
    expect(screen.getAllByText("11 B · text/markdown · pass")).toHaveLength(2);
    expect(screen.queryByRole("alert")).toBeNull();

    await userEvent.upload(chooser, new File(["x\nHS-VERDICT: BLOCK\n"], "secret.md", { type: "text/markdown" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("dev-marker-block");
    // the chooser's filter can be set aside ("All files"); the file checks still refuse
    await userEvent
      .setup({ applyAccept: false })
      .upload(chooser, new File(["x"], "run.exe", { type: "application/x-msdownload" }));
    await waitFor(() =>
      expect(screen.getByRole("alert")).toHaveTextContent("File type application/x-msdownload is not supported"),
    );
    // the gateway down: the upload throws, its message shows
    await svc.switchOn({ host: "gateway", path: "/analyse", status: 502, body: "bad gateway", times: 1 });
    await userEvent.upload(chooser, file);
    await waitFor(() => expect(screen.getByRole("alert")).toHaveTextContent(/returned 502$/));
    expect(screen.getByRole("tab", { name: "Files (3)" })).toBeInTheDocument();
    expect((await svc.log({ host: "gateway", path: "/analyse" })).length).toBe(4);
    expect(screen.getByRole("button", { name: "Upload" })).toBeEnabled();
  });

  it("members: the id invited trimmed, the role kept; spaces only leave the button disabled; a refusal shows", async () => {
    open();
    await selectProject("Clinical Notes Assistant");
    await userEvent.click(screen.getByRole("tab", { name: "Members" }));
    // members are named from the project's account
    expect(await screen.findByText("Sam Taylor")).toBeInTheDocument();
    expect(screen.getByText("sam.taylor@heathstall.test")).toBeInTheDocument();
    expect(screen.queryByText(`${svc.ids.users.teammate.id.slice(0, 12)}...`)).toBeNull();
    // its tooltip names the member, never by the id
    const sam = screen.getByText("Sam Taylor").parentElement!;
    expect(sam).toHaveAttribute("title", "Sam Taylor · sam.taylor@heathstall.test");
    expect(document.querySelector(`[title*="${svc.ids.users.teammate.id}"]`)).toBeNull();
    const field = screen.getByPlaceholderText("User UUID");
    const invite = screen.getByRole("button", { name: "Invite Members" });
    await userEvent.type(field, "   ");
    expect(invite).toBeDisabled();
    await userEvent.clear(field);
    await userEvent.type(field, `  ${svc.ids.users.viewer.id}  `);
    await userEvent.selectOptions(screen.getByRole("combobox", { name: "Role" }), "viewer");
    await userEvent.click(invite);
    expect(await screen.findByText("Riley Viewer")).toBeInTheDocument();
    expect(screen.getAllByText("viewer")).toHaveLength(1);
    expect(field).toHaveValue("");
    expect(screen.getByRole("combobox", { name: "Role" })).toHaveValue("viewer");
    expect(writes("desktop_project_members")).toEqual([
      { project_id: alpha, user_id: svc.ids.users.viewer.id, role: "viewer", invited_by: svc.ids.users.demo.id },
    ]);

    await userEvent.type(field, "not-a-uuid{Enter}");
    expect(await screen.findByRole("alert")).toHaveTextContent(/uuid/i);
    expect(field).toHaveValue("not-a-uuid");
  });

  it("chats: '42703' reads as no chats", async () => {
    await setFlag({ projectChatsUndefined: true });
    open();
    await selectProject("Clinical Notes Assistant");
    await userEvent.click(screen.getByRole("tab", { name: "Chats" }));
    expect(await screen.findByText("No project chats yet.")).toBeInTheDocument();
  });

  it("chats: 'Start' with the project's members chosen; a failed addition shows and a second press adds only it to the one chat, then opens it", async () => {
    const navigations: unknown[] = [];
    const onNavigate = (e: Event) => navigations.push((e as CustomEvent).detail);
    window.addEventListener(app.NAVIGATE_EVENT, onNavigate);
    try {
      open();
      await selectProject("Clinical Notes Assistant");
      // the tab stays when switching projects
      await userEvent.click(screen.getByRole("tab", { name: "Chats" }));
      await selectProject("Sam's Research");
      await selectProject("Clinical Notes Assistant");
      expect(screen.getByRole("tab", { name: "Chats" })).toHaveAttribute("aria-selected", "true");
      const row = await screen.findByRole("button", { name: /^Guideline review/ });
      expect(row.textContent).toMatch(/\d{2}\/\d{2}\/\d{4}$/);

      await userEvent.click(screen.getByRole("button", { name: "Start team chat" }));
      const title = screen.getByPlaceholderText("Chat title…");
      expect(title).toHaveFocus();
      const members = within(screen.getByRole("list", { name: "Members" }));
      const teammate = await members.findByRole("button", { name: /Sam Taylor/ });
      expect(teammate).toHaveAttribute("aria-pressed", "true");
      expect(teammate).toHaveTextContent("✓");
      const viewer = members.getByRole("button", { name: /Riley Viewer/ });
      expect(viewer).toHaveAttribute("aria-pressed", "false");
      await userEvent.click(viewer);
      expect(screen.getByRole("button", { name: "Start" })).toBeDisabled();
      await userEvent.type(title, "  Handover  ");

      await svc.switchOn({
        host: "auth",
        method: "POST",
        path: "/rest/v1/desktop_chat_members",
        status: 500,
        body: { code: "XX000", message: "member store unavailable" },
        times: 1,
      });
      await userEvent.click(screen.getByRole("button", { name: "Start" }));
      expect(await screen.findByRole("alert")).toHaveTextContent("member store unavailable");
      expect(screen.getByPlaceholderText("Chat title…")).toBeInTheDocument();
      expect(navigations).toEqual([]);

      await userEvent.click(screen.getByRole("button", { name: "Start" }));
      await waitFor(() => expect(navigations).toEqual(["team-chat"]));
      expect(screen.queryByPlaceholderText("Chat title…")).toBeNull();
      const chats = writes("desktop_chats");
      expect(chats).toEqual([
        { account_id: A, owner_id: svc.ids.users.demo.id, title: "Handover", is_team_chat: true, project_id: alpha },
      ]);
      const chatId = app.useUiStore.getState().activeChatId;
      const added = writes("desktop_chat_members") as Array<{ chat_id: string; user_id: string; role: string }>;
      // two at once, one of them refused; then only the refused one again
      expect(
        added
          .slice(0, 2)
          .map((m) => m.user_id)
          .sort(),
      ).toEqual([svc.ids.users.teammate.id, svc.ids.users.viewer.id].sort());
      expect(added).toHaveLength(3);
      expect(added.every((m) => m.chat_id === chatId && m.role === "contributor")).toBe(true);
      const rows = await fetch(`${svc.origins.auth}/rest/v1/desktop_chat_members?chat_id=eq.${chatId}&select=user_id`, {
        headers: {
          apikey: svc.settings().supabaseAnonKey,
          Authorization: `Bearer ${await (await import("../auth")).getAccessToken()}`,
        },
      }).then((r) => r.json() as Promise<Array<{ user_id: string }>>);
      expect(rows.map((r) => r.user_id).sort()).toEqual([svc.ids.users.teammate.id, svc.ids.users.viewer.id].sort());
      await screen.findByRole("button", { name: /^Handover\b/ });
    } finally {
      window.removeEventListener(app.NAVIGATE_EVENT, onNavigate);
    }
  });

  it.each([
    {
      label: "has left the account",
      user: () => svc.ids.users.outsider.id,
      setup: async () => undefined,
    },
    {
      label: "is suspended",
      user: () => svc.ids.users.viewer.id,
      setup: () =>
        svc.insert(
          "accounts_memberships",
          {
            user_id: svc.ids.users.viewer.id,
            account_id: A,
            account_role: "viewer",
            suspended_at: new Date().toISOString(),
          },
          "user_id,account_id",
        ),
    },
  ])(
    "chats: a project member who $label is not chosen and is named as not added; 'Start' opens the chat",
    async ({ user, setup }) => {
      await svc.insert("desktop_project_members", {
        project_id: alpha,
        user_id: user(),
        role: "contributor",
        invited_by: svc.ids.users.demo.id,
      });
      await setup();
      const navigations: unknown[] = [];
      const onNavigate = (e: Event) => navigations.push((e as CustomEvent).detail);
      window.addEventListener(app.NAVIGATE_EVENT, onNavigate);
      try {
        open();
        await selectProject("Clinical Notes Assistant");
        await userEvent.click(screen.getByRole("tab", { name: "Chats" }));
        await userEvent.click(screen.getByRole("button", { name: "Start team chat" }));
        const members = within(screen.getByRole("list", { name: "Members" }));
        // the project's members are chosen once both lists have loaded, after the list is drawn
        await waitFor(() =>
          expect(members.getByRole("button", { name: /Sam Taylor/ })).toHaveAttribute("aria-pressed", "true"),
        );
        expect(await screen.findByRole("note")).toHaveTextContent(
          `Not active in the account, so not added: ${user().slice(0, 12)}...`,
        );
        await userEvent.type(screen.getByPlaceholderText("Chat title…"), "Ward round");
        await userEvent.click(screen.getByRole("button", { name: "Start" }));
        await waitFor(() => expect(navigations).toEqual(["team-chat"]));
        expect((writes("desktop_chat_members") as Array<{ user_id: string }>).map((m) => m.user_id)).toEqual([
          svc.ids.users.teammate.id,
        ]);
      } finally {
        window.removeEventListener(app.NAVIGATE_EVENT, onNavigate);
      }
    },
  );

  it("chats: a failed creation shows its message; the second press makes the one chat", async () => {
    await svc.switchOn({
      host: "auth",
      method: "POST",
      path: "/rest/v1/desktop_chats",
      status: 500,
      body: { code: "XX000", message: "" },
      times: 1,
    });
    open();
    await selectProject("Clinical Notes Assistant");
    await userEvent.click(screen.getByRole("tab", { name: "Chats" }));
    await userEvent.click(screen.getByRole("button", { name: "Start team chat" }));
    await userEvent.type(screen.getByPlaceholderText("Chat title…"), "Retry");
    await userEvent.click(screen.getByRole("button", { name: "Start" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Failed to start chat");
    await userEvent.click(screen.getByRole("button", { name: "Start" }));
    await waitFor(() => expect(screen.queryByPlaceholderText("Chat title…")).toBeNull());
    expect(writes("desktop_chats")).toHaveLength(2);
    const { body } = {
      body: await fetch(`${svc.origins.auth}/rest/v1/desktop_chats?project_id=eq.${alpha}&title=eq.Retry&select=id`, {
        headers: {
          apikey: svc.settings().supabaseAnonKey,
          Authorization: `Bearer ${await (await import("../auth")).getAccessToken()}`,
        },
      }).then((r) => r.json() as Promise<unknown[]>),
    };
    expect(body).toHaveLength(1);
  });
});
