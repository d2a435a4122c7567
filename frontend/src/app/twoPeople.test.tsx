// Two people on one machine, against the development service, with the
// native outbox played by its stand-in (a row belongs to the person whose
// token was in force when it was queued; the outbox lists, counts and sends
// only the signed-in person's rows and reports on every row). What the first
// person queued never shows to the next person, in the queue, its count or
// any screen, nor goes out while they are signed in; once its writer signs in
// again, it goes out once.
import { act, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { devServiceForFile } from "../test/devservice";
import { installOutboxStandIn, type OutboxStandIn } from "../test/outbox";
import type { FakeNative } from "../test/native";
import { mountApp, newProcess, onboardingDone } from "../test/page";

const svc = devServiceForFile();

let unmount: (() => void) | null = null;
afterEach(() => {
  unmount?.();
  unmount = null;
});
beforeEach(async () => {
  await svc.reset();
  localStorage.clear();
  onboardingDone(svc);
});

async function start(): Promise<{ native: FakeNative; outbox: OutboxStandIn }> {
  const native = newProcess(svc);
  native.on("vdk_set_im_connection", () => null);
  const outbox = installOutboxStandIn(native);
  await svc.signInPage(native, "demo");
  unmount = await mountApp();
  return { native, outbox };
}

const main = () => screen.findByRole("navigation", { name: "Main" }, { timeout: 20_000 });
const input = () => screen.getByPlaceholderText("Type a message…");

async function directMessageTo(name: RegExp): Promise<void> {
  await userEvent.click(screen.getByRole("button", { name: "Team Chat" }));
  await userEvent.click(await screen.findByRole("button", { name: "New message" }, { timeout: 10_000 }));
  await userEvent.click(await screen.findByRole("button", { name }, { timeout: 10_000 }));
}

async function signInOnScreen(email: string): Promise<void> {
  await userEvent.type(await screen.findByPlaceholderText("you@company.co.uk", {}, { timeout: 10_000 }), email);
  await userEvent.click(screen.getByRole("button", { name: "Sign in" }));
  await main();
}

const dmsWith = async (text: string) =>
  (await svc.rows("demo", "desktop_direct_messages", "select=id,sender_id,content")).filter(
    (r: { content: { plaintext?: string } }) => r.content?.plaintext === text,
  );

describe("two people on one machine", () => {
  it("what the first queued stays theirs: the next person sees none of it and sends none of it; it goes out once its writer is back", async () => {
    const { outbox } = await start();
    const auth = await import("../auth");
    await main();

    // The first person writes while the service keeps nothing (the outbox holds the rows).
    outbox.mode = "hold";
    await directMessageTo(/Riley Viewer/);
    await userEvent.type(input(), "for Riley only, from the demo user{Enter}");
    await userEvent.type(input(), "a second line for Riley{Enter}");
    await waitFor(() => expect(outbox.enqueued).toHaveLength(2));
    expect(await screen.findByText("Queue · 2", {}, { timeout: 10_000 })).toBeInTheDocument();
    await userEvent.type(input(), "a draft left behind");
    const [first, second] = outbox.enqueued;
    await act(() => auth.signOut());

    // The next person, a member of the same account, signs in; the service keeps rows again.
    outbox.mode = "deliver";
    await signInOnScreen(svc.user("teammate").email);
    const sam = auth.getUserFromToken()!.id;
    expect(sam).toBe(svc.user("teammate").id);
    await waitFor(() => expect(outbox.session?.accessToken).toBe(auth.currentSupabaseToken()));
    // another person's row ending changes nothing here
    act(() => outbox.expire(second.id));
    expect(screen.queryByText(/Queue ·/)).toBeNull();

    // their own queued row is all their queue holds
    outbox.mode = "hold";
    await directMessageTo(/Riley Viewer/);
    expect(input()).toHaveValue("");
    await userEvent.type(input(), "Sam's own line{Enter}");
    await userEvent.click(await screen.findByText("Queue · 1", {}, { timeout: 10_000 }));
    const panel = within(await screen.findByRole("complementary", { name: "Outbox queue" }, { timeout: 10_000 }));
    expect(await panel.findByText("Sam's own line", {}, { timeout: 10_000 })).toBeInTheDocument();
    expect(panel.getByText("1 total · 1 shown")).toBeInTheDocument();
    expect(document.body.textContent).not.toMatch(/from the demo user|a second line for Riley|a draft left behind/);
    // nothing of the first person's went out under the second's session
    expect(await dmsWith("for Riley only, from the demo user")).toEqual([]);
    expect(outbox.rows.find((r) => r.id === first.id)?.state).toBe("pending");

    // The first person signs in again: their row goes out, once.
    await act(() => auth.signOut());
    outbox.mode = "deliver";
    await signInOnScreen(svc.user("demo").email);
    await waitFor(async () => expect(await dmsWith("for Riley only, from the demo user")).toHaveLength(1), {
      timeout: 10_000,
    });
    expect((await dmsWith("for Riley only, from the demo user"))[0].sender_id).toBe(svc.user("demo").id);
    // the row that ended while they were away stays unsent; Sam's stays Sam's
    expect(await dmsWith("a second line for Riley")).toEqual([]);
    expect(await dmsWith("Sam's own line")).toEqual([]);
    await waitFor(() =>
      expect(outbox.rows.map((r) => r.payload)).toEqual([expect.objectContaining({ sender_id: sam })]),
    );
  }, 120_000);
});
