// The projects screen: the projects the user may read on the left, with the
// create form; the selected project's details on the right.
import { FilePlus, Folder, Plus } from "lucide-react";
import { Suspense, lazy, useEffect, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { useUiStore } from "../shared";
import { Button, Input, Textarea, cn } from "../ui";
import { useCreateProject, useProjects } from "./data";
import type { ProjectTab } from "./ProjectDetail";
import { EmptyState, ErrorBox, messageOf } from "./pieces";

// The detail view (with the file checks behind its uploads) loads when a project is first selected.
const ProjectDetail = lazy(() => import("./ProjectDetail").then((m) => ({ default: m.ProjectDetail })));

function CreateProjectForm({ accountId, onCreated }: { accountId: string; onCreated: (id: string) => void }) {
  const create = useCreateProject();
  const [name, setName] = useState("");
  const [prompt, setPrompt] = useState("");
  const [error, setError] = useState<string | null>(null);
  // Set at once, so that a second Enter before the next render sends nothing.
  const busy = useRef(false);
  const nameRef = useRef<HTMLInputElement>(null);
  useEffect(() => nameRef.current?.focus(), []);

  const disabled = name.trim() === "" || create.isPending;

  const submit = async () => {
    if (busy.current || name.trim() === "") return;
    busy.current = true;
    setError(null);
    try {
      const trimmed = prompt.trim();
      const made = await create.mutateAsync({
        accountId,
        name: name.trim(),
        systemPrompt: trimmed === "" ? undefined : trimmed,
      });
      setName("");
      setPrompt("");
      onCreated(made.id);
    } catch (err) {
      setError(messageOf(err, "Failed to create project"));
    } finally {
      busy.current = false;
    }
  };

  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    if (!disabled) void submit();
  };
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Enter") return;
    e.preventDefault();
    if (!disabled) void submit();
  };

  return (
    <form className="flex flex-col gap-2 border-b border-hs-border px-3 py-3" onSubmit={onSubmit}>
      <div className="flex items-center gap-1.5">
        <Input
          ref={nameRef}
          className="h-8"
          placeholder="Project name"
          value={name}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={onKeyDown}
        />
        <Button type="submit" size="icon" aria-label="Create project" disabled={disabled}>
          <FilePlus aria-hidden="true" />
        </Button>
      </div>
      <Textarea
        rows={2}
        className="resize-none text-sm"
        placeholder="System prompt (optional)"
        value={prompt}
        onChange={(e) => setPrompt(e.target.value)}
      />
      {error && <ErrorBox>{error}</ErrorBox>}
    </form>
  );
}

export default function ProjectsScreen() {
  const { t } = useTranslation();
  const accountId = useUiStore((s) => s.activeAccountId);
  const projects = useProjects(accountId);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [tab, setTab] = useState<ProjectTab>("files");
  const [creating, setCreating] = useState(false);

  const list = projects.data ?? [];
  const selected = list.find((p) => p.id === selectedId) ?? null;

  return (
    <section className="flex h-full min-h-0">
      <aside className="flex w-[260px] shrink-0 flex-col border-r border-hs-border">
        <header className="flex items-center justify-between px-3 py-3">
          <h1 className="text-sm font-semibold text-hs-text">{t("sidebar.projects")}</h1>
          <Button
            variant="ghost"
            size="icon-sm"
            aria-label="New project"
            disabled={!accountId}
            onClick={() => setCreating(true)}
          >
            <Plus aria-hidden="true" />
          </Button>
        </header>
        {creating && accountId && (
          <CreateProjectForm
            accountId={accountId}
            onCreated={(id) => {
              setSelectedId(id);
              setCreating(false);
            }}
          />
        )}
        <div className="min-h-0 flex-1 overflow-auto p-2">
          {projects.isLoading ? (
            <p className="px-2 py-2 text-sm text-hs-text-muted">{t("common.loading")}</p>
          ) : list.length === 0 ? (
            <EmptyState icon={Folder}>No projects yet. Create one to get started.</EmptyState>
          ) : (
            <ul className="flex flex-col gap-0.5">
              {list.map((p) => (
                <li key={p.id}>
                  <button
                    type="button"
                    aria-current={p.id === selectedId ? "true" : undefined}
                    onClick={() => setSelectedId(p.id)}
                    className={cn(
                      "flex w-full flex-col items-start gap-0.5 rounded-md px-2.5 py-2 text-left transition-colors",
                      p.id === selectedId
                        ? "bg-hs-surface-active text-hs-text"
                        : "text-hs-text hover:bg-hs-surface-hover",
                    )}
                  >
                    <span className="w-full truncate text-sm font-medium">{p.name}</span>
                    <span className="text-xs text-hs-text-muted">
                      {p.status === "archived" ? "Archived" : "Active"}
                    </span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      </aside>
      <div className="min-w-0 flex-1">
        {selected ? (
          <Suspense fallback={<p className="px-6 py-4 text-sm text-hs-text-muted">{t("common.loading")}</p>}>
            <ProjectDetail project={selected} activeTab={tab} onTabChange={setTab} />
          </Suspense>
        ) : (
          <div className="flex h-full items-center justify-center">
            <EmptyState icon={Folder}>Select a project to view its details</EmptyState>
          </div>
        )}
      </div>
    </section>
  );
}
