// The user's team accounts and permissions, read through the data-API client.
import { useQuery } from "@tanstack/react-query";
import { useEffect } from "react";
import { queryClient } from "../shared";
import { log } from "../bridge";
import { getUserFromToken } from "./auth";
import { CHANNELS, RPC, TABLES } from "./dataApi";
import { readKnownAccounts } from "./knownAccounts";
import { openChannel } from "./realtime";
import { supabase } from "./supabase";

export interface AccountEntry {
  accountId: string;
  accountName: string;
  accountSlug: string;
  role: string;
  isPersonalAccount: boolean;
}

export interface TeamAccount {
  id: string;
  name: string;
  slug: string;
  role: string;
}

export interface MembershipRow {
  account_id: string;
  account_role: string;
  accounts: { id: string; name: string | null; slug: string; is_personal_account: boolean } | null;
}

export const MEMBERSHIP_COLUMNS = "account_id, account_role, accounts(id, name, slug, is_personal_account)";

export function readMemberships(userId: string) {
  return supabase.from(TABLES.accountsMemberships).select(MEMBERSHIP_COLUMNS).eq("user_id", userId);
}

// One read without the client's retries and within a time limit: the context
// load stands on the last known accounts when the service does not answer.
export function readMembershipsOnce(userId: string, limitMs: number) {
  return readMemberships(userId).retry(false).abortSignal(AbortSignal.timeout(limitMs));
}

// The rows whose account is present and is not a personal account.
export function teamRows(
  rows: MembershipRow[],
): Array<MembershipRow & { accounts: NonNullable<MembershipRow["accounts"]> }> {
  return rows.filter(
    (r): r is MembershipRow & { accounts: NonNullable<MembershipRow["accounts"]> } =>
      r.accounts !== null && r.accounts !== undefined && !r.accounts.is_personal_account,
  );
}

export const USER_ACCOUNTS_KEY = ["user-accounts"] as const;

// The last known accounts stand in (as stale data) until a read answers.
function knownTeamAccounts(): TeamAccount[] | undefined {
  const user = getUserFromToken();
  const known = user ? readKnownAccounts(user.id) : null;
  return known?.accounts.map((a) => ({ id: a.accountId, name: a.accountName, slug: a.accountSlug, role: a.role }));
}

export function useAccounts() {
  return useQuery({
    queryKey: USER_ACCOUNTS_KEY,
    initialData: knownTeamAccounts,
    initialDataUpdatedAt: 0,
    queryFn: async (): Promise<TeamAccount[]> => {
      const user = getUserFromToken();
      if (!user) {
        log.warn("[use-account] No user from token — returning empty");
        return [];
      }
      log.debug(`[use-account] Fetching accounts for user=${user.id}`);
      const { data, error } = await readMemberships(user.id);
      if (error) {
        log.warn(`[use-account] Query error: ${error.message} (code=${error.code})`);
        throw new Error(error.message);
      }
      const rows = (data ?? []) as unknown as MembershipRow[];
      log.debug(`[use-account] Raw rows returned: ${rows.length}`);
      const accounts = teamRows(rows).map((r) => ({
        id: r.accounts.id,
        name: r.accounts.name ?? r.accounts.slug,
        slug: r.accounts.slug,
        role: r.account_role,
      }));
      log.info(
        `[use-account] Team accounts found: ${accounts.length}${accounts.length > 0 ? ` (first=${accounts[0].slug})` : ""}`,
      );
      return accounts;
    },
  });
}

export interface Permissions {
  permissions: string[];
  isLoading: boolean;
  error: Error | null;
  has: (permission: string) => boolean;
}

export function usePermissions(accountId: string | null | undefined): Permissions {
  const id = accountId ?? "";
  const query = useQuery({
    queryKey: ["desktop-permissions", id],
    enabled: id !== "",
    queryFn: async (): Promise<string[]> => {
      const { data, error } = await supabase.rpc(RPC.getCurrentUserDesktopPermissions, { p_account_id: id });
      if (error) throw new Error(error.message);
      return Array.isArray(data) ? data.filter((p): p is string => typeof p === "string") : [];
    },
  });

  const userId = getUserFromToken()?.id ?? "";
  useEffect(() => {
    if (!id || !userId) return;
    const changed = () => void queryClient.invalidateQueries({ queryKey: ["desktop-permissions", id] });
    const channel = openChannel(
      `${CHANNELS.desktopPermissions}${id}:${userId}`,
      undefined,
      (ch) =>
        ch.on(
          "postgres_changes",
          { event: "*", schema: "public", table: TABLES.accountsMemberships, filter: `user_id=eq.${userId}` },
          changed,
        ),
      { onResubscribed: changed },
    );
    return () => channel.stop();
  }, [id, userId]);

  const permissions = query.data ?? [];
  return {
    permissions,
    isLoading: query.isLoading,
    error: query.error,
    has: (permission: string) => permissions.includes(permission),
  };
}
