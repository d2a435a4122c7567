// The skills part of the settings page (the skill list and editor come with
// the skills area).
export function SkillsSection() {
  return null;
}
