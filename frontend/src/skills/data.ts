// Skills: named system prompts, optionally tied to a provider and a model;
// built in (supplied by the service), tenant-wide or personal. The active
// skill (the UI store's activeSkillId) is what an AI request carries as its
// system prompt.
//
// The skill list, as last read, is kept per user with the other kept lists, so
// that a skill can be chosen and sent with after a start without the network.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { getUserFromToken, readKnownList, supabase, TABLES, useKnownList } from "../auth";
import { queryClient as sharedQueryClient } from "../shared";

export interface Skill {
  id: string;
  account_id: string | null;
  owner_id: string | null;
  name: string;
  description: string | null;
  system_prompt: string;
  model: string | null;
  provider: string | null;
  is_tenant_wide: boolean;
  is_required: boolean;
  is_builtin: boolean;
  created_at: string;
  updated_at: string;
}

export const SKILL_COLUMNS =
  "id, account_id, owner_id, name, description, system_prompt, model, provider, is_tenant_wide, is_required, is_builtin, created_at, updated_at";

export const skillKeys = {
  all: ["desktop-skills"] as const,
  list: (accountId: string | null | undefined) => ["desktop-skills", accountId ?? null] as const,
};

function failure(error: { message: string; code?: string }): Error {
  return Object.assign(new Error(error.message), { code: error.code });
}

const KNOWN_SKILLS = "skills";

async function fetchSkills(): Promise<Skill[]> {
  const { data, error } = await supabase
    .from(TABLES.desktopSkills)
    .select(SKILL_COLUMNS)
    .order("name", { ascending: true });
  if (error) throw failure(error);
  return (data ?? []) as Skill[];
}

// The skills' query, wherever it is read (kept for a start without the network).
function skillsQuery(accountId: string | null | undefined) {
  return { queryKey: skillKeys.list(accountId), queryFn: fetchSkills, meta: { keptList: KNOWN_SKILLS } };
}

// Every skill the service lets the user read, by name (the list last read
// while the service does not answer).
export function useSkills(accountId: string | null | undefined) {
  const query = useQuery({ ...skillsQuery(accountId), enabled: !!accountId });
  return useKnownList(query, accountId ? KNOWN_SKILLS : null);
}

// The skills as last read (in this page, else kept from an earlier one);
// undefined when none were ever read.
export function knownSkills(accountId: string | null | undefined): Skill[] | undefined {
  if (!accountId) return undefined;
  return sharedQueryClient.getQueryData<Skill[]>(skillKeys.list(accountId)) ?? readKnownList<Skill>(KNOWN_SKILLS);
}

// Read when an account is chosen and a chat opens; a failure changes nothing.
export function readAheadSkills(accountId: string): void {
  void sharedQueryClient.prefetchQuery(skillsQuery(accountId)).catch(() => undefined);
}

export interface CreateSkillArgs {
  accountId: string;
  name: string;
  description?: string;
  systemPrompt: string;
  model?: string;
  provider?: string;
  isTenantWide?: boolean;
}

export interface CreatedSkill {
  id: string;
  name: string;
}

export function useCreateSkill() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: async (args: CreateSkillArgs): Promise<CreatedSkill> => {
      const user = getUserFromToken();
      if (!user) throw new Error("Not authenticated");
      const { data, error } = await supabase
        .from(TABLES.desktopSkills)
        .insert({
          account_id: args.accountId,
          owner_id: user.id,
          name: args.name,
          description: args.description ?? null,
          system_prompt: args.systemPrompt,
          model: args.model ?? null,
          provider: args.provider ?? null,
          is_tenant_wide: args.isTenantWide ?? false,
          is_builtin: false,
        })
        .select("id, name")
        .single();
      if (error) throw failure(error);
      return data as CreatedSkill;
    },
    onSuccess: () => queryClient.invalidateQueries({ queryKey: skillKeys.all }),
  });
}

export function useCloneSkill() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: async ({ skillId, accountId }: { skillId: string; accountId: string }): Promise<CreatedSkill> => {
      const user = getUserFromToken();
      if (!user) throw new Error("Not authenticated");
      const { data: source, error: readError } = await supabase
        .from(TABLES.desktopSkills)
        .select("*")
        .eq("id", skillId)
        .maybeSingle();
      if (readError || !source) throw new Error("Skill not found");
      const s = source as Skill;
      const { data, error } = await supabase
        .from(TABLES.desktopSkills)
        .insert({
          account_id: accountId,
          owner_id: user.id,
          name: `${s.name} (Copy)`,
          description: s.description,
          system_prompt: s.system_prompt,
          model: s.model,
          provider: s.provider,
          is_tenant_wide: false,
          is_builtin: false,
          is_required: false,
        })
        .select("id, name")
        .single();
      if (error) throw failure(error);
      return data as CreatedSkill;
    },
    onSuccess: () => queryClient.invalidateQueries({ queryKey: skillKeys.all }),
  });
}

export function useDeleteSkill() {
  const queryClient = useQueryClient();
  return useMutation({
    // The account id is not used: the row is named by its id.
    mutationFn: async ({ skillId }: { skillId: string; accountId?: string }): Promise<void> => {
      const { error } = await supabase.from(TABLES.desktopSkills).delete().eq("id", skillId);
      if (error) throw failure(error);
    },
    onSuccess: () => queryClient.invalidateQueries({ queryKey: skillKeys.all }),
  });
}

// The active skill of the account: the listed skill whose id is activeSkillId.
export function activeSkillOf(skills: readonly Skill[] | undefined, activeSkillId: string | null): Skill | null {
  if (!activeSkillId || !skills) return null;
  return skills.find((s) => s.id === activeSkillId) ?? null;
}
