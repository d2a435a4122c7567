// What the user has typed into a composer and not yet sent, per conversation
// (a composer shows the draft of the conversation open in it), and the texts
// of sends that were refused: each goes back to the conversation it was
// written in, with the refusal's text, after the texts refused before it and
// before what was typed since. Dropped at the end of a session; a send of a
// session that has ended gives nothing back (its text was that person's).
import { useCallback, useSyncExternalStore } from "react";
import { onSessionEnd, sessionGeneration } from "../auth";

export interface Draft {
  // refused texts, in the order they were written
  returned: readonly string[];
  // typed since (or the whole text once the user edits it)
  typed: string;
  error: string | null;
}

const EMPTY: Draft = { returned: [], typed: "", error: null };
let drafts: ReadonlyMap<string, Draft> = new Map();
const listeners = new Set<() => void>();

function put(key: string, draft: Draft): void {
  const next = new Map(drafts);
  if (draft.returned.length === 0 && draft.typed === "" && draft.error === null) next.delete(key);
  else next.set(key, draft);
  drafts = next;
  for (const listener of [...listeners]) listener();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function draftOf(key: string): Draft {
  return drafts.get(key) ?? EMPTY;
}

export function draftText(draft: Draft, separator = "\n"): string {
  return [...draft.returned, draft.typed].filter((t) => t !== "").join(separator);
}

// The text as the user edits it: the refused texts become part of it.
export function setDraftText(key: string, text: string): void {
  put(key, { returned: [], typed: text, error: null });
}

export function clearDraftError(key: string): void {
  const draft = draftOf(key);
  if (draft.error !== null) put(key, { ...draft, error: null });
}

// Empties the composer: the text is the send's now.
export function takeDraft(key: string, separator = "\n"): string {
  const text = draftText(draftOf(key), separator);
  put(key, EMPTY);
  return text;
}

// The session a send belongs to: taken when its text leaves the composer,
// handed to `giveBack`.
export function draftSession(): number {
  return sessionGeneration();
}

// A refused send: its text back into its own conversation's composer, unless
// the session it was written in has ended since.
export function giveBack(key: string, text: string, error: string | null, session: number): void {
  if (session !== sessionGeneration()) return;
  const draft = draftOf(key);
  put(key, { returned: [...draft.returned, text], typed: draft.typed, error: error ?? draft.error });
}

export function forgetDrafts(): void {
  drafts = new Map();
  for (const listener of [...listeners]) listener();
}

onSessionEnd(forgetDrafts);

export interface DraftApi {
  text: string;
  error: string | null;
  setText: (text: string) => void;
  clearError: () => void;
}

export function useDraft(key: string, separator = "\n"): DraftApi {
  const draft = useSyncExternalStore(subscribe, () => draftOf(key));
  const setText = useCallback((text: string) => setDraftText(key, text), [key]);
  const clearError = useCallback(() => clearDraftError(key), [key]);
  return { text: draftText(draft, separator), error: draft.error, setText, clearError };
}
