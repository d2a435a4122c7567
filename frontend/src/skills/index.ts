export {
  SKILL_COLUMNS,
  skillKeys,
  useSkills,
  readAheadSkills,
  knownSkills,
  useCreateSkill,
  useCloneSkill,
  useDeleteSkill,
  activeSkillOf,
  type Skill,
  type CreateSkillArgs,
  type CreatedSkill,
} from "./data";
export { SkillList, type SkillListProps } from "./SkillList";
export { SkillEditor, type SkillEditorProps } from "./SkillEditor";
