// End-to-end: the real program (dev profile) against a fresh development
// service: the outbox's deliveries land as rows, the AI commands stream from
// the service's AI proxy, the connection monitor reads its readiness, and the
// page reaches the service under the dev policy and nothing outside it.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import {
  DevService,
  Harness,
  Teardown,
  call,
  channelMessages,
  newChannel,
  pageEvents,
  seedIds,
  waitUntil,
} from "./support.mjs";

const teardown = new Teardown();
let service;
let home;
let driver;
let token;

const demo = seedIds.users.demo.id;
const teammate = seedIds.users.teammate.id;
const accountA = seedIds.accounts.A.id;
const teamChat = seedIds.chats.teamA;
const aiChat = seedIds.chats.demoAi;
// A direct-message conversation: the two user ids in ascending order.
const dmConversation = [demo, teammate].sort().join(":");

before(async () => {
  service = await DevService.start({ name: "service-devservice" });
  teardown.add("service", () => service.stop());
  // Probes of the service's readiness every 200 ms instead of 10 s.
  home = await Harness.start({ service, env: { HEATHSTALL_PROBE_INTERVAL_MS: "200" } });
  teardown.add("home", () => home.stop());
  driver = await home.signedInSession();
  token = home.accessToken();
  assert.ok(token);
});

after(() => teardown.run());

const enqueue = (row) => call(driver, "vdk_outbox_enqueue", { args: row });

// Waits until the page has heard "outbox://delivered" for the row.
async function delivered(id, timeoutMs = 30000) {
  await waitUntil(
    `the delivery of ${id}`,
    async () => (await pageEvents(driver, "outbox://delivered")).some((e) => e.payload?.id === id),
    timeoutMs,
  );
}

async function rows(path) {
  const answer = await service.rest(path, token);
  assert.equal(answer.status, 200, JSON.stringify(answer.body));
  return answer.body;
}

describe("the outbox delivers to the service", () => {
  // Each channel's row, and where it lands.
  const CASES = [
    {
      channel: "im",
      conversation_id: dmConversation,
      payload: (text) => ({ sender_id: demo, recipient_id: teammate, content: { plaintext: text } }),
      landed: (text) => `desktop_direct_messages?select=sender_id,recipient_id,seq&content->>plaintext=eq.${encodeURIComponent(text)}`,
      expect: (found) => {
        assert.equal(found.length, 1);
        assert.equal(found[0].sender_id, demo);
        assert.equal(found[0].recipient_id, teammate);
        assert.ok(found[0].seq > 3, "numbered after the seeded messages");
      },
    },
    {
      channel: "chat",
      conversation_id: teamChat,
      payload: (text) => ({ chat_id: teamChat, sender_id: demo, role: "user", content: { plaintext: text } }),
      landed: (text) => `desktop_messages?select=chat_id,sender_id,role&content->>plaintext=eq.${encodeURIComponent(text)}`,
      expect: (found) => assert.deepEqual(found, [{ chat_id: teamChat, sender_id: demo, role: "user" }]),
    },
  ];

  for (const c of CASES) {
    test(`a row of the "${c.channel}" channel lands as a row`, async () => {
      const text = `e2e ${c.channel} row ${Date.now()}`;
      const answer = await enqueue({ channel: c.channel, conversation_id: c.conversation_id, account_id: accountA, payload: c.payload(text) });
      assert.ok(answer.ok?.id, JSON.stringify(answer));
      await delivered(answer.ok.id);
      c.expect(await rows(c.landed(text)));
    });
  }

  test('an "ai" row is delivered to the data plane and its reply written back to the chat', async () => {
    const since = (await service.requestLog()).last;
    const question = `e2e queued question ${Date.now()}`;
    const model = "claude-sonnet-4-5-20250929";
    const answer = await enqueue({
      channel: "ai",
      conversation_id: aiChat,
      account_id: accountA,
      payload: { model, max_tokens: 256, messages: [{ role: "user", content: question }] },
      metadata: { chat_id: aiChat, provider: "anthropic", model, sender_id: demo, is_team_chat: false, account_id: accountA },
    });
    assert.ok(answer.ok?.id, JSON.stringify(answer));
    await delivered(answer.ok.id);
    const sent = await service.requestLog({ since, host: "api", method: "POST", path: "/anthropic/v1/messages" });
    assert.equal(sent.entries.length, 1);
    assert.equal(sent.entries[0].status, 200);
    assert.equal(sent.entries[0].headers["idempotency-key"], answer.ok.id);
    const reply = await waitUntil("the written-back reply", async () => {
      const found = await rows(
        `desktop_messages?select=role,sender_id,model,provider,content&chat_id=eq.${aiChat}&role=eq.assistant&content->>plaintext=like.*${encodeURIComponent(question)}*`,
      );
      return found.length > 0 ? found : null;
    });
    assert.equal(reply.length, 1);
    assert.equal(reply[0].sender_id, null);
    assert.equal(reply[0].model, model);
    assert.equal(reply[0].provider, "anthropic");
    assert.ok(reply[0].content.plaintext.startsWith(`Stand-in reply: you wrote "${question}".`), reply[0].content.plaintext);
  });

  // A "chat" row is never retried; an "im" row is, within the Retry-After
  // (the retry time is drawn uniformly up to the delay).
  test("a 503 with Retry-After holds an \"im\" row back, then it is delivered", async () => {
    const since = (await service.requestLog()).last;
    await service.switch({
      host: "auth",
      method: "POST",
      path: "/rest/v1/desktop_direct_messages",
      status: 503,
      body: { message: "down for a moment" },
      headers: { "Retry-After": "2" },
      times: 1,
    });
    const text = `e2e after retry ${Date.now()}`;
    const answer = await enqueue({
      channel: "im",
      conversation_id: dmConversation,
      account_id: accountA,
      payload: { sender_id: demo, recipient_id: teammate, content: { plaintext: text } },
    });
    assert.ok(answer.ok?.id, JSON.stringify(answer));
    await delivered(answer.ok.id, 60000);
    const attempts = (await service.requestLog({ since, host: "auth", method: "POST", path: "/rest/v1/desktop_direct_messages" }))
      .entries;
    assert.deepEqual(
      attempts.map((e) => e.status),
      [503, 201],
    );
    const [retrying] = (await pageEvents(driver, "outbox://retrying")).filter((e) => e.payload.id === answer.ok.id);
    assert.ok(retrying, "the page heard of the retry");
    const refused = Date.parse(attempts[0].time);
    assert.ok(retrying.payload.next_at_ms <= refused + 2000 + 250, JSON.stringify(retrying.payload));
    assert.ok(Date.parse(attempts[1].time) >= retrying.payload.next_at_ms - 50, "not sent again before its retry time");
    assert.equal((await rows(`desktop_direct_messages?select=id&content->>plaintext=eq.${encodeURIComponent(text)}`)).length, 1);
  });

  test("vdk_im_fetch_range reads the conversation's numbers from the service", async () => {
    const fetched = await call(driver, "vdk_im_fetch_range", { args: { conversation_id: dmConversation, from: 1, to: 3 } });
    assert.deepEqual(fetched, { ok: { applied: 3, remaining_gaps: [] } });
    const cursor = await call(driver, "vdk_im_cursor", { args: { conversation_id: dmConversation } });
    assert.deepEqual(cursor, { ok: { last_seq: 3, gaps: [] } });
  });
});

describe("the AI commands against the service's AI proxy", () => {
  // Streams one request; answers {answer, events}.
  async function stream(request) {
    const channel = await newChannel(driver);
    const answer = await call(driver, "send_message_stream", { request: { apiKey: token, ...request }, onEvent: { __channel: channel } });
    const events = (await channelMessages(driver, channel)).map((m) => (typeof m.message === "string" ? JSON.parse(m.message) : m.message));
    return { answer, events };
  }

  for (const { provider, model } of [
    { provider: "anthropic", model: "claude-sonnet-4-5-20250929" },
    { provider: "openai", model: "gpt-4o" },
  ]) {
    test(`send_message_stream streams the ${provider} format`, async () => {
      const { answer, events } = await stream({ provider, model, messages: [{ role: "user", content: `hello ${provider}` }] });
      assert.ok(answer.ok, JSON.stringify(answer));
      assert.deepEqual(Object.keys(answer.ok), ["request_id", "rate_limit_remaining", "rate_limit_total"]);
      assert.ok(answer.ok.request_id);
      const types = events.map((e) => e.type);
      assert.equal(types[0], "message_start", JSON.stringify(events.slice(0, 3)));
      assert.equal(types.at(-1), "message_stop");
      assert.ok(types.filter((t) => t === "delta").length > 1, "the reply came in pieces");
      const text = events.filter((e) => e.type === "delta").map((e) => e.text).join("");
      assert.ok(text.startsWith(`Stand-in reply: you wrote "hello ${provider}".`), text);
    });
  }

  test("send_message_stream answers the proxy's refusal as an error", async () => {
    const { answer, events } = await stream({
      provider: "anthropic",
      model: "claude-sonnet-4-5-20250929",
      messages: [{ role: "user", content: "please HS-BLOCK this" }],
    });
    assert.ok(answer.err, JSON.stringify(answer));
    assert.match(JSON.stringify(answer.err), /CONTENT_BLOCKED|blocked/i);
    assert.equal(events.filter((e) => e.type === "delta").length, 0);
  });

  test("list_models lists each provider's models", async () => {
    for (const [provider, first] of [
      ["anthropic", "claude-"],
      ["openai", "gpt-"],
    ]) {
      const answer = await call(driver, "list_models", { apiKey: token, provider });
      assert.ok(Array.isArray(answer.ok) && answer.ok.length > 0, JSON.stringify(answer));
      assert.ok(answer.ok.every((m) => typeof m.id === "string"));
      assert.ok(answer.ok.some((m) => m.id.startsWith(first)), JSON.stringify(answer.ok));
    }
  });
});

describe("the connection monitor", () => {
  test('the service\'s /ready turns "ai" online, and a failing /ready degraded', async () => {
    await waitUntil('"ai" online', async () => (await call(driver, "vdk_connection_state")).ok?.ai === "online");
    const sw = await service.switch({ host: "api", method: "GET", path: "/ready", status: 503, body: { ready: false } });
    try {
      await waitUntil('"ai" degraded', async () => (await call(driver, "vdk_connection_state")).ok?.ai === "degraded");
      const seen = await pageEvents(driver, "outbox://connection");
      assert.ok(seen.some((e) => e.payload.channel === "ai" && e.payload.state === "degraded"), JSON.stringify(seen));
    } finally {
      await service.removeSwitch(sw.id);
    }
    await waitUntil('"ai" online again', async () => (await call(driver, "vdk_connection_state")).ok?.ai === "online");
  });
});

describe("the page's policy", () => {
  test("the page's fetch and websocket reach the service; a host outside the policy is refused", async () => {
    // A server on this machine that the policy does not name.
    const outsideHits = [];
    const outside = createServer((req, res) => {
      outsideHits.push(req.url);
      res.writeHead(200, { "Access-Control-Allow-Origin": "*" }).end("{}");
    });
    await new Promise((r) => outside.listen(0, "127.0.0.1", r));
    try {
      const outsideUrl = `http://127.0.0.1:${outside.address().port}/probe`;
      const wsUrl = `${service.origins.auth.replace(/^http/, "ws")}/realtime/v1/websocket?apikey=${encodeURIComponent(token)}&vsn=2.0.0`;
      const result = await driver.executeAsyncScript(
        `const [health, ws, outside, done] = arguments;
         const fetched = (url) => fetch(url).then((r) => "status " + r.status, (e) => "refused: " + e.name);
         const opened = (url) => new Promise((resolve) => {
           let socket;
           try { socket = new WebSocket(url); } catch (e) { resolve("refused: " + e.name); return; }
           socket.onopen = () => { socket.close(); resolve("open"); };
           socket.onerror = () => resolve("error");
         });
         Promise.all([fetched(health), opened(ws), fetched(outside)]).then(([h, w, o]) => done({ health: h, ws: w, outside: o }));`,
        `${service.origins.app}/api/health`,
        wsUrl,
        outsideUrl,
      );
      assert.deepEqual(result, { health: "status 200", ws: "open", outside: "refused: TypeError" });
      assert.deepEqual(outsideHits, [], "the refused request never left the page");
    } finally {
      outside.closeAllConnections();
      await new Promise((r) => outside.close(r));
    }
  });
});
