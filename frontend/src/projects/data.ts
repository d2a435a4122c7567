// Projects over the data API: the projects the user may read, a project's
// members, files and team chats, and the changes the projects screen makes.
// The service's row rules decide what each user reads and writes.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { DATA_API_ERRORS, TABLES, getUserFromToken, supabase } from "../auth";

export interface Project {
  id: string;
  account_id: string;
  owner_id: string;
  name: string;
  description: string | null;
  status: string;
  created_at: string;
  updated_at: string;
}

export interface ProjectMember {
  project_id: string;
  user_id: string;
  role: string;
  invited_by: string | null;
  invited_at: string;
}

export interface ProjectFile {
  id: string;
  project_id: string;
  uploader_id: string;
  filename: string;
  size_bytes: number;
  mime_type: string | null;
  scan_status: string | null;
  created_at: string;
}

export interface ProjectChat {
  id: string;
  title: string;
  is_team_chat: boolean;
  created_at: string;
  updated_at: string | null;
}

export type ProjectRole = "contributor" | "viewer";

export interface CreateProjectArgs {
  accountId: string;
  name: string;
  description?: string;
  systemPrompt?: string;
}

export interface AddProjectMemberArgs {
  projectId: string;
  userId: string;
  role: ProjectRole;
}

export interface CreateProjectChatArgs {
  accountId: string;
  projectId: string;
  title?: string;
}

export const PROJECT_CHAT_TITLE = "Project Chat";
export const ARCHIVE_REFUSED_TEXT =
  "The project was not archived: only its owner or an administrator of its account may archive it.";

// Whether the user may change a project (archive it): its owner, and the
// owners and managers of its account. The service decides; this only keeps
// the screens from offering what it refuses.
export function mayManageProject(
  project: Pick<Project, "owner_id" | "account_id">,
  userId: string | null | undefined,
  accountRole: string | null | undefined,
): boolean {
  return (!!userId && project.owner_id === userId) || accountRole === "owner" || accountRole === "manager";
}

function currentUserId(): string {
  const user = getUserFromToken();
  if (!user) throw new Error("Not authenticated");
  return user.id;
}

// A blank optional text is sent as null.
const orNull = (value: string | undefined): string | null =>
  value === undefined || value.trim() === "" ? null : value;

export function useProjects(accountId: string | null | undefined) {
  return useQuery({
    queryKey: ["desktop-projects", accountId],
    queryFn: async ({ signal }): Promise<Project[]> => {
      const { data, error } = await supabase
        .from(TABLES.desktopProjects)
        .select("id, account_id, owner_id, name, description, status, created_at, updated_at")
        .order("updated_at", { ascending: false })
        .abortSignal(signal);
      if (error) throw error;
      return (data ?? []) as Project[];
    },
    enabled: !!accountId,
  });
}

export function useProjectMembers(projectId: string | null | undefined) {
  return useQuery({
    queryKey: ["desktop-project-members", projectId],
    queryFn: async ({ signal }): Promise<ProjectMember[]> => {
      const { data, error } = await supabase
        .from(TABLES.desktopProjectMembers)
        .select("project_id, user_id, role, invited_by, invited_at")
        .eq("project_id", projectId as string)
        .abortSignal(signal);
      if (error) throw error;
      return (data ?? []) as ProjectMember[];
    },
    enabled: !!projectId,
  });
}

export function useProjectFiles(projectId: string | null | undefined) {
  return useQuery({
    queryKey: ["desktop-project-files", projectId],
    queryFn: async ({ signal }): Promise<ProjectFile[]> => {
      const { data, error } = await supabase
        .from(TABLES.desktopProjectFiles)
        .select("id, project_id, uploader_id, filename, size_bytes, mime_type, scan_status, created_at")
        .eq("project_id", projectId as string)
        .order("created_at", { ascending: false })
        .abortSignal(signal);
      if (error) throw error;
      return (data ?? []) as ProjectFile[];
    },
    enabled: !!projectId,
  });
}

// A service without project chats answers "42703" (undefined column): no chats.
export function useProjectChats(projectId: string | null | undefined) {
  return useQuery({
    queryKey: ["project-chats", projectId],
    queryFn: async ({ signal }): Promise<ProjectChat[]> => {
      const { data, error } = await supabase
        .from(TABLES.desktopChats)
        .select("id, title, is_team_chat, created_at, updated_at")
        .eq("project_id", projectId as string)
        .order("updated_at", { ascending: false })
        .abortSignal(signal);
      if (error?.code === DATA_API_ERRORS.undefinedColumn) return [];
      if (error) throw error;
      return (data ?? []) as ProjectChat[];
    },
    enabled: !!projectId,
  });
}

export function useCreateProject() {
  const client = useQueryClient();
  return useMutation<{ id: string; name: string }, Error, CreateProjectArgs>({
    mutationFn: async ({ accountId, name, description, systemPrompt }) => {
      const ownerId = currentUserId();
      const { data, error } = await supabase
        .from(TABLES.desktopProjects)
        .insert({
          account_id: accountId,
          owner_id: ownerId,
          name,
          description: orNull(description),
          system_prompt: orNull(systemPrompt),
        })
        .select("id, name")
        .single();
      if (error) throw error;
      return data as { id: string; name: string };
    },
    onSuccess: () => client.invalidateQueries({ queryKey: ["desktop-projects"] }),
  });
}

export function useAddProjectMember() {
  const client = useQueryClient();
  return useMutation<void, Error, AddProjectMemberArgs>({
    mutationFn: async ({ projectId, userId, role }) => {
      const invitedBy = currentUserId();
      const { error } = await supabase
        .from(TABLES.desktopProjectMembers)
        .insert({ project_id: projectId, user_id: userId, role, invited_by: invitedBy });
      if (error) throw error;
    },
    onSuccess: (_data, { projectId }) => client.invalidateQueries({ queryKey: ["desktop-project-members", projectId] }),
  });
}

export function useArchiveProject() {
  const client = useQueryClient();
  return useMutation<void, Error, string>({
    mutationFn: async (projectId) => {
      // A change the row rules refuse changes no row and reports no error: count what changed.
      const { data, error } = await supabase
        .from(TABLES.desktopProjects)
        .update({ status: "archived" })
        .eq("id", projectId)
        .select("id");
      if (error) throw error;
      if ((data ?? []).length === 0) throw new Error(ARCHIVE_REFUSED_TEXT);
    },
    onSuccess: () => client.invalidateQueries({ queryKey: ["desktop-projects"] }),
  });
}

export function useCreateProjectChat() {
  const client = useQueryClient();
  return useMutation<{ id: string; title: string }, Error, CreateProjectChatArgs>({
    mutationFn: async ({ accountId, projectId, title }) => {
      const ownerId = currentUserId();
      const { data, error } = await supabase
        .from(TABLES.desktopChats)
        .insert({
          account_id: accountId,
          owner_id: ownerId,
          title: title || PROJECT_CHAT_TITLE,
          is_team_chat: true,
          project_id: projectId,
        })
        .select("id, title")
        .single();
      if (error) throw error;
      return data as { id: string; title: string };
    },
    onSuccess: (_data, { projectId }) =>
      Promise.all([
        client.invalidateQueries({ queryKey: ["project-chats", projectId] }),
        client.invalidateQueries({ queryKey: ["desktop-chats"] }),
      ]).then(() => undefined),
  });
}
