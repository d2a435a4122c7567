// The service-wide platform defaults (desktop_platform_defaults), each with
// the value used when its row is missing or unreadable.
import { useQuery } from "@tanstack/react-query";
import { supabase, TABLES } from "../auth";

export const PLATFORM_DEFAULTS = Object.freeze({
  clipboard_pii_retention_seconds: 300,
  critical_grace_period_days: 7,
  offline_queue_soft_cap: 1000,
  offline_queue_hard_cap: 5000,
  file_size_limit_bytes: 26_214_400,
});

export type PlatformSettingKey = keyof typeof PLATFORM_DEFAULTS;

export interface PlatformSettingRow {
  setting_key: string;
  setting_value: string | number | null;
}

export interface PlatformDefaults {
  clipboardPiiRetentionSeconds: number;
  criticalGracePeriodDays: number;
  offlineQueueSoftCap: number;
  offlineQueueHardCap: number;
  fileSizeLimitBytes: number;
  isLoading: boolean;
}

export const PLATFORM_DEFAULTS_KEY = ["desktop-platform-defaults"] as const;
export const PLATFORM_DEFAULTS_FRESH_MS = 300_000;

// The row's value as a number (an empty or null value is 0), else the fallback.
export function settingOrDefault(rows: readonly PlatformSettingRow[], key: PlatformSettingKey): number {
  const row = rows.find((r) => r.setting_key === key);
  if (!row) return PLATFORM_DEFAULTS[key];
  const n = Number(row.setting_value);
  return Number.isFinite(n) ? n : PLATFORM_DEFAULTS[key];
}

// One setting read afresh: a value that is set (not null, empty or zero) and
// numeric, else the fallback.
export async function getPlatformSetting(key: PlatformSettingKey): Promise<number> {
  try {
    const { data, error } = await supabase
      .from(TABLES.desktopPlatformDefaults)
      .select("setting_value")
      .eq("setting_key", key)
      .maybeSingle();
    const value = (data as { setting_value?: unknown } | null)?.setting_value;
    if (error || !value) return PLATFORM_DEFAULTS[key];
    const n = Number(value);
    return Number.isFinite(n) ? n : PLATFORM_DEFAULTS[key];
  } catch {
    return PLATFORM_DEFAULTS[key];
  }
}

export function usePlatformDefaults(): PlatformDefaults {
  const query = useQuery({
    queryKey: PLATFORM_DEFAULTS_KEY,
    staleTime: PLATFORM_DEFAULTS_FRESH_MS,
    queryFn: async (): Promise<PlatformSettingRow[]> => {
      const { data, error } = await supabase.from(TABLES.desktopPlatformDefaults).select("setting_key, setting_value");
      if (error || !data) return [];
      return data as PlatformSettingRow[];
    },
  });
  const rows = query.data ?? [];
  return {
    clipboardPiiRetentionSeconds: settingOrDefault(rows, "clipboard_pii_retention_seconds"),
    criticalGracePeriodDays: settingOrDefault(rows, "critical_grace_period_days"),
    offlineQueueSoftCap: settingOrDefault(rows, "offline_queue_soft_cap"),
    offlineQueueHardCap: settingOrDefault(rows, "offline_queue_hard_cap"),
    fileSizeLimitBytes: settingOrDefault(rows, "file_size_limit_bytes"),
    isLoading: query.isLoading,
  };
}
