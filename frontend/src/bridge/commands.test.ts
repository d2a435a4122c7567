// @vitest-environment node
// The typed bridge against the native side's own tables: every command the
// router answers has a wrapper, every event the native side emits has a type.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { installNative } from "../test/native";
import * as bridge from "./index";

const NATIVE_SRC = resolve(process.cwd(), "../src");

function nativeSources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return nativeSources(path);
    return /\.(cpp|hpp)$/.test(name) ? [readFileSync(path, "utf8")] : [];
  });
}

describe("the typed bridge", () => {
  it("names exactly the router's 28 commands", () => {
    const router = readFileSync(join(NATIVE_SRC, "lib/router.cpp"), "utf8");
    const routed = [...router.matchAll(/table\["([a-z_]+)"\]/g)].map((m) => m[1]);
    expect(routed).toHaveLength(28);
    expect([...bridge.NATIVE_COMMANDS].sort()).toEqual([...routed].sort());
  });

  it("types every event the native side emits", () => {
    const emitted = new Set(
      nativeSources(NATIVE_SRC).flatMap((text) =>
        [...text.matchAll(/"((?:outbox|im|scheduler|tray|deep-link):\/\/[a-z_-]+)"/g)].map((m) => m[1]),
      ),
    );
    const typed: Record<bridge.NativeEventName, true> = {
      "outbox://enqueued": true,
      "outbox://delivered": true,
      "outbox://reply_written": true,
      "outbox://retrying": true,
      "outbox://failed": true,
      "outbox://expired": true,
      "outbox://connection": true,
      "outbox://backpressure_warn": true,
      "outbox://token_refused": true,
      "im://gap_detected": true,
      "im://gap_filled": true,
      "scheduler://token-refresh-needed": true,
      "tray://new-chat": true,
      "tray://muted": true,
      "deep-link://new-url": true,
    };
    expect([...emitted].sort()).toEqual(Object.keys(typed).sort());
  });

  it("each wrapper sends its command with the command's argument keys", async () => {
    const native = installNative();
    const channel = new bridge.Channel<bridge.StreamEvent>();
    const request: bridge.ChatRequest = { apiKey: "k", messages: [{ role: "user", content: "hi" }], model: "m" };
    const cases: Array<[() => Promise<unknown>, string, Record<string, unknown>]> = [
      [
        () => bridge.vdk_set_session_context({ accountId: "a", accessToken: "t", dataPlaneUrl: "d", supabaseUrl: "s" }),
        "vdk_set_session_context",
        { accountId: "a", accessToken: "t", dataPlaneUrl: "d", supabaseUrl: "s" },
      ],
      [() => bridge.vdk_clear_session_context(), "vdk_clear_session_context", {}],
      [() => bridge.vdk_connection_state(), "vdk_connection_state", {}],
      [() => bridge.vdk_set_im_connection("reconnecting"), "vdk_set_im_connection", { status: "reconnecting" }],
      [() => bridge.vdk_im_cursor("c"), "vdk_im_cursor", { args: { conversation_id: "c" } }],
      [
        () => bridge.vdk_im_fetch_range({ conversation_id: "c", from: 1, to: 9 }),
        "vdk_im_fetch_range",
        { args: { conversation_id: "c", from: 1, to: 9 } },
      ],
      [
        () =>
          bridge.vdk_outbox_enqueue({
            channel: "ai",
            conversation_id: "c",
            account_id: "a",
            payload: 1,
            metadata: { chat_id: "x" },
          }),
        "vdk_outbox_enqueue",
        { args: { channel: "ai", conversation_id: "c", account_id: "a", payload: 1, metadata: { chat_id: "x" } } },
      ],
      [() => bridge.vdk_outbox_list({ limit: 500 }), "vdk_outbox_list", { args: { limit: 500 } }],
      [() => bridge.vdk_outbox_status({}), "vdk_outbox_status", { args: {} }],
      [() => bridge.vdk_outbox_cancel("r"), "vdk_outbox_cancel", { args: { id: "r" } }],
      [() => bridge.vdk_outbox_retry_terminal("r"), "vdk_outbox_retry_terminal", { args: { id: "r" } }],
      [() => bridge.vdk_outbox_purge_expired(), "vdk_outbox_purge_expired", {}],
      [
        () =>
          bridge.vdk_outbox_keep_reply({
            conversation_id: "c",
            account_id: "a",
            reply_id: "r",
            reply_text: "t",
            metadata: { chat_id: "c", account_id: "a", provider: "p", model: "m" },
          }),
        "vdk_outbox_keep_reply",
        {
          args: {
            conversation_id: "c",
            account_id: "a",
            reply_id: "r",
            reply_text: "t",
            metadata: { chat_id: "c", account_id: "a", provider: "p", model: "m" },
          },
        },
      ],
      [
        () => bridge.keychain_get_item("heathstall_oauth_tokens"),
        "keychain_get_item",
        { key: "heathstall_oauth_tokens" },
      ],
      [
        () => bridge.keychain_set_item("heathstall_oauth_state", "v"),
        "keychain_set_item",
        { key: "heathstall_oauth_state", value: "v" },
      ],
      [
        () => bridge.keychain_remove_item("heathstall_oauth_state"),
        "keychain_remove_item",
        { key: "heathstall_oauth_state" },
      ],
      [() => bridge.get_api_key(), "get_api_key", {}],
      [() => bridge.set_api_key("hs_live_x"), "set_api_key", { key: "hs_live_x" }],
      [() => bridge.delete_api_key(), "delete_api_key", {}],
      [() => bridge.get_anthropic_token(), "get_anthropic_token", {}],
      [() => bridge.set_anthropic_token("t"), "set_anthropic_token", { token: "t" }],
      [() => bridge.delete_anthropic_token(), "delete_anthropic_token", {}],
      [() => bridge.get_openai_token(), "get_openai_token", {}],
      [() => bridge.set_openai_token("t"), "set_openai_token", { token: "t" }],
      [() => bridge.delete_openai_token(), "delete_openai_token", {}],
      [() => bridge.check_connection("k"), "check_connection", { apiKey: "k" }],
      [
        () => bridge.list_models({ apiKey: "k", provider: "openai" }),
        "list_models",
        { apiKey: "k", provider: "openai" },
      ],
      [
        () => bridge.send_message_stream(request, channel),
        "send_message_stream",
        { request, onEvent: { __channel: channel.id } },
      ],
    ];
    for (const [call] of cases) await call().catch(() => undefined);
    expect(native.calls.map((c) => [c.cmd, c.args])).toEqual(cases.map(([, cmd, args]) => [cmd, args]));
    expect(new Set(native.calls.map((c) => c.cmd))).toEqual(new Set(bridge.NATIVE_COMMANDS));
  });

  it("vdk_outbox_list answers rows and their total", async () => {
    const row = {
      id: "01J",
      channel: "im",
      conversation_id: "c",
      account_id: "a",
      state: "pending",
      attempts: 0,
      enqueued_at: 1,
      not_before: 1,
      expires_at: 2,
      last_error: null,
    };
    installNative({ vdk_outbox_list: () => ({ rows: [row], total: 7 }) });
    const list: bridge.OutboxList = await bridge.vdk_outbox_list({ limit: 500 });
    expect(list).toEqual({ rows: [row], total: 7 });
  });

  it("errorMessage reads the rejection values of both command families", () => {
    expect(bridge.errorMessage({ kind: "keychain", message: "Couldn't access platform secure storage" })).toBe(
      "Couldn't access platform secure storage",
    );
    expect(bridge.errorMessage({ kind: "NoSessionContext" })).toBe("NoSessionContext");
    expect(bridge.errorMessage({ kind: "AccountMismatch", detail: { presented: "a", expected: "b" } })).toBe(
      'AccountMismatch: {"presented":"a","expected":"b"}',
    );
    expect(bridge.errorMessage("Command x not found")).toBe("Command x not found");
  });

  it("log lines go to the shell's log facility without a URL's query", async () => {
    const native = installNative();
    bridge.log.info(
      `[auth] Callback received: ${bridge.withoutQuery("uk.heathstall.desktop://oauth/callback?code=c&state=s")}`,
    );
    bridge.log.debug("[x] plain");
    await new Promise((r) => setTimeout(r, 0));
    expect(native.logs).toEqual([
      { level: "info", message: "[auth] Callback received: uk.heathstall.desktop://oauth/callback" },
      { level: "debug", message: "[x] plain" },
    ]);
  });
});
