// The UI state. Only activeAccountId survives a restart: it is kept as
// {"state": {"activeAccountId": ...}, "version": 0} under "ui-store" in the
// shell's store file "zustand.json", rewritten and saved on every change of
// any field. Restoring starts as soon as this module is evaluated.
import { create } from "zustand";
import { persist, type PersistStorage, type StorageValue } from "zustand/middleware";
import { pluginStoreStorage } from "./pluginStoreStorage";

export interface UiState {
  activeAccountId: string | null;
  activeChatId: string | null;
  activeDmPartnerId: string | null;
  sidebarOpen: boolean;
  selectedProviderId: string | null;
  selectedModelId: string | null;
  activeSkillId: string | null;
  setActiveAccount: (id: string | null) => void;
  setActiveChat: (id: string | null) => void;
  setActiveDmPartner: (id: string | null) => void;
  toggleSidebar: () => void;
  setSelectedProvider: (id: string | null) => void;
  setSelectedModel: (id: string | null) => void;
  setActiveSkill: (id: string | null) => void;
  // At the end of a session: what belonged to the signed-in user (the next
  // user starts afresh). The account stays: the next sign-in returns to it
  // when it is still among that user's accounts.
  forgetUser: () => void;
}

type Persisted = { activeAccountId: string | null };

export const UI_STORE_KEY = "ui-store";
const VERSION = 0;

// The stored entry when it is one this version applies, else null.
function readEntry(value: unknown): StorageValue<Persisted> | null {
  if (value === null || typeof value !== "object") return null;
  const entry = value as { state?: unknown; version?: unknown };
  if (entry.version !== VERSION) return null;
  if (entry.state === null || typeof entry.state !== "object") return null;
  const id = (entry.state as { activeAccountId?: unknown }).activeAccountId;
  if (id !== null && typeof id !== "string") return null;
  return { state: { activeAccountId: id }, version: VERSION };
}

const storage: PersistStorage<Persisted> = {
  getItem: async (name) => readEntry(await pluginStoreStorage.getItem(name)),
  setItem: (name, value) => pluginStoreStorage.setItem(name, { state: value.state, version: value.version }),
  removeItem: (name) => pluginStoreStorage.removeItem(name),
};

export const useUiStore = create<UiState>()(
  persist(
    (set) => ({
      activeAccountId: null,
      activeChatId: null,
      activeDmPartnerId: null,
      sidebarOpen: true,
      selectedProviderId: null,
      selectedModelId: null,
      activeSkillId: null,
      setActiveAccount: (id) => set({ activeAccountId: id }),
      setActiveChat: (id) => set({ activeChatId: id }),
      setActiveDmPartner: (id) => set({ activeDmPartnerId: id }),
      toggleSidebar: () => set((s) => ({ sidebarOpen: !s.sidebarOpen })),
      setSelectedProvider: (id) => set({ selectedProviderId: id }),
      setSelectedModel: (id) => set({ selectedModelId: id }),
      setActiveSkill: (id) => set({ activeSkillId: id }),
      forgetUser: () =>
        set({
          activeChatId: null,
          activeDmPartnerId: null,
          selectedProviderId: null,
          selectedModelId: null,
          activeSkillId: null,
        }),
    }),
    {
      name: UI_STORE_KEY,
      version: VERSION,
      storage,
      partialize: (s): Persisted => ({ activeAccountId: s.activeAccountId }),
    },
  ),
);

// Settles once the stored entry has been restored (a failed read counts as done).
const hydrated = new Promise<void>((resolve) => {
  if (useUiStore.persist.hasHydrated()) resolve();
  else useUiStore.persist.onFinishHydration(() => resolve());
});

export function uiStoreHydrated(): Promise<void> {
  return hydrated;
}
