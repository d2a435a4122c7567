// One project: its header (name, description, status, Archive) and the tabs
// Files, Members and Chats. The tabs work in the project's own account.
import { Archive } from "lucide-react";
import { useTranslation } from "react-i18next";
import { getUserFromToken, useAccounts } from "../auth";
import { Button, cn } from "../ui";
import { mayManageProject, useArchiveProject, useProjectFiles, type Project } from "./data";
import { ProjectChatsTab } from "./ProjectChatsTab";
import { ProjectFilesTab } from "./ProjectFilesTab";
import { ProjectMembersTab } from "./ProjectMembersTab";
import { ErrorBox, messageOf, Pill } from "./pieces";

export type ProjectTab = "files" | "members" | "chats";

export interface ProjectDetailProps {
  project: Project;
  activeTab: ProjectTab;
  onTabChange: (tab: ProjectTab) => void;
}

export function ProjectDetail({ project, activeTab, onTabChange }: ProjectDetailProps) {
  const { t } = useTranslation();
  const archive = useArchiveProject();
  const files = useProjectFiles(project.id);
  const accounts = useAccounts();
  const role = accounts.data?.find((a) => a.id === project.account_id)?.role;
  const mayArchive = mayManageProject(project, getUserFromToken()?.id, role);
  // a refusal of this project's archiving (not of another one shown before)
  const archiveError =
    archive.isError && archive.variables === project.id ? messageOf(archive.error, "Failed to archive project") : null;
  const tabs: Array<{ id: ProjectTab; label: string }> = [
    { id: "files", label: `Files (${files.data?.length ?? 0})` },
    { id: "members", label: "Members" },
    { id: "chats", label: "Chats" },
  ];

  return (
    <section className="flex h-full min-h-0 flex-col">
      <header className="flex items-start gap-3 border-b border-hs-border px-6 pt-4 pb-3">
        <div className="flex min-w-0 flex-1 flex-col gap-1">
          <div className="flex min-w-0 items-center gap-2">
            <h2 className="truncate text-lg font-semibold text-hs-text">{project.name}</h2>
            <Pill className={project.status === "active" ? "bg-hs-accent/10 text-hs-accent" : undefined}>
              {project.status}
            </Pill>
          </div>
          {project.description && <p className="text-sm text-hs-text-muted">{project.description}</p>}
        </div>
        {project.status === "active" && mayArchive && (
          <Button variant="outline" size="sm" disabled={archive.isPending} onClick={() => archive.mutate(project.id)}>
            <Archive aria-hidden="true" />
            {t("project.archive")}
          </Button>
        )}
      </header>
      {archiveError && (
        <div className="px-6 pt-3">
          <ErrorBox>{archiveError}</ErrorBox>
        </div>
      )}
      <div role="tablist" aria-label="Project" className="flex gap-4 border-b border-hs-border px-6">
        {tabs.map((tab) => (
          <button
            key={tab.id}
            type="button"
            role="tab"
            aria-selected={activeTab === tab.id}
            onClick={() => onTabChange(tab.id)}
            className={cn(
              "-mb-px border-b-2 py-2 text-sm font-medium transition-colors",
              activeTab === tab.id
                ? "border-hs-accent text-hs-text"
                : "border-transparent text-hs-text-muted hover:text-hs-text",
            )}
          >
            {tab.label}
          </button>
        ))}
      </div>
      <div role="tabpanel" className="min-h-0 flex-1 overflow-auto px-6 py-4">
        {activeTab === "files" && <ProjectFilesTab projectId={project.id} accountId={project.account_id} />}
        {activeTab === "members" && <ProjectMembersTab projectId={project.id} accountId={project.account_id} />}
        {activeTab === "chats" && <ProjectChatsTab projectId={project.id} accountId={project.account_id} />}
      </div>
    </section>
  );
}
