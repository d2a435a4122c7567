// The skill list: every skill the user may read, the active one highlighted;
// choosing one hands its id to the caller. Built-in skills can be cloned
// into the active account, the others deleted (at once, without asking).
import { Copy, Sparkles, Trash2, Users } from "lucide-react";
import { useTranslation } from "react-i18next";
import { useUiStore } from "../shared";
import { Button, cn } from "../ui";
import { useCloneSkill, useDeleteSkill, useSkills, type Skill } from "./data";

export interface SkillListProps {
  onSelectSkill: (id: string) => void;
  onNewSkill: () => void;
}

function kindOf(skill: Skill): string {
  if (skill.is_builtin) return "Built-in";
  return skill.is_tenant_wide ? "Tenant-wide" : "Personal";
}

export function SkillList({ onSelectSkill, onNewSkill }: SkillListProps) {
  const { t } = useTranslation();
  const accountId = useUiStore((s) => s.activeAccountId);
  const activeSkillId = useUiStore((s) => s.activeSkillId);
  const skills = useSkills(accountId);
  const clone = useCloneSkill();
  const remove = useDeleteSkill();
  const list = skills.data ?? [];

  return (
    <section className="flex flex-col gap-2">
      <div className="flex items-center justify-between">
        <h3 className="text-sm font-semibold text-hs-text">{t("sidebar.skills")}</h3>
        <Button variant="link" size="sm" onClick={onNewSkill}>
          + New
        </Button>
      </div>
      {skills.isLoading ? (
        <p className="text-sm text-hs-text-muted">{t("common.loading")}</p>
      ) : list.length === 0 ? (
        <p className="text-sm text-hs-text-muted">No skills yet.</p>
      ) : (
        <ul className="flex flex-col gap-1">
          {list.map((skill) => (
            <li
              key={skill.id}
              className={cn(
                "flex items-center gap-1 rounded-lg border px-2 py-1.5",
                skill.id === activeSkillId
                  ? "border-hs-accent bg-hs-accent-light"
                  : "border-hs-border-light hover:bg-hs-surface-hover",
              )}
            >
              <button
                type="button"
                className="flex min-w-0 flex-1 flex-col items-start gap-0.5 text-left"
                aria-current={skill.id === activeSkillId ? "true" : undefined}
                onClick={() => onSelectSkill(skill.id)}
              >
                <span className="flex w-full min-w-0 items-center gap-1.5 text-sm font-medium text-hs-text">
                  <Sparkles className="size-3.5 shrink-0 text-hs-accent" aria-hidden />
                  <span className="truncate">{skill.name}</span>
                </span>
                <span className="flex items-center gap-1.5 text-xs text-hs-text-muted">
                  <span>{kindOf(skill)}</span>
                  {skill.provider && (
                    <span className="rounded bg-hs-surface-alt px-1.5 py-px font-mono text-[0.7rem]">
                      {skill.provider}
                      {skill.model ? ` / ${skill.model}` : ""}
                    </span>
                  )}
                  {skill.is_tenant_wide && <Users className="size-3" aria-label="Shared with the team" />}
                </span>
              </button>
              {skill.is_builtin ? (
                accountId && (
                  <Button
                    variant="ghost"
                    size="icon-sm"
                    title="Clone"
                    aria-label="Clone"
                    disabled={clone.isPending}
                    onClick={() => clone.mutate({ skillId: skill.id, accountId })}
                  >
                    <Copy />
                  </Button>
                )
              ) : (
                <Button
                  variant="ghost"
                  size="icon-sm"
                  title={t("common.delete")}
                  aria-label={t("common.delete")}
                  disabled={remove.isPending}
                  onClick={() => remove.mutate({ skillId: skill.id, accountId: accountId ?? undefined })}
                >
                  <Trash2 />
                </Button>
              )}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
