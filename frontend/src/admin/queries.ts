// The admin data layer's queries and mutations on the shared query cache:
// invitations, onboarding progress, the gateway configuration summary, desktop
// sessions and SCIM. A query keyed by an account id runs only while the id is
// present.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { getAccessToken, getUserFromToken, RPC, signOut, supabase, TABLES, useAuth } from "../auth";
import { errorMessage } from "../bridge";
import { adminRpc, webRequest } from "./api";
import { AdminError, NOT_AUTHENTICATED } from "./errors";
import {
  toDesktopSession,
  toGatewayConfigSummary,
  toInvitation,
  toOnboardingProgressEntry,
  toScimConfig,
  type DesktopSession,
  type GatewayConfigSummary,
  type Invitation,
  type OnboardingProgressEntry,
  type ScimConfig,
} from "./records";

type Row = Record<string, unknown>;

export const GATEWAY_CONFIG_STALE_MS = 60_000;

export const adminKeys = {
  invitationStatus: (accountId: string | null) => ["invitation-status", accountId] as const,
  onboardingProgress: (accountId: string | null) => ["onboarding-progress", accountId] as const,
  gatewayConfigSummary: (accountId: string | null) => ["gateway-config-summary", accountId] as const,
  // Per user: the cache must never show one user's devices to the next.
  myDesktopSessions: (userId: string | null) => ["my-desktop-sessions", userId] as const,
  accountDesktopSessions: (accountId: string | null) => ["account-desktop-sessions", accountId] as const,
  scimConfig: (accountId: string | null) => ["scim-config", accountId] as const,
};

const present = (id: string | null | undefined): id is string => typeof id === "string" && id !== "";

async function rpcRows(name: string, args?: Row): Promise<Row[]> {
  const { data, error } = await supabase.rpc(name, args);
  if (error) throw error;
  return Array.isArray(data) ? (data as Row[]) : [];
}

export function useInvitationStatus(accountId: string | null | undefined) {
  const id = accountId ?? null;
  return useQuery({
    queryKey: adminKeys.invitationStatus(id),
    enabled: present(id),
    queryFn: async (): Promise<Invitation[]> =>
      (await rpcRows(RPC.desktopInvitationStatus, { p_account_id: id })).map(toInvitation),
  });
}

export function useOnboardingProgress(accountId: string | null | undefined) {
  const id = accountId ?? null;
  return useQuery({
    queryKey: adminKeys.onboardingProgress(id),
    enabled: present(id),
    queryFn: async (): Promise<OnboardingProgressEntry[]> =>
      (await rpcRows(RPC.desktopOnboardingProgress, { p_account_id: id })).map(toOnboardingProgressEntry),
  });
}

// A GET of the web application for the account; null without a token or for
// an answer that is not a success.
async function accountGet(path: string, accountId: string): Promise<unknown> {
  const token = await getAccessToken();
  if (!token) return null;
  const response = await webRequest(path, {
    method: "GET",
    headers: { Authorization: `Bearer ${token}`, "X-Account-Id": accountId },
  });
  if (!response.ok) return null;
  return response.json();
}

export function useGatewayConfigSummary(accountId: string | null | undefined) {
  const id = accountId ?? null;
  return useQuery({
    queryKey: adminKeys.gatewayConfigSummary(id),
    enabled: present(id),
    staleTime: GATEWAY_CONFIG_STALE_MS,
    queryFn: async (): Promise<GatewayConfigSummary | null> => {
      const body = await accountGet("/api/gateway/config", id!);
      return body !== null && typeof body === "object" ? toGatewayConfigSummary(body as Row) : null;
    },
  });
}

export function useMyDesktopSessions() {
  const { user } = useAuth();
  const userId = user?.id ?? getUserFromToken()?.id ?? null;
  return useQuery({
    queryKey: adminKeys.myDesktopSessions(userId),
    queryFn: async (): Promise<DesktopSession[]> => (await rpcRows(RPC.getMyDesktopSessions)).map(toDesktopSession),
  });
}

export function useAccountDesktopSessions(accountId: string | null | undefined) {
  const id = accountId ?? null;
  return useQuery({
    queryKey: adminKeys.accountDesktopSessions(id),
    enabled: present(id),
    queryFn: async (): Promise<DesktopSession[]> => {
      const body = await accountGet("/api/desktop/sessions", id!);
      const sessions = (body as { sessions?: unknown } | null)?.sessions;
      return Array.isArray(sessions) ? (sessions as Row[]).map(toDesktopSession) : [];
    },
  });
}

// Never fails: no row, or a read that fails, answers null.
export function useScimConfig(accountId: string | null | undefined) {
  const id = accountId ?? null;
  return useQuery({
    queryKey: adminKeys.scimConfig(id),
    enabled: present(id),
    queryFn: async (): Promise<ScimConfig | null> => {
      try {
        const { data, error } = await supabase
          .from(TABLES.accountScimConfigs)
          .select("scim_endpoint_url, enabled, created_at, updated_at")
          .eq("account_id", id!)
          .maybeSingle();
        if (error) {
          console.error("Failed to fetch SCIM config:", error.message);
          return null;
        }
        return data ? toScimConfig(data as Row) : null;
      } catch (err) {
        console.error("Failed to fetch SCIM config:", errorMessage(err));
        return null;
      }
    },
  });
}

// ---- mutations ----

export interface InvitationAction {
  invitationId: string;
  accountId: string;
}

export const resendInvitation = ({ invitationId }: InvitationAction) =>
  adminRpc<void>(RPC.desktopResendInvitation, { p_invitation_id: invitationId });
export const cancelInvitation = ({ invitationId }: InvitationAction) =>
  adminRpc<void>(RPC.desktopCancelInvitation, { p_invitation_id: invitationId });

function useInvitationMutation(action: (args: InvitationAction) => Promise<void>) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: action,
    onSuccess: (_data, { accountId }) => client.invalidateQueries({ queryKey: adminKeys.invitationStatus(accountId) }),
  });
}

export const useResendInvitation = () => useInvitationMutation(resendInvitation);
export const useCancelInvitation = () => useInvitationMutation(cancelInvitation);

export interface RevokeSessionArgs {
  sessionId: string;
  accountId?: string | null;
}

// The session's path segment; an id that would name no session of its own
// (empty, "." or "..") is refused before anything is sent.
export function sessionPath(sessionId: string): string {
  if (sessionId === "" || sessionId === "." || sessionId === "..") throw new AdminError("Invalid session id");
  return `/api/desktop/sessions/${encodeURIComponent(sessionId)}`;
}

// Ends a desktop session. When the service answers that it was this client's
// own, the user is signed out before the revocation counts as done.
export async function revokeDesktopSession({ sessionId }: RevokeSessionArgs): Promise<{ signedOut: boolean }> {
  const path = sessionPath(sessionId);
  const token = await getAccessToken();
  if (!token) throw new AdminError(NOT_AUTHENTICATED);
  const response = await webRequest(path, { method: "DELETE", headers: { Authorization: `Bearer ${token}` } });
  if (!response.ok) throw new AdminError(`Session revoke failed: ${response.status}`);
  const body = (await response.json()) as { signed_out?: unknown } | null;
  const signedOut = body?.signed_out === true;
  if (signedOut) await signOut();
  return { signedOut };
}

export function useRevokeDesktopSession() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: revokeDesktopSession,
    onSuccess: async (_data, { accountId }) => {
      await Promise.all([
        client.invalidateQueries({ queryKey: ["my-desktop-sessions"] }),
        present(accountId) ? client.invalidateQueries({ queryKey: adminKeys.accountDesktopSessions(accountId) }) : null,
      ]);
    },
  });
}

export interface RotatedScimToken {
  token: string;
}

export async function rotateScimToken(accountId: string | null | undefined): Promise<RotatedScimToken> {
  if (!present(accountId)) throw new AdminError("No account");
  return adminRpc<RotatedScimToken>(RPC.desktopRotateScimToken, { p_account_id: accountId });
}

// The new token is the mutation's result only: no key names it and the result
// is dropped as soon as nothing observes it (the tab keeps it itself and
// resets the mutation).
export function useRotateScimToken(accountId: string | null | undefined) {
  const client = useQueryClient();
  const id = accountId ?? null;
  return useMutation({
    gcTime: 0,
    mutationFn: () => rotateScimToken(id),
    onSuccess: () => client.invalidateQueries({ queryKey: adminKeys.scimConfig(id) }),
  });
}
