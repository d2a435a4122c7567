// This device's identity and private key: the device id in the store file
// "device-config.json", the private key in the vault "keys.stronghold"
// (client "heathstall-desktop", record "device_private_key"), the vault's
// password in the credential store. None of them is written here except the
// vault password, which is made on first need.
import {
  keychain_get_item,
  keychain_set_item,
  resolveAppDataDirectory,
  storeGet,
  storeLoad,
  vaultGetStoreRecord,
  vaultInitialize,
  vaultLoadClient,
} from "../bridge";

export const DEVICE_CONFIG_FILE = "device-config.json";
export const DEVICE_ID_KEY = "device_id";
export const VAULT_FILE = "keys.stronghold";
export const VAULT_CLIENT = "heathstall-desktop";
export const DEVICE_PRIVATE_KEY_RECORD = "device_private_key";
export const VAULT_PASSWORD_ITEM = "stronghold_vault_password";

export const DEVICE_NOT_REGISTERED = "Device not registered — no device_id in local store";
export const PRIVATE_KEY_NOT_FOUND = "Device private key not found in the vault";

export async function getDeviceId(): Promise<string> {
  const rid = await storeLoad(DEVICE_CONFIG_FILE);
  const [value, exists] = await storeGet<unknown>(rid, DEVICE_ID_KEY);
  if (!exists || typeof value !== "string" || value === "") throw new Error(DEVICE_NOT_REGISTERED);
  return value;
}

function randomHex(bytes: number): string {
  const data = globalThis.crypto.getRandomValues(new Uint8Array(bytes));
  return Array.from(data, (b) => b.toString(16).padStart(2, "0")).join("");
}

async function readOrCreatePassword(): Promise<string> {
  const stored = await keychain_get_item(VAULT_PASSWORD_ITEM);
  if (stored) return stored;
  const created = randomHex(48);
  await keychain_set_item(VAULT_PASSWORD_ITEM, created);
  return created;
}

// One read-or-create at a time in this page: first uses that meet share it,
// so they never store two different passwords (the vault made with the one
// that lost would be unreadable).
let passwordInFlight: Promise<string> | null = null;

export function getVaultPassword(): Promise<string> {
  if (!passwordInFlight) {
    const attempt = readOrCreatePassword().finally(() => {
      if (passwordInFlight === attempt) passwordInFlight = null;
    });
    passwordInFlight = attempt;
  }
  return passwordInFlight;
}

export async function vaultPath(): Promise<string> {
  const folder = await resolveAppDataDirectory();
  return `${folder.replace(/\/+$/, "")}/${VAULT_FILE}`;
}

// Opens the vault (the shell derives its key from the password: slow, and
// done once per session by the caller's cache) and reads the private JWK.
export async function loadDevicePrivateKey(): Promise<JsonWebKey> {
  const password = await getVaultPassword();
  const path = await vaultPath();
  await vaultInitialize(path, password);
  await vaultLoadClient(path, VAULT_CLIENT);
  const bytes = await vaultGetStoreRecord(path, VAULT_CLIENT, DEVICE_PRIVATE_KEY_RECORD);
  if (bytes === null || bytes === undefined) throw new Error(PRIVATE_KEY_NOT_FOUND);
  return JSON.parse(new TextDecoder().decode(new Uint8Array(bytes))) as JsonWebKey;
}
