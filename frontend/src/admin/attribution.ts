// The attribution record sent with the administrative procedures that change
// something: which kind of machine the change came from. The OS description is
// the frozen object the native side defines before the page's scripts run.

export interface Attribution {
  // The client keeps no device-session id.
  device_session_id: null;
  platform: string;
}

declare global {
  interface Window {
    __heathstall_os?: { platform?: unknown };
  }
}

const PLATFORM_NAMES: Record<string, string> = { windows: "Windows", macos: "macOS", linux: "Linux" };

// "windows" -> "Windows", "macos" -> "macOS", "linux" -> "Linux"; any other value unchanged.
export function platformName(platform: string): string {
  return PLATFORM_NAMES[platform] ?? platform;
}

// The platform as the OS description gives it ("unknown" on a page opened
// outside the program).
export function osPlatform(): string {
  const platform = globalThis.window?.__heathstall_os?.platform;
  return typeof platform === "string" ? platform : "unknown";
}

// Built afresh for each call.
export function attribution(): Attribution {
  return { device_session_id: null, platform: platformName(osPlatform()) };
}
