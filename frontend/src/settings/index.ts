import { lazy } from "react";

export type { OnboardingChecklistProps, OnboardingStep } from "./OnboardingChecklist";
export { KEYBOARD_SHORTCUTS, CREDENTIAL_ROWS } from "./constants";

export const SettingsScreen = lazy(() => import("./SettingsScreen"));
export const OnboardingChecklist = lazy(() => import("./OnboardingChecklist"));
