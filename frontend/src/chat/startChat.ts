// A new AI chat starts ready to ask: the provider and model pickers hold a
// choice a send can use, made as the pickers would make it, unless the user's
// own choice is already one. The account's providers are read with a time
// limit; when the service does not answer in time, the choice is made from
// the providers last read (kept for a start without the network too).
import { FIRST_READ_LIMIT_MS, FRESH_READ_BOUND_MS } from "../auth";
import { knownTenantProviders, providerEntry, tenantProvidersQuery, type TenantProvider } from "../providers";
import { queryClient, useUiStore, within } from "../shared";

export interface PickerChoice {
  provider: string;
  model: string | null;
}

// The first provider of the picker that can be sent to (the chosen one when
// it can), and its model: the chosen one when the provider lists it, else the
// provider's default model when listed, else its first. Null when none of the
// providers can be sent to.
export function pickerChoice(
  providers: readonly TenantProvider[],
  providerId: string | null,
  modelId: string | null,
): PickerChoice | null {
  const usable = providers.filter((p) => providerEntry(p.id) !== null);
  const provider = usable.find((p) => p.id === providerId) ?? usable[0];
  if (!provider) return null;
  const listed = (id: string | null | undefined) => (id ? provider.models.find((m) => m.id === id) : undefined);
  const model =
    (provider.id === providerId ? listed(modelId) : undefined) ??
    listed(providerEntry(provider.id)?.defaultModel) ??
    provider.models[0];
  return { provider: provider.id, model: model?.id ?? null };
}

let selecting: Promise<void> | null = null;

// The setting of the pickers still running (a chat just made or opened), if
// any: a send made meanwhile goes with what it sets.
export function preselection(): Promise<void> | null {
  return selecting;
}

// Sets the pickers for a chat of the account that was just made (or opened
// with no provider chosen).
export function preselectProvider(accountId: string): Promise<void> {
  const running = choose(accountId);
  selecting = running;
  void running.finally(() => {
    if (selecting === running) selecting = null;
  });
  return running;
}

// The account's providers: read (or fresh in the query cache), else, past
// the bound or after a failure, those last read. Undefined when none is known.
async function providersFor(accountId: string): Promise<TenantProvider[] | undefined> {
  const limit = knownTenantProviders(accountId) ? FRESH_READ_BOUND_MS : FIRST_READ_LIMIT_MS;
  const read = queryClient.fetchQuery(tenantProvidersQuery(accountId)).catch(() => undefined);
  return (await within(read, limit, undefined)) ?? knownTenantProviders(accountId);
}

async function choose(accountId: string): Promise<void> {
  const providers = await providersFor(accountId);
  if (!providers) return;
  const { selectedProviderId, selectedModelId, setSelectedProvider, setSelectedModel } = useUiStore.getState();
  const choice = pickerChoice(providers, selectedProviderId, selectedModelId);
  if (!choice) return;
  if (choice.provider !== selectedProviderId) setSelectedProvider(choice.provider);
  if (choice.model !== selectedModelId) setSelectedModel(choice.model);
}
