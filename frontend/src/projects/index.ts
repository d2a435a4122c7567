import { lazy } from "react";

export const ProjectsScreen = lazy(() => import("./ProjectsScreen"));
