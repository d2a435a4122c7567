// The members of a team chat (the owner has no member row of its own).
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { getUserFromToken, supabase, TABLES } from "../auth";
import { NOT_AUTHENTICATED_TEXT } from "./messages";

export interface ChatMember {
  userId: string;
  role: string;
  invitedBy: string | null;
  invitedAt: string;
}

export const chatMembersKey = (chatId: string | null | undefined) => ["chat-members", chatId ?? null] as const;

export function useChatMembers(chatId: string | null | undefined) {
  return useQuery({
    queryKey: chatMembersKey(chatId),
    enabled: !!chatId,
    queryFn: async (): Promise<ChatMember[]> => {
      const { data, error } = await supabase
        .from(TABLES.desktopChatMembers)
        .select("user_id, role, invited_by, invited_at")
        .eq("chat_id", chatId!);
      if (error) throw new Error(error.message);
      return ((data ?? []) as { user_id: string; role: string; invited_by: string | null; invited_at: string }[]).map(
        (r) => ({ userId: r.user_id, role: r.role, invitedBy: r.invited_by, invitedAt: r.invited_at }),
      );
    },
  });
}

export function useAddChatMember() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: async ({ chatId, userId, role }: { chatId: string; userId: string; role?: string }) => {
      const user = getUserFromToken();
      if (!user) throw new Error(NOT_AUTHENTICATED_TEXT);
      const { error } = await supabase
        .from(TABLES.desktopChatMembers)
        .insert({ chat_id: chatId, user_id: userId, role: role ?? "member", invited_by: user.id });
      if (error) throw new Error(error.message);
      return { chatId, userId };
    },
    onSuccess: ({ chatId }) => void queryClient.invalidateQueries({ queryKey: chatMembersKey(chatId) }),
  });
}

export function useRemoveChatMember() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: async ({ chatId, userId }: { chatId: string; userId: string }) => {
      const { error } = await supabase
        .from(TABLES.desktopChatMembers)
        .delete()
        .eq("chat_id", chatId)
        .eq("user_id", userId);
      if (error) throw new Error(error.message);
      return { chatId, userId };
    },
    onSuccess: ({ chatId }) => void queryClient.invalidateQueries({ queryKey: chatMembersKey(chatId) }),
  });
}
