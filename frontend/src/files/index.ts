export {
  PLATFORM_DEFAULTS,
  PLATFORM_DEFAULTS_KEY,
  settingOrDefault,
  getPlatformSetting,
  usePlatformDefaults,
  type PlatformDefaults,
  type PlatformSettingKey,
  type PlatformSettingRow,
} from "./platformDefaults";
export {
  ACCEPTED_FILE_TYPES,
  safeFileName,
  storagePathFor,
  analyseFile,
  scanAndUploadFile,
  type FileScanResult,
  type GatewayAnalysis,
  type ScanVerdict,
  type TaintVerdict,
} from "./scan";
export { useAttachments, type ChatAttachment, type AttachmentStatus } from "./useAttachments";
export { copyWithRetention } from "./clipboard";
