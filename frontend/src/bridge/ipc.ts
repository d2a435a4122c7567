// The page side of the command bridge. This module is the only code that knows
// the wire form:
//   call:    window.webkit.messageHandlers.ipc.postMessage(JSON text of {kind: "call", id, cmd, args})
//            whose promise resolves with the JSON text of {ok: value} or {err: error}; a handler
//            without a reply answers by id instead, through
//            __heathstall_ipc.resolve(id, value) or __heathstall_ipc.reject(id, error)
//            (the answer to the baseline form {kind: "invoke", ...})
//   event:   __heathstall_ipc.emit(name, payload); every page gets every event
//            and the page filters by name
//   channel: an argument {"__channel": id}; messages arrive as __heathstall_ipc.channel(id, message)

export type UnlistenFn = () => void;
export type EventCallback<T = unknown> = (payload: T) => void;

interface IpcReceiver {
  resolve(id: number, value: unknown): void;
  reject(id: number, error: unknown): void;
  emit(name: string, payload: unknown): void;
  channel(id: number, message: unknown): void;
}

interface MessageHandler {
  postMessage(message: unknown): unknown;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { ipc?: MessageHandler } };
    __heathstall_ipc?: IpcReceiver;
  }
}

interface Pending {
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

const pending = new Map<number, Pending>();
const listeners = new Map<string, Set<EventCallback>>();
const channels = new Map<number, Channel<unknown>>();
let nextCallId = 1;
let nextChannelId = 1;

const receiver: IpcReceiver = {
  resolve(id, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    call.resolve(value);
  },
  reject(id, error) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    call.reject(error);
  },
  emit(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    // A handler that unlistens while the event is delivered must not disturb the others.
    for (const cb of [...set]) {
      try {
        cb(payload);
      } catch (err) {
        console.error(`[bridge] listener of "${name}" failed`, err);
      }
    }
  },
  channel(id, message) {
    channels.get(id)?.deliver(message);
  },
};

window.__heathstall_ipc = receiver;

function handler(): MessageHandler | undefined {
  return window.webkit?.messageHandlers?.ipc;
}

// Calls a native command. Resolves with its result and rejects with its error value.
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const ipc = handler();
  if (!ipc) return Promise.reject("the command bridge is not available");
  const id = nextCallId++;
  // The channels passed to this call; each leaves the table when the call ends.
  const used: Channel<unknown>[] = [];
  let message: string;
  try {
    // Sent as JSON text: structured cloning cannot carry a Channel (or any
    // function), and one string is read by the native side at once.
    message = JSON.stringify({ kind: "call", id, cmd, args }, function (this: unknown, key: string, value: unknown) {
      const original = (this as Record<string, unknown>)[key];
      if (original instanceof Channel && !used.includes(original)) {
        used.push(original);
        original.attach();
      }
      return value;
    });
  } catch (err) {
    for (const channel of used) channel.detach();
    return Promise.reject(`arguments of ${cmd} cannot be sent: ${String(err)}`);
  }
  return new Promise<T>((resolve, reject) => {
    // The native side sends a call's channel messages before its answer, so
    // every message has been delivered when the call settles.
    const settle = (done: () => void) => {
      for (const channel of used) channel.detach();
      done();
    };
    pending.set(id, {
      resolve: (value) => settle(() => resolve(value as T)),
      reject: (error) => settle(() => reject(error)),
    });
    let reply: unknown;
    try {
      reply = ipc.postMessage(message);
    } catch (err) {
      pending.delete(id);
      settle(() => reject(`the command bridge refused ${cmd}: ${String(err)}`));
      return;
    }
    if (!isThenable(reply)) return; // answered by id
    reply.then(
      (returned) => {
        // The reply is the JSON text of {ok: value} or {err: error}; a reply
        // without a value leaves the call to be answered by id.
        const call = pending.get(id);
        if (!call) return;
        let answer: unknown = returned;
        if (typeof returned === "string") {
          try {
            answer = JSON.parse(returned);
          } catch (err) {
            pending.delete(id);
            call.reject(`the command bridge answered ${cmd} with no JSON: ${String(err)}`);
            return;
          }
        }
        if (answer === null || typeof answer !== "object") return;
        if ("err" in answer) {
          pending.delete(id);
          call.reject((answer as { err: unknown }).err);
        } else if ("ok" in answer) {
          pending.delete(id);
          call.resolve((answer as { ok: T }).ok);
        }
      },
      (err) => {
        const call = pending.get(id);
        if (call && pending.delete(id)) call.reject(`the command bridge failed on ${cmd}: ${String(err)}`);
      },
    );
  });
}

function isThenable(value: unknown): value is PromiseLike<unknown> {
  return value !== null && typeof value === "object" && typeof (value as { then?: unknown }).then === "function";
}

// Subscribes to a native event; resolves with the function that ends the subscription.
export function listen<T = unknown>(event: string, cb: EventCallback<T>): Promise<UnlistenFn> {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  // Each subscription is its own entry, so the same callback may be registered twice.
  const entry: EventCallback = (payload) => cb(payload as T);
  set.add(entry);
  return Promise.resolve(() => removeListener(event, entry));
}

// Ends a subscription made by listen.
export function unlisten(fn: UnlistenFn): void {
  fn();
}

function removeListener(event: string, entry: EventCallback): void {
  const set = listeners.get(event);
  if (!set) return;
  set.delete(entry);
  if (set.size === 0) listeners.delete(event);
}

// A per-call stream from the native side. Passed as a command argument, it goes
// over the wire as {"__channel": id}; messages reach onmessage in the order sent.
// Messages that arrive before onmessage is set are kept and handed over when it is.
// The channel takes messages from its creation until the last call it was
// passed to has ended (a channel never passed to a call stays open). A channel
// handed to a command that registers it (a handler the native side keeps and
// calls later, such as a global shortcut's) is kept open past that call:
// keepOpen() before the call, close() once it is unregistered; the page's
// unload ends it in any case (the native side closes a page's channels when
// the next page load commits).
export class Channel<T = unknown> {
  readonly id: number;
  #onmessage: ((message: T) => void) | undefined;
  #queued: T[] = [];
  #calls = 0;
  #kept = false;

  constructor(onmessage?: (message: T) => void) {
    this.id = nextChannelId++;
    this.#onmessage = onmessage;
    channels.set(this.id, this as Channel<unknown>);
  }

  get onmessage(): ((message: T) => void) | undefined {
    return this.#onmessage;
  }

  set onmessage(fn: ((message: T) => void) | undefined) {
    this.#onmessage = fn;
    if (!fn) return;
    const queued = this.#queued;
    this.#queued = [];
    for (const message of queued) fn(message);
  }

  deliver(message: unknown): void {
    const fn = this.#onmessage;
    if (fn) fn(message as T);
    else this.#queued.push(message as T);
  }

  // A call that carries this channel starts.
  attach(): void {
    this.#calls += 1;
    channels.set(this.id, this as Channel<unknown>);
  }

  // A call that carries this channel has ended; the last one unregisters it,
  // unless the channel is kept open.
  detach(): void {
    if (this.#calls === 0) return;
    this.#calls -= 1;
    if (this.#calls === 0 && !this.#kept) this.#remove();
  }

  // Keeps the channel open after the calls it is passed to have ended.
  keepOpen(): this {
    this.#kept = true;
    channels.set(this.id, this as Channel<unknown>);
    return this;
  }

  // Ends a kept channel (its registration is withdrawn): no message reaches
  // it any more once the calls that carry it have ended.
  close(): void {
    this.#kept = false;
    if (this.#calls === 0) this.#remove();
  }

  #remove(): void {
    if (channels.get(this.id) === (this as Channel<unknown>)) channels.delete(this.id);
  }

  toJSON(): { __channel: number } {
    return { __channel: this.id };
  }
}

// The number of channels that can still receive messages (for tests).
export function openChannelCount(): number {
  return channels.size;
}

// The number of subscriptions to an event (for tests).
export function listenerCount(event: string): number {
  return listeners.get(event)?.size ?? 0;
}
