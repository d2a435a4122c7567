import { lazy } from "react";

export const AuditLogScreen = lazy(() => import("./AuditLogScreen"));
