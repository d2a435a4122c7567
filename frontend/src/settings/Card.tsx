import type { ReactNode } from "react";
import { cn } from "../ui";

// One bordered section of the settings page, under its heading.
export function Card({ title, children, className }: { title: string; children: ReactNode; className?: string }) {
  const id = `settings-${title.toLowerCase().replace(/[^a-z]+/g, "-")}`;
  return (
    <section
      aria-labelledby={id}
      className={cn("rounded-xl border border-hs-border bg-card p-5 text-card-foreground shadow-xs", className)}
    >
      <h2 id={id} className="mb-3 text-sm font-semibold text-hs-text">
        {title}
      </h2>
      {children}
    </section>
  );
}
