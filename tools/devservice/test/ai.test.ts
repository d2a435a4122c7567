// The API host: both streamed formats as the desktop reads them, the
// response headers, the error answers, the model lists, and the data plane's
// idempotency and readiness.
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { DELTA_CHARS, MARKDOWN_SAMPLE, REPLY_PREFIX } from "../src/ai/reply.js";
import { startService, type RunningService } from "./support/service.js";
import { signIn } from "./support/signin.js";
import { readStream, textOf, type StreamEvent } from "./support/sse.js";

vi.setConfig({ testTimeout: 30_000 });

let svc: RunningService;
let token: string;
beforeAll(async () => {
  svc = await startService();
  token = (await signIn(svc, svc.ids.users.demo.email)).access_token;
}, 180_000);
afterAll(async () => svc?.stop());

const PATHS = { anthropic: "/v1/anthropic/v1/messages", openai: "/v1/openai/v1/chat/completions" } as const;
const MODELS = { anthropic: "claude-sonnet-4-5-20250929", openai: "gpt-4o" } as const;

const chatBody = (text: string, model: string, extra: Record<string, unknown> = {}) =>
  JSON.stringify({
    max_tokens: 4096,
    messages: [
      { content: "Be brief.", role: "system" },
      { content: text, role: "user" },
    ],
    model,
    stream: true,
    ...extra,
  });

async function post(path: string, body: string | Buffer, headers: Record<string, string> = {}): Promise<Response> {
  return fetch(`${svc.origins.api}${path}`, {
    method: "POST",
    body,
    headers: {
      "Content-Type": "application/json",
      "X-Desktop-Version": "1.9.7",
      Authorization: `Bearer ${token}`,
      ...headers,
    },
  });
}

async function streamed(format: keyof typeof PATHS, text: string, headers: Record<string, string> = {}) {
  const r = await post(PATHS[format], chatBody(text, MODELS[format]), headers);
  const raw = await r.text();
  return { r, raw, ...readStream(raw) };
}

describe("streamed chat", () => {
  it.each(["anthropic", "openai"] as const)(
    "%s: the reply comes in small deltas between a start and a stop, with the headers",
    async (format) => {
      const { r, raw, events, rest } = await streamed(format, "Hello there");
      expect(r.status).toBe(200);
      expect(r.headers.get("content-type")).toMatch(/^text\/event-stream/);
      expect(r.headers.get("x-request-id")).toMatch(/^req_/);
      expect(r.headers.get("x-ratelimit-limit")).toBe("1000");
      expect(Number(r.headers.get("x-ratelimit-remaining"))).toBeLessThan(1000);
      expect(raw).not.toContain("\r");
      expect(rest).toBe("");
      const text = textOf(events);
      expect(text.startsWith(`${REPLY_PREFIX}you wrote "Hello there".`)).toBe(true);
      const deltas = events.filter((e): e is Extract<StreamEvent, { type: "delta" }> => e.type === "delta");
      expect(deltas.length).toBeGreaterThan(3);
      for (const d of deltas) expect([...d.text].length).toBeLessThanOrEqual(DELTA_CHARS);
      expect(events[0]).toEqual({ type: "message_start", model: MODELS[format] });
      expect(events.at(-1)).toEqual({ type: "message_stop" });
      if (format === "openai") {
        // A model in every chunk, a finish_reason and [DONE]: one start per chunk, two stops.
        expect(events.filter((e) => e.type === "message_start").length).toBeGreaterThan(deltas.length);
        expect(events.slice(-2)).toEqual([{ type: "message_stop" }, { type: "message_stop" }]);
      }
      // The reply is a fixed function of the message.
      expect(textOf((await streamed(format, "Hello there")).events)).toBe(text);
      expect(textOf((await streamed(format, "Something else")).events)).not.toBe(text);
    },
  );

  it("a request for markdown gets a code block, a table and a list; a length can be asked for", async () => {
    const md = textOf((await streamed("anthropic", "Please answer in markdown")).events);
    expect(md.endsWith(MARKDOWN_SAMPLE)).toBe(true);
    expect(md).toMatch(/```ts\n[\s\S]+\n```/);
    expect(md).toMatch(/\| --- \||\|---\|/);
    expect(md).toMatch(/\n- /);
    const long = textOf((await streamed("openai", "HS-REPLY-CHARS=3000 in markdown ✓")).events);
    expect([...long]).toHaveLength(3000);
  });

  it("trigger words: a warning header, a blocked message, an error event inside the stream", async () => {
    const warned = await streamed("anthropic", "HS-WARN please");
    expect(warned.r.headers.get("x-heathstall-warning")).toMatch(/HS-WARN/);
    expect(textOf(warned.events).startsWith(REPLY_PREFIX)).toBe(true);

    for (const format of ["anthropic", "openai"] as const) {
      const blocked = await post(PATHS[format], chatBody("HS-BLOCK this", MODELS[format]));
      expect(blocked.status).toBe(403);
      expect(blocked.headers.get("x-request-id")).toMatch(/^req_/);
      expect(((await blocked.json()) as { error: unknown }).error).toEqual({
        type: "CONTENT_BLOCKED",
        message: expect.any(String),
      });

      const broken = await streamed(format, "HS-STREAM-ERROR midway");
      const i = broken.events.findIndex((e) => e.type === "error");
      expect(i).toBeGreaterThan(1);
      expect(broken.events[i]).toMatchObject({ code: "STREAM_ERROR" });
      expect(textOf(broken.events).startsWith(`${REPLY_PREFIX}you wrote "HS-STREAM-ERROR midway".`)).toBe(true);
      expect(broken.events.at(-1)).toEqual({ type: "message_stop" });
    }
  });

  it("answers bad requests with the error body the desktop reads", async () => {
    const valid = chatBody("hi", MODELS.anthropic);
    const cases: {
      name: string;
      body?: string | Buffer;
      headers?: Record<string, string>;
      status: number;
      type: string;
    }[] = [
      { name: "no token", headers: { Authorization: "" }, status: 401, type: "MISSING_API_KEY" },
      {
        name: "a token not issued here",
        headers: { Authorization: "Bearer abc.def.ghi" },
        status: 401,
        type: "INVALID_API_KEY",
      },
      { name: "not JSON", body: "{", status: 400, type: "INVALID_REQUEST" },
      { name: "a JSON list", body: "[]", status: 400, type: "INVALID_REQUEST" },
      {
        name: "no model",
        body: JSON.stringify({ messages: [{ role: "user", content: "x" }] }),
        status: 400,
        type: "INVALID_REQUEST",
      },
      { name: "no messages", body: JSON.stringify({ model: "m", messages: [] }), status: 400, type: "INVALID_REQUEST" },
      {
        name: "an unknown role",
        body: JSON.stringify({ model: "m", messages: [{ role: "robot", content: "x" }] }),
        status: 400,
        type: "INVALID_REQUEST",
      },
      {
        name: "no user message",
        body: JSON.stringify({ model: "m", messages: [{ role: "system", content: "x" }] }),
        status: 400,
        type: "INVALID_REQUEST",
      },
      {
        name: "a negative max_tokens",
        body: JSON.stringify({ model: "m", max_tokens: -1, messages: [{ role: "user", content: "x" }] }),
        status: 400,
        type: "INVALID_REQUEST",
      },
      {
        name: "content of the wrong type",
        body: JSON.stringify({ model: "m", messages: [{ role: "user", content: 5 }] }),
        status: 400,
        type: "INVALID_REQUEST",
      },
      { name: "a body over 1 MiB", body: Buffer.alloc(1024 * 1024 + 1, 0x20), status: 413, type: "REQUEST_TOO_LARGE" },
      {
        name: "another account",
        headers: { "X-Account-Id": svc.ids.accounts.C.id },
        status: 403,
        type: "ACCOUNT_FORBIDDEN",
      },
    ];
    for (const c of cases) {
      const r = await post(PATHS.anthropic, c.body ?? valid, c.headers ?? {});
      expect(r.status, c.name).toBe(c.status);
      const body = (await r.json()) as { error: { type: string; message: string } };
      expect(body.error.type, c.name).toBe(c.type);
      expect(typeof body.error.message, c.name).toBe("string");
    }
    // The account's own id, an empty one, and the second credential's headers are accepted.
    for (const headers of [
      { "X-Account-Id": svc.ids.accounts.A.id },
      { "X-Account-Id": "" },
      { "x-api-key": token, Authorization: "Bearer ", "anthropic-beta": "oauth-2025-04-20" },
    ]) {
      expect((await post(PATHS.anthropic, valid, headers)).status, JSON.stringify(Object.keys(headers))).toBe(200);
    }
  });
});

describe("model lists", () => {
  it.each([
    ["anthropic", "/v1/anthropic/v1/models", "claude-sonnet-4-5-20250929"],
    ["openai", "/v1/openai/v1/models", "gpt-4o"],
  ])("%s: a list holding the default model, for a signed-in user only", async (_f, path, id) => {
    const r = await fetch(`${svc.origins.api}${path}`, {
      headers: { Authorization: `Bearer ${token}`, "X-Desktop-Version": "1.9.7" },
    });
    expect(r.status).toBe(200);
    const { data } = (await r.json()) as { data: { id: string; type?: string; display_name?: string }[] };
    expect(data.map((m) => m.id)).toContain(id);
    if (path.includes("anthropic"))
      for (const m of data) expect(m).toMatchObject({ type: "model", display_name: expect.stringMatching(/stand-in/) });
    expect((await fetch(`${svc.origins.api}${path}`)).status).toBe(401);
  });
});

describe("data plane", () => {
  const queued = (text: string, model = MODELS.anthropic) =>
    JSON.stringify({ model, max_tokens: 4096, stream: false, messages: [{ role: "user", content: text }] });
  const deliver = (body: string, key: string, extra: Record<string, string> = {}) =>
    post("/anthropic/v1/messages", body, { "Idempotency-Key": key, ...extra });

  it("answers a queued request once; the same key again is a duplicate, with another request a fingerprint mismatch", async () => {
    const key = `01JDEVTEST${Date.now()}`;
    const first = await deliver(queued("queued question"), key);
    expect(first.status).toBe(200);
    const reply = (await first.json()) as {
      content: { type: string; text: string }[];
      model: string;
      usage: { input_tokens: number; output_tokens: number };
    };
    expect(reply.content).toEqual([
      { type: "text", text: expect.stringMatching(/^Stand-in reply: you wrote "queued question"\./) },
    ]);
    expect(reply.model).toBe(MODELS.anthropic);
    expect(reply.usage.output_tokens).toBeGreaterThan(0);

    const again = await deliver(queued("queued question"), key);
    expect(again.status).toBe(409);
    const againText = await again.text();
    expect(againText).toContain('"duplicate"');

    const other = await deliver(queued("another question"), key);
    expect(other.status).toBe(409);
    const otherText = await other.text();
    expect(otherText).toContain('"fingerprint_mismatch"');
    expect(otherText).not.toContain('"duplicate"');
    expect(otherText).not.toContain("conflict=duplicate");
  });

  it("compares the fingerprint header when one is sent; a failed attempt leaves the key unused", async () => {
    const key = `01JDEVFP${Date.now()}`;
    expect((await deliver(queued("one"), key, { "Idempotency-Key-Fingerprint": "fp-1" })).status).toBe(200);
    expect(await (await deliver(queued("two"), key, { "Idempotency-Key-Fingerprint": "fp-1" })).text()).toContain(
      '"duplicate"',
    );
    expect(await (await deliver(queued("one"), key, { "Idempotency-Key-Fingerprint": "fp-2" })).text()).toContain(
      '"fingerprint_mismatch"',
    );

    const retried = `01JDEVRETRY${Date.now()}`;
    expect((await deliver("{not json", retried)).status).toBe(400);
    expect((await deliver(queued("HS-BLOCK"), retried)).status).toBe(403);
    expect((await deliver(queued("fine now"), retried)).status).toBe(200);
  });

  it("answers in the OpenAI format for an OpenAI model, refuses streaming and bad keys, and needs a token", async () => {
    const r = await deliver(queued("openai please", "gpt-4o-mini"), `01JDEVOAI${Date.now()}`);
    expect(r.status).toBe(200);
    const reply = (await r.json()) as {
      choices: { message: { content: string } }[];
      usage: { prompt_tokens: number; completion_tokens: number };
    };
    expect(reply.choices[0]!.message.content).toMatch(/^Stand-in reply: you wrote "openai please"\./);
    expect(reply.usage.completion_tokens).toBeGreaterThan(0);
    expect(
      (
        await deliver(
          JSON.stringify({ model: "m", stream: true, messages: [{ role: "user", content: "x" }] }),
          "k-stream",
        )
      ).status,
    ).toBe(400);
    expect((await deliver(queued("x"), "has a blank")).status).toBe(400);
    expect((await post("/anthropic/v1/messages", queued("x"), { Authorization: "" })).status).toBe(401);
  });

  it("/ready answers 200 without credentials", async () => {
    const r = await fetch(`${svc.origins.api}/ready`);
    expect(r.status).toBe(200);
  });
});

// The token request that opens a session carries no version; the program's
// own calls here do, and the session's row takes it.
describe("the program's version on its session", () => {
  const sessionVersion = async (sessionId: string) =>
    (
      await svc.sql<{ app_version: string | null }>(
        "select app_version from public.desktop_device_sessions where id = $1",
        [sessionId],
      )
    )[0]!.app_version;
  const calls: { name: string; send: (token: string, version: string) => Promise<Response> }[] = [
    {
      name: "a model list",
      send: (t, v) =>
        fetch(`${svc.origins.api}/v1/openai/v1/models`, {
          headers: { Authorization: `Bearer ${t}`, "X-Desktop-Version": v },
        }),
    },
    {
      name: "a streamed chat",
      send: (t, v) =>
        post(PATHS.anthropic, chatBody("version", MODELS.anthropic), {
          Authorization: `Bearer ${t}`,
          "X-Desktop-Version": v,
        }),
    },
    {
      name: "an outbox delivery",
      send: (t, v) =>
        post(
          "/anthropic/v1/messages",
          JSON.stringify({
            model: MODELS.anthropic,
            max_tokens: 16,
            stream: false,
            messages: [{ role: "user", content: "queued" }],
          }),
          {
            Authorization: `Bearer ${t}`,
            "X-Desktop-Version": v,
            "Idempotency-Key": `01JDEVVERSION${Date.now()}${Math.random()}`,
          },
        ),
    },
  ];

  for (const c of calls) {
    it(`${c.name} records X-Desktop-Version on the caller's session row`, async () => {
      const t = await signIn(svc, svc.ids.users.teammate.email);
      expect(await sessionVersion(t.session_id)).toBeNull();
      const r = await c.send(t.access_token, "1.9.7");
      expect(r.status).toBe(200);
      await r.arrayBuffer();
      expect(await sessionVersion(t.session_id)).toBe("1.9.7");
      // a newer program on the same session, and headers that are no version
      await (await c.send(t.access_token, "1.9.8-beta.1")).arrayBuffer();
      expect(await sessionVersion(t.session_id)).toBe("1.9.8-beta.1");
      for (const junk of ["", "1.9.7; drop table", "x".repeat(65)])
        await (await c.send(t.access_token, junk)).arrayBuffer();
      expect(await sessionVersion(t.session_id)).toBe("1.9.8-beta.1");
      const listed = await fetch(`${svc.origins.auth}/rest/v1/rpc/get_my_desktop_sessions`, {
        method: "POST",
        headers: {
          "Content-Type": "application/json",
          apikey: svc.profile.supabaseAnonKey,
          Authorization: `Bearer ${t.access_token}`,
        },
        body: "{}",
      });
      const mine = (
        (await listed.json()) as { session_id: string; app_version: string; is_current_device: boolean }[]
      ).find((s) => s.is_current_device);
      expect(mine).toMatchObject({ session_id: t.session_id, app_version: "1.9.8-beta.1" });
    });
  }
});
