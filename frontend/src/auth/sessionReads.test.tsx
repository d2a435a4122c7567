// What one session reads never fills another's page, against the development
// service. Person A's screen still shows its chat list when A's session ends
// with the token record kept (as after an accounts read that refuses A); the
// list's read, on its way, answers once person B has signed in: neither the
// query cache nor B's kept list holds A's chats. Between two sessions nothing
// is asked, and no request carries the ended session's token; the next
// session starts from an empty cache and a UI store without the last one's
// choices.
import { renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { devServiceForFile } from "../test/devservice";
import { holdAnswer, signedInPage, watchRequests, type SignedInPage } from "../test/page";

const svc = devServiceForFile();
const CHATS = "/rest/v1/desktop_chats";

beforeEach(async () => {
  localStorage.clear();
  await svc.reset();
});

interface Held {
  page: SignedInPage;
  shared: typeof import("../shared");
  chat: typeof import("../chat");
  wrapper: ({ children }: { children: ReactNode }) => ReactNode;
}

// The page booted (unless `booted` is false: then nothing clears the query
// cache at the end of a session) and signed in as A (the demo user), A's
// session held.
async function asA(booted = true): Promise<Held> {
  const page = await signedInPage(svc, "demo");
  if (booted) await (await import("../app/boot")).boot(null);
  const shared = await import("../shared");
  const chat = await import("../chat");
  page.auth.holdSessionOf(svc.user("demo").id);
  const wrapper = ({ children }: { children: ReactNode }) => <shared.QueryProvider>{children}</shared.QueryProvider>;
  return { page, shared, chat, wrapper };
}

// B (Sam, of the same account) signs in on the same page.
async function asB({ page }: Held): Promise<void> {
  await svc.signInPage(page.native, "teammate");
  await page.auth.init();
  page.auth.holdSessionOf(svc.user("teammate").id);
}

const A = () => svc.ids.accounts.A.id;
const titles = (rows: unknown) => (Array.isArray(rows) ? rows.map((r: { title?: string }) => r.title) : rows);

describe("the reads of a screen still up when its session ends", () => {
  // The shell draws again as the session's state is dropped (the UI store
  // forgets the open chat) before it gives way to the sign-in screen: its
  // list asks again, and that read answers once B has signed in.
  it("land neither in the query cache nor in the next person's kept list", async () => {
    const h = await asA();
    const list = renderHook(() => h.chat.useChats(A()), { wrapper: h.wrapper });
    await waitFor(() => expect(titles(list.result.current.data)).toContain("Welcome to HeathStall"), {
      timeout: 10_000,
    });
    const held = holdAnswer((url) => url.pathname === CHATS);
    let asked = false;
    void held.seen.then(() => (asked = true));
    h.page.auth.endSession();
    list.rerender();
    // refused at once, or (were it asked) on its way
    await waitFor(() => expect(list.result.current.isError || asked).toBe(true), { timeout: 10_000 });
    await asB(h);
    held.release();
    await waitFor(() => expect(list.result.current.isFetching).toBe(false), { timeout: 10_000 });
    expect(list.result.current.error?.name).toBe("SessionEndedError");
    expect(asked).toBe(false);
    expect(h.shared.queryClient.getQueryData(h.chat.chatKeys.chats(A()))).toBeUndefined();
    expect(h.page.auth.readKnownList("chats")).toBeUndefined();
    list.unmount();

    // B's own list is B's
    const own = renderHook(() => h.chat.useChats(A()), { wrapper: h.wrapper });
    await waitFor(() => expect(own.result.current.data).toBeDefined(), { timeout: 10_000 });
    expect(titles(own.result.current.data)).toContain("Sam's private notes");
    expect(titles(own.result.current.data)).not.toContain("Welcome to HeathStall");
    expect(titles(h.page.auth.readKnownList("chats"))).toEqual(titles(own.result.current.data));
    own.unmount();
  });

  // A read asked in A's session that answers after B's has begun is dropped,
  // even where nothing took its query out of the cache.
  it("an answer asked in the ended session is dropped when it comes", async () => {
    const h = await asA(false);
    const held = holdAnswer((url) => url.pathname === CHATS);
    const asked = h.shared.queryClient.fetchQuery({
      queryKey: ["a-read-of-the-ended-session"],
      meta: { keptList: "chats" },
      queryFn: async () => (await h.page.auth.supabase.from("desktop_chats").select("id, title")).data,
    });
    await held.seen;
    h.page.auth.endSession();
    await asB(h);
    held.release();
    await expect(asked).rejects.toThrow(h.page.auth.SessionEndedError);
    expect(h.shared.queryClient.getQueryData(["a-read-of-the-ended-session"])).toBeUndefined();
    expect(h.page.auth.readKnownList("chats")).toBeUndefined();
  });
});

describe("between two sessions", () => {
  it("nothing is asked, no request carries the ended session's token, and the next session starts from nothing", async () => {
    const h = await asA();
    const demoToken = h.page.auth.currentSupabaseToken();
    h.page.auth.endSession();
    // the token record stays (as after a refused accounts read)
    expect(h.page.auth.currentSupabaseToken()).toBe(demoToken);
    const sent = watchRequests();

    // a read of the ended session's screens is refused without a request
    await expect(
      h.shared.queryClient.fetchQuery({
        queryKey: h.chat.chatKeys.chats(A()),
        queryFn: async () => (await h.page.auth.supabase.from("desktop_chats").select("id")).data,
      }),
    ).rejects.toThrow(h.page.auth.SessionEndedError);
    expect(sent.filter((r) => r.url.pathname === CHATS)).toEqual([]);
    // and a request made directly carries the publishable key, not the ended session's token
    await h.page.auth.supabase.from("desktop_skills").select("id");
    const bearer = sent.find((r) => r.url.pathname === "/rest/v1/desktop_skills")?.headers.get("authorization");
    expect(bearer).toBe(`Bearer ${svc.settings().supabaseAnonKey}`);

    // what the ended session's screens still set on their way out
    h.shared.queryClient.setQueryData(h.chat.chatKeys.chats(A()), [{ id: "x", title: "Welcome to HeathStall" }]);
    h.shared.useUiStore.getState().setActiveChat(svc.ids.chats.demoAiSecond);
    h.shared.useUiStore.getState().setActiveSkill("a skill of the last person");

    await asB(h);
    expect(h.shared.queryClient.getQueryData(h.chat.chatKeys.chats(A()))).toBeUndefined();
    expect(h.shared.useUiStore.getState()).toMatchObject({ activeChatId: null, activeSkillId: null });
    await h.page.auth.supabase.from("desktop_skills").select("id");
    const last = sent.filter((r) => r.url.pathname === "/rest/v1/desktop_skills").at(-1);
    expect(last?.headers.get("authorization")).toBe(`Bearer ${h.page.auth.currentSupabaseToken()}`);
    expect(h.page.auth.currentSupabaseToken()).not.toBe(demoToken);
  });
});
