// The onboarding checklist (its steps and progress come with the settings area).
import { X } from "lucide-react";
import type { ScreenId } from "../app";

export interface OnboardingChecklistProps {
  onClose: () => void;
  onNavigate: (screen: ScreenId) => void;
}

export default function OnboardingChecklist({ onClose }: OnboardingChecklistProps) {
  return (
    <section className="flex w-full max-w-md flex-col gap-3 rounded-xl border border-hs-border bg-card p-6 shadow-sm">
      <div className="flex items-center justify-between">
        <h1 className="text-lg font-semibold text-hs-text">Welcome to HeathStall</h1>
        <button
          type="button"
          aria-label="Close onboarding"
          className="rounded p-1 text-hs-text-muted hover:bg-hs-surface-hover"
          onClick={onClose}
        >
          <X className="size-4" aria-hidden="true" />
        </button>
      </div>
    </section>
  );
}
