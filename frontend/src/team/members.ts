// The members of an account (the RPC get_account_members, by the account's slug).
import { useCallback, useMemo } from "react";
import { useQueries, useQuery } from "@tanstack/react-query";
import { readKnownList, RPC, useAuth, useKnownList, supabase, useAccounts } from "../auth";

export interface AccountMember {
  userId: string;
  name: string;
  email: string;
  pictureUrl: string | null;
  role: string;
}

interface MemberRow {
  user_id: string;
  name: string | null;
  email: string | null;
  picture_url: string | null;
  role: string;
}

export function toAccountMember(row: MemberRow): AccountMember {
  return {
    userId: row.user_id,
    name: row.name ?? "",
    email: row.email ?? "",
    pictureUrl: row.picture_url ?? null,
    role: row.role,
  };
}

const membersQuery = (slug: string | null) => ({
  queryKey: ["account-members", slug] as const,
  enabled: !!slug,
  // kept for a start without the network
  meta: { keptList: knownMembersKey(slug) },
  queryFn: async (): Promise<AccountMember[]> => {
    const { data, error } = await supabase.rpc(RPC.getAccountMembers, { account_slug: slug });
    if (error) throw new Error(error.message);
    return ((data ?? []) as MemberRow[]).map(toAccountMember);
  },
});

// where the members last read of an account are kept for a start without the service
const knownMembersKey = (slug: string | null) => `account-members\u0000${slug}`;

export function useAccountMembers(accountId: string | null | undefined) {
  const accounts = useAccounts();
  const slug = accounts.data?.find((a) => a.id === accountId)?.slug ?? null;
  const query = useQuery(membersQuery(slug));
  // the members last read, when the service does not answer
  const known = useKnownList(query, slug ? knownMembersKey(slug) : null).data;
  const data = useMemo(() => (slug ? (known ?? []) : []), [slug, known]);
  const membersById = useMemo(() => new Map(data.map((m) => [m.userId, m])), [data]);
  return { data, membersById, isLoading: !!slug && query.isLoading, error: query.error };
}

// The names of everyone the user shares an account with: the active
// account's members first, then those of the user's other accounts (a
// direct-message partner or a chat's member may belong to another one).
function knownOf(results: readonly { data?: AccountMember[] }[]): ReadonlyMap<string, AccountMember> {
  const known = new Map<string, AccountMember>();
  for (const r of results) for (const m of r.data ?? []) if (!known.get(m.userId)?.name) known.set(m.userId, m);
  return known;
}

export function useKnownMembers(activeAccountId: string | null | undefined): ReadonlyMap<string, AccountMember> {
  const accounts = useAccounts();
  const list = accounts.data ?? [];
  const ordered = [...list.filter((a) => a.id === activeAccountId), ...list.filter((a) => a.id !== activeAccountId)];
  const { serviceUnreachable } = useAuth();
  const slugs = ordered.map((a) => a.slug ?? "").join("\u0000");
  // an account whose members the service does not give now: those last read
  const combine = useCallback(
    (results: { data?: AccountMember[]; isError: boolean }[]) => {
      const names = slugs.split("\u0000");
      return knownOf(
        results.map((r, i) =>
          r.data === undefined && (r.isError || serviceUnreachable) && names[i]
            ? { data: readKnownList<AccountMember>(knownMembersKey(names[i])) }
            : r,
        ),
      );
    },
    [slugs, serviceUnreachable],
  );
  // the map is made again only when one of the lists changed
  return useQueries({ queries: ordered.map((a) => membersQuery(a.slug ?? null)), combine });
}
