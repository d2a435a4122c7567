// Interim stand-in for the account members directory (the team area's
// useAccountMembers), to be replaced by it as soon as it lands: the same
// procedure under the same query key, reduced to what the Team tab reads.
import { useQuery } from "@tanstack/react-query";
import { useMemo } from "react";
import { RPC, supabase, useAccounts } from "../auth";

interface MemberRow {
  user_id: string;
  name: string | null;
}

const NO_NAMES: ReadonlyMap<string, string> = new Map();

// user id -> display name (members without a name are left out)
export function useMemberNames(accountId: string): ReadonlyMap<string, string> {
  const { data: accounts = [] } = useAccounts();
  const slug = accounts.find((a) => a.id === accountId)?.slug ?? null;
  const members = useQuery({
    queryKey: ["account-members", slug],
    enabled: slug !== null,
    queryFn: async () => {
      const { data, error } = await supabase.rpc(RPC.getAccountMembers, { account_slug: slug });
      if (error) throw error;
      return (data ?? []) as MemberRow[];
    },
  });
  return useMemo(() => {
    if (!members.data) return NO_NAMES;
    return new Map(members.data.filter((m) => typeof m.name === "string" && m.name !== "").map((m) => [m.user_id, m.name as string]));
  }, [members.data]);
}
