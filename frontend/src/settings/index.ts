import { lazy } from "react";

export type { OnboardingChecklistProps } from "./OnboardingChecklist";

export const SettingsScreen = lazy(() => import("./SettingsScreen"));
export const OnboardingChecklist = lazy(() => import("./OnboardingChecklist"));
