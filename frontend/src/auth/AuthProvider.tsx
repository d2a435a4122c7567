// The authentication context the whole interface reads: the signed-in user,
// the current token, the user's team accounts and the active one. It also
// keeps the native session context in step with the active account and token.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { uiStoreHydrated, useUiStore } from "../app";
import { errorMessage, log } from "../bridge";
import { getAccessToken, getUserFromToken, subscribe } from "./auth";
import { readMemberships, teamRows, type AccountEntry, type MembershipRow } from "./accounts";
import { clearSessionContext, pushSessionContext } from "./sessionContext";
import type { TokenUser } from "./tokenUser";

export interface AuthContextValue {
  isLoading: boolean;
  isAuthenticated: boolean;
  user: TokenUser | null;
  accessToken: string | null;
  accounts: AccountEntry[];
  activeAccountId: string | null;
  activeAccountRole: string | null;
  setActiveAccount: (accountId: string) => void;
}

type AuthState = Omit<AuthContextValue, "setActiveAccount">;

const INITIAL: AuthState = {
  isLoading: true,
  isAuthenticated: false,
  user: null,
  accessToken: null,
  accounts: [],
  activeAccountId: null,
  activeAccountRole: null,
};

const SIGNED_OUT: AuthState = { ...INITIAL, isLoading: false };

export const AuthContext = createContext<AuthContextValue>({ ...INITIAL, setActiveAccount: () => undefined });

export function useAuth(): AuthContextValue {
  return useContext(AuthContext);
}

// One load of the context; null when the user counts as not signed in.
async function loadContext(): Promise<AuthState | null> {
  const user = getUserFromToken();
  if (!user) {
    log.debug("[auth-context] No user from token — not authenticated");
    return null;
  }
  const token = await getAccessToken();
  if (!token) {
    log.warn("[auth-context] No access token — not authenticated");
    return null;
  }
  log.debug(`[auth-context] Querying accounts for user=${user.id}`);
  const { data, error } = await readMemberships(user.id);
  if (error) {
    log.warn(`[auth-context] Memberships query error: ${error.message} (code=${error.code})`);
    return null;
  }
  const rows = (data ?? []) as unknown as MembershipRow[];
  if (rows.length === 0) {
    log.warn("[auth-context] No account memberships found");
    return null;
  }
  const accounts: AccountEntry[] = teamRows(rows).map((r) => ({
    accountId: r.accounts.id,
    accountName: r.accounts.name ?? r.accounts.slug,
    accountSlug: r.accounts.slug,
    role: r.account_role,
    isPersonalAccount: false,
  }));
  if (accounts.length === 0) {
    log.warn("[auth-context] No team accounts found");
    return null;
  }
  log.info(
    `[auth-context] Loaded ${accounts.length} team account(s): ${accounts.map((a) => a.accountSlug).join(", ")}`,
  );
  // The stored choice is compared only once the UI store has restored it.
  await uiStoreHydrated();
  const stored = useUiStore.getState().activeAccountId;
  const active = accounts.find((a) => a.accountId === stored) ?? accounts[0];
  useUiStore.getState().setActiveAccount(active.accountId);
  pushSessionContext(active.accountId, token);
  return {
    isLoading: false,
    isAuthenticated: true,
    user,
    accessToken: token,
    accounts,
    activeAccountId: active.accountId,
    activeAccountRole: active.role,
  };
}

export function AuthProvider({ children }: { children: ReactNode }) {
  const [state, setState] = useState<AuthState>(INITIAL);
  const stateRef = useRef(state);
  stateRef.current = state;
  // Only the newest load may publish.
  const generation = useRef(0);

  useEffect(() => {
    let live = true;
    const publish = (next: AuthState) => {
      if (!live) return;
      stateRef.current = next;
      setState(next);
    };
    const load = (failure: string) => {
      const mine = ++generation.current;
      publish({ ...stateRef.current, isLoading: true });
      loadContext().then(
        (loaded) => {
          if (mine === generation.current) publish(loaded ?? SIGNED_OUT);
        },
        (err) => {
          log.warn(`${failure}${errorMessage(err)}`);
          if (mine === generation.current) publish(SIGNED_OUT);
        },
      );
    };

    load("[auth-context] Initial load failed: ");

    const stops = [
      subscribe("signed-in", () => {
        log.info("[auth-context] signed-in event — loading user and roles");
        load("[auth-context] Post-sign-in load failed: ");
      }),
      subscribe("token-refreshed", () => {
        log.debug("[auth-context] token-refreshed — updating accessToken");
        getAccessToken().then(
          (token) => {
            const current = stateRef.current;
            if (token && current.activeAccountId) pushSessionContext(current.activeAccountId, token);
            publish({ ...stateRef.current, accessToken: token });
          },
          () => undefined,
        );
      }),
      subscribe("signed-out", () => {
        log.info("[auth-context] signed-out — clearing state");
        generation.current += 1;
        clearSessionContext();
        publish(SIGNED_OUT);
      }),
    ];
    return () => {
      live = false;
      for (const stop of stops) stop();
    };
  }, []);

  const setActiveAccount = useCallback((accountId: string) => {
    const current = stateRef.current;
    const entry = current.accounts.find((a) => a.accountId === accountId);
    if (!entry) return;
    useUiStore.getState().setActiveAccount(entry.accountId);
    if (current.accessToken) pushSessionContext(entry.accountId, current.accessToken);
    const next = { ...current, activeAccountId: entry.accountId, activeAccountRole: entry.role };
    stateRef.current = next;
    setState(next);
  }, []);

  const value = useMemo(() => ({ ...state, setActiveAccount }), [state, setActiveAccount]);
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}
