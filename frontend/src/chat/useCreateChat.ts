// Creates a chat of an account and reads back its id, title and creation time.
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { getUserFromToken, supabase, TABLES } from "../auth";

export interface CreateChatArgs {
  accountId: string;
  title?: string;
  isTeamChat?: boolean;
  projectId?: string | null;
}

export interface CreatedChat {
  id: string;
  title: string;
  created_at: string;
}

export function useCreateChat() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: async ({ accountId, title, isTeamChat, projectId }: CreateChatArgs): Promise<CreatedChat> => {
      const user = getUserFromToken();
      if (!user) throw new Error("Not authenticated");
      const { data, error } = await supabase
        .from(TABLES.desktopChats)
        .insert({
          account_id: accountId,
          owner_id: user.id,
          title: title ?? "New Chat",
          is_team_chat: isTeamChat ?? false,
          project_id: projectId ?? null,
        })
        .select("id, title, created_at")
        .single();
      if (error) throw new Error(error.message);
      return data as CreatedChat;
    },
    onSuccess: () => queryClient.invalidateQueries({ queryKey: ["desktop-chats"] }),
  });
}
