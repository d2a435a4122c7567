// The storage behind the UI store: the shell's JSON key-value store file
// "zustand.json", opened once and kept for the process. Every error of the
// store file is swallowed: a failed read gives null, a failed write is dropped.
import { storeDelete, storeGet, storeLoad, storeSave, storeSet, type StoreRid } from "../bridge";

export const UI_STORE_FILE = "zustand.json";

let opened: Promise<StoreRid> | null = null;

function openStore(): Promise<StoreRid> {
  if (!opened) {
    opened = storeLoad(UI_STORE_FILE);
    // A failed open is tried again by the next call.
    opened.catch(() => {
      opened = null;
    });
  }
  return opened;
}

export const pluginStoreStorage = {
  async getItem(name: string): Promise<unknown> {
    try {
      const rid = await openStore();
      const [value, exists] = await storeGet(rid, name);
      return exists ? (value ?? null) : null;
    } catch {
      return null;
    }
  },
  async setItem(name: string, value: unknown): Promise<void> {
    try {
      const rid = await openStore();
      await storeSet(rid, name, value);
      await storeSave(rid);
    } catch {
      // dropped
    }
  },
  async removeItem(name: string): Promise<void> {
    try {
      const rid = await openStore();
      await storeDelete(rid, name);
      await storeSave(rid);
    } catch {
      // dropped
    }
  },
};

// For tests: forget the opened store.
export function resetPluginStoreStorage(): void {
  opened = null;
}
