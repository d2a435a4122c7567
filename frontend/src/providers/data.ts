// The AI providers a message can be sent to, their models, and the
// providers enabled for the active account (read through the one data-API
// client). The AI chat and the skills both choose from these.
import { useQuery } from "@tanstack/react-query";
import { getAccessToken, supabase, TABLES } from "../auth";
import { list_models, type ModelEntry } from "../bridge";

export const TENANT_PROVIDERS_FRESH_MS = 600_000;

export const providerKeys = {
  tenant: (accountId: string | null | undefined) => ["tenant-providers", accountId ?? null] as const,
};

// A model the account may use with one of its providers.
export interface ProviderModel {
  id: string;
  displayName: string;
  provider: string;
}

// An AI provider enabled for the active account.
export interface TenantProvider {
  id: string;
  displayName: string;
  isEnabled: boolean;
  models: ProviderModel[];
}

export interface ProviderEntry {
  id: "anthropic" | "openai" | "mistral";
  defaultModel: string;
}

// The providers a message can be sent to.
export const PROVIDERS: Readonly<Record<string, ProviderEntry>> = Object.freeze({
  anthropic: { id: "anthropic", defaultModel: "claude-sonnet-4-5-20250929" },
  openai: { id: "openai", defaultModel: "gpt-4o" },
  mistral: { id: "mistral", defaultModel: "mistral-large-latest" },
});

export function providerEntry(id: string | null | undefined): ProviderEntry | null {
  return id != null && Object.prototype.hasOwnProperty.call(PROVIDERS, id) ? PROVIDERS[id] : null;
}

const model = (id: string, display_name: string): ModelEntry => ({ id, display_name, type: "model" });

export const FALLBACK_ANTHROPIC_MODELS: readonly ModelEntry[] = Object.freeze([
  model("claude-sonnet-4-5-20250929", "Claude Sonnet 4.5"),
  model("claude-opus-4-5-20250929", "Claude Opus 4.5"),
  model("claude-haiku-4-5-20251001", "Claude Haiku 4.5"),
]);

export const FALLBACK_OPENAI_MODELS: readonly ModelEntry[] = Object.freeze([
  model("gpt-4o", "GPT-4o"),
  model("gpt-4o-mini", "GPT-4o Mini"),
  model("gpt-4-turbo", "GPT-4 Turbo"),
]);

export function fallbackModels(provider: string): ModelEntry[] {
  return [...(provider === "openai" ? FALLBACK_OPENAI_MODELS : FALLBACK_ANTHROPIC_MODELS)];
}

// The models of one provider; any failure of the command gives the built-in list.
export async function listModels(
  apiKey: string,
  anthropicToken: string | null,
  provider = "anthropic",
): Promise<ModelEntry[]> {
  try {
    return await list_models({ apiKey, anthropicToken: anthropicToken ? anthropicToken : null, provider });
  } catch {
    return fallbackModels(provider);
  }
}

interface ProviderRow {
  id: string;
  provider_id: string;
  enabled: boolean;
  providers: { slug: string; display_name: string | null } | null;
}

const toProviderModel =
  (slug: string) =>
  (m: Pick<ModelEntry, "id" | "display_name">): ProviderModel => ({
    id: m.id,
    displayName: m.display_name || m.id,
    provider: slug,
  });

export async function fetchTenantProviders(accountId: string | null | undefined): Promise<TenantProvider[]> {
  if (!accountId) return [];
  const { data, error } = await supabase
    .from(TABLES.accountProviders)
    .select("id, provider_id, enabled, providers!inner(slug, display_name)")
    .eq("account_id", accountId)
    .eq("enabled", true);
  if (error) {
    console.error("Failed to fetch providers:", error.message);
    return [];
  }
  const rows = (data ?? []) as unknown as ProviderRow[];
  let token: string | null = null;
  try {
    token = await getAccessToken();
  } catch {
    token = null;
  }
  return Promise.all(
    rows.map(async (row): Promise<TenantProvider> => {
      const slug = row.providers?.slug ?? row.provider_id;
      let models: ProviderModel[];
      try {
        models = (await listModels(token ?? "", null, slug)).map(toProviderModel(slug));
      } catch {
        models = fallbackModels(slug).map(toProviderModel(slug));
      }
      return { id: slug, displayName: row.providers?.display_name || slug, isEnabled: true, models };
    }),
  );
}

export function useTenantProviders(accountId: string | null | undefined) {
  return useQuery({
    queryKey: providerKeys.tenant(accountId),
    enabled: !!accountId,
    staleTime: TENANT_PROVIDERS_FRESH_MS,
    queryFn: () => fetchTenantProviders(accountId),
  });
}
