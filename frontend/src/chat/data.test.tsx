// The chat data hooks against the development service: the chat list, the
// message pages under a row cap, the search, the live refresh, the chat
// mutations, the pins, and the providers with their models (the model-list
// command played by the native stand-in).
import { act, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { until } from "../test/harness";
import { devServiceForFile } from "../test/devservice";
import type { FakeNative } from "../test/native";
import { signedInPage } from "../test/page";

type ChatArea = typeof import("./index");
type AppArea = typeof import("../shared");
type AuthArea = typeof import("../auth");
type ProvidersArea = typeof import("../providers");

const service = devServiceForFile();
let native: FakeNative;
let chat: ChatArea;
let app: AppArea;
let auth: AuthArea;
let providersArea: ProvidersArea;

// A new page process signed in as a seeded user.
async function start(user: string | null = "demo") {
  ({ native, auth } = await signedInPage(service, user));
  app = await import("../shared");
  chat = await import("./index");
  providersArea = await import("../providers");
}

beforeEach(async () => {
  await service.reset();
  await start();
});

const ids = () => service.ids;

// Renders a hook's state as text, so the tests read what a component gets.
function Show<T>({ use, view }: { use: () => T; view: (value: T) => string }) {
  return <pre data-testid="out">{view(use())}</pre>;
}

function mount<T>(use: () => T, view: (value: T) => string) {
  return render(
    <app.QueryProvider>
      <Show use={use} view={view} />
    </app.QueryProvider>,
  );
}

const out = () => screen.getByTestId("out").textContent ?? "";

describe("the chat list", () => {
  it("lists every chat the user may read, of both accounts, newest change first, with the eight columns", async () => {
    mount(
      () => chat.useChats(ids().accounts.A.id),
      (q) => (q.data ? JSON.stringify(q.data) : q.status),
    );
    await until(() => out().startsWith("["), "the chat list");
    const list = JSON.parse(out()) as Record<string, unknown>[];
    const names = list.map((c) => c.id);
    // demo's chats in A and the encrypted team chat of B; never the teammate's private chat or the outsider's
    expect(names).toEqual(expect.arrayContaining([ids().chats.demoAi, ids().chats.teamA, ids().chats.teamB]));
    expect(names).not.toContain(ids().chats.teammatePrivate);
    expect(names).not.toContain(ids().chats.outsider);
    expect(Object.keys(list[0]).sort()).toEqual(
      ["account_id", "created_at", "id", "is_team_chat", "owner_id", "project_id", "title", "updated_at"].sort(),
    );
    const times = list.map((c) => Date.parse(String(c.updated_at)));
    expect([...times].sort((a, b) => b - a)).toEqual(times);
  });

  it("runs no read without an account", async () => {
    mount(
      () => chat.useChats(null),
      (q) => `${q.status}:${q.fetchStatus}`,
    );
    await new Promise((r) => setTimeout(r, 50));
    expect(out()).toBe("pending:idle");
  });
});

describe("a chat's messages", () => {
  async function chatWith(n: number): Promise<string> {
    const [row] = await service.insert("desktop_chats", {
      account_id: ids().accounts.A.id,
      owner_id: ids().users.demo.id,
      title: `long chat ${n}`,
    });
    const base = Date.parse("2025-01-01T00:00:00Z");
    const rows = Array.from({ length: n }, (_, i) => ({
      chat_id: row.id,
      sender_id: i % 2 === 0 ? ids().users.demo.id : null,
      role: i % 2 === 0 ? "user" : "assistant",
      content: { plaintext: `message ${i}` },
      // pairs of rows share an instant, so the order within one depends on the id
      created_at: new Date(base + Math.floor(i / 2) * 1000).toISOString(),
    }));
    for (let i = 0; i < rows.length; i += 1000) await service.insert("desktop_messages", rows.slice(i, i + 1000));
    return row.id;
  }

  it.each([
    { rows: 2345, cap: null },
    { rows: 2345, cap: 1000 },
    { rows: 2345, cap: 400 },
    { rows: 800, cap: 800 },
    { rows: 3, cap: null },
  ])(
    "reads all $rows rows oldest first under a row cap of $cap",
    async ({ rows, cap }) => {
      const chatId = await chatWith(rows);
      await service.flags({ maxRows: cap });
      await service.clearLog();
      mount(
        () => chat.useMessages(chatId),
        (q) => (q.data ? JSON.stringify(q.data.map((m) => m.content)) : q.status),
      );
      await until(() => out().startsWith("["), "the messages", 30000);
      const contents = JSON.parse(out()) as { plaintext: string }[];
      const reads = await service.log({ host: "auth", method: "GET", path: "/rest/v1/desktop_messages" });
      expect(reads.length).toBe(Math.ceil(rows / Math.min(cap ?? 1000, 1000)));
      expect(contents).toHaveLength(rows);
      const expected = await service.rows(
        "demo",
        "desktop_messages",
        `select=content&chat_id=eq.${chatId}&order=created_at.asc,id.asc`,
      );
      if (cap === null || cap >= rows) expect(contents).toEqual(expected.map((r) => r.content));
      else expect(contents.slice(0, cap)).toEqual(expected.slice(0, cap).map((r) => r.content));
      expect(new Set(contents.map((c) => c.plaintext)).size).toBe(rows);
    },
    90_000,
  );

  it("gives an empty list for a chat without rows, and the nine columns for each row", async () => {
    const empty = await chatWith(0);
    mount(
      () => [chat.useMessages(empty), chat.useMessages(ids().chats.demoAi)] as const,
      ([a, b]) =>
        a.data && b.data
          ? JSON.stringify([a.data, Object.keys(b.data[0]).sort()])
          : `${a.status}/${b.status}/${String(a.error ?? b.error)}`,
    );
    await until(() => out().startsWith("["), "the messages").catch(async (e) => {
      throw new Error(
        `${e.message}: ${out()} ${JSON.stringify(await service.log({ path: "/rest/v1/desktop_messages" }))}`,
      );
    });
    expect(JSON.parse(out())).toEqual([
      [],
      ["chat_id", "content", "created_at", "id", "model", "provider", "role", "sender_id", "tokens_used"],
    ]);
  });

  it("refreshes on an insert into the open chat, not on one into another chat", async () => {
    const open = ids().chats.demoAi;
    function Probe() {
      chat.useMessagesRealtime(open);
      const q = chat.useMessages(open);
      return <pre data-testid="out">{q.data ? q.data.map((m) => chat.plaintextOf(m.content)).join("|") : "…"}</pre>;
    }
    const view = render(
      <app.QueryProvider>
        <Probe />
      </app.QueryProvider>,
    );
    await until(() => out().includes("ward 7"), "the seeded messages");
    const before = out();
    // realtime joins once the socket is up: an insert before that would not be announced
    await until(() => auth.supabase.getChannels().some((c) => c.state === "joined"), "the channel join", 20000);
    await service.insert("desktop_messages", {
      chat_id: ids().chats.demoAiSecond,
      content: { plaintext: "into the other chat" },
      role: "user",
      sender_id: ids().users.demo.id,
    });
    await service.insert("desktop_messages", {
      chat_id: open,
      content: { plaintext: "arrived live" },
      role: "assistant",
    });
    await until(() => out().endsWith("arrived live"), "the live row", 20000);
    expect(out()).toBe(`${before}|arrived live`);
    expect(out()).not.toContain("into the other chat");
    expect(auth.supabase.getChannels().map((c) => c.topic)).toEqual([`realtime:desktop-messages:${open}`]);
    view.unmount();
    await until(() => auth.supabase.getChannels().length === 0, "the channel removal");
  });
});

describe("the message search", () => {
  function search(text: string) {
    mount(
      () => chat.useChatSearch(text, ids().accounts.A.id),
      (q) => (q.data ? JSON.stringify(q.data) : `${q.status}:${q.fetchStatus}`),
    );
  }

  it.each(["wa", "w"])("runs no search for %j", async (text) => {
    await service.clearLog();
    search(text);
    await new Promise((r) => setTimeout(r, 100));
    expect(out()).toBe("pending:idle");
    expect(await service.log({ path: "/rest/v1/desktop_messages" })).toEqual([]);
  });

  it("finds plain text without regard to case, with the chat's title, newest first", async () => {
    search("WARD");
    await until(() => out().startsWith("["), "the hits");
    expect(JSON.parse(out())).toEqual([
      {
        messageId: ids().messages.demoAiFollowUp,
        chatId: ids().chats.demoAi,
        chatTitle: expect.any(String),
        content: "Summarise the handover notes for ward 7.",
        role: "user",
        createdAt: expect.any(String),
      },
    ]);
    const [entry] = await service.log({ path: "/rest/v1/desktop_messages" });
    expect(decodeURIComponent(entry.query)).toContain("content->>plaintext=ilike.%WARD%");
    expect(decodeURIComponent(entry.query)).toContain("desktop_chats!inner(title)");
  });

  it.each([
    { text: "ward_7", hits: 1 }, // "_" matches the blank
    { text: "w%d 7", hits: 1 }, // "%" matches "ar"
    { text: "Privileged", hits: 0 }, // encrypted messages have no plain text
  ])("the pattern $text gives $hits hits", async ({ text, hits }) => {
    search(text);
    await until(() => out().startsWith("["), "the hits");
    expect(JSON.parse(out())).toHaveLength(hits);
  });

  it("gives at most 50 hits", async () => {
    await service.insert(
      "desktop_messages",
      Array.from({ length: 60 }, (_, i) => ({
        chat_id: ids().chats.demoAiSecond,
        content: { plaintext: `needle ${i}` },
        role: "user",
        sender_id: ids().users.demo.id,
      })),
    );
    search("needle");
    await until(() => out().startsWith("["), "the hits");
    expect(JSON.parse(out())).toHaveLength(50);
  });
});

describe("creating, renaming and deleting a chat", () => {
  it("creates in the account with the defaults, renames and deletes, each refreshing the chat list", async () => {
    let actions!: {
      create: ReturnType<ChatArea["useCreateChat"]>;
      rename: ReturnType<ChatArea["useRenameChat"]>;
      remove: ReturnType<ChatArea["useDeleteChat"]>;
    };
    mount(
      () => {
        actions = { create: chat.useCreateChat(), rename: chat.useRenameChat(), remove: chat.useDeleteChat() };
        return chat.useChats(ids().accounts.A.id);
      },
      (q) => (q.data ? q.data.map((c) => c.title).join("|") : "…"),
    );
    await until(() => out() !== "…", "the chat list");
    let created!: { id: string; title: string; created_at: string };
    await act(async () => {
      created = await actions.create.mutateAsync({ accountId: ids().accounts.A.id });
    });
    expect(Object.keys(created).sort()).toEqual(["created_at", "id", "title"]);
    const [row] = await service.rows(
      "demo",
      "desktop_chats",
      `id=eq.${created.id}&select=account_id,owner_id,title,is_team_chat,project_id`,
    );
    expect(row).toEqual({
      account_id: ids().accounts.A.id,
      owner_id: ids().users.demo.id,
      title: "New Chat",
      is_team_chat: false,
      project_id: null,
    });
    await until(() => out().split("|").includes("New Chat"), "the new chat in the list");
    await act(() => actions.rename.mutateAsync({ chatId: created.id, title: "Renamed chat" }));
    await until(() => out().split("|").includes("Renamed chat"), "the renamed chat");
    await act(() => actions.remove.mutateAsync({ chatId: created.id }));
    await until(() => !out().includes("Renamed chat"), "the chat gone");
  });

  it('fails with "Not authenticated" without a signed-in user', async () => {
    await start(null);
    let create!: ReturnType<ChatArea["useCreateChat"]>;
    mount(
      () => (create = chat.useCreateChat()),
      (m) => m.status,
    );
    await expect(create.mutateAsync({ accountId: ids().accounts.A.id })).rejects.toThrow("Not authenticated");
  });
});

describe("pins", () => {
  it("toggle in memory and are gone in a new page process", async () => {
    expect(chat.isPinned("c", "m")).toBe(false);
    expect(chat.togglePin("c", "m")).toBe(true);
    expect(chat.isPinned("c", "m")).toBe(true);
    expect(chat.isPinned("other", "m")).toBe(false);
    expect(chat.togglePin("c", "m")).toBe(false);
    expect(chat.togglePin("c", "m")).toBe(true);
    await start();
    expect(chat.isPinned("c", "m")).toBe(false);
  });
});

describe("providers and models", () => {
  it.each([
    { provider: "anthropic", expected: "FALLBACK_ANTHROPIC_MODELS" },
    { provider: "openai", expected: "FALLBACK_OPENAI_MODELS" },
    { provider: "mistral", expected: "FALLBACK_ANTHROPIC_MODELS" },
    { provider: "elsewhere", expected: "FALLBACK_ANTHROPIC_MODELS" },
  ] as const)("a rejected model list for $provider gives $expected", async ({ provider, expected }) => {
    native.on("list_models", () => {
      throw { kind: "network", message: "no route" };
    });
    expect(await providersArea.listModels("token", "", provider)).toEqual(providersArea[expected]);
  });

  it("passes the command's answer on and sends an empty second credential as none", async () => {
    const answer = [{ id: "m1", display_name: "Model One", type: "model" }];
    native.on("list_models", () => answer);
    expect(await providersArea.listModels("token", "", "openai")).toEqual(answer);
    expect(await providersArea.listModels("token", "second")).toEqual(answer);
    expect(native.callsOf("list_models").map((c) => c.args)).toEqual([
      { apiKey: "token", anthropicToken: null, provider: "openai" },
      { apiKey: "token", anthropicToken: "second", provider: "anthropic" },
    ]);
  });

  it("lists the account's enabled providers with their models, asking all lists at once with the user's token", async () => {
    const pending: Array<() => void> = [];
    native.on(
      "list_models",
      (args) =>
        new Promise((resolve) => {
          pending.push(() =>
            resolve(
              args.provider === "openai"
                ? [{ id: "gpt-4o", display_name: "", type: "model" }]
                : [{ id: "claude-x", display_name: "Claude X", type: "model" }],
            ),
          );
        }),
    );
    mount(
      () => providersArea.useTenantProviders(ids().accounts.A.id),
      (q) => (q.data ? JSON.stringify(q.data) : "…"),
    );
    // both lists are asked before either answers
    await until(() => pending.length === 2, "two model-list calls");
    for (const answer of pending) answer();
    await until(() => out() !== "…", "the providers");
    const providers = JSON.parse(out()) as Array<{ id: string }>;
    expect(providers.map((p) => p.id).sort()).toEqual(["anthropic", "openai"]);
    expect(providers.find((p) => p.id === "openai")).toEqual({
      id: "openai",
      displayName: expect.any(String),
      isEnabled: true,
      models: [{ id: "gpt-4o", displayName: "gpt-4o", provider: "openai" }],
    });
    const token = JSON.parse(native.keychain.get("heathstall_oauth_tokens")!).access_token;
    for (const call of native.callsOf("list_models")) {
      expect(call.args).toEqual({ apiKey: token, anthropicToken: null, provider: expect.any(String) });
    }
  });

  // A read that fails is no answer that the account has none: the query
  // fails, and the providers last read (kept for the user) stand in for it.
  it.each([
    { label: "nothing read before: the query fails", readBefore: false },
    { label: "read before, in an earlier page: the providers last read", readBefore: true },
  ])("a provider read that fails: a console line, never an empty list: $label", async ({ readBefore }) => {
    localStorage.clear();
    native.on("list_models", () => [{ id: "claude-x", display_name: "Claude X", type: "model" }]);
    let earlier: string | null = null;
    if (readBefore) {
      const first = mount(
        () => providersArea.useTenantProviders(ids().accounts.A.id),
        (q) => (q.data ? JSON.stringify(q.data) : q.status),
      );
      await until(() => out().startsWith("["), "the providers read");
      earlier = out();
      first.unmount();
      await start();
    }
    const lines: unknown[][] = [];
    vi.spyOn(console, "error").mockImplementation((...args: unknown[]) => void lines.push(args));
    await service.switchOn({
      host: "auth",
      method: "GET",
      path: "/rest/v1/account_providers",
      status: 500,
      body: { code: "XX000", message: "broken" },
    });
    mount(
      () => providersArea.useTenantProviders(ids().accounts.A.id),
      (q) => (q.data ? JSON.stringify(q.data) : q.status),
    );
    if (earlier !== null) await until(() => out() === earlier, "the providers last read");
    else await until(() => out() === "error", "the failed read", 60_000);
    expect(lines).toContainEqual(["Failed to fetch providers:", "broken"]);
    expect(out()).not.toBe("[]");
    await service.clearSwitches();
  });
});
