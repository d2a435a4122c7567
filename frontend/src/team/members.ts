// The members of an account (the RPC get_account_members, by the account's slug).
import { useMemo } from "react";
import { useQuery } from "@tanstack/react-query";
import { keepKnownList, RPC, useKnownList, supabase, useAccounts } from "../auth";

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

export function useAccountMembers(accountId: string | null | undefined) {
  const accounts = useAccounts();
  const slug = accounts.data?.find((a) => a.id === accountId)?.slug ?? null;
  const query = useQuery({
    queryKey: ["account-members", slug],
    enabled: !!slug,
    queryFn: async (): Promise<AccountMember[]> => {
      const { data, error } = await supabase.rpc(RPC.getAccountMembers, { account_slug: slug });
      if (error) throw new Error(error.message);
      const members = ((data ?? []) as MemberRow[]).map(toAccountMember);
      keepKnownList(`account-members\u0000${slug}`, members);
      return members;
    },
  });
  // the members last read, when the service does not answer
  const known = useKnownList(query, slug ? `account-members\u0000${slug}` : null).data;
  const data = useMemo(() => (slug ? (known ?? []) : []), [slug, known]);
  const membersById = useMemo(() => new Map(data.map((m) => [m.userId, m])), [data]);
  return { data, membersById, isLoading: !!slug && query.isLoading, error: query.error };
}
