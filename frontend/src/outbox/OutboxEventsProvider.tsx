// The outbox's delivery state as the page learns it from the outbox events:
// the last known state of every queued row, the channels' connection states
// and the known message gaps, for one person's session. Delivered rows leave
// the status map (its size is the status bar's queue count) but their ids are
// kept, so a bubble reads "sent" even when the delivery beat the enqueue's
// answer; a row cancelled from the page (the outbox emits nothing then) is
// dropped from the map and its id kept as cancelled.
//
// The outbox holds the rows of everyone who signed in on this machine and
// reports on all of them; it lists and counts only the signed-in person's.
// So the state takes in the events of rows it knows to be this person's:
// rows enqueued from this page ("outbox://enqueued") and rows the listing
// answered. An event of any other row (another person's row expiring, say)
// changes nothing.
//
// The rows are listed once the session context is in place, and again each
// time a context lands (a sign-in, an account switch, a new token): rows
// queued or failed before a restart (or before sign-in) count as the events
// would have left them. Row events that arrive before the first listing wait
// for it, and then win over it. At the end of a session everything goes.
//
// From the service's refusal of the token in force ("outbox://token_refused")
// every row waits for the next token: the state says so until a context with
// another token lands.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import {
  onSessionEnd,
  sessionContextHeld,
  sessionContextSettled,
  sessionContextToken,
  watchSessionContext,
} from "../auth";
import {
  listenNative,
  vdk_outbox_list,
  type OutboxRow,
  type ConnectionStateText,
  type NativeEventName,
  type NativeEvents,
  type OutboxChannel,
  type UnlistenFn,
} from "../bridge";
import { afterFirstPaint } from "../shared";

export interface OutboxStatusEntry {
  id: string;
  channel: OutboxChannel;
  state: "enqueued" | "retrying" | "failed" | "expired";
  attempt?: number;
  nextAtMs?: number;
  lastError?: string;
  reason?: string;
}

export interface ImGap {
  gapStart: number;
  gapEnd: number;
  detectedAt: number;
}

export interface ConnectionInfo {
  state: ConnectionStateText;
  at: number;
}

export interface OutboxEventState {
  statusMap: Map<string, OutboxStatusEntry>;
  aiConnection: ConnectionInfo | null;
  imConnection: ConnectionInfo | null;
  gaps: Map<string, ImGap[]>;
  // ids of rows delivered since sign-in (not in the status map)
  delivered: ReadonlySet<string>;
  // ids of rows this page cancelled
  cancelled: ReadonlySet<string>;
  // the outbox's listing at mount has been taken in (or has failed)
  listed: boolean;
  // ids of this person's rows: enqueued from this page, or listed
  known: ReadonlySet<string>;
  // row events that came before the first listing, in arrival order
  early: readonly { id: string; update: Update }[];
  // the service refused the token in force: the rows wait for the next one
  waitingForToken: boolean;
}

export interface OutboxEventsValue extends OutboxEventState {
  // After a successful vdk_outbox_cancel: drops the row's entry.
  markCancelled(id: string): void;
}

export const INITIAL_OUTBOX_STATE: OutboxEventState = {
  statusMap: new Map(),
  aiConnection: null,
  imConnection: null,
  gaps: new Map(),
  delivered: new Set(),
  cancelled: new Set(),
  listed: false,
  known: new Set(),
  early: [],
  waitingForToken: false,
};

export const START_LIST_LIMIT = 500;

// The entry a listed row stands for.
export function entryOfRow(row: OutboxRow): OutboxStatusEntry {
  const lastError = row.last_error ?? undefined;
  if (row.state === "failed_terminal") return { id: row.id, channel: row.channel, state: "failed", lastError };
  if (row.state === "pending" && row.attempts > 0) {
    return {
      id: row.id,
      channel: row.channel,
      state: "retrying",
      attempt: row.attempts,
      nextAtMs: row.not_before,
      lastError,
    };
  }
  return { id: row.id, channel: row.channel, state: "enqueued" };
}

// A listing: its rows are this person's; each that no event has spoken of
// yet counts as listed. The events that waited for the first listing follow.
export function listedUpdate(rows: readonly OutboxRow[]): Update {
  return (v) => {
    const statusMap = new Map(v.statusMap);
    const known = new Set(v.known);
    for (const row of rows) {
      known.add(row.id);
      if (statusMap.has(row.id) || v.delivered.has(row.id) || v.cancelled.has(row.id)) continue;
      statusMap.set(row.id, entryOfRow(row));
    }
    let next: OutboxEventState = { ...v, statusMap, known, listed: true, early: [] };
    for (const { id, update } of v.early) if (known.has(id)) next = update(next);
    return next;
  };
}

// A listing that failed: the events alone tell.
const listingFailed: Update = (v) => ({ ...v, listed: true, early: [] });

type Update = (value: OutboxEventState) => OutboxEventState;

// An event of one row, taken in when the row is this person's; before the
// first listing it waits to learn whether it is.
function ofRow(id: string, update: Update): Update {
  return (v) => {
    if (v.known.has(id)) return update(v);
    if (!v.listed) return { ...v, early: [...v.early, { id, update }] };
    return v;
  };
}

function withEntry(value: OutboxEventState, entry: OutboxStatusEntry): OutboxEventState {
  // A late event of a row that is gone changes nothing.
  if (value.delivered.has(entry.id) || value.cancelled.has(entry.id)) return value;
  const statusMap = new Map(value.statusMap);
  statusMap.set(entry.id, entry);
  return { ...value, statusMap };
}

function withAdded(set: ReadonlySet<string>, id: string): ReadonlySet<string> {
  if (set.has(id)) return set;
  const next = new Set(set);
  next.add(id);
  return next;
}

function withoutEntry(statusMap: Map<string, OutboxStatusEntry>, id: string): Map<string, OutboxStatusEntry> {
  if (!statusMap.has(id)) return statusMap;
  const next = new Map(statusMap);
  next.delete(id);
  return next;
}

// A row the page cancelled.
export function cancelledUpdate(id: string): Update {
  return (v) => ({ ...v, statusMap: withoutEntry(v.statusMap, id), cancelled: withAdded(v.cancelled, id) });
}

// What each event does to the state.
export const OUTBOX_EVENT_TABLE: { [K in NativeEventName]?: (payload: NativeEvents[K], now: number) => Update } = {
  // enqueued from this page: the row is this person's
  "outbox://enqueued": (p) => (v) =>
    withEntry({ ...v, known: withAdded(v.known, p.id) }, { id: p.id, channel: p.channel, state: "enqueued" }),
  "outbox://delivered": (p) =>
    ofRow(p.id, (v) => {
      if (v.delivered.has(p.id)) return v;
      return { ...v, statusMap: withoutEntry(v.statusMap, p.id), delivered: withAdded(v.delivered, p.id) };
    }),
  "outbox://retrying": (p) =>
    ofRow(p.id, (v) =>
      withEntry(v, {
        id: p.id,
        channel: p.channel,
        state: "retrying",
        attempt: p.attempt,
        nextAtMs: p.next_at_ms,
        lastError: p.last_error,
      }),
    ),
  "outbox://failed": (p) =>
    ofRow(p.id, (v) =>
      withEntry(v, { id: p.id, channel: p.channel, state: "failed", reason: p.reason, lastError: p.last_error }),
    ),
  "outbox://expired": (p) => ofRow(p.id, (v) => withEntry(v, { id: p.id, channel: p.channel, state: "expired" })),
  "outbox://token_refused": () => (v) => (v.waitingForToken ? v : { ...v, waitingForToken: true }),
  "outbox://connection": (p, now) => (v) =>
    p.channel === "ai"
      ? { ...v, aiConnection: { state: p.state, at: now } }
      : { ...v, imConnection: { state: p.state, at: now } },
  "im://gap_detected": (p, now) => (v) => {
    const gaps = new Map(v.gaps);
    gaps.set(p.conversation_id, [
      ...(v.gaps.get(p.conversation_id) ?? []),
      { gapStart: p.gap_start, gapEnd: p.gap_end, detectedAt: now },
    ]);
    return { ...v, gaps };
  },
  "im://gap_filled": (p) => (v) => {
    const list = v.gaps.get(p.conversation_id);
    if (!list) return v;
    const kept = list.filter((g) => g.gapStart < p.from_seq || g.gapEnd > p.to_seq);
    const gaps = new Map(v.gaps);
    if (kept.length === 0) gaps.delete(p.conversation_id);
    else gaps.set(p.conversation_id, kept);
    return { ...v, gaps };
  },
};

const EVENT_NAMES = Object.keys(OUTBOX_EVENT_TABLE) as NativeEventName[];

// A context with another token than the refused one has landed.
const tokenRenewed: Update = (v) => (v.waitingForToken ? { ...v, waitingForToken: false } : v);

export function useOutboxEventState(): OutboxEventsValue {
  const [state, setValue] = useState<OutboxEventState>(INITIAL_OUTBOX_STATE);
  const markCancelled = useCallback((id: string) => setValue(cancelledUpdate(id)), []);

  useEffect(() => {
    let live = true;
    let stops: UnlistenFn[] | null = null;
    // the listeners are in place (or could not be)
    let ready = false;
    // moves on at each end of a session: a listing asked for before adds nothing
    let round = 0;
    let listing = false;
    let again = false;
    // a listing has been asked for since mount; after an end, a listing waits for the next person's context
    let asked = false;
    // the token of the context held when the service refused it (undefined: none refused)
    let refused: string | null | undefined = undefined;
    const requests = EVENT_NAMES.map((name) => {
      const handle = OUTBOX_EVENT_TABLE[name] as (payload: unknown, now: number) => Update;
      return listenNative(name, (payload) => {
        if (!live) return;
        if (name === "outbox://token_refused") refused = sessionContextToken();
        setValue(handle(payload, Date.now()));
      });
    });
    // Listed once the listeners are in place, so no change falls between the two.
    const list = () => {
      if (!live || !ready || !sessionContextSettled()) return;
      if (listing) {
        again = true;
        return;
      }
      listing = true;
      asked = true;
      const mine = round;
      vdk_outbox_list({ limit: START_LIST_LIMIT })
        .then(
          (answer) => {
            if (live && mine === round) setValue(listedUpdate(Array.isArray(answer?.rows) ? answer.rows : []));
          },
          () => {
            if (live && mine === round) setValue(listingFailed);
          },
        )
        .finally(() => {
          listing = false;
          if (again) {
            again = false;
            list();
          }
        });
    };
    // The listing (the rows with their payloads) comes after the page's
    // first paint, which does not need it.
    const start = () => {
      void afterFirstPaint().then(() => {
        ready = true;
        list();
      });
    };
    // All the listeners or none: a registration that failed removes those made.
    void Promise.allSettled(requests).then((results) => {
      const made = results.flatMap((r) => (r.status === "fulfilled" ? [r.value] : []));
      if (!live || made.length < results.length) {
        for (const stop of made) stop();
        if (live) start();
        return;
      }
      stops = made;
      start();
    });
    // a context landed: the person's rows as the outbox holds them now (the
    // first listing goes ahead whatever became of the context)
    const stopWatching = watchSessionContext(() => {
      const held = sessionContextHeld();
      if (held && refused !== undefined && sessionContextToken() !== refused) {
        refused = undefined;
        if (live) setValue(tokenRenewed);
      }
      if (held || !asked) list();
    });
    const stopClearing = onSessionEnd(() => {
      round += 1;
      again = false;
      asked = true;
      refused = undefined;
      if (live) setValue(INITIAL_OUTBOX_STATE);
    });
    return () => {
      live = false;
      stopWatching();
      stopClearing();
      if (stops) for (const stop of stops) stop();
    };
  }, []);

  return useMemo(() => ({ ...state, markCancelled }), [state, markCancelled]);
}

const OutboxEventsContext = createContext<OutboxEventsValue | null>(null);

export function OutboxEventsProvider({ children }: { children: ReactNode }) {
  const value = useOutboxEventState();
  return <OutboxEventsContext.Provider value={value}>{children}</OutboxEventsContext.Provider>;
}

export function useOutboxEvents(): OutboxEventsValue {
  const value = useContext(OutboxEventsContext);
  if (!value) {
    throw new Error(
      "useOutboxEvents must be called inside an <OutboxEventsProvider>. Mount the provider in the authenticated app shell.",
    );
  }
  return value;
}
