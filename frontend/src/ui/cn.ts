import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

// Joins class names (texts, lists, conditional objects) and resolves
// conflicting Tailwind utilities so that the later one wins.
export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}

// The first merge builds the merger's tables (several milliseconds). The
// start makes it while it waits for the native side, so that the first
// screen's render does not.
export function prepareClassMerge(): void {
  twMerge("p-0 p-1");
}
