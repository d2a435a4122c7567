import { lazy } from "react";

export {
  useProjects,
  useProjectMembers,
  useProjectFiles,
  useProjectChats,
  useCreateProject,
  useAddProjectMember,
  useArchiveProject,
  useCreateProjectChat,
  type Project,
  type ProjectMember,
  type ProjectFile,
  type ProjectChat,
  type ProjectRole,
} from "./data";

export const ProjectsScreen = lazy(() => import("./ProjectsScreen"));
