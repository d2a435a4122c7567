import { lazy } from "react";

export {
  init,
  signIn,
  signOut,
  getAccessToken,
  forceRefresh,
  getUserFromToken,
  isAuthenticated,
  subscribe,
  listenTokenRefreshNeeded,
  getAuthorizationServer,
  OAUTH_REDIRECT_URI,
  OAUTH_SCOPE,
  REFRESH_MARGIN_SECONDS,
  CALLBACK_TIMEOUT_MS,
  type AuthEvent,
  type StoredTokens,
} from "./auth";
export {
  OAuthCodeExchangeError,
  OAuthDiscoveryError,
  OAuthStateMismatchError,
  KeychainError,
  errorInfo,
  type ErrorInfo,
} from "./errors";
export { tokenUserFromToken, decodeTokenClaims, type TokenUser } from "./tokenUser";
export { supabase, createSupabaseClient, setSupabaseToken, currentSupabaseToken } from "./supabase";
export { TABLES, RPC, CHANNELS, STORAGE_BUCKET, DATA_API_ERRORS } from "./dataApi";
export { AuthContext, AuthProvider, useAuth, type AuthContextValue } from "./AuthProvider";
export { useAccounts, usePermissions, USER_ACCOUNTS_KEY, type AccountEntry, type TeamAccount, type Permissions } from "./accounts";
export { pushSessionContext, clearSessionContext } from "./sessionContext";
export { useSessionRevocationWatch } from "./useSessionRevocationWatch";
export type { SignInScreenProps } from "./SignInScreen";

// Loaded when first shown: a stored session goes straight to the shell.
export const SignInScreen = lazy(() => import("./SignInScreen"));
