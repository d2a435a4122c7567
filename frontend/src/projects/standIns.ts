// What the project screens use of the team area (account members, chat
// members), following its interface. The team area has not landed in this
// branch yet: these stand-ins go when it does, and the screens then import the
// real ones from "../team".
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useMemo } from "react";
import { RPC, TABLES, getUserFromToken, supabase, useAccounts } from "../auth";

export interface AccountMember {
  userId: string;
  name: string;
  email: string;
  pictureUrl: string | null;
  role: string;
}

interface AccountMemberRow {
  user_id: string;
  name: string | null;
  email: string;
  picture_url: string | null;
  role: string;
}

export function useAccountMembers(accountId: string | null | undefined) {
  const accounts = useAccounts();
  const slug = accounts.data?.find((a) => a.id === accountId)?.slug ?? null;
  const query = useQuery({
    queryKey: ["account-members", slug],
    queryFn: async (): Promise<AccountMember[]> => {
      const { data, error } = await supabase.rpc(RPC.getAccountMembers, { account_slug: slug });
      if (error) throw error;
      return ((data ?? []) as AccountMemberRow[]).map((r) => ({
        userId: r.user_id,
        name: r.name ?? "",
        email: r.email,
        pictureUrl: r.picture_url,
        role: r.role,
      }));
    },
    enabled: !!slug,
  });
  const data = useMemo(() => query.data ?? [], [query.data]);
  const membersById = useMemo(() => new Map(data.map((m) => [m.userId, m])), [data]);
  return { data, membersById, isLoading: query.isLoading, error: query.error };
}

export function useAddChatMember() {
  const client = useQueryClient();
  return useMutation<void, Error, { chatId: string; userId: string; role?: string }>({
    mutationFn: async ({ chatId, userId, role }) => {
      const user = getUserFromToken();
      if (!user) throw new Error("Not authenticated");
      const { error } = await supabase
        .from(TABLES.desktopChatMembers)
        .insert({ chat_id: chatId, user_id: userId, role: role ?? "member", invited_by: user.id });
      if (error) throw error;
    },
    onSuccess: (_data, { chatId }) => client.invalidateQueries({ queryKey: ["chat-members", chatId] }),
  });
}
