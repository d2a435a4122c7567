// The outbox queue panel opened from the status bar, against the development
// service: its conversations are named as the screens name them (a chat by
// its title, a direct-message conversation by the partner's name, also one of
// another of the user's accounts), and each row says what it holds.
import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it } from "vitest";
import type { OutboxRow } from "../../bridge";
import { devServiceForFile } from "../../test/devservice";
import { signedInPage } from "../../test/page";

const svc = devServiceForFile();
beforeEach(async () => {
  await svc.reset();
});

function row(id: string, channel: OutboxRow["channel"], conversation: string, payload: unknown): OutboxRow {
  return {
    id,
    channel,
    conversation_id: conversation,
    account_id: svc.ids.accounts.A.id,
    state: "pending",
    attempts: 0,
    enqueued_at: Date.now() - 2_000,
    not_before: 0,
    expires_at: 0,
    last_error: null,
    payload,
    metadata: null,
  };
}

describe("the queue panel", () => {
  it("groups under the conversation's name, each row with its text", async () => {
    const { native } = await signedInPage(svc, "demo");
    const me = svc.ids.users.demo.id;
    const bailey = svc.ids.users.ownerB.id;
    const dm = [me, bailey].sort().join(":");
    native.on("vdk_outbox_list", () => ({
      rows: [
        row("m1", "im", dm, { sender_id: me, recipient_id: bailey, content: { plaintext: "See you at the hearing" } }),
        row("m2", "im", dm, { sender_id: me, recipient_id: bailey, content: { plaintext: "Bring the file" } }),
        row("t1", "chat", svc.ids.chats.teamA, {
          chat_id: svc.ids.chats.teamA,
          sender_id: me,
          content: { plaintext: "Handover at six" },
        }),
      ],
      total: 3,
    }));
    const app = await import("../../shared");
    const auth = await import("../../auth");
    const outbox = await import("../../outbox");
    const { StatusBar } = await import("./StatusBar");
    await app.uiStoreHydrated();
    app.useUiStore.getState().setActiveAccount(svc.ids.accounts.A.id);
    render(
      <app.QueryProvider>
        <auth.AuthProvider>
          <outbox.OutboxEventsProvider>
            <StatusBar userEmail="demo@heathstall.test" onNavigate={() => undefined} />
          </outbox.OutboxEventsProvider>
        </auth.AuthProvider>
      </app.QueryProvider>,
    );
    act(() => native.emit("outbox://enqueued", { id: "m1", channel: "im" }));
    await userEvent.click(await screen.findByText("Queue · 1", {}, { timeout: 10_000 }));
    const panel = within(await screen.findByRole("complementary", { name: "Outbox queue" }, { timeout: 10_000 }));
    const partner = await panel.findByRole("region", { name: "Bailey Brook" }, { timeout: 10_000 });
    expect(within(partner).getByRole("heading")).toHaveTextContent("Bailey Brook · 2");
    expect(within(partner).getByText("See you at the hearing")).toBeInTheDocument();
    expect(within(partner).getByText("Bring the file")).toBeInTheDocument();
    const chat = await panel.findByRole("region", { name: "Care team" });
    expect(within(chat).getByRole("heading")).toHaveTextContent("Care team · 1");
    expect(within(chat).getByText("Handover at six")).toBeInTheDocument();
    expect(panel.queryByText(new RegExp(dm.slice(0, 12)))).toBeNull();
  });
});
