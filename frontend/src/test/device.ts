// The device side of end-to-end messaging for the page's tests: a stand-in of
// the shell's path and vault facilities (in memory, counting the key
// derivations that opening a vault costs), and provisioning of this device
// the way it happens outside the front end: through the store, credential and
// vault commands.
import type { FakeNative } from "./native";

export const APP_DATA_FOLDER = "/home/tester/.config/uk.heathstall.desktop";

export interface VaultStandIn {
  // key derivations so far: one per initialize, as the shell's hasher runs
  derivations: number;
  // initialize waits this long before it answers (a slow derivation)
  deriveDelayMs: number;
  files: Map<string, { password: string; clients: Map<string, Map<string, number[]>> }>;
  // whether each path is open in this process, with the password it was opened with
  open: Map<string, string>;
}

const WRONG_PASSWORD = "vault password is incorrect or the vault file is damaged";

export function installDeviceFacilities(native: FakeNative, folder = APP_DATA_FOLDER): VaultStandIn {
  const vault: VaultStandIn = { derivations: 0, deriveDelayMs: 0, files: new Map(), open: new Map() };
  const file = (args: Record<string, unknown>) => {
    const path = String(args.snapshotPath);
    if (!path.startsWith(`${folder}/`)) throw new Error(`vault path \`${path}\` is not allowed`);
    const opened = vault.open.get(path);
    if (opened === undefined) throw new Error(`the vault ${path.slice(folder.length + 1)} is not open`);
    return vault.files.get(path)!;
  };
  native.on("plugin:path|resolve_directory", (args) => {
    if (args.directory !== 14)
      throw new Error("plugin:path|resolve_directory serves only the application's data folder");
    return folder;
  });
  native.on("plugin:vault|initialize", async (args) => {
    const path = String(args.snapshotPath);
    const password = String(args.password);
    vault.derivations++;
    if (vault.deriveDelayMs > 0) await new Promise((r) => setTimeout(r, vault.deriveDelayMs));
    const existing = vault.files.get(path);
    if (existing && existing.password !== password) throw new Error(WRONG_PASSWORD);
    if (!existing) vault.files.set(path, { password, clients: new Map() });
    vault.open.set(path, password);
    return null;
  });
  native.on("plugin:vault|create_client", (args) => {
    const f = file(args);
    if (!f.clients.has(String(args.client))) f.clients.set(String(args.client), new Map());
    return null;
  });
  native.on("plugin:vault|load_client", (args) => {
    if (!file(args).clients.has(String(args.client))) throw new Error(`vault client not found: ${String(args.client)}`);
    return null;
  });
  native.on("plugin:vault|get_store_record", (args) => {
    const client = file(args).clients.get(String(args.client));
    if (!client) throw new Error(`vault client not found: ${String(args.client)}`);
    return client.get(String(args.key)) ?? null;
  });
  native.on("plugin:vault|save_store_record", (args) => {
    const client = file(args).clients.get(String(args.client));
    if (!client) throw new Error(`vault client not found: ${String(args.client)}`);
    client.set(String(args.key), (args.value as number[]).slice());
    return null;
  });
  native.on("plugin:vault|save", (args) => {
    file(args);
    return null;
  });
  return vault;
}

export type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

// Provisions this device as the rest of the system must before it takes part
// in end-to-end messaging: the vault password item (made as the page makes
// it when missing), the private JWK in the vault (client "heathstall-desktop",
// record "device_private_key") and the device id in "device-config.json".
export async function provisionDevice(
  invoke: Invoke,
  device: { deviceId: string | null; privateJwk: JsonWebKey | null },
): Promise<void> {
  let password = (await invoke("keychain_get_item", { key: "stronghold_vault_password" })) as string | null;
  if (!password) {
    password = Array.from(crypto.getRandomValues(new Uint8Array(48)), (b) => b.toString(16).padStart(2, "0")).join("");
    await invoke("keychain_set_item", { key: "stronghold_vault_password", value: password });
  }
  if (device.privateJwk) {
    const folder = (await invoke("plugin:path|resolve_directory", { directory: 14 })) as string;
    const snapshotPath = `${folder}/keys.stronghold`;
    const client = "heathstall-desktop";
    await invoke("plugin:vault|initialize", { snapshotPath, password });
    await invoke("plugin:vault|create_client", { snapshotPath, client });
    const value = Array.from(new TextEncoder().encode(JSON.stringify(device.privateJwk)));
    await invoke("plugin:vault|save_store_record", { snapshotPath, client, key: "device_private_key", value });
    await invoke("plugin:vault|save", { snapshotPath });
  }
  const rid = await invoke("plugin:store|load", { path: "device-config.json" });
  if (device.deviceId === null) await invoke("plugin:store|delete", { rid, key: "device_id" });
  else await invoke("plugin:store|set", { rid, key: "device_id", value: device.deviceId });
  await invoke("plugin:store|save", { rid });
}
