// Reads one file part of a multipart/form-data body, within a size limit.
import type { IncomingMessage } from "node:http";
import busboy from "busboy";
import { discardBody } from "../http.js";

export interface FilePart {
  filename: string;
  mimeType: string;
  data: Buffer;
}

export type MultipartOutcome =
  | { kind: "file"; file: FilePart }
  | { kind: "missing" }
  | { kind: "too-large" }
  | { kind: "not-multipart" }
  | { kind: "malformed"; message: string };

// Form overhead allowed on top of the file itself before the body is refused unread.
const ENVELOPE = 64 * 1024;

export function readFilePart(req: IncomingMessage, field: string, limit: number): Promise<MultipartOutcome> {
  const type = String(req.headers["content-type"] ?? "");
  if (!/^multipart\/form-data\b/i.test(type)) {
    req.resume();
    return Promise.resolve({ kind: "not-multipart" });
  }
  const declared = Number(req.headers["content-length"] ?? "NaN");
  if (Number.isFinite(declared) && declared > limit + ENVELOPE) {
    return discardBody(req).then((): MultipartOutcome => ({ kind: "too-large" }));
  }
  return new Promise((resolve) => {
    let settled = false;
    let found: FilePart | null = null;
    let tooLarge = false;
    const done = (outcome: MultipartOutcome) => {
      if (settled) return;
      settled = true;
      req.unpipe();
      void discardBody(req).then(() => resolve(outcome));
    };
    let parser: busboy.Busboy;
    try {
      parser = busboy({
        headers: req.headers,
        // busboy reports the limit once a file reaches it, so a file of exactly
        // `limit` bytes needs one byte more.
        limits: { fileSize: limit + 1, files: 4, fields: 32, parts: 40 },
      });
    } catch (err) {
      return done({ kind: "malformed", message: (err as Error).message });
    }
    parser.on("file", (name, stream, info) => {
      if (name !== field || found || tooLarge) {
        stream.resume();
        return;
      }
      const chunks: Buffer[] = [];
      stream.on("data", (c: Buffer) => chunks.push(c));
      stream.on("limit", () => {
        tooLarge = true;
      });
      stream.on("end", () => {
        if (!tooLarge)
          found = {
            filename: info.filename ?? "",
            mimeType: info.mimeType ?? "application/octet-stream",
            data: Buffer.concat(chunks),
          };
      });
    });
    parser.on("error", (err: Error) => done({ kind: "malformed", message: err.message }));
    parser.on("close", () => {
      if (tooLarge) done({ kind: "too-large" });
      else if (found) done({ kind: "file", file: found });
      else done({ kind: "missing" });
    });
    req.pipe(parser);
  });
}
