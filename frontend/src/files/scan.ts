// The one way a file enters the service's storage: a size limit set by the
// service, a fixed list of accepted types, and the file-inspection gateway's
// verdict, which refuses the file, replaces its content by a sanitised text,
// or lets it through. A project file also gets its row in
// desktop_project_files.
import { settings } from "../shared";
import { getAccessToken, getUserFromToken, supabase, STORAGE_BUCKET, TABLES } from "../auth";
import { getPlatformSetting } from "./platformDefaults";

export const ACCEPTED_FILE_TYPES: ReadonlySet<string> = new Set([
  "application/pdf",
  "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
  "text/plain",
  "text/markdown",
  "text/csv",
  "application/json",
  "image/png",
  "image/jpeg",
  "image/webp",
  "image/gif",
]);

export type TaintVerdict = "PASS" | "WARN" | "SANITISE" | "BLOCK";

export interface GatewayAnalysis {
  verdict: TaintVerdict;
  rule?: string;
  sanitised_content?: string;
}

export type ScanVerdict = "blocked" | "sanitised" | "pass";

export interface FileScanResult {
  success: boolean;
  verdict: ScanVerdict;
  error?: string;
  blockReason?: string;
  fileId?: string;
  storagePath?: string;
  // what was stored: its content type and its length in bytes
  storedType?: string;
  sizeBytes?: number;
}

const MIB = 1024 * 1024;

// The file's name with every character but A-Z, a-z, 0-9, ".", "_" and "-" as "_".
export function safeFileName(name: string): string {
  return name.replace(/[^A-Za-z0-9._-]/g, "_");
}

export function storagePathFor(
  name: string,
  accountId: string,
  projectId: string | null | undefined,
  nowMs: number,
): string {
  const safe = safeFileName(name);
  return projectId ? `projects/${projectId}/${nowMs}-${safe}` : `ephemeral/${accountId}/${nowMs}-${safe}`;
}

// The gateway's verdict on a file's bytes.
export async function analyseFile(
  bytes: Uint8Array,
  name: string,
  contentType: string,
  accessToken: string,
): Promise<GatewayAnalysis> {
  const form = new FormData();
  form.append("file", new Blob([bytes as BlobPart], { type: contentType }), name);
  const response = await fetch(`${settings.gatewayUrl}/analyse`, {
    method: "POST",
    headers: { Authorization: `Bearer ${accessToken}` },
    body: form,
  });
  if (!response.ok) throw new Error(`Orvane Gateway returned ${response.status}`);
  return (await response.json()) as GatewayAnalysis;
}

export async function scanAndUploadFile(
  file: File,
  accountId: string,
  projectId?: string | null,
): Promise<FileScanResult> {
  const limit = await getPlatformSetting("file_size_limit_bytes");
  if (file.size > limit) {
    return { success: false, verdict: "blocked", error: `File exceeds maximum size of ${Math.round(limit / MIB)} MB` };
  }
  if (!ACCEPTED_FILE_TYPES.has(file.type)) {
    return { success: false, verdict: "blocked", error: `File type ${file.type} is not supported` };
  }
  const token = await getAccessToken();
  if (!token) return { success: false, verdict: "blocked", error: "Not authenticated" };

  const bytes = new Uint8Array(await file.arrayBuffer());
  const analysis = await analyseFile(bytes, file.name, file.type, token);
  if (analysis.verdict === "BLOCK") {
    return { success: false, verdict: "blocked", blockReason: analysis.rule || "Content policy violation" };
  }

  // A sanitised replacement is text, and is stored and recorded as such.
  let content = bytes;
  let storedType = file.type;
  let status: ScanVerdict = "pass";
  if (analysis.verdict === "SANITISE") {
    status = "sanitised";
    if (typeof analysis.sanitised_content === "string") {
      content = new TextEncoder().encode(analysis.sanitised_content);
      storedType = "text/plain";
    }
  }

  const path = storagePathFor(file.name, accountId, projectId, Date.now());
  const bucket = supabase.storage.from(STORAGE_BUCKET);
  const upload = await bucket.upload(path, new Blob([content as BlobPart], { type: storedType }), {
    contentType: storedType,
    upsert: false,
  });
  if (upload.error) return { success: false, verdict: status, error: `Storage upload failed: ${upload.error.message}` };

  let fileId: string | undefined;
  if (projectId) {
    const { data, error } = await supabase
      .from(TABLES.desktopProjectFiles)
      .insert({
        project_id: projectId,
        uploader_id: getUserFromToken()?.id ?? null,
        filename: file.name,
        storage_path: path,
        size_bytes: content.byteLength,
        mime_type: storedType,
        scan_status: status,
      })
      .select("id")
      .single();
    if (error || !data) {
      await bucket.remove([path]).catch(() => undefined);
      return { success: false, verdict: status, error: `Metadata write failed: ${error?.message ?? "no row"}` };
    }
    fileId = (data as { id: string }).id;
  }
  return { success: true, verdict: status, fileId, storagePath: path, storedType, sizeBytes: content.byteLength };
}
