// The projects' queries and changes against the development service: what
// each sends, what the lists hold, what each change refreshes.
import { renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { devServiceForFile } from "../test/devservice";
import { pageForFile, watchRequests, type SentRequest } from "../test/page";

type Data = typeof import("./data");

const svc = devServiceForFile();
const page = pageForFile(svc, "demo");
let data: Data;
let app: typeof import("../shared");
let sent: SentRequest[];
const A = svc.ids.accounts.A.id;
const alpha: string = svc.ids.projects.alpha.id;

beforeAll(async () => {
  app = await import("../shared");
  data = await import("./data");
});
beforeEach(() => {
  app.queryClient.clear();
  app.queryClient.setDefaultOptions({ queries: { ...app.queryClient.getDefaultOptions().queries, retry: false } });
  sent = watchRequests();
});

const wrapper = ({ children }: { children: ReactNode }) => <app.QueryProvider>{children}</app.QueryProvider>;
const writes = (table: string) =>
  sent
    .filter((r) => r.method !== "GET" && r.url.pathname === `/rest/v1/${table}`)
    .map((r) => ({ method: r.method, body: r.body, query: r.url.search }));

const setFlag = (projectChatsUndefined: boolean) => svc.flags({ projectChatsUndefined });

describe("queries", () => {
  it("reads the projects the user may read, of every account, newest change first", async () => {
    // the demo user owns account A (whose projects it reads) and is a member of B
    await svc.insert("desktop_projects", {
      account_id: svc.ids.accounts.B.id,
      owner_id: svc.ids.users.demo.id,
      name: "Brook matter",
      updated_at: "2020-01-01T00:00:00Z",
    });
    const { result } = renderHook(() => data.useProjects(A), { wrapper });
    await waitFor(() => expect(result.current.isSuccess).toBe(true));
    expect(result.current.data!.map((p) => p.name)).toEqual([
      "Clinical Notes Assistant",
      "Sam's Research",
      "Brook matter",
    ]);
    expect(Object.keys(result.current.data![0])).toEqual([
      "id",
      "account_id",
      "owner_id",
      "name",
      "description",
      "status",
      "created_at",
      "updated_at",
    ]);
    const read = sent.find((r) => r.url.pathname === "/rest/v1/desktop_projects")!;
    expect(Object.fromEntries(read.url.searchParams)).toEqual({
      select: "id,account_id,owner_id,name,description,status,created_at,updated_at",
      order: "updated_at.desc",
    });
  });

  it("reads a project's members, files and chats", async () => {
    const { result } = renderHook(
      () => ({
        members: data.useProjectMembers(alpha),
        files: data.useProjectFiles(alpha),
        chats: data.useProjectChats(alpha),
      }),
      { wrapper },
    );
    await waitFor(() =>
      expect(result.current.members.isSuccess && result.current.files.isSuccess && result.current.chats.isSuccess).toBe(
        true,
      ),
    );
    expect(result.current.members.data!.map((m) => [m.user_id, m.role])).toEqual([
      [svc.ids.users.teammate.id, "contributor"],
    ]);
    expect(result.current.files.data!.map((f) => f.filename)).toEqual(["care-guidelines.md"]);
    expect(result.current.chats.data!.map((c) => c.id)).toEqual([
      (svc.ids.chats as { projectChat: string }).projectChat,
    ]);
    const query = (table: string) =>
      Object.fromEntries(sent.find((r) => r.url.pathname === `/rest/v1/${table}`)!.url.searchParams);
    expect(query("desktop_project_files")).toEqual({
      select: "id,project_id,uploader_id,filename,size_bytes,mime_type,scan_status,created_at",
      project_id: `eq.${alpha}`,
      order: "created_at.desc",
    });
    expect(query("desktop_chats")).toEqual({
      select: "id,title,is_team_chat,created_at,updated_at",
      project_id: `eq.${alpha}`,
      order: "updated_at.desc",
    });
  });

  it("a service without project chats ('42703') gives no chats; other errors fail", async () => {
    await setFlag(true);
    const { result } = renderHook(() => data.useProjectChats(alpha), { wrapper });
    await waitFor(() => expect(result.current.isSuccess).toBe(true));
    expect(result.current.data).toEqual([]);
    await svc.switchOn({
      host: "auth",
      path: "/rest/v1/desktop_chats",
      status: 500,
      body: { code: "XX000", message: "broken" },
    });
    const failed = renderHook(() => data.useProjectChats("90000000-0000-4000-8000-0000000000ff"), { wrapper });
    await waitFor(() => expect(failed.result.current.isError).toBe(true));
  });
});

describe("changes", () => {
  it("creates a project: blank optional texts become null; the project lists are refreshed", async () => {
    const { result } = renderHook(() => ({ list: data.useProjects(A), create: data.useCreateProject() }), { wrapper });
    await waitFor(() => expect(result.current.list.isSuccess).toBe(true));
    const made = await result.current.create.mutateAsync({
      accountId: A,
      name: "Ward rounds",
      systemPrompt: "Answer briefly.",
    });
    expect(Object.keys(made)).toEqual(["id", "name"]);
    await result.current.create.mutateAsync({
      accountId: A,
      name: "Blank prompt",
      description: "",
      systemPrompt: "   ",
    });
    expect(writes("desktop_projects").map((w) => w.body)).toEqual([
      {
        account_id: A,
        owner_id: svc.ids.users.demo.id,
        name: "Ward rounds",
        description: null,
        system_prompt: "Answer briefly.",
      },
      { account_id: A, owner_id: svc.ids.users.demo.id, name: "Blank prompt", description: null, system_prompt: null },
    ]);
    await waitFor(() =>
      expect(result.current.list.data!.map((p) => p.name)).toEqual([
        "Blank prompt",
        "Ward rounds",
        "Clinical Notes Assistant",
        "Sam's Research",
      ]),
    );
    expect(result.current.list.data![0].status).toBe("active");
  });

  it("adds a member, archives, and starts a project chat, each with its payload and refreshes", async () => {
    const { result } = renderHook(
      () => ({
        members: data.useProjectMembers(alpha),
        chats: data.useProjectChats(alpha),
        add: data.useAddProjectMember(),
        archive: data.useArchiveProject(),
        chat: data.useCreateProjectChat(),
      }),
      { wrapper },
    );
    await waitFor(() => expect(result.current.members.isSuccess && result.current.chats.isSuccess).toBe(true));
    await result.current.add.mutateAsync({ projectId: alpha, userId: svc.ids.users.viewer.id, role: "viewer" });
    await waitFor(() => expect(result.current.members.data).toHaveLength(2));
    const made = await result.current.chat.mutateAsync({ accountId: A, projectId: alpha });
    expect(made.title).toBe("Project Chat");
    await waitFor(() => expect(result.current.chats.data!.map((c) => c.id)).toContain(made.id));
    await result.current.archive.mutateAsync(alpha);
    expect(writes("desktop_project_members").map((w) => w.body)).toEqual([
      { project_id: alpha, user_id: svc.ids.users.viewer.id, role: "viewer", invited_by: svc.ids.users.demo.id },
    ]);
    expect(writes("desktop_chats").map((w) => w.body)).toEqual([
      { account_id: A, owner_id: svc.ids.users.demo.id, title: "Project Chat", is_team_chat: true, project_id: alpha },
    ]);
    expect(writes("desktop_projects")).toEqual([
      { method: "PATCH", body: { status: "archived" }, query: `?id=eq.${alpha}&select=id` },
    ]);
    const after = renderHook(() => data.useProjects(A), { wrapper });
    await waitFor(() => expect(after.result.current.data?.[0].status).toBe("archived"));
  });

  it("archiving a project the user may not change fails with the reason and changes nothing", async () => {
    // the teammate contributes to the project but neither owns it nor administers the account
    await page.signInAs("teammate");
    const { result } = renderHook(() => data.useArchiveProject(), { wrapper });
    await expect(result.current.mutateAsync(alpha)).rejects.toThrow(
      "The project was not archived: only its owner or an administrator of its account may archive it.",
    );
    const [row] = await svc.rows("demo", "desktop_projects", `id=eq.${alpha}&select=status`);
    expect(row).toEqual({ status: "active" });
    expect(
      data.mayManageProject({ owner_id: svc.ids.users.demo.id, account_id: A }, svc.ids.users.teammate.id, "member"),
    ).toBe(false);
    expect(
      data.mayManageProject(
        { owner_id: svc.ids.users.teammate.id, account_id: A },
        svc.ids.users.teammate.id,
        "member",
      ),
    ).toBe(true);
    expect(
      data.mayManageProject({ owner_id: svc.ids.users.demo.id, account_id: A }, svc.ids.users.teammate.id, "manager"),
    ).toBe(true);
  });

  it("without a signed-in user the changes that need one fail with 'Not authenticated' and send nothing", async () => {
    await page.auth.signOut();
    sent.length = 0;
    const { result } = renderHook(
      () => ({ project: data.useCreateProject(), add: data.useAddProjectMember(), chat: data.useCreateProjectChat() }),
      { wrapper },
    );
    await expect(result.current.project.mutateAsync({ accountId: A, name: "x" })).rejects.toThrow(
      /^Not authenticated$/,
    );
    await expect(
      result.current.add.mutateAsync({ projectId: alpha, userId: svc.ids.users.viewer.id, role: "viewer" }),
    ).rejects.toThrow(/^Not authenticated$/);
    await expect(result.current.chat.mutateAsync({ accountId: A, projectId: alpha, title: "t" })).rejects.toThrow(
      /^Not authenticated$/,
    );
    expect(sent.filter((r) => r.url.pathname.startsWith("/rest/v1/"))).toEqual([]);
    vi.restoreAllMocks();
  });
});
