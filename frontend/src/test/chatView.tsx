// The AI chat's conversation as the signed-in shell shows it, for tests of a
// page loaded with `signedInPage` (the modules imported here are that page's).
import { render, screen, within } from "@testing-library/react";

// The page's choices as a chat screen meets them: the account in force, no
// chat open, Anthropic's provider, no model or skill.
export async function chooseForChat(accountId: string): Promise<void> {
  const { useUiStore } = await import("../shared");
  useUiStore.setState({
    activeAccountId: accountId,
    activeChatId: null,
    selectedProviderId: "anthropic",
    selectedModelId: null,
    activeSkillId: null,
  });
}

// The chat open in the conversation pane, inside the page's queries and the
// outbox's event state, with the native side's session context pushed as the
// signed-in shell pushes it (the outbox lists nothing without it); waits until
// the pane shows.
export async function showChatView(chatId: string): Promise<void> {
  const app = await import("../shared");
  const auth = await import("../auth");
  const { OutboxEventsProvider } = await import("../outbox");
  const ChatView = (await import("../chat/ChatView")).default;
  app.useUiStore.setState({ activeChatId: chatId });
  const account = app.useUiStore.getState().activeAccountId;
  const token = auth.currentSupabaseToken();
  if (account && token) auth.pushSessionContext(account, token);
  render(
    <app.QueryProvider>
      <OutboxEventsProvider>
        <ChatView />
      </OutboxEventsProvider>
    </app.QueryProvider>,
  );
  await screen.findByRole("region", { name: "Conversation" }, { timeout: 20_000 });
}

export const conversation = () => within(screen.getByRole("region", { name: "Conversation" }));
export const composer = () => conversation().getByRole("textbox", { name: "Message" }) as HTMLTextAreaElement;
