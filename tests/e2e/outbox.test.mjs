// End-to-end: rows left pending in the outbox by one run of the program are
// delivered by the next run, and the page hears of each delivery.
//
// Run 1 queues messages while the service answers 503, so they stay pending
// in the encrypted database. Run 2 starts the program again on the same
// folders (and the same keyring) with the service answering; the page sets
// its session and the rows arrive without being queued again.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { Harness, PAGE_HELPERS, Teardown, call } from "./support.mjs";

const teardown = new Teardown();
let harness;
let server;
let serviceUrl;
let answering = false;
const received = []; // { method, path, authorization, idempotencyKey, body }

before(async () => {
  server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const body = Buffer.concat(chunks).toString("utf8");
      received.push({
        answered: answering,
        method: req.method,
        path: req.url,
        authorization: req.headers.authorization,
        idempotencyKey: req.headers["idempotency-key"],
        body,
      });
      if (!answering) {
        res.writeHead(503, { "Content-Type": "text/plain" }).end("down for maintenance");
      } else if (req.url.startsWith("/anthropic/")) {
        res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify({ content: [{ type: "text", text: "hi" }] }));
      } else {
        res.writeHead(201).end();
      }
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  teardown.add("server", () => {
    server.closeAllConnections();
    return new Promise((resolve) => server.close(resolve));
  });
  serviceUrl = `http://127.0.0.1:${server.address().port}`;
  harness = await Harness.start();
  teardown.add("harness", () => harness.stop());
});

after(() => teardown.run());

const session = (token) => ({ accountId: "acct-1", accessToken: token, dataPlaneUrl: serviceUrl, supabaseUrl: serviceUrl });

const QUEUED = [
  { channel: "im", conversation_id: "conv-a", account_id: "acct-1", payload: { body: "first" } },
  { channel: "im", conversation_id: "conv-a", account_id: "acct-1", payload: { body: "second" } },
  { channel: "ai", conversation_id: "conv-b", account_id: "acct-1", payload: { model: "m", messages: [{ role: "user", content: "hello" }] } },
];

async function until(driver, what, predicate, timeoutMs) {
  await driver.wait(predicate, timeoutMs, `timed out waiting for ${what}`);
}

test("rows left pending by an earlier run are delivered after the next start", async () => {
  // ---- run 1: the service is down ----
  const first = await harness.session();
  const ids = [];
  try {
    await first.executeScript(PAGE_HELPERS);
    assert.deepEqual(await call(first, "vdk_set_session_context", session("token-run-1")), { ok: null });
    for (const row of QUEUED) {
      const answer = await call(first, "vdk_outbox_enqueue", { args: row });
      assert.ok(answer.ok, `enqueue answered ${JSON.stringify(answer)}`);
      ids.push(answer.ok.id);
    }
    // Each conversation's first row was tried and refused; the second
    // message waits behind the first, which waits out its back-off.
    await until(first, "a refused attempt of each conversation", async () =>
      received.some((r) => r.body.includes("first")) && received.some((r) => r.body.includes("hello")), 30000);
    await until(first, "the rows back to pending", async () => {
      const listed = await call(first, "vdk_outbox_list", { args: {} });
      const rows = new Map((listed.ok?.rows ?? []).map((r) => [r.id, r]));
      return (
        rows.size === 3 &&
        [...rows.values()].every((r) => r.state === "pending") &&
        rows.get(ids[0]).attempts >= 1 &&
        rows.get(ids[1]).attempts === 0 &&
        rows.get(ids[2]).attempts >= 1
      );
    }, 30000);
    assert.ok(!received.some((r) => r.body.includes("second")), "the second message never went before the first");
  } finally {
    await first.quit();
  }
  await harness.waitForProgramExit();
  assert.ok(received.every((r) => !r.answered));

  // ---- run 2: the service answers ----
  answering = true;
  const second = await harness.session();
  try {
    await second.executeScript(PAGE_HELPERS);
    // Without a session context no row is listed (a page sees only the
    // signed-in person's rows); the earlier run's rows are still queued, as
    // their delivery under the new context shows (nothing is enqueued again).
    const listed = await call(second, "vdk_outbox_list", { args: {} });
    assert.deepEqual(listed.ok, { rows: [], total: 0 });

    assert.deepEqual(await call(second, "vdk_set_session_context", session("token-run-2")), { ok: null });
    await until(second, "a delivered event for every row", async () => {
      const delivered = await second.executeScript(
        "return window.__e2e.events.filter(e => e.name === 'outbox://delivered').map(e => e.payload.id);",
      );
      return ids.every((id) => delivered.includes(id));
    }, 60000);

    const status = await call(second, "vdk_outbox_status", { args: {} });
    assert.ok(status.ok, JSON.stringify(status));
    const after = await call(second, "vdk_outbox_list", { args: {} });
    assert.deepEqual(after.ok.rows, []);
  } finally {
    await second.quit();
  }

  // What the service accepted: each row once, under the new run's token, with
  // the row id as the idempotency key where the channel sends one; the two
  // messages of a conversation in the order they were enqueued.
  const accepted = received.filter((r) => r.answered && r.method === "POST");
  const bodies = accepted.map((r) => JSON.parse(r.body));
  assert.equal(accepted.length, 3, JSON.stringify(accepted));
  assert.ok(accepted.every((r) => r.authorization === "Bearer token-run-2"));
  const im = bodies.filter((b) => b.body !== undefined).map((b) => b.body);
  assert.deepEqual(im, ["first", "second"]);
  const ai = accepted.find((r) => r.path === "/anthropic/v1/messages");
  assert.ok(ai, "the AI row reached the data plane");
  assert.equal(ai.idempotencyKey, ids[2]);
});
