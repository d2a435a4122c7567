// The AI providers a message can be sent to, their models, and the
// providers enabled for the active account (read through the one data-API
// client). The AI chat and the skills both choose from these.
//
// An account's providers and their models, as last read, are kept per user
// with the other kept lists (ids and names only), so that after a start
// without the network the pickers, the skills' provider check and a send
// still know them. The read and the model lists each have a time limit: a
// service that takes connections and never answers leaves the page with what
// it knew.
import { useQuery } from "@tanstack/react-query";
import { FIRST_READ_LIMIT_MS, getAccessToken, readKnownList, supabase, TABLES, useKnownList } from "../auth";
import { list_models, type ModelEntry } from "../bridge";
import { queryClient, within } from "../shared";

export const TENANT_PROVIDERS_FRESH_MS = 600_000;
// The provider read and each model list are given up after this long.
export const PROVIDERS_READ_LIMIT_MS = FIRST_READ_LIMIT_MS;
export const PROVIDERS_UNREADABLE_TEXT = "The AI providers of this account could not be read";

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

// The models of one provider; any failure of the command, or no answer
// within the time limit, gives the built-in list.
export async function listModels(
  apiKey: string,
  anthropicToken: string | null,
  provider = "anthropic",
): Promise<ModelEntry[]> {
  const listed = await within(
    list_models({ apiKey, anthropicToken: anthropicToken ? anthropicToken : null, provider }).catch(() => null),
    PROVIDERS_READ_LIMIT_MS,
    null,
  );
  return listed ?? fallbackModels(provider);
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

const knownName = (accountId: string) => `tenant-providers\u0000${accountId}`;

// The account's providers as last read (in this page, else kept from an
// earlier one); undefined when none was ever read.
export function knownTenantProviders(accountId: string | null | undefined): TenantProvider[] | undefined {
  if (!accountId) return undefined;
  return (
    queryClient.getQueryData<TenantProvider[]>(providerKeys.tenant(accountId)) ??
    readKnownList<TenantProvider>(knownName(accountId))
  );
}

// A read that failed fails the query (the page then shows the providers last
// read, or says they could not be read): an empty list is the service's
// answer that the account has none, never a failure's.
export async function fetchTenantProviders(accountId: string | null | undefined): Promise<TenantProvider[]> {
  if (!accountId) return [];
  const controller = new AbortController();
  const limit = setTimeout(() => controller.abort(), PROVIDERS_READ_LIMIT_MS);
  let read;
  try {
    read = await supabase
      .from(TABLES.accountProviders)
      .select("id, provider_id, enabled, providers!inner(slug, display_name)")
      .eq("account_id", accountId)
      .eq("enabled", true)
      // the query's own retries try it again; the client's loop would hold the kept list back
      .retry(false)
      .abortSignal(controller.signal);
  } finally {
    clearTimeout(limit);
  }
  const { data, error } = read;
  if (error) {
    console.error("Failed to fetch providers:", error.message);
    throw new Error(PROVIDERS_UNREADABLE_TEXT);
  }
  const rows = (data ?? []) as unknown as ProviderRow[];
  let token: string | null = null;
  try {
    token = await getAccessToken();
  } catch {
    token = null;
  }
  const providers = await Promise.all(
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
  return providers;
}

// The account's providers' query, wherever it is read (kept for a start
// without the network).
export function tenantProvidersQuery(accountId: string | null | undefined) {
  return {
    queryKey: providerKeys.tenant(accountId),
    queryFn: () => fetchTenantProviders(accountId),
    staleTime: TENANT_PROVIDERS_FRESH_MS,
    meta: accountId ? { keptList: knownName(accountId) } : undefined,
  };
}

export function useTenantProviders(accountId: string | null | undefined) {
  const query = useQuery({ ...tenantProvidersQuery(accountId), enabled: !!accountId });
  // the providers last read, while the service does not answer
  return useKnownList(query, accountId ? knownName(accountId) : null);
}

// Read when an account is chosen and when a chat opens: the first send, or a
// start, without the network finds the providers kept. A failure changes nothing.
export function readAheadProviders(accountId: string): void {
  void queryClient.prefetchQuery(tenantProvidersQuery(accountId)).catch(() => undefined);
}
