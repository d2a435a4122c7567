import { lazy } from "react";

export const ProjectsScreen = lazy(() => import("./ProjectsScreen"));
export { buildProjectContext, formatBytes, filePieces, cutText, PROJECT_TEXT_MIME_TYPES, PROJECT_CONTEXT_MAX_CHARS, type DigestFile } from "./digest";
