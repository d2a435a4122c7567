// The one data-API client. Its accessToken callback gives the signed-in user's
// current token, so every request and the realtime socket follow each change
// of it; the client is never rebuilt, so channels stay on one socket.
import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import { settings } from "../shared";

let currentToken: string | null = null;

export function createSupabaseClient(token: () => string | null): SupabaseClient {
  return createClient(settings.supabaseUrl, settings.supabaseAnonKey, {
    // Requests without a token go out under the publishable key.
    accessToken: async () => token(),
  });
}

export const supabase: SupabaseClient = createSupabaseClient(() => currentToken);

// The current token (null when signed out) for the data-API client and its
// realtime channels.
export function setSupabaseToken(token: string | null): void {
  if (token === currentToken) return;
  currentToken = token;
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
