// The first-run checklist: four steps, with the user's progress kept in the
// service so that it follows the user to other devices and the admin panel
// can report it.
import { Check, Circle, CircleCheck, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { ScreenId } from "../shared";
import { getUserFromToken, supabase, TABLES } from "../auth";
import { cn } from "../ui";

export interface OnboardingStep {
  id: string;
  label: string;
  description: string;
  completed: boolean;
}

export const ONBOARDING_STEPS: ReadonlyArray<Omit<OnboardingStep, "completed"> & { screen: ScreenId }> = [
  {
    id: "first_chat",
    label: "Start your first AI chat",
    description: "Create a new conversation with an AI provider",
    screen: "ai-chat",
  },
  {
    id: "select_provider",
    label: "Select a provider and model",
    description: "Choose your preferred AI provider from the chat header",
    screen: "ai-chat",
  },
  {
    id: "explore_settings",
    label: "Review your settings",
    description: "Check your account, theme, and notification preferences",
    screen: "settings",
  },
  {
    id: "review_audit",
    label: "View the audit log",
    description: "See how HeathStall tracks every AI interaction",
    screen: "audit-log",
  },
];

export interface OnboardingChecklistProps {
  onClose: () => void;
  onNavigate: (screen: ScreenId) => void;
}

const initialSteps = (): OnboardingStep[] =>
  ONBOARDING_STEPS.map(({ id, label, description }) => ({ id, label, description, completed: false }));

export default function OnboardingChecklist({ onClose, onNavigate }: OnboardingChecklistProps) {
  const [steps, setSteps] = useState<OnboardingStep[]>(initialSteps);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    const user = getUserFromToken();
    if (user) {
      supabase
        .from(TABLES.desktopOnboardingStatus)
        .select("step_id, completed")
        .eq("user_id", user.id)
        .then(
          ({ data, error }) => {
            if (!live.current || error || !data || data.length === 0) return;
            const done = new Map(
              (data as Array<{ step_id: string; completed: boolean }>).map((r) => [r.step_id, r.completed]),
            );
            setSteps((prev) => prev.map((s) => (done.has(s.id) ? { ...s, completed: done.get(s.id) === true } : s)));
          },
          () => undefined,
        );
    }
    return () => {
      live.current = false;
    };
  }, []);

  const choose = (step: OnboardingStep) => {
    if (step.completed) return;
    const screen = ONBOARDING_STEPS.find((s) => s.id === step.id)!.screen;
    onNavigate(screen);
    const user = getUserFromToken();
    if (!user) return;
    // The write goes on after the checklist has gone (choosing a step leaves it).
    void Promise.resolve(
      supabase
        .from(TABLES.desktopOnboardingStatus)
        .upsert({ user_id: user.id, step_id: step.id, completed: true }, { onConflict: "user_id,step_id" }),
    )
      .catch(() => undefined)
      .then(() => {
        if (live.current) setSteps((prev) => prev.map((s) => (s.id === step.id ? { ...s, completed: true } : s)));
      });
  };

  const completed = steps.filter((s) => s.completed).length;
  const allDone = completed === steps.length;

  return (
    <section
      aria-labelledby="onboarding-title"
      className="flex w-full max-w-md flex-col gap-4 rounded-xl border border-hs-border bg-card p-6 text-card-foreground shadow-sm"
    >
      <div className="flex items-start justify-between gap-3">
        <div>
          <h1 id="onboarding-title" className="text-lg font-semibold text-hs-text">
            Welcome to HeathStall
          </h1>
          <p className="mt-0.5 text-sm text-hs-text-muted">
            {allDone ? "All done! You're ready to go." : `${completed}/${steps.length} steps completed`}
          </p>
        </div>
        <button
          type="button"
          aria-label="Close onboarding"
          className="rounded p-1 text-hs-text-muted hover:bg-hs-surface-hover"
          onClick={onClose}
        >
          <X className="size-4" aria-hidden="true" />
        </button>
      </div>
      <ul className="flex flex-col gap-1.5">
        {steps.map((s) => (
          <li key={s.id}>
            <button
              type="button"
              onClick={() => choose(s)}
              aria-disabled={s.completed || undefined}
              className={cn(
                "flex w-full items-start gap-3 rounded-lg px-3 py-2.5 text-left transition-colors",
                s.completed ? "cursor-default bg-hs-surface-active" : "hover:bg-hs-surface-hover",
              )}
            >
              {s.completed ? (
                <CircleCheck className="mt-0.5 size-4 shrink-0 text-hs-accent" aria-label="Completed" />
              ) : (
                <Circle className="mt-0.5 size-4 shrink-0 text-hs-text-muted" aria-hidden="true" />
              )}
              <span className="min-w-0">
                <span className={cn("block text-sm font-medium", s.completed ? "text-hs-accent" : "text-hs-text")}>
                  {s.label}
                </span>
                <span className="block text-xs text-hs-text-muted">{s.description}</span>
              </span>
            </button>
          </li>
        ))}
      </ul>
      {allDone && (
        <button
          type="button"
          onClick={onClose}
          className="inline-flex h-9 w-full items-center justify-center gap-1.5 rounded-lg bg-hs-accent text-sm font-medium text-hs-accent-fg hover:bg-hs-accent-hover"
        >
          <Check className="size-4" aria-hidden="true" />
          Get started
        </button>
      )}
    </section>
  );
}
