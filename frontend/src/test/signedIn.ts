// A fresh page signed in as a seeded user of the development service: new
// module state, the native stand-in with the user's token record in its
// credential store, the path and vault facilities, the auth module started,
// and (when given) this device provisioned through the native commands.
import { vi } from "vitest";
import { installDeviceFacilities, provisionDevice, type VaultStandIn } from "./device";
import { pointSettingsAtDevService, type DevService } from "./devserviceUsers";
import { installNative, type FakeNative } from "./native";

export interface SignedInPage {
  native: FakeNative;
  vault: VaultStandIn;
  userId: string;
}

export async function signedInPage(
  service: DevService,
  user: string,
  device: { deviceId: string | null; privateJwk: JsonWebKey | null } | null = null,
): Promise<SignedInPage> {
  vi.resetModules();
  pointSettingsAtDevService(service);
  const native = installNative();
  const vault = installDeviceFacilities(native);
  native.keychain.set("heathstall_oauth_tokens", await service.tokenRecord(user));
  const auth = await import("../auth");
  await auth.init();
  if (device) {
    const { invoke } = await import("../bridge");
    await provisionDevice(invoke, device);
  }
  vault.derivations = 0;
  native.calls.length = 0;
  return { native, vault, userId: service.user(user).id };
}
