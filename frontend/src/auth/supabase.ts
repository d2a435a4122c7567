// The one data-API client. Its accessToken callback gives the signed-in user's
// current token, so every request and the realtime socket follow each change
// of it; the client is never rebuilt, so channels stay on one socket.
//
// A session can end while its token record stays (an accounts read that
// refuses the user): from then on the client presents that token no more,
// so nothing the ended session's screens still ask on their way out goes out
// under it. The next session, or a new token, presents its own.
import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import { settings } from "../shared";
import { tokenUserFromToken } from "./tokenUser";

let currentToken: string | null = null;
// the token of a session that has ended (null: none is withheld)
let withheld: string | null = null;

function presentedToken(): string | null {
  return currentToken !== null && currentToken === withheld ? null : currentToken;
}

export function createSupabaseClient(token: () => string | null): SupabaseClient {
  return createClient(settings.supabaseUrl, settings.supabaseAnonKey, {
    // Requests without a token go out under the publishable key.
    accessToken: async () => token(),
  });
}

export const supabase: SupabaseClient = createSupabaseClient(presentedToken);

// The current token (null when signed out) for the data-API client and its
// realtime channels.
export function setSupabaseToken(token: string | null): void {
  if (token === currentToken) return;
  currentToken = token;
  withheld = null;
  // The socket takes the token from the callback and hands it to every joined channel.
  supabase.realtime.setAuth().catch(() => undefined);
  for (const listener of [...tokenListeners]) listener(token);
}

const tokenListeners = new Set<(token: string | null) => void>();

// Called after each change of the current token; answers the removal.
export function onSupabaseTokenChange(listener: (token: string | null) => void): () => void {
  const entry = (token: string | null) => listener(token);
  tokenListeners.add(entry);
  return () => tokenListeners.delete(entry);
}

export function currentSupabaseToken(): string | null {
  return currentToken;
}

// The session of `userId` has ended: its token, should the client still hold
// it, is presented no more (a new token is).
export function withholdTokenOf(userId: string): void {
  if (currentToken === null || tokenUserFromToken(currentToken)?.id !== userId) return;
  withheld = currentToken;
  supabase.realtime.setAuth().catch(() => undefined);
}

// A session starts: the token held is presented again.
export function releaseWithheldToken(): void {
  if (withheld === null) return;
  withheld = null;
  supabase.realtime.setAuth().catch(() => undefined);
}
