// Realtime with the pinned supabase-js (its ws transport): filtered and
// unfiltered bindings deliver only rows the subscriber could read, presence
// stays within an account's members, and a lapsed token ends delivery.
import { createClient, type RealtimeChannel, type SupabaseClient } from "@supabase/supabase-js";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import WebSocket from "ws";
import { PhoenixSocket, presenceJoin, type Frame } from "./support/phoenix.js";
import { startService, type RunningService } from "./support/service.js";
import { refresh, signIn, type Tokens } from "./support/signin.js";

vi.setConfig({ testTimeout: 30_000 });

let svc: RunningService;
const clients: SupabaseClient[] = [];
const sockets: PhoenixSocket[] = [];
let demo: Tokens;
let teammate: Tokens;
let outsider: Tokens;

beforeAll(async () => {
  svc = await startService({ tokenLifetimeSeconds: 600 });
  [demo, teammate, outsider] = await Promise.all([
    signIn(svc, svc.ids.users.demo.email),
    signIn(svc, svc.ids.users.teammate.email),
    signIn(svc, svc.ids.users.outsider.email),
  ]);
}, 180_000);
afterEach(async () => {
  await Promise.all(clients.splice(0).map((c) => c.removeAllChannels()));
  for (const s of sockets.splice(0)) s.close();
});
afterAll(async () => svc?.stop());

// A client as the desktop makes it (session handling off, the token in a
// global header) that presents the token on its socket: supabase-js sends the
// token set by realtime.setAuth in each join made after it.
async function clientFor(token: string | null, service: RunningService = svc): Promise<SupabaseClient> {
  const c = createClient(service.origins.auth, service.profile.supabaseAnonKey, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    realtime: { transport: WebSocket as never },
    ...(token ? { global: { headers: { Authorization: `Bearer ${token}` } } } : {}),
  });
  clients.push(c);
  if (token) await c.realtime.setAuth(token);
  return c;
}

interface Change {
  eventType: string;
  table: string;
  new: Record<string, unknown>;
  old: Record<string, unknown>;
}

// A channel whose changes are collected; resolves once subscribed.
async function listen(
  client: SupabaseClient,
  name: string,
  bindings: { event: "INSERT" | "UPDATE" | "DELETE" | "*"; table: string; filter?: string }[],
): Promise<{ channel: RealtimeChannel; changes: Change[]; statuses: string[] }> {
  const changes: Change[] = [];
  const statuses: string[] = [];
  let channel = client.channel(name);
  for (const b of bindings) {
    channel = channel.on(
      "postgres_changes" as never,
      { event: b.event, schema: "public", table: b.table, ...(b.filter ? { filter: b.filter } : {}) },
      (p: Change) => changes.push(p),
    );
  }
  await new Promise<void>((resolve, reject) => {
    channel.subscribe((status, err) => {
      statuses.push(status);
      if (status === "SUBSCRIBED") resolve();
      else if (status === "CHANNEL_ERROR" || status === "TIMED_OUT") reject(err ?? new Error(status));
    });
  });
  return { channel, changes, statuses };
}

const until = (check: () => boolean) => expect.poll(check, { timeout: 5000, interval: 20 }).toBe(true);
const message = (chat: string, sender: string, text: string) =>
  svc.sql(
    "insert into public.desktop_messages (chat_id, sender_id, content, role) values ($1, $2, $3, 'user') returning id::text",
    [chat, sender, { plaintext: text }],
  );

describe("postgres_changes", () => {
  it("a filtered INSERT binding gets the matching row only, with its values typed", async () => {
    const { chats, users } = svc.ids;
    const sub = await listen(await clientFor(demo.access_token), `desktop-messages:${chats.demoAi}`, [
      { event: "INSERT", table: "desktop_messages", filter: `chat_id=eq.${chats.demoAi}` },
    ]);
    await message(chats.demoAiSecond!, users.demo.id, "not this chat");
    await message(chats.demoAi!, users.demo.id, "this chat");
    await until(() => sub.changes.length > 0);
    expect(sub.changes).toHaveLength(1);
    expect(sub.changes[0]).toMatchObject({
      eventType: "INSERT",
      table: "desktop_messages",
      new: { chat_id: chats.demoAi, sender_id: users.demo.id, content: { plaintext: "this chat" }, role: "user" },
    });
  });

  it("the same channel joined by another user delivers nothing of a chat they cannot read", async () => {
    const { chats, users } = svc.ids;
    const binding = [{ event: "INSERT" as const, table: "desktop_messages", filter: `chat_id=eq.${chats.demoAi}` }];
    const foreign = await listen(await clientFor(outsider.access_token), `desktop-messages:${chats.demoAi}`, binding);
    const own = await listen(await clientFor(demo.access_token), `desktop-messages:${chats.demoAi}`, binding);
    await message(chats.demoAi!, users.demo.id, "private");
    await until(() => own.changes.length === 1);
    expect(foreign.changes).toEqual([]);
  });

  // Every unfiltered binding the desktop makes, and the permissions binding:
  // changes of other users' rows come first, then one of the subscriber's own.
  it("unfiltered bindings deliver only the subscriber's rows", async () => {
    const { users, chats, accounts, directMessages, sessions } = svc.ids;
    const cases: {
      name: string;
      event: "INSERT" | "UPDATE" | "DELETE" | "*";
      table: string;
      filter?: string;
      foreign: () => Promise<unknown>;
      own: () => Promise<unknown>;
    }[] = [
      {
        name: "desktop-session-revocations",
        event: "INSERT",
        table: "desktop_session_revocations",
        foreign: () =>
          svc.sql("insert into public.desktop_session_revocations (session_id, user_id) values ($1, $2)", [
            sessions.teammateLaptop,
            users.teammate.id,
          ]),
        own: () =>
          svc.sql("insert into public.desktop_session_revocations (session_id, user_id) values ($1, $2)", [
            sessions.demoLaptop,
            users.demo.id,
          ]),
      },
      {
        name: `chat-banner:mentions:${accounts.A.id}`,
        event: "INSERT",
        table: "desktop_messages",
        foreign: () => message(chats.outsider!, users.outsider.id, "outside"),
        own: () => message(chats.teamA!, users.teammate.id, "team"),
      },
      {
        name: `notifications:${accounts.A.id}`,
        event: "INSERT",
        table: "notifications",
        foreign: () =>
          svc.sql("insert into public.notifications (account_id, body) values ($1, 'for C')", [accounts.C.id]),
        own: () => svc.sql("insert into public.notifications (account_id, body) values ($1, 'for A')", [accounts.A.id]),
      },
      {
        name: "desktop-dms",
        event: "UPDATE",
        table: "desktop_direct_messages",
        foreign: () =>
          svc.sql("update public.desktop_direct_messages set read_at = now() where id = $1", [
            directMessages.outsiderToTeammate,
          ]),
        own: () =>
          svc.sql("update public.desktop_direct_messages set read_at = now() where id = $1", [
            directMessages.teammateToDemoUnread,
          ]),
      },
      {
        name: `desktop-permissions:${accounts.A.id}:${users.demo.id}`,
        event: "*",
        table: "accounts_memberships",
        filter: `user_id=eq.${users.demo.id}`,
        foreign: () =>
          svc.sql(
            "update public.accounts_memberships set account_role = 'manager' where user_id = $1 and account_id = $2",
            [users.viewer.id, accounts.A.id],
          ),
        own: () =>
          svc.sql(
            "update public.accounts_memberships set account_role = 'member' where user_id = $1 and account_id = $2",
            [users.demo.id, accounts.B.id],
          ),
      },
    ];
    const client = await clientFor(demo.access_token);
    const subs = [];
    for (const c of cases)
      subs.push(
        await listen(client, c.name, [{ event: c.event, table: c.table, ...(c.filter ? { filter: c.filter } : {}) }]),
      );
    for (const c of cases) await c.foreign();
    for (const c of cases) await c.own();
    for (const [i, c] of cases.entries()) {
      await until(() => subs[i]!.changes.length > 0);
      expect(subs[i]!.changes, c.name).toHaveLength(1);
    }
    expect(subs[0]!.changes[0]!.new).toMatchObject({ session_id: sessions.demoLaptop, user_id: users.demo.id });
    expect(subs[3]!.changes[0]).toMatchObject({
      eventType: "UPDATE",
      new: { id: directMessages.teammateToDemoUnread },
      old: { read_at: null },
    });
    expect(subs[4]!.changes[0]).toMatchObject({
      eventType: "UPDATE",
      new: { account_role: "member", account_id: accounts.B.id },
    });
  });

  it("a DELETE reaches only a user named in the old row", async () => {
    const { users } = svc.ids;
    const sub = await listen(await clientFor(demo.access_token), "dm-deletes", [
      { event: "DELETE", table: "desktop_direct_messages" },
    ]);
    const insert = (from: string, to: string) =>
      svc.sql<{ id: string }>(
        'insert into public.desktop_direct_messages (sender_id, recipient_id, content) values ($1, $2, \'{"plaintext":"x"}\') returning id::text',
        [from, to],
      );
    const [foreign] = await insert(users.outsider.id, users.teammate.id);
    const [own] = await insert(users.teammate.id, users.demo.id);
    await svc.sql("delete from public.desktop_direct_messages where id = any($1::uuid[])", [[foreign!.id, own!.id]]);
    await until(() => sub.changes.length > 0);
    expect(sub.changes).toEqual([
      expect.objectContaining({ eventType: "DELETE", old: expect.objectContaining({ id: own!.id }) }),
    ]);
  });

  it("an anon socket gets no protected row", async () => {
    const { accounts } = svc.ids;
    const anon = await listen(await clientFor(null), `notifications:${accounts.A.id}`, [
      { event: "INSERT", table: "notifications" },
    ]);
    const member = await listen(await clientFor(demo.access_token), `notifications:${accounts.A.id}`, [
      { event: "INSERT", table: "notifications" },
    ]);
    await svc.sql("insert into public.notifications (account_id, body) values ($1, 'members only')", [accounts.A.id]);
    await until(() => member.changes.length === 1);
    expect(anon.changes).toEqual([]);
  });

  it("refuses a binding on an unknown table or column, and a filter value of the wrong type", async () => {
    const client = await clientFor(demo.access_token);
    const bad = [
      { event: "INSERT" as const, table: "no_such_table" },
      { event: "INSERT" as const, table: "desktop_messages", filter: "no_such_column=eq.1" },
      { event: "INSERT" as const, table: "desktop_messages", filter: "chat_id=eq.not-a-uuid" },
      { event: "INSERT" as const, table: "desktop_messages", filter: "chat_id=like.x" },
    ];
    for (const [i, b] of bad.entries())
      await expect(listen(client, `bad-${i}`, [b]), JSON.stringify(b)).rejects.toThrow();
  });
});

describe("presence", () => {
  const join = async (token: string, account: string, key: string) => {
    const channel = (await clientFor(token)).channel(`presence:${account}`, { config: { presence: { key } } });
    const seen: string[][] = [];
    channel.on("presence", { event: "sync" }, () => seen.push(Object.keys(channel.presenceState()).sort()));
    await new Promise<void>((resolve, reject) =>
      channel.subscribe((status, err) =>
        status === "SUBSCRIBED"
          ? resolve()
          : status === "CHANNEL_ERROR" || status === "TIMED_OUT"
            ? reject(err ?? new Error(status))
            : undefined,
      ),
    );
    return { channel, seen };
  };

  it("a member's track is seen by another member; an outsider cannot join", async () => {
    const { accounts, users } = svc.ids;
    const a = await join(demo.access_token, accounts.A.id, users.demo.id);
    const b = await join(teammate.access_token, accounts.A.id, users.teammate.id);
    await b.channel.track({
      userId: users.teammate.id,
      status: "online",
      customMessage: null,
      lastSeen: new Date().toISOString(),
    });
    await until(() => a.seen.some((keys) => keys.includes(users.teammate.id)));
    expect(a.channel.presenceState()[users.teammate.id]![0]).toMatchObject({
      userId: users.teammate.id,
      status: "online",
    });
    await a.channel.track({ userId: users.demo.id, status: "away" });
    await until(() => b.seen.some((keys) => keys.includes(users.demo.id)));
    await b.channel.untrack();
    await until(() => !Object.keys(a.channel.presenceState()).includes(users.teammate.id));
    await expect(join(outsider.access_token, accounts.A.id, users.outsider.id)).rejects.toThrow();
  });

  // A presence channel of account A on a bare socket (publishable key), the token in the join.
  const bare = async (token: string | null, key: string) => {
    const socket = await PhoenixSocket.open(svc.origins.auth, svc.profile.supabaseAnonKey);
    sockets.push(socket);
    const name = `presence:${svc.ids.accounts.A.id}`;
    const { reply, joinRef } = await socket.join(name, presenceJoin(key, token));
    const topic = `realtime:${name}`;
    return {
      socket,
      name,
      joined: (reply[4] as { status?: string }).status === "ok",
      track: (meta: Record<string, unknown>) =>
        socket.push(topic, "presence", { type: "presence", event: "track", payload: meta }, joinRef),
      pushToken: (t: string | null) => socket.send(topic, "access_token", { access_token: t }, joinRef),
      closed: () => socket.next((f) => f[2] === topic && f[3] === "phx_close"),
    };
  };
  const leaves = (socket: PhoenixSocket, name: string) =>
    socket.of(name, "presence_diff").flatMap((f) => Object.keys((f[4] as { leaves?: object }).leaves ?? {}));

  it("a presence key is the user id of the channel's token", async () => {
    const { users } = svc.ids;
    expect((await bare(demo.access_token, users.teammate.id)).joined).toBe(false);
    expect((await bare(teammate.access_token, users.demo.id)).joined).toBe(false);
    const watcher = await bare(teammate.access_token, users.teammate.id);
    expect(watcher.joined).toBe(true);
    // an empty key is the token's user
    const keyless = await bare(demo.access_token, "");
    expect(keyless.joined).toBe(true);
    await keyless.track({ userId: users.demo.id, status: "online" });
    await watcher.socket.next(
      (f) => f[3] === "presence_diff" && users.demo.id in ((f[4] as { joins: object }).joins ?? {}),
    );
  });

  it("a token push other than the member's own valid token closes its presence channel, and nothing more reaches it", async () => {
    const { users } = svc.ids;
    const tracker = await bare(demo.access_token, users.demo.id);
    const pushes: [string, string | null][] = [
      ["the publishable key", svc.profile.supabaseAnonKey],
      ["null", null],
      ["another member's token", demo.access_token],
      ["a token that is not one", "not.a.token"],
    ];
    for (const [label, token] of pushes) {
      const ch = await bare(teammate.access_token, users.teammate.id);
      expect(ch.joined, label).toBe(true);
      ch.pushToken(token);
      const close = await ch.closed();
      const after = ch.socket.frames.indexOf(close);
      await tracker.track({ userId: users.demo.id, status: label });
      await tracker.socket.next((f) => f[3] === "presence_diff" && JSON.stringify(f[4]).includes(label));
      await ch.socket.settled();
      expect(
        ch.socket.frames.slice(after).filter((f: Frame) => f[3] === "presence_diff"),
        label,
      ).toEqual([]);
    }
    // the member's own refreshed token keeps it
    const fresh = await signIn(svc, users.teammate.email);
    const kept = await bare(fresh.access_token, users.teammate.id);
    kept.pushToken((await refresh(fresh, fresh.refresh_token)).access_token);
    await tracker.track({ userId: users.demo.id, status: "after a refresh" });
    await kept.socket.next((f) => f[3] === "presence_diff" && JSON.stringify(f[4]).includes("after a refresh"));
    expect(kept.socket.of(kept.name, "phx_close")).toEqual([]);
  });

  it("a member removed from the account or suspended is closed out of its presence at once, and leaves it", async () => {
    const { users, accounts } = svc.ids;
    const changes: [string, string, string][] = [
      [
        "removed",
        "delete from public.accounts_memberships where user_id = $1 and account_id = $2",
        "insert into public.accounts_memberships (user_id, account_id, account_role) values ($1, $2, 'member')",
      ],
      [
        "suspended",
        "update public.accounts_memberships set suspended_at = now() where user_id = $1 and account_id = $2",
        "update public.accounts_memberships set suspended_at = null where user_id = $1 and account_id = $2",
      ],
    ];
    const watcher = await bare(demo.access_token, users.demo.id);
    for (const [label, change, restore] of changes) {
      const member = await bare(teammate.access_token, users.teammate.id);
      await member.track({ userId: users.teammate.id, status: "online" });
      await watcher.socket.next(
        (f) => f[3] === "presence_diff" && users.teammate.id in ((f[4] as { joins: object }).joins ?? {}),
      );
      const left = leaves(watcher.socket, watcher.name).length;
      await svc.sql(change, [users.teammate.id, accounts.A.id]);
      try {
        await member.closed();
        await until(() => leaves(watcher.socket, watcher.name).length > left);
        expect(leaves(watcher.socket, watcher.name).slice(left), label).toEqual([users.teammate.id]);
        expect((await bare(teammate.access_token, users.teammate.id)).joined, label).toBe(false);
      } finally {
        await svc.sql(restore, [users.teammate.id, accounts.A.id]);
      }
    }
  });
});

describe("credentials", () => {
  it("a refreshed token sent on the channel keeps it delivering", async () => {
    const { chats, users } = svc.ids;
    const t = await signIn(svc, users.demo.email);
    const client = await clientFor(t.access_token);
    const sub = await listen(client, "refreshed", [
      { event: "INSERT", table: "desktop_messages", filter: `chat_id=eq.${chats.demoAi}` },
    ]);
    const next = await refresh(t, t.refresh_token);
    await client.realtime.setAuth(next.access_token);
    await message(chats.demoAi!, users.demo.id, "after refresh");
    await until(() => sub.changes.length === 1);
    expect(sub.statuses).not.toContain("CLOSED");
  });

  it("a revoked session or an expired token closes the channel, and nothing more arrives", async () => {
    const { chats, users } = svc.ids;
    const binding = [{ event: "INSERT" as const, table: "desktop_messages", filter: `chat_id=eq.${chats.demoAi}` }];
    const revokedTokens = await signIn(svc, users.demo.email);
    const revoked = await listen(await clientFor(revokedTokens.access_token), "revoked", binding);
    await svc.sql("insert into public.desktop_session_revocations (session_id, user_id) values ($1, $2)", [
      revokedTokens.session_id,
      users.demo.id,
    ]);
    await until(() => revoked.statuses.includes("CLOSED"));

    const expiring = await listen(
      await clientFor((await signIn(svc, users.demo.email)).access_token),
      "expiring",
      binding,
    );
    svc.moveClock(601_000);
    try {
      await until(() => expiring.statuses.includes("CLOSED"));
      const fresh = await signIn(svc, users.demo.email);
      const watcher = await listen(await clientFor(fresh.access_token), "watcher", binding);
      await message(chats.demoAi!, users.demo.id, "after the end");
      await until(() => watcher.changes.length === 1);
    } finally {
      svc.moveClock(-601_000);
    }
    expect(revoked.changes).toEqual([]);
    expect(expiring.changes).toEqual([]);
  });

  it("a session's own revocation reaches its channels that watch revocations, then they close", async () => {
    const { users } = svc.ids;
    const binding = [{ event: "INSERT" as const, table: "desktop_session_revocations" }];
    const ending = await signIn(svc, users.demo.email);
    const own = await listen(await clientFor(ending.access_token), "own-revocation", binding);
    const other = await listen(
      await clientFor((await signIn(svc, users.demo.email)).access_token),
      "other-session",
      binding,
    );
    await svc.sql("insert into public.desktop_session_revocations (session_id, user_id) values ($1, $2)", [
      ending.session_id,
      users.demo.id,
    ]);
    await until(() => own.changes.length === 1 && other.changes.length === 1);
    expect(own.changes[0]!.new.session_id).toBe(ending.session_id);
    await until(() => own.statuses.includes("CLOSED"));
    expect(other.statuses).not.toContain("CLOSED");
  });

  // The web application's revocation ends the session at once and writes its
  // rows after; the once-a-second check must not close the channel in between.
  // The session's row is held locked so that the in-between lasts: a channel
  // of the session that does not watch revocations shows the check has run.
  it("a session's own revocation is delivered before its channel closes, however late the row is written", async () => {
    const { users, chats } = svc.ids;
    const ending = await signIn(svc, users.demo.email);
    const client = await clientFor(ending.access_token);
    const own = await listen(client, "own-revocation-late", [
      { event: "INSERT", table: "desktop_session_revocations" },
    ]);
    const probe = await listen(client, "probe-of-the-check", [
      { event: "INSERT", table: "desktop_messages", filter: `chat_id=eq.${chats.demoAi}` },
    ]);
    const lock = await svc.db.pool.connect();
    let revoke: Promise<Response> | undefined;
    try {
      await lock.query("begin");
      await lock.query("select 1 from public.desktop_device_sessions where id = $1 for update", [ending.session_id]);
      revoke = fetch(`${svc.origins.app}/api/desktop/sessions/${encodeURIComponent(ending.session_id)}`, {
        method: "DELETE",
        headers: { Authorization: `Bearer ${ending.access_token}` },
      });
      await until(() => probe.statuses.includes("CLOSED"));
      expect(own.statuses).not.toContain("CLOSED");
      expect(own.changes).toEqual([]);
    } finally {
      await lock.query("commit");
      lock.release();
    }
    expect(await (await revoke!).json()).toEqual({ signed_out: true });
    await until(() => own.changes.length === 1);
    expect(own.changes[0]!.new).toMatchObject({ session_id: ending.session_id, user_id: users.demo.id });
    await until(() => own.statuses.includes("CLOSED"));
  });

  // The once-a-second check may find the session revoked with its row already
  // committed and not yet delivered by the change feed. Here the row is
  // written as the seed writes, without the feed, so that only the check can
  // deliver it (the issuer learns of the revocation from its own reload).
  it("a session's own revocation committed before the check runs still reaches its channel, which then closes", async () => {
    const { users } = svc.ids;
    const ending = await signIn(svc, users.demo.email);
    const own = await listen(await clientFor(ending.access_token), "own-revocation-swept", [
      { event: "INSERT", table: "desktop_session_revocations" },
    ]);
    const c = await svc.db.pool.connect();
    try {
      await c.query("begin");
      await c.query("select set_config('app.seeding', 'on', true)");
      await c.query("insert into public.desktop_session_revocations (session_id, user_id) values ($1, $2)", [
        ending.session_id,
        users.demo.id,
      ]);
      await c.query("commit");
    } finally {
      c.release();
    }
    await expect.poll(() => own.statuses.includes("CLOSED"), { timeout: 15_000, interval: 20 }).toBe(true);
    expect(own.changes.map((change) => change.new)).toMatchObject([
      { session_id: ending.session_id, user_id: users.demo.id },
    ]);
  });
});

// A read of the data API with a session's token, as the desktop's revocation
// watch probes: the answer's status.
async function probeWith(service: RunningService, token: string): Promise<number> {
  const res = await fetch(`${service.origins.auth}/rest/v1/desktop_device_sessions?select=id&limit=1`, {
    headers: { apikey: service.profile.supabaseAnonKey, Authorization: `Bearer ${token}` },
  });
  await res.arrayBuffer();
  return res.status;
}

describe("a revocation and the issuer", () => {
  // The issuer follows the change feed on a connection of its own; when that
  // connection is gone (or lags), it still knows of a revocation before any
  // channel is told of it: a read the session makes as soon as its own
  // revocation arrives is refused.
  it("a session told of its own revocation finds its token refused at once, whatever the issuer's own feed does", async () => {
    const own = await startService({ tokenLifetimeSeconds: 600 });
    try {
      const feeds = await own.sql<{ pid: number }>(
        `select pid from pg_stat_activity where query = 'listen "realtime_changes"' order by backend_start`,
      );
      // the issuer's connection is the first made (the issuer starts before realtime)
      expect(feeds).toHaveLength(2);
      await own.sql("select pg_terminate_backend($1)", [feeds[0]!.pid]);
      const ending = await signIn(own, own.ids.users.demo.email);
      const client = await clientFor(ending.access_token, own);
      const probes: Promise<number>[] = [];
      const channel = client
        .channel("own-revocation-probed")
        .on(
          "postgres_changes" as never,
          { event: "INSERT", schema: "public", table: "desktop_session_revocations" },
          () => probes.push(probeWith(own, ending.access_token)),
        );
      await new Promise<void>((resolve, reject) =>
        channel.subscribe((status, err) => {
          if (status === "SUBSCRIBED") resolve();
          else if (status === "CHANNEL_ERROR" || status === "TIMED_OUT") reject(err ?? new Error(status));
        }),
      );
      expect(await probeWith(own, ending.access_token)).toBe(200);
      await own.sql("insert into public.desktop_session_revocations (session_id, user_id) values ($1, $2)", [
        ending.session_id,
        own.ids.users.demo.id,
      ]);
      await until(() => probes.length === 1);
      expect(await probes[0]).toBe(401);
    } finally {
      await Promise.all(clients.splice(0).map((c) => c.removeAllChannels()));
      await own.stop();
    }
  });
});

describe("the realtime test controls", () => {
  const control = async (body?: Record<string, unknown>) => {
    const res = await fetch(`${svc.origins.auth}/__dev/realtime`, {
      method: body ? "POST" : "GET",
      ...(body ? { headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) } : {}),
    });
    return { status: res.status, body: (await res.json()) as Record<string, unknown> };
  };
  afterEach(async () => {
    await control({ holdJoinsOf: null, holdJoinsAt: "checked", checkChannels: true });
  });

  it("refuse what they cannot apply", async () => {
    expect((await control()).body).toMatchObject({ holdJoinsOf: null, checkChannels: true, heldJoins: 0 });
    for (const bad of [{ holdJoinsOf: "" }, { holdJoinsOf: 3 }, { holdJoinsAt: "later" }, { checkChannels: "no" }]) {
      expect((await control(bad)).status).toBe(400);
    }
    expect((await control()).body).toMatchObject({
      holdJoinsOf: null,
      holdJoinsAt: "checked",
      checkChannels: true,
      heldJoins: 0,
    });
  });

  it("a join held on its arrival is judged once released: a session revoked meanwhile is refused", async () => {
    const { users } = svc.ids;
    const ending = await signIn(svc, users.demo.email);
    const client = await clientFor(ending.access_token);
    await control({ holdJoinsOf: "held-on-arrival", holdJoinsAt: "arrival" });
    const joining = listen(client, "held-on-arrival", [{ event: "INSERT", table: "desktop_session_revocations" }]);
    await expect.poll(async () => (await control()).body.heldJoins, { timeout: 5000, interval: 20 }).toBe(1);
    expect((await control()).body.joined).not.toContain("held-on-arrival");
    await svc.sql("insert into public.desktop_session_revocations (session_id, user_id) values ($1, $2)", [
      ending.session_id,
      users.demo.id,
    ]);
    await expect.poll(() => probeWith(svc, ending.access_token), { timeout: 5000, interval: 20 }).toBe(401);
    await control({ holdJoinsOf: null });
    await expect(joining).rejects.toThrow(/Invalid access token/);
    expect((await control()).body.joined).not.toContain("held-on-arrival");
  });

  // A join checked before its session was revoked is accepted once released
  // (the revocation, committed meanwhile, reaches no channel); with the
  // channels' check off nothing ends it; once the check is back, the channel
  // gets its own revocation and closes.
  it("a join held after its token check, a revocation meanwhile, and the check of joined channels", async () => {
    const { users } = svc.ids;
    const ending = await signIn(svc, users.demo.email);
    const client = await clientFor(ending.access_token);
    expect((await control({ holdJoinsOf: "held-while-revoked", checkChannels: false })).body).toMatchObject({
      holdJoinsOf: "held-while-revoked",
      checkChannels: false,
    });
    const joining = listen(client, "held-while-revoked", [{ event: "INSERT", table: "desktop_session_revocations" }]);
    await expect.poll(async () => (await control()).body.heldJoins, { timeout: 5000, interval: 20 }).toBe(1);
    await svc.sql("insert into public.desktop_session_revocations (session_id, user_id) values ($1, $2)", [
      ending.session_id,
      users.demo.id,
    ]);
    await expect.poll(() => probeWith(svc, ending.access_token), { timeout: 5000, interval: 20 }).toBe(401);
    await control({ holdJoinsOf: null });
    const own = await joining;
    const { heldJoins, checkTicks, joined } = (await control()).body;
    expect(heldJoins).toBe(0);
    expect(joined).toContain("held-while-revoked");
    // refused everywhere, yet the channel stays over two ticks of the check: nothing checks it
    await expect
      .poll(async () => (await control()).body.checkTicks as number, { timeout: 5000, interval: 50 })
      .toBeGreaterThanOrEqual((checkTicks as number) + 2);
    expect(await probeWith(svc, ending.access_token)).toBe(401);
    expect(own.changes).toEqual([]);
    expect(own.statuses).toEqual(["SUBSCRIBED"]);
    await control({ checkChannels: true });
    await until(() => own.statuses.includes("CLOSED"));
    expect(own.changes.map((c) => c.new)).toMatchObject([{ session_id: ending.session_id, user_id: users.demo.id }]);
    expect((await control()).body.joined).not.toContain("held-while-revoked");
  });
});
