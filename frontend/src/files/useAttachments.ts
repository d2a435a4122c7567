// The chat composer's attachments: each file is scanned and stored as it is
// attached; entries are matched by their file object, not by name.
import { useCallback, useMemo, useRef, useState } from "react";
import { scanAndUploadFile, type FileScanResult, type ScanVerdict } from "./scan";

export type AttachmentStatus = "scanning" | "ready" | "sanitised" | "blocked" | "error";

export interface ChatAttachment {
  file: File;
  status: AttachmentStatus;
  verdict?: ScanVerdict;
  fileId?: string;
  storagePath?: string;
  blockReason?: string;
  error?: string;
  storedType?: string;
  sizeBytes?: number;
}

function statusOf(result: FileScanResult): AttachmentStatus {
  if (result.success) return result.verdict === "sanitised" ? "sanitised" : "ready";
  return result.verdict === "blocked" ? "blocked" : "error";
}

export function useAttachments(accountId: string | null | undefined) {
  const [attachments, setAttachments] = useState<ChatAttachment[]>([]);
  const [isScanning, setIsScanning] = useState(false);
  const accountRef = useRef(accountId);
  accountRef.current = accountId;

  const update = (file: File, change: Partial<ChatAttachment>) =>
    setAttachments((list) => list.map((a) => (a.file === file ? { ...a, ...change } : a)));

  const attachFile = useCallback(async (file: File, projectId?: string | null): Promise<void> => {
    const account = accountRef.current;
    if (!account) return;
    setAttachments((list) => [...list, { file, status: "scanning" }]);
    setIsScanning(true);
    try {
      const result = await scanAndUploadFile(file, account, projectId);
      update(file, {
        status: statusOf(result),
        verdict: result.verdict,
        fileId: result.fileId,
        storagePath: result.storagePath,
        blockReason: result.blockReason,
        error: result.error,
        storedType: result.storedType,
        sizeBytes: result.sizeBytes,
      });
    } catch (err) {
      update(file, { status: "error", error: err instanceof Error ? err.message : "Upload failed" });
    } finally {
      setIsScanning(false);
    }
  }, []);

  const removeAttachment = useCallback(
    (file: File) => setAttachments((list) => list.filter((a) => a.file !== file)),
    [],
  );
  const clearAttachments = useCallback(() => setAttachments([]), []);
  // Attachments taken by a send that was refused come back, before any
  // attached since (a file attached again meanwhile is not listed twice).
  const restoreAttachments = useCallback(
    (taken: readonly ChatAttachment[]) =>
      setAttachments((list) => {
        const names = new Set(list.map((a) => a.file.name));
        return [...taken.filter((a) => !list.includes(a) && !names.has(a.file.name)), ...list];
      }),
    [],
  );

  const readyAttachments = useMemo(
    () => attachments.filter((a) => a.status === "ready" || a.status === "sanitised"),
    [attachments],
  );
  const hasBlockedAttachment = attachments.some((a) => a.status === "blocked");

  return {
    attachments,
    readyAttachments,
    hasBlockedAttachment,
    isScanning,
    attachFile,
    removeAttachment,
    clearAttachments,
    restoreAttachments,
  };
}
