// The skills part of the settings page: the skill list, or the editor while a
// new skill is written. Choosing a skill makes it the active skill, which the
// AI chat then sends with every question.
import { useState } from "react";
import { useUiStore } from "../shared";
import { SkillEditor, SkillList } from "../skills";

export function SkillsSection() {
  const setActiveSkill = useUiStore((s) => s.setActiveSkill);
  const [writing, setWriting] = useState(false);
  return (
    <div className="rounded-xl border border-hs-border bg-card p-5 text-card-foreground shadow-xs">
      {writing ? (
        <SkillEditor onDone={() => setWriting(false)} />
      ) : (
        <SkillList onSelectSkill={(id) => setActiveSkill(id)} onNewSkill={() => setWriting(true)} />
      )}
    </div>
  );
}
