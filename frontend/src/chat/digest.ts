// The project digest: the system message an AI request of a project chat
// carries when neither the project nor an active skill gives a prompt. It
// lists the project's files and holds the text of its text files, at most
// 50,000 characters (UTF-16 code units) of file text in all. Built afresh
// for every message.
import { supabase, STORAGE_BUCKET, TABLES } from "../auth";

export const PROJECT_TEXT_MIME_TYPES: ReadonlySet<string> = new Set([
  "text/plain",
  "text/markdown",
  "text/csv",
  "application/json",
]);
export const PROJECT_CONTEXT_MAX_CHARS = 50_000;
export const PROJECT_DIGEST_HEADER = "Project files available for reference:";

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1_048_576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1_048_576).toFixed(1)} MB`;
}

// The first `max` code units of a text, never ending on the first half of a
// surrogate pair (a lone half makes the request's JSON unreadable natively).
export function cutText(text: string, max: number): string {
  if (text.length <= max) return text;
  let end = Math.max(0, max);
  const last = text.charCodeAt(end - 1);
  if (end > 0 && last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end);
}

export interface DigestFile {
  filename: string;
  mime_type: string | null;
  storage_path: string;
  size_bytes: number;
}

// A stored file's download may take this long, its body included.
export const FILE_DOWNLOAD_LIMIT_MS = 15_000;

// The text of a stored object, or why it could not be had.
async function downloadText(path: string, sizeBytes: number): Promise<{ text: string } | { failure: string }> {
  const controller = new AbortController();
  const limit = setTimeout(() => controller.abort(), FILE_DOWNLOAD_LIMIT_MS);
  try {
    const { data, error } = await supabase.storage
      .from(STORAGE_BUCKET)
      .download(path, {}, { signal: controller.signal });
    if (error || !data) throw error ?? new Error("no file came back");
    const text = await data.text();
    // An empty answer for a file that is not empty is no content, not its text.
    if (text === "" && sizeBytes > 0) return { failure: "the file came back empty" };
    return { text };
  } catch (err) {
    if (controller.signal.aborted)
      return { failure: `no answer within ${Math.round(FILE_DOWNLOAD_LIMIT_MS / 1000)} s` };
    const message = err instanceof Error ? err.message : String(err);
    return { failure: message || "the download failed" };
  } finally {
    clearTimeout(limit);
  }
}

// Why a file the user attached could not be sent with the message.
export class AttachmentUnreadableError extends Error {
  constructor(
    readonly filename: string,
    readonly reason: string,
  ) {
    super(`Cannot send: the attachment ${filename} could not be read (${reason})`);
  }
}

// The pieces for a list of stored files, in their order: a text file's name
// and text while the budget lasts, every other file a line with its type and
// size. The downloads run one after the other. A text file that cannot be
// downloaded is a line saying so; with `strict` (files the user attached to
// a message) it fails the whole with the file's name and the reason.
export async function filePieces(
  files: readonly DigestFile[],
  budget = PROJECT_CONTEXT_MAX_CHARS,
  strict = false,
): Promise<string[]> {
  const pieces: string[] = [];
  let used = 0;
  for (const f of files) {
    if (f.mime_type !== null && PROJECT_TEXT_MIME_TYPES.has(f.mime_type) && used < budget) {
      const got = await downloadText(f.storage_path, f.size_bytes);
      if ("failure" in got) {
        if (strict) throw new AttachmentUnreadableError(f.filename, got.failure);
        pieces.push(`- ${f.filename} (${formatBytes(f.size_bytes)}, could not load)`);
        continue;
      }
      const cut = cutText(got.text, budget - used);
      pieces.push(`--- ${f.filename} ---\n${cut}\n`);
      used += cut.length;
    } else {
      pieces.push(`- ${f.filename} (${f.mime_type}, ${formatBytes(f.size_bytes)})`);
    }
  }
  return pieces;
}

// With a signal (a send's read), the file list is read without the client's
// retries, ends when the signal fires, and a failed read throws instead of
// reading as a project without files.
export async function buildProjectContext(projectId: string, signal?: AbortSignal): Promise<string | null> {
  let query = supabase
    .from(TABLES.desktopProjectFiles)
    .select("filename, mime_type, storage_path, size_bytes")
    .eq("project_id", projectId)
    .order("created_at", { ascending: true });
  if (signal) query = query.retry(false).abortSignal(signal);
  const { data, error } = await query;
  if (error && signal) throw new Error(error.message);
  const files = (data ?? []) as DigestFile[];
  if (files.length === 0) return null;
  const pieces = [`${PROJECT_DIGEST_HEADER}\n`, ...(await filePieces(files))];
  return pieces.join("\n");
}
