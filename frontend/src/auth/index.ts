import { createElement, lazy } from "react";
import type { SignInScreenProps } from "./SignInScreen";

export {
  init,
  signIn,
  cancelSignIn,
  signOut,
  getAccessToken,
  forceRefresh,
  getUserFromToken,
  heldSession,
  isAuthenticated,
  subscribe,
  listenTokenRefreshNeeded,
  getAuthorizationServer,
  OAUTH_REDIRECT_URI,
  OAUTH_SCOPE,
  REFRESH_MARGIN_SECONDS,
  CALLBACK_TIMEOUT_MS,
  type AuthEvent,
  type AuthorizationOpener,
  type StoredTokens,
} from "./auth";
export {
  OAuthCodeExchangeError,
  OAuthDiscoveryError,
  OAuthStateMismatchError,
  KeychainError,
  SignInCancelledError,
  errorInfo,
  type ErrorInfo,
} from "./errors";
export { tokenUserFromToken, decodeTokenClaims, type TokenUser } from "./tokenUser";
export {
  supabase,
  createSupabaseClient,
  setSupabaseToken,
  currentSupabaseToken,
  onSupabaseTokenChange,
} from "./supabase";
export {
  openChannel,
  channelStatuses,
  watchRealtimeSocket,
  realtimeSocketConnected,
  useRealtimeConnectionReport,
  type FreshChannel,
  type ChannelHooks,
  type ChannelStatus,
  type SocketState,
} from "./realtime";
export { readKnownAccounts, forgetKnownAccounts, type KnownAccounts } from "./knownAccounts";
export { readKnownList, keepKnownList, useKnownList, forgetKnownLists } from "./knownLists";
export { TABLES, RPC, CHANNELS, STORAGE_BUCKET, DATA_API_ERRORS } from "./dataApi";
export {
  readFreshOrKnown,
  knownValue,
  failFast,
  forgetKnownReads,
  FRESH_READ_BOUND_MS,
  FIRST_READ_LIMIT_MS,
  type KnownReadOptions,
} from "./knownReads";
export { AuthContext, AuthProvider, useAuth, type AuthContextValue } from "./AuthProvider";
export {
  useAccounts,
  usePermissions,
  USER_ACCOUNTS_KEY,
  type AccountEntry,
  type TeamAccount,
  type Permissions,
} from "./accounts";
export {
  pushSessionContext,
  clearSessionContext,
  sessionContextHeld,
  sessionContextSettled,
  sessionContextToken,
  watchSessionContext,
} from "./sessionContext";
export {
  endSession,
  onSessionEnd,
  sessionGeneration,
  checkSession,
  holdSessionOf,
  betweenSessions,
  sessionStill,
  SESSION_ENDED_TEXT,
} from "./sessionEnd";
export { sessionFetch, SessionEndedError } from "./sessionReads";
export { useSessionRevocationWatch } from "./useSessionRevocationWatch";
export { DEMO_EMAIL, demoLogin, demoSignInAvailable } from "./demoSignIn";
export type { SignInScreenProps } from "./SignInScreen";

// The sign-in screen is loaded when it is needed: a stored session goes
// straight to the shell without it. Start-up loads it early when there is no
// session, so that it shows at once instead of after a suspended render.
let signInModule: typeof import("./SignInScreen") | null = null;
const loadSignInScreen = () =>
  import("./SignInScreen").then((m) => {
    signInModule = m;
    return m;
  });
const LazySignInScreen = lazy(loadSignInScreen);

export function preloadSignInScreen(): Promise<void> {
  return loadSignInScreen().then(() => undefined);
}

export function SignInScreen(props: SignInScreenProps) {
  return signInModule ? createElement(signInModule.default, props) : createElement(LazySignInScreen, props);
}
