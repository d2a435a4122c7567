// Typed calls of the shell's facilities ("plugin:<group>|<command>"), each
// granted to the window "main" by the capability.
import { Channel, invoke } from "./ipc";

// ---- application ----

export const appVersion = () => invoke<string>("plugin:app|version");

// ---- JSON key-value store ----

export type StoreRid = number;

export const storeLoad = (path: string) => invoke<StoreRid>("plugin:store|load", { path });
// [value, exists]
export const storeGet = <T = unknown>(rid: StoreRid, key: string) =>
  invoke<[T | null, boolean]>("plugin:store|get", { rid, key });
export const storeSet = (rid: StoreRid, key: string, value: unknown) =>
  invoke<null>("plugin:store|set", { rid, key, value });
// whether the key was there
export const storeDelete = (rid: StoreRid, key: string) => invoke<boolean>("plugin:store|delete", { rid, key });
export const storeSave = (rid: StoreRid) => invoke<null>("plugin:store|save", { rid });

// ---- deep links, opening URLs ----

// The deep-link URLs the program was started with (or handed over last), or null.
export const deepLinkGetCurrent = () => invoke<string[] | null>("plugin:deep-link|get_current");

// Opens a mail, telephone or web address with the system's handler (the browser).
export const openUrl = (url: string) => invoke<null>("plugin:opener|open_url", { url });

// The shell plugin's open (the settings screen's web dashboard link).
export const shellOpen = (path: string) => invoke<null>("plugin:shell|open", { path });

// ---- updater ----

export interface UpdateOffer {
  version: string;
  date?: string;
  body?: string;
}

export const updaterCheck = () => invoke<UpdateOffer | null>("plugin:updater|check");
export const updaterDownloadAndInstall = () => invoke<null>("plugin:updater|download_and_install");

// ---- the current window ----

export const windowMinimize = () => invoke<null>("plugin:window|minimize");
export const windowToggleMaximize = () => invoke<null>("plugin:window|toggle_maximize");
export const windowInternalToggleMaximize = () => invoke<null>("plugin:window|internal_toggle_maximize");
export const windowClose = () => invoke<null>("plugin:window|close");
export const windowShow = () => invoke<null>("plugin:window|show");
export const windowUnminimize = () => invoke<null>("plugin:window|unminimize");
export const windowSetFocus = () => invoke<null>("plugin:window|set_focus");
// Only while the pointer is pressed (a left press on a drag region).
export const windowStartDragging = () => invoke<null>("plugin:window|start_dragging");

// ---- global shortcuts ----

export interface ShortcutEvent {
  shortcut: string;
  id: number;
  state: "Pressed" | "Released";
}

// The handler of each registered shortcut. The native side keeps a shortcut's
// handler and sends it every press, long after the register call has
// answered: the channel stays open until the shortcut is unregistered (or
// registered again with another handler, which takes its place there too).
const shortcutHandlers = new Map<string, Channel<ShortcutEvent>>();

export async function registerGlobalShortcut(shortcut: string, handler: Channel<ShortcutEvent>): Promise<null> {
  handler.keepOpen();
  const previous = shortcutHandlers.get(shortcut);
  shortcutHandlers.set(shortcut, handler);
  if (previous && previous !== handler) previous.close();
  try {
    return await invoke<null>("plugin:global-shortcut|register", { shortcuts: [shortcut], handler });
  } catch (err) {
    if (shortcutHandlers.get(shortcut) === handler) shortcutHandlers.delete(shortcut);
    handler.close();
    throw err;
  }
}

export function unregisterGlobalShortcut(shortcut: string): Promise<null> {
  shortcutHandlers.get(shortcut)?.close();
  shortcutHandlers.delete(shortcut);
  return invoke<null>("plugin:global-shortcut|unregister", { shortcuts: [shortcut] });
}

// ---- desktop notifications ----

export const notificationIsPermissionGranted = () => invoke<boolean>("plugin:notification|is_permission_granted");
export const notificationRequestPermission = () =>
  invoke<"granted" | "denied" | "default">("plugin:notification|request_permission");
export const notificationNotify = (options: { title: string; body?: string; sound?: string }) =>
  invoke<null>("plugin:notification|notify", { options });

// ---- log facility ----

export type LogLevel = "error" | "warn" | "info" | "debug";
export const logLine = (level: LogLevel, message: string) => invoke<null>("plugin:log|log", { level, message });

// ---- path facility ----

// BaseDirectory.AppData: the application's data folder, where the store files and the vault live.
export const APP_DATA_DIRECTORY = 14;
export const resolveAppDataDirectory = () =>
  invoke<string>("plugin:path|resolve_directory", { directory: APP_DATA_DIRECTORY });

// ---- encrypted vault ----

// Opens the vault file (a missing file is a new vault); the shell derives its key from the password.
export const vaultInitialize = (snapshotPath: string, password: string) =>
  invoke<null>("plugin:vault|initialize", { snapshotPath, password });
export const vaultCreateClient = (snapshotPath: string, client: string) =>
  invoke<null>("plugin:vault|create_client", { snapshotPath, client });
// Fails for an unknown client.
export const vaultLoadClient = (snapshotPath: string, client: string) =>
  invoke<null>("plugin:vault|load_client", { snapshotPath, client });
// The record's bytes, or null when it is absent.
export const vaultGetStoreRecord = (snapshotPath: string, client: string, key: string) =>
  invoke<number[] | null>("plugin:vault|get_store_record", { snapshotPath, client, key });
export const vaultSaveStoreRecord = (snapshotPath: string, client: string, key: string, value: number[]) =>
  invoke<null>("plugin:vault|save_store_record", { snapshotPath, client, key, value });
export const vaultSave = (snapshotPath: string) => invoke<null>("plugin:vault|save", { snapshotPath });
