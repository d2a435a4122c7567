// A project's files. A file enters only through the file checks' upload, so
// every stored one has passed the gateway's inspection.
import { FileText, Upload } from "lucide-react";
import { useRef, useState, type ChangeEvent } from "react";
import { useTranslation } from "react-i18next";
import { formatBytes } from "../chat";
import { scanAndUploadFile } from "../files";
import { Button } from "../ui";
import { useProjectFiles } from "./data";
import { EmptyState, ErrorBox, messageOf } from "./pieces";

export const PROJECT_FILE_ACCEPT = ".pdf,.docx,.txt,.md,.csv,.json,.png,.jpg,.jpeg,.webp,.gif";

export function ProjectFilesTab({ projectId, accountId }: { projectId: string; accountId: string }) {
  const { t } = useTranslation();
  const files = useProjectFiles(projectId);
  const chooser = useRef<HTMLInputElement>(null);
  const [uploading, setUploading] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const onChosen = async (e: ChangeEvent<HTMLInputElement>) => {
    const input = e.currentTarget;
    const file = input.files?.[0];
    if (!file) return;
    setUploading(true);
    setError(null);
    try {
      const result = await scanAndUploadFile(file, accountId, projectId);
      if (!result.success) setError(result.blockReason || result.error || "Upload failed");
    } catch (err) {
      setError(messageOf(err, "An unexpected error occurred"));
    } finally {
      setUploading(false);
      void files.refetch();
      // the same file can be chosen again
      input.value = "";
    }
  };

  const list = files.data ?? [];

  return (
    <div className="flex flex-col gap-3">
      <div className="flex items-center justify-between">
        <h3 className="text-sm font-semibold text-hs-text">{t("project.files")}</h3>
        <Button variant="outline" size="sm" disabled={uploading} onClick={() => chooser.current?.click()}>
          <Upload aria-hidden="true" />
          {uploading ? "Uploading..." : "Upload"}
        </Button>
        <input
          ref={chooser}
          type="file"
          className="hidden"
          accept={PROJECT_FILE_ACCEPT}
          aria-label="Project file"
          onChange={(e) => void onChosen(e)}
        />
      </div>
      {error && <ErrorBox>{error}</ErrorBox>}
      {files.isLoading ? (
        <p className="text-sm text-hs-text-muted">{t("common.loading")}</p>
      ) : list.length === 0 ? (
        <EmptyState icon={Upload}>No files uploaded yet. Upload a file to add project knowledge.</EmptyState>
      ) : (
        <ul className="flex flex-col divide-y divide-hs-border-light rounded-lg border border-hs-border">
          {list.map((f) => (
            <li key={f.id} className="flex items-center gap-3 px-3 py-2">
              <FileText aria-hidden="true" className="size-4 shrink-0 text-hs-text-muted" />
              <div className="flex min-w-0 flex-col">
                <span className="truncate text-sm text-hs-text">{f.filename}</span>
                <span className="text-xs text-hs-text-muted">{`${formatBytes(f.size_bytes)} · ${f.mime_type ?? ""} · ${f.scan_status || "pending"}`}</span>
              </div>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
