// The authentication context the whole interface reads: the signed-in user,
// the current token, the user's team accounts and the active one. It also
// keeps the native session context in step with the active account and token.
//
// A stored session opens the shell without the network: the accounts last
// read for the user stand in until a fresh read answers. While the service
// cannot be reached the context says so, and the read is tried again when the
// connection comes back (the realtime socket opens, a token refresh works, the
// data plane answers) and periodically. Only a refusal signs the user out,
// and a refusal ends the session the one way every end takes (sessionEnd.ts).
//
// The native side gets the stored token as it stands, expired or not: the
// service judges it by its own clock. When the service refuses the token in
// force (the outbox's "outbox://token_refused"), the token is renewed at once
// and the refresh's push wakes the waiting rows; while the issuer cannot be
// reached the renewal is tried again, and a refresh the issuer refuses ends
// the session (auth.ts).
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { queryClient, uiStoreHydrated, useUiStore } from "../shared";
import { errorMessage, listenNative, log, type UnlistenFn } from "../bridge";
import { forceRefresh, getAccessToken, getUserFromToken, heldSession, isAuthenticated, subscribe } from "./auth";
import { readMembershipsOnce, teamRows, USER_ACCOUNTS_KEY, type AccountEntry, type MembershipRow } from "./accounts";
import { readKnownAccounts, writeKnownAccounts } from "./knownAccounts";
import { watchRealtimeSocket } from "./realtime";
import { pushSessionContext } from "./sessionContext";
import { endSession, holdSessionOf } from "./sessionEnd";
import type { TokenUser } from "./tokenUser";

export interface AuthContextValue {
  isLoading: boolean;
  isAuthenticated: boolean;
  user: TokenUser | null;
  accessToken: string | null;
  accounts: AccountEntry[];
  activeAccountId: string | null;
  activeAccountRole: string | null;
  // The latest read of the accounts did not reach the service: the accounts
  // shown (if any) are the last known ones.
  serviceUnreachable?: boolean;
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
  serviceUnreachable: false,
};

const SIGNED_OUT: AuthState = { ...INITIAL, isLoading: false };

// The memberships read's time limit, and the waits between reads while the
// service cannot be reached (the last one repeats).
export const ACCOUNTS_READ_LIMIT_MS = 10_000;
export const ACCOUNTS_RETRY_DELAYS_MS = [2_000, 5_000, 10_000, 20_000, 30_000];
// The waits before each renewal of a refused token (the last one repeats):
// the first goes at once. Renewals follow one another while the issuer cannot
// be reached, or while each new token is refused in its turn; a refusal that
// comes long after the last renewal starts again from the first.
export const TOKEN_RENEWAL_DELAYS_MS = [0, 2_000, 5_000, 10_000, 20_000, 30_000];
export const TOKEN_RENEWAL_QUIET_MS = 60_000;

export const AuthContext = createContext<AuthContextValue>({ ...INITIAL, setActiveAccount: () => undefined });

export function useAuth(): AuthContextValue {
  return useContext(AuthContext);
}

type Read =
  | { kind: "accounts"; accounts: AccountEntry[]; token: string }
  // the user counts as not signed in (the reason is logged)
  | { kind: "none" }
  | { kind: "unreachable" };

// An answer that says nothing of the user: no answer at all, or a passing failure of the service.
function passingStatus(status: number): boolean {
  return status === 0 || status === 408 || status === 429 || status >= 500;
}

async function readAccounts(user: TokenUser): Promise<Read> {
  const token = await getAccessToken();
  if (!token) {
    // Still signed in: the token could not be refreshed for want of the service.
    if (isAuthenticated()) return { kind: "unreachable" };
    log.warn("[auth-context] No access token — not authenticated");
    return { kind: "none" };
  }
  log.debug(`[auth-context] Querying accounts for user=${user.id}`);
  const { data, error, status } = await readMembershipsOnce(user.id, ACCOUNTS_READ_LIMIT_MS);
  if (error) {
    log.warn(`[auth-context] Memberships query error: ${error.message} (code=${error.code})`);
    return passingStatus(status) ? { kind: "unreachable" } : { kind: "none" };
  }
  const rows = (data ?? []) as unknown as MembershipRow[];
  if (rows.length === 0) {
    log.warn("[auth-context] No account memberships found");
    return { kind: "none" };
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
    return { kind: "none" };
  }
  log.info(
    `[auth-context] Loaded ${accounts.length} team account(s): ${accounts.map((a) => a.accountSlug).join(", ")}`,
  );
  return { kind: "accounts", accounts, token };
}

// The stored choice (compared only once the UI store has restored it), else
// `fallback`, else the first account. A fresh read writes it back to the UI
// store; the last known accounts only stand in and leave the store alone.
async function chooseActive(
  accounts: AccountEntry[],
  fallback: string | null = null,
  store = true,
): Promise<AccountEntry> {
  await uiStoreHydrated();
  const stored = useUiStore.getState().activeAccountId;
  const active =
    accounts.find((a) => a.accountId === stored) ?? accounts.find((a) => a.accountId === fallback) ?? accounts[0];
  if (store) useUiStore.getState().setActiveAccount(active.accountId);
  return active;
}

function signedIn(
  user: TokenUser,
  token: string,
  accounts: AccountEntry[],
  active: AccountEntry,
  unreachable: boolean,
): AuthState {
  return {
    isLoading: false,
    isAuthenticated: true,
    user,
    accessToken: token,
    accounts,
    activeAccountId: active.accountId,
    activeAccountRole: active.role,
    serviceUnreachable: unreachable,
  };
}

// Back from an outage: what failed to load meanwhile is read again.
function catchUp(): void {
  void queryClient.invalidateQueries({ queryKey: USER_ACCOUNTS_KEY });
  void queryClient.refetchQueries({ type: "active", predicate: (q) => q.state.status === "error" });
}

export function AuthProvider({ children }: { children: ReactNode }) {
  const [state, setState] = useState<AuthState>(INITIAL);
  const stateRef = useRef(state);
  stateRef.current = state;
  // Only the newest load may publish.
  const generation = useRef(0);

  useEffect(() => {
    let live = true;
    let reading = false;
    let retryTimer: ReturnType<typeof setTimeout> | null = null;
    let retries = 0;
    const publish = (next: AuthState) => {
      if (!live) return;
      stateRef.current = next;
      setState(next);
    };
    const stopRetrying = () => {
      if (retryTimer !== null) clearTimeout(retryTimer);
      retryTimer = null;
    };

    // The last known accounts of the user, published in place of a fresh read.
    const standIn = async (user: TokenUser, unreachable: boolean): Promise<boolean> => {
      const known = readKnownAccounts(user.id);
      const held = heldSession();
      if (!known || !held) return false;
      const mine = generation.current;
      const active = await chooseActive(known.accounts, known.activeAccountId, false);
      if (mine !== generation.current) return true;
      // Expired or not: the service judges it, and a refusal renews it.
      pushSessionContext(active.accountId, held.accessToken);
      publish(signedIn(user, held.accessToken, known.accounts, active, unreachable));
      return true;
    };

    const load = async (mode: "start" | "sign-in" | "retry", failure: string): Promise<void> => {
      const mine = mode === "retry" ? generation.current : ++generation.current;
      stopRetrying();
      if (mode === "sign-in") publish({ ...stateRef.current, isLoading: true });
      const user = getUserFromToken();
      if (!user) {
        log.debug("[auth-context] No user from token — not authenticated");
        publish(SIGNED_OUT);
        return;
      }
      // another person's state, should the page still hold any, goes first
      holdSessionOf(user.id);
      if (mode === "start") await standIn(user, false);
      if (mine !== generation.current) return;

      reading = true;
      let read: Read;
      try {
        read = await readAccounts(user);
      } catch (err) {
        log.warn(`${failure}${errorMessage(err)}`);
        read = { kind: "unreachable" };
      } finally {
        reading = false;
      }
      if (!live || mine !== generation.current) return;

      if (read.kind === "none") {
        // The user counts as signed out: nothing of theirs stays for the next
        // person to sign in on this screen (the token record stays).
        endSession();
        publish(SIGNED_OUT);
        return;
      }
      if (read.kind === "unreachable") {
        const current = stateRef.current;
        if (current.isAuthenticated) publish({ ...current, serviceUnreachable: true });
        else if (!(await standIn(user, true)) && mine === generation.current) {
          // Nothing known to show: the loading line says why, and the read is tried again.
          publish({ ...INITIAL, serviceUnreachable: true });
        }
        if (mine !== generation.current) return;
        const delay = ACCOUNTS_RETRY_DELAYS_MS[Math.min(retries, ACCOUNTS_RETRY_DELAYS_MS.length - 1)];
        retries += 1;
        retryTimer = setTimeout(() => retrySoon(), delay);
        return;
      }

      const wasUnreachable = stateRef.current.serviceUnreachable;
      const active = await chooseActive(read.accounts);
      if (!live || mine !== generation.current) return;
      retries = 0;
      writeKnownAccounts(user.id, { accounts: read.accounts, activeAccountId: active.accountId });
      pushSessionContext(active.accountId, read.token);
      publish(signedIn(user, read.token, read.accounts, active, false));
      if (wasUnreachable) {
        log.info("[auth-context] The service answers again");
        catchUp();
      }
    };

    // The connection may be back: read again now, unless a read is under way.
    const retrySoon = () => {
      if (!live || reading || !stateRef.current.serviceUnreachable) return;
      void load("retry", "[auth-context] Load after an outage failed: ");
    };

    void load("start", "[auth-context] Initial load failed: ");

    const stopSocketWatch = watchRealtimeSocket((socket) => {
      if (socket === "connected") retrySoon();
    });
    window.addEventListener("online", retrySoon);
    let unlisten: UnlistenFn | null = null;
    listenNative("outbox://connection", (event) => {
      if (event?.channel === "ai" && event.state === "online") retrySoon();
    }).then(
      (fn) => (live ? (unlisten = fn) : fn()),
      () => undefined,
    );

    // The renewal of a token the service refused.
    let renewalTimer: ReturnType<typeof setTimeout> | null = null;
    let renewing = false;
    let renewals = 0;
    let lastRenewalAt = -Infinity;
    const stopRenewing = () => {
      if (renewalTimer !== null) clearTimeout(renewalTimer);
      renewalTimer = null;
    };
    const scheduleRenewal = () => {
      const delay = TOKEN_RENEWAL_DELAYS_MS[Math.min(renewals, TOKEN_RENEWAL_DELAYS_MS.length - 1)];
      renewals += 1;
      renewalTimer = setTimeout(() => void renew(), delay);
    };
    // the token held when the service's refusal came
    let refusedToken: string | null = null;
    const renew = async () => {
      renewalTimer = null;
      const held = heldSession();
      // renewed meanwhile (a refresh of its own), or signed out
      if (!live || !held || held.accessToken !== refusedToken) return;
      renewing = true;
      let renewed = false;
      try {
        renewed = (await forceRefresh()) !== null;
      } catch (err) {
        log.warn(`[auth-context] Token renewal failed: ${errorMessage(err)}`);
      } finally {
        renewing = false;
      }
      if (!live) return;
      lastRenewalAt = Date.now();
      if (renewed) return;
      // Not renewed for want of the issuer (a refusal ends the session): again
      // while the token held is still the refused one.
      if (heldSession()?.accessToken === refusedToken) scheduleRenewal();
    };
    let unlistenRefused: UnlistenFn | null = null;
    listenNative("outbox://token_refused", (event) => {
      if (!live || renewing || renewalTimer !== null) return;
      log.info(`[auth-context] The service refused the access token (${event?.channel ?? "?"}) — renewing it`);
      if (Date.now() - lastRenewalAt > TOKEN_RENEWAL_QUIET_MS) renewals = 0;
      refusedToken = heldSession()?.accessToken ?? null;
      scheduleRenewal();
    }).then(
      (fn) => (live ? (unlistenRefused = fn) : fn()),
      () => undefined,
    );

    const stops = [
      subscribe("signed-in", () => {
        log.info("[auth-context] signed-in event — loading user and roles");
        void load("sign-in", "[auth-context] Post-sign-in load failed: ");
      }),
      subscribe("token-refreshed", () => {
        log.debug("[auth-context] token-refreshed — updating accessToken");
        getAccessToken().then(
          (token) => {
            const current = stateRef.current;
            if (token && current.activeAccountId) pushSessionContext(current.activeAccountId, token);
            publish({ ...stateRef.current, accessToken: token });
            // the issuer answered: the rest of the service may too
            retrySoon();
          },
          () => undefined,
        );
      }),
      subscribe("signed-out", () => {
        log.info("[auth-context] signed-out — clearing state");
        generation.current += 1;
        stopRetrying();
        stopRenewing();
        retries = 0;
        renewals = 0;
        // the page's state and the native session context: sessionEnd.ts
        publish(SIGNED_OUT);
      }),
    ];
    return () => {
      live = false;
      stopRetrying();
      stopRenewing();
      stopSocketWatch();
      window.removeEventListener("online", retrySoon);
      unlisten?.();
      unlistenRefused?.();
      for (const stop of stops) stop();
    };
  }, []);

  const setActiveAccount = useCallback((accountId: string) => {
    const current = stateRef.current;
    const entry = current.accounts.find((a) => a.accountId === accountId);
    if (!entry) return;
    useUiStore.getState().setActiveAccount(entry.accountId);
    if (current.accessToken) pushSessionContext(entry.accountId, current.accessToken);
    if (current.user)
      writeKnownAccounts(current.user.id, { accounts: current.accounts, activeAccountId: entry.accountId });
    const next = { ...current, activeAccountId: entry.accountId, activeAccountRole: entry.role };
    stateRef.current = next;
    setState(next);
  }, []);

  const value = useMemo(() => ({ ...state, setActiveAccount }), [state, setActiveAccount]);
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}
