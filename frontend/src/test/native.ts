// A stand-in for the native side at the bridge's wire: the page's real bridge
// posts its JSON text to window.webkit.messageHandlers.ipc and reads the
// {ok}/{err} answer, and events arrive through __heathstall_ipc.emit, as in the
// program. The credential store and the JSON store file are kept in memory.

export interface NativeCall {
  cmd: string;
  args: Record<string, unknown>;
}

export interface LogRecord {
  level: string;
  message: string;
}

// A handler answers a command: its value is the result, a throw the rejection.
export type Handler = (args: Record<string, unknown>, native: FakeNative) => unknown;

export class NativeRefusal {
  constructor(readonly error: unknown) {}
}

export interface FakeNative {
  calls: NativeCall[];
  logs: LogRecord[];
  keychain: Map<string, string>;
  store: Map<string, unknown>;
  handlers: Map<string, Handler>;
  on(cmd: string, handler: Handler): void;
  emit(name: string, payload: unknown): void;
  commands(): string[];
  callsOf(cmd: string): NativeCall[];
  uninstall(): void;
}

const ok = () => null;

export function installNative(overrides: Record<string, Handler> = {}): FakeNative {
  const native: FakeNative = {
    calls: [],
    logs: [],
    keychain: new Map(),
    store: new Map(),
    handlers: new Map(),
    on(cmd, handler) {
      native.handlers.set(cmd, handler);
    },
    emit(name, payload) {
      window.__heathstall_ipc?.emit(name, payload);
    },
    commands() {
      return native.calls.map((c) => c.cmd);
    },
    callsOf(cmd) {
      return native.calls.filter((c) => c.cmd === cmd);
    },
    uninstall() {
      window.webkit = undefined;
    },
  };

  const defaults: Record<string, Handler> = {
    "plugin:log|log": (args) => {
      native.logs.push({ level: String(args.level), message: String(args.message) });
      return null;
    },
    "plugin:app|version": () => "1.9.7",
    "plugin:deep-link|get_current": () => null,
    "plugin:opener|open_url": ok,
    "plugin:store|load": () => 1,
    "plugin:store|get": (args) => {
      const key = String(args.key);
      return native.store.has(key) ? [native.store.get(key), true] : [null, false];
    },
    "plugin:store|set": (args) => {
      native.store.set(String(args.key), args.value);
      return null;
    },
    "plugin:store|delete": (args) => native.store.delete(String(args.key)),
    "plugin:store|save": ok,
    "plugin:updater|check": () => null,
    "plugin:updater|download_and_install": ok,
    "plugin:global-shortcut|register": ok,
    "plugin:global-shortcut|unregister": ok,
    "plugin:window|minimize": ok,
    "plugin:window|toggle_maximize": ok,
    "plugin:window|internal_toggle_maximize": ok,
    "plugin:window|close": ok,
    "plugin:window|show": ok,
    "plugin:window|unminimize": ok,
    "plugin:window|set_focus": ok,
    "plugin:window|start_dragging": ok,
    keychain_get_item: (args) => native.keychain.get(String(args.key)) ?? null,
    keychain_set_item: (args) => {
      native.keychain.set(String(args.key), String(args.value));
      return null;
    },
    keychain_remove_item: (args) => {
      native.keychain.delete(String(args.key));
      return null;
    },
    vdk_set_session_context: ok,
    vdk_clear_session_context: ok,
    vdk_connection_state: () => ({ ai: "offline", im: "offline" }),
    vdk_outbox_status: () => ({ pending: 0, in_flight: 0, failed_terminal: 0 }),
    // an empty outbox (with payloads, it answers its kept entries too: none)
    vdk_outbox_list: (args) => ({
      rows: [],
      total: 0,
      ...((args.args as { with_payload?: boolean } | undefined)?.with_payload ? { kept: [] } : {}),
    }),
  };
  for (const [cmd, handler] of Object.entries({ ...defaults, ...overrides })) native.handlers.set(cmd, handler);

  window.webkit = {
    messageHandlers: {
      ipc: {
        postMessage(message: unknown) {
          const { cmd, args } = JSON.parse(message as string) as NativeCall;
          native.calls.push({ cmd, args });
          const handler = native.handlers.get(cmd);
          return Promise.resolve()
            .then(() => {
              if (!handler) throw new NativeRefusal(`Command ${cmd} not found`);
              return handler(args, native);
            })
            .then(
              (value) => JSON.stringify({ ok: value ?? null }),
              (err: unknown) =>
                JSON.stringify({
                  err: err instanceof NativeRefusal ? err.error : err instanceof Error ? err.message : err,
                }),
            );
        },
      },
    },
  };
  return native;
}

// A command answer that the test settles itself.
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Lets queued promise callbacks (and the bridge's answers) run.
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise<void>((r) => setTimeout(r, 0));
}

// A sign-in kept in the fake keychain as the page stores one, its access
// token good for `secondsLeft` more seconds.
export function storeSignIn(
  native: FakeNative,
  tokens: { access_token: string; refresh_token: string },
  secondsLeft = 3000,
): void {
  native.keychain.set(
    "heathstall_oauth_tokens",
    JSON.stringify({
      access_token: tokens.access_token,
      refresh_token: tokens.refresh_token,
      expires_at_unix_seconds: Math.floor(Date.now() / 1000) + secondsLeft,
      token_type: "bearer",
      scope: "email profile",
    }),
  );
}
