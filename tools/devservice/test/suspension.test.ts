// A suspension ends a member's access on every host at once: the data API,
// the web application, the MCP hub, the AI proxy's account check and
// presence all read one membership lookup, in which a suspended membership
// counts as none. A manager of account A tries each thing a manager may do,
// before and right after the owner suspends it.
import { createClient, type RealtimeChannel } from "@supabase/supabase-js";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import WebSocket from "ws";
import { startService, type RunningService } from "./support/service.js";
import { signIn, type Tokens } from "./support/signin.js";

vi.setConfig({ testTimeout: 30_000 });

let svc: RunningService;
let owner: Tokens;
let manager: Tokens;
const channels: RealtimeChannel[] = [];

beforeAll(async () => {
  svc = await startService();
  await svc.sql(
    "update public.accounts_memberships set account_role = 'manager' where user_id = $1 and account_id = $2",
    [svc.ids.users.teammate.id, svc.ids.accounts.A.id],
  );
  [owner, manager] = await Promise.all([
    signIn(svc, svc.ids.users.demo.email),
    signIn(svc, svc.ids.users.teammate.email),
  ]);
}, 180_000);
afterAll(async () => {
  for (const ch of channels) await ch.unsubscribe();
  await svc?.stop();
});

const bearer = (t: Tokens) => ({ Authorization: `Bearer ${t.access_token}` });

// Joins A's presence channel; resolves with the channel once subscribed, or its refusal.
async function presence(t: Tokens): Promise<{ channel: RealtimeChannel; joined: boolean; statuses: string[] }> {
  const client = createClient(svc.origins.auth, svc.profile.supabaseAnonKey, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    realtime: { transport: WebSocket as never },
  });
  await client.realtime.setAuth(t.access_token);
  const channel = client.channel(`presence:${svc.ids.accounts.A.id}`, {
    config: { presence: { key: svc.ids.users.teammate.id } },
  });
  channels.push(channel);
  const statuses: string[] = [];
  const joined = await new Promise<boolean>((resolve) =>
    channel.subscribe((status) => {
      statuses.push(status);
      if (status === "SUBSCRIBED") resolve(true);
      else if (status === "CHANNEL_ERROR" || status === "TIMED_OUT") resolve(false);
    }),
  );
  return { channel, joined, statuses };
}

describe("a suspended manager", () => {
  let invitations = 0;
  const A = () => svc.ids.accounts.A.id;
  // What a manager of A may do, each answering whether it was allowed.
  const acts: { name: string; allowed: () => Promise<boolean> }[] = [
    {
      name: "reads the account through the data API",
      allowed: async () => {
        const r = await fetch(`${svc.origins.auth}/rest/v1/accounts?select=id&id=eq.${A()}`, {
          headers: { apikey: svc.profile.supabaseAnonKey, ...bearer(manager) },
        });
        return ((await r.json()) as unknown[]).length === 1;
      },
    },
    {
      name: "invites into the account",
      allowed: async () => {
        const r = await fetch(`${svc.origins.app}/api/desktop/members/invite`, {
          method: "POST",
          headers: { "Content-Type": "application/json", ...bearer(manager) },
          body: JSON.stringify({ account_id: A(), email: `invitee.${++invitations}@heathstall.test`, role: "member" }),
        });
        return r.status === 201;
      },
    },
    {
      name: "previews a bulk invitation",
      allowed: async () => {
        const form = new FormData();
        form.append(
          "file",
          new Blob(["email,display_name,role\nbulk@heathstall.test,Bulk,member\n"], { type: "text/csv" }),
          "people.csv",
        );
        const r = await fetch(
          `${svc.origins.app}/api/desktop/members/bulk-invite?account_slug=${svc.ids.accounts.A.slug}&preview=true`,
          { method: "POST", headers: bearer(manager), body: form },
        );
        return r.status === 200;
      },
    },
    {
      name: "lists the account's sessions",
      allowed: async () =>
        (
          await fetch(`${svc.origins.app}/api/desktop/sessions`, {
            headers: { ...bearer(manager), "X-Account-Id": A() },
          })
        ).status === 200,
    },
    {
      name: "signs the owner out",
      allowed: async () => {
        const victim = await signIn(svc, svc.ids.users.demo.email);
        const r = await fetch(`${svc.origins.app}/api/desktop/sessions/${encodeURIComponent(victim.session_id)}`, {
          method: "DELETE",
          headers: bearer(manager),
        });
        return r.status === 200;
      },
    },
    {
      name: "reads the gateway configuration",
      allowed: async () =>
        (await fetch(`${svc.origins.app}/api/gateway/config`, { headers: { ...bearer(manager), "X-Account-Id": A() } }))
          .status === 200,
    },
    {
      name: "lists the account's MCP tools",
      allowed: async () => {
        const r = await fetch(`${svc.origins.mcp}/mcp`, {
          method: "POST",
          headers: { "Content-Type": "application/json", ...bearer(manager), "X-Account-Id": A() },
          body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/list", params: {} }),
        });
        return r.status === 200;
      },
    },
    {
      name: "asks the AI proxy in the account's name",
      allowed: async () => {
        const r = await fetch(`${svc.origins.api}/v1/anthropic/v1/messages`, {
          method: "POST",
          headers: { "Content-Type": "application/json", ...bearer(manager), "X-Account-Id": A() },
          body: JSON.stringify({
            model: "claude-sonnet-4-5-20250929",
            max_tokens: 64,
            messages: [{ role: "user", content: "hello" }],
          }),
        });
        return r.status === 200;
      },
    },
    { name: "joins the account's presence", allowed: async () => (await presence(manager)).joined },
  ];

  it("may do each thing a manager may do, and none of them from the moment it is suspended", async () => {
    for (const act of acts) expect(await act.allowed(), `before: ${act.name}`).toBe(true);
    const present = await presence(manager);
    expect(present.joined).toBe(true);

    const suspend = await fetch(`${svc.origins.auth}/rest/v1/rpc/desktop_suspend_member`, {
      method: "POST",
      headers: { "Content-Type": "application/json", apikey: svc.profile.supabaseAnonKey, ...bearer(owner) },
      body: JSON.stringify({ p_account_id: A(), p_target_user_id: svc.ids.users.teammate.id, p_attribution: null }),
    });
    expect(suspend.status).toBe(204);

    for (const act of acts) expect.soft(await act.allowed(), `after: ${act.name}`).toBe(false);
    // and the presence it held ends
    await expect
      .poll(() => present.statuses.includes("CLOSED") || present.statuses.includes("CHANNEL_ERROR"), {
        timeout: 5000,
        interval: 20,
      })
      .toBe(true);
    // its membership is still there, for an administrator to reinstate
    expect(
      await svc.sql("select account_role from public.accounts_memberships where user_id = $1 and account_id = $2", [
        svc.ids.users.teammate.id,
        A(),
      ]),
    ).toEqual([{ account_role: "manager" }]);
  });
});
