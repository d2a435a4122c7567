// Questions the compliance policy blocked in this session. Such a question is
// stored, and its bubble says it was not answered, so that a question without
// a reply never looks answered. Dropped at sign-out.
import { useSyncExternalStore } from "react";
import { subscribe as onAuth } from "../auth";

let blocked: ReadonlySet<string> = new Set();
const listeners = new Set<() => void>();

function publish(next: ReadonlySet<string>): void {
  blocked = next;
  for (const listener of [...listeners]) listener();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function markBlocked(questionId: string): void {
  if (blocked.has(questionId)) return;
  publish(new Set([...blocked, questionId]));
}

export function useBlockedQuestion(questionId: string): boolean {
  return useSyncExternalStore(subscribe, () => blocked.has(questionId));
}

onAuth("signed-out", () => publish(new Set()));
