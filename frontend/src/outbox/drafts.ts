// What the user has typed into a composer and not yet sent, per conversation
// (a composer shows the draft of the conversation open in it), and the texts
// of sends that were refused: each goes back to the conversation it was
// written in, with the refusal's text, as it was typed. The first comes back
// into an empty composer; a refused text that finds the composer holding text
// waits beside it, never joined to it, until the user takes it up or drops
// it. Dropped at the end of a session; a send of a session that has ended
// gives nothing back (its text was that person's).
import { useCallback, useSyncExternalStore } from "react";
import { onSessionEnd, sessionGeneration } from "../auth";

export interface ReturnedText {
  text: string;
  // why its send was refused
  error: string | null;
}

export interface Draft {
  // refused texts waiting beside the composer, in the order they were written
  returned: readonly ReturnedText[];
  // the composer's text
  typed: string;
  // the last refusal, until the user edits or dismisses it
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

// The composer's text.
export function draftText(draft: Draft): string {
  return draft.typed;
}

// The text as the user edits it.
export function setDraftText(key: string, text: string): void {
  put(key, { ...draftOf(key), typed: text, error: null });
}

export function clearDraftError(key: string): void {
  const draft = draftOf(key);
  if (draft.error !== null) put(key, { ...draft, error: null });
}

// Empties the composer: the text is the send's now (refused texts waiting
// beside it stay).
export function takeDraft(key: string): string {
  const draft = draftOf(key);
  put(key, { ...draft, typed: "" });
  return draft.typed;
}

// The session a send belongs to: taken when its text leaves the composer,
// handed to `giveBack`.
export function draftSession(): number {
  return sessionGeneration();
}

// A refused send: its text back into its own conversation, into the composer
// when that is empty, else beside it; unless the session it was written in
// has ended since.
export function giveBack(key: string, text: string, error: string | null, session: number): void {
  if (session !== sessionGeneration()) return;
  const draft = draftOf(key);
  const nextError = error ?? draft.error;
  if (draft.typed.trim() === "") put(key, { ...draft, typed: text, error: nextError });
  else put(key, { ...draft, returned: [...draft.returned, { text, error }], error: nextError });
}

// A waiting refused text into the composer; the composer's own text, if any,
// waits in its place.
export function takeUpReturned(key: string, index: number): void {
  const draft = draftOf(key);
  const chosen = draft.returned[index];
  if (!chosen) return;
  const returned = draft.returned.slice();
  if (draft.typed.trim() === "") returned.splice(index, 1);
  else returned.splice(index, 1, { text: draft.typed, error: null });
  put(key, { returned, typed: chosen.text, error: draft.error });
}

export function dropReturned(key: string, index: number): void {
  const draft = draftOf(key);
  if (!draft.returned[index]) return;
  put(key, { ...draft, returned: draft.returned.filter((_, i) => i !== index) });
}

export function forgetDrafts(): void {
  drafts = new Map();
  for (const listener of [...listeners]) listener();
}

onSessionEnd(forgetDrafts);

export interface DraftApi {
  text: string;
  error: string | null;
  // refused texts waiting beside the composer
  returned: readonly ReturnedText[];
  setText: (text: string) => void;
  clearError: () => void;
  takeUp: (index: number) => void;
  drop: (index: number) => void;
}

export function useDraft(key: string): DraftApi {
  const draft = useSyncExternalStore(subscribe, () => draftOf(key));
  const setText = useCallback((text: string) => setDraftText(key, text), [key]);
  const clearError = useCallback(() => clearDraftError(key), [key]);
  const takeUp = useCallback((index: number) => takeUpReturned(key, index), [key]);
  const drop = useCallback((index: number) => dropReturned(key, index), [key]);
  return { text: draftText(draft), error: draft.error, returned: draft.returned, setText, clearError, takeUp, drop };
}
