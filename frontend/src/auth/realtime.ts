// Realtime channels of the data-API client, and the state of its socket.
//
// Every channel of the page is opened through `openChannel`, which keeps it
// alive until its owner stops it:
// - a channel opens only once the previous one of its name has gone: the
//   client hands back a channel of the same topic until the service has
//   acknowledged its leave, and such a channel refuses new bindings;
// - it knows its status; an error or a time-out of the join is retried by the
//   client itself (its join carries the newest token);
// - a channel that the service closed (it does so when the token it joined
//   with has expired or its session was revoked) is dead for the client: it is
//   opened again with the next token, at once when the token changed already;
// - `onSubscribed` runs whenever it is subscribed, the first time included;
//   `onResubscribed` whenever it is subscribed again after the first time
//   (after a lost socket or a re-open), so its owner can read again what it
//   may have missed meanwhile;
// - `onEndedByService` runs when the service closed the channel or refused
//   its join on a connected socket (not when the socket itself went away).
//
// The socket's state goes to the native connection tracker as the "im"
// channel's state (`useRealtimeConnectionReport`).
import { useEffect } from "react";
import type { RealtimeChannel, RealtimeChannelOptions } from "@supabase/supabase-js";
import { errorMessage, log, vdk_set_im_connection, type ImConnectionReport } from "../bridge";
import { currentSupabaseToken, onSupabaseTokenChange, supabase } from "./supabase";

export type ChannelStatus = "joining" | "subscribed" | "errored" | "timed-out" | "closed" | "stopped";

export interface ChannelHooks {
  // Each change of the channel's status, with the channel it concerns.
  onStatus?: (status: ChannelStatus, channel: RealtimeChannel) => void;
  // Subscribed (each time, the first included).
  onSubscribed?: () => void;
  // Subscribed again after having been subscribed before.
  onResubscribed?: () => void;
  // The service closed the channel, or refused its join while the socket was up.
  onEndedByService?: () => void;
}

export interface FreshChannel {
  status: () => ChannelStatus;
  // Closes the channel (or cancels its opening); `beforeRemove` runs first on an opened channel.
  stop: (beforeRemove?: (channel: RealtimeChannel) => Promise<unknown>) => void;
}

const closing = new Map<string, Promise<void>>();

// Channels that the service closed, each waiting for the next token.
const waitingForToken = new Set<() => void>();
onSupabaseTokenChange((token) => {
  if (!token) return;
  for (const reopen of [...waitingForToken]) reopen();
});

// The statuses of the open channels by name (for the log and the tests).
const statuses = new Map<string, ChannelStatus>();

export function channelStatuses(): ReadonlyMap<string, ChannelStatus> {
  return statuses;
}

// `setUp` adds the channel's bindings; the channel is then subscribed here.
// It runs again on every channel that replaces a closed one.
export function openChannel(
  name: string,
  options: RealtimeChannelOptions | undefined,
  setUp: (channel: RealtimeChannel) => void,
  hooks: ChannelHooks = {},
): FreshChannel {
  let stopped = false;
  let channel: RealtimeChannel | null = null;
  let status: ChannelStatus = "joining";
  let subscribedBefore = false;
  let opened: Promise<void> = Promise.resolve();

  const setStatus = (next: ChannelStatus, ch: RealtimeChannel) => {
    if (status === next) return;
    status = next;
    if (!stopped) statuses.set(name, next);
    hooks.onStatus?.(next, ch);
  };

  const reopen = () => {
    waitingForToken.delete(reopen);
    if (stopped || channel) return;
    log.info(`[realtime] Joining ${name} again`);
    open();
  };

  const join = () => {
    if (stopped) return;
    const ch = supabase.channel(name, options);
    channel = ch;
    const joinedWith = currentSupabaseToken();
    status = "joining";
    statuses.set(name, status);
    setUp(ch);
    ch.subscribe((state, err) => {
      if (stopped || channel !== ch) return;
      switch (state) {
        case "SUBSCRIBED":
          setStatus("subscribed", ch);
          hooks.onSubscribed?.();
          if (subscribedBefore) hooks.onResubscribed?.();
          subscribedBefore = true;
          return;
        case "CHANNEL_ERROR":
          // The client joins again by itself once the socket is back.
          if (status !== "errored") log.warn(`[realtime] ${name}: ${err ? errorMessage(err) : "channel error"}`);
          setStatus("errored", ch);
          if (realtimeSocketConnected()) hooks.onEndedByService?.();
          return;
        case "TIMED_OUT":
          setStatus("timed-out", ch);
          return;
        case "CLOSED":
          // Closed by the service: this channel object is finished.
          channel = null;
          setStatus("closed", ch);
          log.warn(`[realtime] ${name} was closed by the service`);
          if (currentSupabaseToken() && currentSupabaseToken() !== joinedWith) queueMicrotask(reopen);
          else waitingForToken.add(reopen);
          hooks.onEndedByService?.();
          return;
      }
    });
  };

  const open = () => {
    opened = (closing.get(name) ?? Promise.resolve()).then(join);
  };
  open();

  return {
    status: () => (stopped ? "stopped" : status),
    stop(beforeRemove) {
      if (stopped) return;
      stopped = true;
      waitingForToken.delete(reopen);
      statuses.delete(name);
      const done = opened
        .then(async () => {
          const open = channel;
          channel = null;
          if (!open) return;
          if (beforeRemove) await beforeRemove(open).catch(() => undefined);
          // The leave's answer (or its time limit) releases the topic.
          await supabase.removeChannel(open).catch(() => undefined);
        })
        .catch(() => undefined);
      closing.set(name, done);
      void done.finally(() => {
        if (closing.get(name) === done) closing.delete(name);
      });
    },
  };
}

// ---- the socket ----

export type SocketState = "connected" | "reconnecting" | "disconnected";

interface PhoenixSocket {
  onOpen(callback: () => void): string;
  onClose(callback: (event: unknown) => void): string;
  off(refs: string[]): void;
  isConnected(): boolean;
  closeWasClean?: boolean;
}

// The client's Phoenix socket (its typings hide the adapter that holds it; the
// socket's own open and close callbacks are the only timely signal of its state).
function phoenixSocket(): PhoenixSocket {
  const realtime = supabase.realtime as unknown as { socketAdapter: { getSocket(): PhoenixSocket } };
  return realtime.socketAdapter.getSocket();
}

// Follows the socket: connected when it opens; when it closes, reconnecting
// (the client tries again by itself) unless it was closed on purpose.
export function watchRealtimeSocket(listener: (state: SocketState) => void): () => void {
  const socket = phoenixSocket();
  const refs = [
    socket.onOpen(() => listener("connected")),
    socket.onClose(() => listener(socket.closeWasClean ? "disconnected" : "reconnecting")),
  ];
  return () => socket.off(refs);
}

export function realtimeSocketConnected(): boolean {
  return phoenixSocket().isConnected();
}

const REPORTS: Record<SocketState | "connecting", ImConnectionReport> = {
  connected: "online",
  reconnecting: "reconnecting",
  disconnected: "offline",
  connecting: "connecting",
};

// One report after another, in the order given.
let reporting: Promise<void> = Promise.resolve();
function report(state: SocketState | "connecting"): void {
  const status = REPORTS[state];
  reporting = reporting.then(() =>
    vdk_set_im_connection(status).then(
      () => undefined,
      (err) => log.warn(`[realtime] vdk_set_im_connection failed: ${errorMessage(err)}`),
    ),
  );
}

// While `active` (signed in): the "im" channel of the native connection
// tracker follows the realtime socket; it is reported offline when that ends.
export function useRealtimeConnectionReport(active: boolean): void {
  useEffect(() => {
    if (!active) return;
    report(realtimeSocketConnected() ? "connected" : "connecting");
    const stop = watchRealtimeSocket(report);
    return () => {
      stop();
      report("disconnected");
    };
  }, [active]);
}
