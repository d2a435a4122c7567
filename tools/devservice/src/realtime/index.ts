// Realtime over a Phoenix socket (vsn 2.0.0: every frame a JSON array
// [join_ref, ref, topic, event, payload]) at /realtime/v1/websocket on the auth
// host: channel joins with postgres_changes bindings and presence, heartbeats,
// access-token updates and leaves.
//
// Who receives a row change. The change feed NOTIFYs "realtime_changes" with
// the id of a realtime.changes row. For each joined channel whose binding names
// the table and event:
// - INSERT and UPDATE: the binding's filter must hold for the new record, and a
//   read of that row by primary key as the channel's user (row rules on; anon
//   when the channel has no user token) must return it.
// - DELETE: the row is gone, so no read can decide. The filter must hold for
//   the old record and the channel's user must appear in one of its user
//   columns (user_id, owner_id, sender_id, recipient_id); rows without such a
//   column are never delivered as deletions.
// A channel whose token has expired or whose session was revoked gets a
// "system" error message and is closed ("phx_close"): checked before each
// delivery and once a second. The one row such a channel still gets is the
// revocation of its own session (an INSERT into desktop_session_revocations
// naming its session_id), which is how the desktop learns that it was signed
// out: a channel that watches revocations gets that row first and is closed
// right after it. While the row is still being written (a session is ended
// before its revocation row commits) such a channel is held: it stays open
// and receives nothing else.
//
// Test controls (with --test-controls), GET and POST /__dev/realtime:
// `holdJoinsOf` (a channel name, or null) holds each join of that channel
// until it is set to null again: once its token has been checked (a join
// being set up while something else happens), or, with `holdJoinsAt`
// "arrival", before its token is checked (a join that comes late);
// `checkChannels` (default true)
// false stops the once-a-second check of the joined channels' tokens (a
// service that judges a channel's token only when it delivers to it or is
// given a new one). GET answers both, `heldJoins` (the joins held now) and
// `checkTicks` (the once-a-second ticks so far; the check runs on each while
// `checkChannels` is on) and `joined` (the names of the channels joined now,
// one per join, sorted).
//
// Presence on "presence:<account>" is for members of the account: the join
// needs a user token of a member, and the presence key is that user's id (an
// empty key becomes it; another is refused). Every token pushed on the channel
// and every change of the user's membership is checked again: a token that
// fails, the publishable key, null, another user's token, or a membership that
// ended or was suspended close the channel, and its presence leaves.
import { randomBytes, randomUUID } from "node:crypto";
import type { IncomingMessage, ServerResponse } from "node:http";
import type { Duplex } from "node:stream";
import { WebSocket, WebSocketServer } from "ws";
import { activeRole } from "../db/membership.js";
import { HttpError, readJson, sendJson } from "../http.js";
import type { BearerCheck, Claims, Ctx, HostName, HostRouter, ServiceModule } from "../types.js";
import { Catalogue, quoteIdent, type TableInfo } from "./catalogue.js";
import { filterSql, parseFilter, type RowFilter } from "./filter.js";

export const REALTIME_PATH = "/realtime/v1/websocket";
export const REALTIME_CONTROL_PATH = "/__dev/realtime";
const REVOCATIONS_TABLE = "desktop_session_revocations";
const MEMBERSHIPS_TABLE = "accounts_memberships";
const PRESENCE_PREFIX = "presence:";
export const USER_COLUMNS = ["user_id", "owner_id", "sender_id", "recipient_id"] as const;
const TOKEN_SWEEP_MS = 1000;
const FRAME_LIMIT = 1024 * 1024;
const EVENTS = new Set(["*", "INSERT", "UPDATE", "DELETE"]);

type Frame = [string | null, string | null, string, string, unknown];

interface Binding {
  id: number;
  // As the client sent them: the join reply echoes them.
  event: string;
  schema: string;
  table: string;
  filter?: string;
  parsed: RowFilter | null;
  info: TableInfo;
}

interface Tracked {
  key: string;
  ref: string;
  meta: Record<string, unknown>;
}

interface Channel {
  conn: Conn;
  topic: string;
  name: string;
  joinRef: string | null;
  token: string | null;
  claims: Claims | null;
  bindings: Binding[];
  presenceKey: string;
  tracked: Tracked | null;
  // The account of a "presence:" channel, whose membership it needs.
  account: string | null;
  // Revoked, waiting for its own revocation row: nothing else reaches it.
  held: boolean;
}

interface Conn {
  ws: WebSocket;
  channels: Map<string, Channel>;
  // A user token given as the socket's apikey (the publishable key gives none).
  socketToken: string | null;
  queue: Promise<void>;
}

interface ChangeRow {
  id: string;
  table_name: string;
  type: "INSERT" | "UPDATE" | "DELETE";
  record: Record<string, unknown> | null;
  old_record: Record<string, unknown> | null;
  commit_timestamp: Date | string | null;
}

const phxRef = (): string => randomBytes(9).toString("base64url");

const asRecord = (v: unknown): Record<string, unknown> =>
  v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};

const keyText = (v: unknown): string => (typeof v === "object" && v !== null ? JSON.stringify(v) : String(v));

function refuseUpgrade(socket: Duplex, status: number, reason: string, message: string): void {
  const body = JSON.stringify({ message });
  socket.end(
    `HTTP/1.1 ${status} ${reason}\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`,
  );
}

export function createRealtime(): ServiceModule {
  let ctx: Ctx;
  let catalogue: Catalogue;
  const wss = new WebSocketServer({ noServer: true, maxPayload: FRAME_LIMIT });
  const conns = new Set<Conn>();
  const presence = new Map<string, Map<Channel, Tracked>>();
  let bindingIds = 0;
  let stopListening: (() => Promise<void>) | null = null;
  let feed: Promise<void> = Promise.resolve();
  let sweeping = false;
  let timer: NodeJS.Timeout | null = null;

  // ---- Test controls.
  const controls = {
    holdJoinsOf: null as string | null,
    holdJoinsAt: "checked" as "arrival" | "checked",
    checkChannels: true,
  };
  let heldJoins = 0;
  let checkTicks = 0;
  let releaseJoins: () => void = () => undefined;
  let joinsReleased: Promise<void> = Promise.resolve();
  const holdJoinsOf = (name: string | null): void => {
    if (name === controls.holdJoinsOf) return;
    releaseJoins();
    controls.holdJoinsOf = name;
    joinsReleased = name === null ? Promise.resolve() : new Promise<void>((resolve) => (releaseJoins = resolve));
  };
  const heldJoin = async (name: string, at: "arrival" | "checked"): Promise<void> => {
    if (controls.holdJoinsOf !== name || controls.holdJoinsAt !== at) return;
    heldJoins += 1;
    try {
      await joinsReleased;
    } finally {
      heldJoins -= 1;
    }
  };
  const realtimeControl = async (req: IncomingMessage, res: ServerResponse): Promise<void> => {
    if (req.method === "POST") {
      const b = await readJson(req);
      if (typeof b !== "object" || b === null || Array.isArray(b))
        throw new HttpError(400, { message: "the body must be a JSON object" });
      const { holdJoinsOf: hold, holdJoinsAt: at, checkChannels: check } = b as Record<string, unknown>;
      if (hold !== undefined && hold !== null && (typeof hold !== "string" || hold === ""))
        throw new HttpError(400, { message: "holdJoinsOf must be a channel name or null" });
      if (at !== undefined && at !== "arrival" && at !== "checked")
        throw new HttpError(400, { message: 'holdJoinsAt must be "arrival" or "checked"' });
      if (check !== undefined && typeof check !== "boolean")
        throw new HttpError(400, { message: "checkChannels must be true or false" });
      if (at !== undefined) controls.holdJoinsAt = at;
      if (hold !== undefined) holdJoinsOf(hold as string | null);
      if (check !== undefined) controls.checkChannels = check;
    } else if (req.method !== "GET") {
      throw new HttpError(405, { message: "GET or POST" });
    }
    const joined: string[] = [];
    for (const conn of conns) for (const ch of conn.channels.values()) joined.push(ch.name);
    sendJson(res, 200, { ...controls, heldJoins, checkTicks, joined: joined.sort() });
  };

  const send = (conn: Conn, frame: Frame): void => {
    if (conn.ws.readyState === WebSocket.OPEN) conn.ws.send(JSON.stringify(frame));
  };
  const reply = (conn: Conn, frame: Frame, status: "ok" | "error", response: unknown): void =>
    send(conn, [frame[0], frame[1], frame[2], "phx_reply", { status, response }]);
  const channelsOn = (topic: string): Channel[] => {
    const out: Channel[] = [];
    for (const conn of conns) {
      const ch = conn.channels.get(topic);
      if (ch) out.push(ch);
    }
    return out;
  };

  // ---- Presence.
  const presenceState = (topic: string): Record<string, { metas: Record<string, unknown>[] }> => {
    const state: Record<string, { metas: Record<string, unknown>[] }> = {};
    for (const t of presence.get(topic)?.values() ?? []) {
      (state[t.key] ??= { metas: [] }).metas.push({ ...t.meta, phx_ref: t.ref });
    }
    return state;
  };
  const presenceDiff = (topic: string, joins: Tracked | null, leaves: Tracked | null): void => {
    const side = (t: Tracked | null) => (t ? { [t.key]: { metas: [{ ...t.meta, phx_ref: t.ref }] } } : {});
    for (const ch of channelsOn(topic)) {
      if (!ch.held)
        send(ch.conn, [ch.joinRef, null, topic, "presence_diff", { joins: side(joins), leaves: side(leaves) }]);
    }
  };
  const untrack = (ch: Channel): void => {
    const prev = ch.tracked;
    if (!prev) return;
    ch.tracked = null;
    presence.get(ch.topic)?.delete(ch);
    if (presence.get(ch.topic)?.size === 0) presence.delete(ch.topic);
    presenceDiff(ch.topic, null, prev);
  };
  const track = (ch: Channel, meta: Record<string, unknown>): void => {
    const prev = ch.tracked;
    const next: Tracked = { key: ch.presenceKey, ref: phxRef(), meta };
    ch.tracked = next;
    let byChannel = presence.get(ch.topic);
    if (!byChannel) presence.set(ch.topic, (byChannel = new Map()));
    byChannel.set(ch, next);
    presenceDiff(ch.topic, next, prev);
  };

  // ---- Channels.
  const drop = (ch: Channel): void => {
    if (ch.conn.channels.get(ch.topic) !== ch) return;
    ch.conn.channels.delete(ch.topic);
    untrack(ch);
  };
  const isOpen = (ch: Channel): boolean => ch.conn.channels.get(ch.topic) === ch;
  // Ends a channel the way the real service does when its credential lapses.
  const endChannel = (ch: Channel, message: string): void => {
    if (!isOpen(ch)) return;
    send(ch.conn, [
      ch.joinRef,
      null,
      ch.topic,
      "system",
      { extension: "system", status: "error", message, channel: ch.name },
    ]);
    send(ch.conn, [ch.joinRef, ch.joinRef, ch.topic, "phx_close", {}]);
    drop(ch);
  };
  const lapsed = (reason: string): string => `Access token is no longer valid: ${reason}`;
  const watchesRevocations = (ch: Channel): boolean =>
    ch.bindings.some((b) => b.table === REVOCATIONS_TABLE && (b.event === "*" || b.event === "INSERT"));

  // A channel whose credential failed. The own revocation of a revoked
  // session goes out before the channel closes (see above).
  const lapse = async (ch: Channel, check: Extract<BearerCheck, { ok: false }>): Promise<void> => {
    if (!isOpen(ch)) return;
    if (!check.revoked || !ch.claims || !watchesRevocations(ch)) return endChannel(ch, lapsed(check.message));
    const sessionId = ch.claims.session_id;
    const found = await ctx.db.asService(async (c) => {
      const r = await c.query<{ record: Record<string, unknown> | null; ended: boolean | null }>(
        `select (select to_jsonb(r) from public.desktop_session_revocations r where r.session_id = $1
                 order by r.created_at, r.id limit 1) as record,
                (select s.revoked_at is not null from public.desktop_device_sessions s where s.id = $1) as ended`,
        [sessionId],
      );
      return r.rows[0];
    });
    if (!isOpen(ch)) return;
    if (found?.record) {
      const record = found.record;
      const change: ChangeRow = {
        id: "",
        table_name: REVOCATIONS_TABLE,
        type: "INSERT",
        record,
        old_record: null,
        commit_timestamp: String(record.created_at ?? "") || null,
      };
      await fanOut(change, [ch]);
      return endChannel(ch, lapsed(check.message));
    }
    // Ended in memory, its rows not yet committed: the row is on its way.
    if (found?.ended === false) {
      ch.held = true;
      untrack(ch);
      return;
    }
    endChannel(ch, lapsed(check.message));
  };

  const credentialHolds = async (ch: Channel): Promise<boolean> => {
    if (!ch.token) return true;
    const check = await ctx.auth.verify(ch.token);
    if (check.ok) return true;
    await lapse(ch, check);
    return false;
  };

  const presenceRefusal =
    "Unauthorized: only members of the account may join its presence channel, under their own user id";
  // Whether the claims may hold the presence channel: a member of its account, keyed by their own id.
  const mayHoldPresence = async (account: string, claims: Claims | null, key: string): Promise<boolean> =>
    !!claims && key === claims.sub && (await activeRole(ctx.db, account, claims.sub)) !== null;

  // A membership changed: the user's presence channels of that account are checked again.
  const recheckPresence = async (change: ChangeRow): Promise<void> => {
    const pairs = new Set<string>();
    for (const r of [change.record, change.old_record]) {
      if (r?.account_id != null && r.user_id != null) pairs.add(`${String(r.account_id)}\n${String(r.user_id)}`);
    }
    for (const pair of pairs) {
      const [account, user] = pair.split("\n") as [string, string];
      const held = channelsOn(`realtime:${PRESENCE_PREFIX}${account}`).filter((ch) => ch.claims?.sub === user);
      if (held.length === 0) continue;
      if ((await activeRole(ctx.db, account, user)) !== null) continue;
      for (const ch of held) endChannel(ch, presenceRefusal);
    }
  };

  // Checks a requested binding; a text says why it cannot be had.
  const makeBinding = async (raw: unknown): Promise<Binding | string> => {
    const b = asRecord(raw);
    const event = typeof b.event === "string" ? b.event : "";
    const schema = typeof b.schema === "string" ? b.schema : "";
    const table = typeof b.table === "string" ? b.table : "";
    const filter = typeof b.filter === "string" && b.filter !== "" ? b.filter : undefined;
    const what = `[event: ${event}, schema: ${schema}, table: ${table}, filters: ${filter ?? ""}]`;
    if (!EVENTS.has(event) || schema !== "public" || table === "") {
      return `Unable to subscribe to changes with given parameters ${what}`;
    }
    const info = await catalogue.table(table);
    if (!info) return `Unable to subscribe to changes with given parameters ${what}: no such table`;
    if (info.primaryKey.length === 0)
      return `Unable to subscribe to changes with given parameters ${what}: the table has no primary key`;
    let parsed: RowFilter | null = null;
    if (filter !== undefined) {
      parsed = parseFilter(filter);
      if (!parsed || !info.columns.some((c) => c.name === parsed!.column)) {
        return `Unable to subscribe to changes with given parameters ${what}: invalid filter`;
      }
      // The value must read as the column's type.
      const f = parsed;
      const valid = await ctx.db
        .asService((c) =>
          c.query(
            `select ${filterSql(f, "r", 1)} from json_populate_record(null::public.${quoteIdent(table)}, '{}'::json) r`,
            [f.value],
          ),
        )
        .then(
          () => true,
          () => false,
        );
      if (!valid) return `Unable to subscribe to changes with given parameters ${what}: invalid filter value`;
    }
    const binding: Binding = { id: ++bindingIds, event, schema, table, parsed, info };
    if (filter !== undefined) binding.filter = filter;
    return binding;
  };

  const join = async (conn: Conn, frame: Frame): Promise<void> => {
    const [joinRef, , topic] = frame;
    const payload = asRecord(frame[4]);
    if (!topic.startsWith("realtime:")) return reply(conn, frame, "error", { reason: "unmatched topic" });
    const name = topic.slice("realtime:".length);
    const existing = conn.channels.get(topic);
    if (existing) drop(existing);
    const config = asRecord(payload.config);
    await heldJoin(name, "arrival");

    let token: string | null = typeof payload.access_token === "string" ? payload.access_token : conn.socketToken;
    let claims: Claims | null = null;
    if (token !== null && ctx.auth.isPublishableKey(token)) token = null;
    if (token !== null) {
      const check = await ctx.auth.verify(token);
      if (!check.ok) return reply(conn, frame, "error", { reason: `Invalid access token: ${check.message}` });
      claims = check.claims;
    }
    await heldJoin(name, "checked");

    const requested = Array.isArray(config.postgres_changes) ? config.postgres_changes : [];
    const bindings: Binding[] = [];
    for (const raw of requested) {
      const b = await makeBinding(raw);
      if (typeof b === "string") return reply(conn, frame, "error", { reason: b });
      bindings.push(b);
    }

    const presenceConfig = asRecord(config.presence);
    const account = name.startsWith(PRESENCE_PREFIX) ? name.slice(PRESENCE_PREFIX.length) : null;
    const given = typeof presenceConfig.key === "string" && presenceConfig.key !== "" ? presenceConfig.key : null;
    const key = given ?? (account !== null && claims ? claims.sub : randomUUID());
    if (account !== null && !(await mayHoldPresence(account, claims, key)))
      return reply(conn, frame, "error", { reason: presenceRefusal });
    const ch: Channel = {
      conn,
      topic,
      name,
      joinRef,
      token,
      claims,
      bindings,
      presenceKey: key,
      tracked: null,
      account,
      held: false,
    };
    conn.channels.set(topic, ch);
    reply(conn, frame, "ok", {
      postgres_changes: bindings.map((b) => ({
        id: b.id,
        event: b.event,
        schema: b.schema,
        table: b.table,
        ...(b.filter !== undefined ? { filter: b.filter } : {}),
      })),
    });
    if (bindings.length > 0) {
      send(conn, [
        joinRef,
        null,
        topic,
        "system",
        { extension: "postgres_changes", status: "ok", message: "Subscribed to PostgreSQL", channel: name },
      ]);
    }
    if (presenceConfig.enabled === true || account !== null) {
      send(conn, [joinRef, null, topic, "presence_state", presenceState(topic)]);
    }
  };

  const handle = async (conn: Conn, frame: Frame): Promise<void> => {
    const [, , topic, event] = frame;
    if (topic === "phoenix") {
      if (event === "heartbeat") reply(conn, frame, "ok", {});
      return;
    }
    if (event === "phx_join") return join(conn, frame);
    const ch = conn.channels.get(topic);
    if (!ch) return reply(conn, frame, "error", { reason: "unmatched topic" });
    const payload = asRecord(frame[4]);
    switch (event) {
      case "phx_leave":
        reply(conn, frame, "ok", {});
        drop(ch);
        return;
      case "access_token": {
        const token = payload.access_token;
        if (typeof token !== "string" || ctx.auth.isPublishableKey(token)) {
          if (ch.account !== null) return endChannel(ch, presenceRefusal);
          ch.token = null;
          ch.claims = null;
          ch.held = false;
          return;
        }
        const check = await ctx.auth.verify(token);
        if (!check.ok) return endChannel(ch, lapsed(check.message));
        if (ch.account !== null && !(await mayHoldPresence(ch.account, check.claims, ch.presenceKey)))
          return endChannel(ch, presenceRefusal);
        if (!isOpen(ch)) return;
        ch.token = token;
        ch.claims = check.claims;
        ch.held = false;
        return;
      }
      case "presence": {
        if (ch.held) return reply(conn, frame, "error", { reason: lapsed("JWT session has been revoked") });
        if (payload.event === "track") track(ch, asRecord(payload.payload));
        else if (payload.event === "untrack") untrack(ch);
        else return reply(conn, frame, "error", { reason: "unknown presence event" });
        reply(conn, frame, "ok", {});
        return;
      }
      case "broadcast":
        // Not used by the desktop; acknowledged and dropped.
        if (frame[1] !== null) reply(conn, frame, "ok", {});
        return;
      default:
        return reply(conn, frame, "error", { reason: `unknown event ${event}` });
    }
  };

  const accept = (ws: WebSocket, socketToken: string | null): void => {
    const conn: Conn = { ws, channels: new Map(), socketToken, queue: Promise.resolve() };
    conns.add(conn);
    ws.on("message", (data, isBinary) => {
      if (isBinary) return;
      let frame: unknown;
      try {
        frame = JSON.parse(data.toString());
      } catch {
        return;
      }
      if (
        !Array.isArray(frame) ||
        frame.length !== 5 ||
        typeof frame[2] !== "string" ||
        typeof frame[3] !== "string" ||
        (frame[0] !== null && typeof frame[0] !== "string") ||
        (frame[1] !== null && typeof frame[1] !== "string")
      ) {
        return;
      }
      conn.queue = conn.queue
        .then(() => handle(conn, frame as Frame))
        .catch((err) => console.error(`[realtime] ${(err as Error).message}`));
    });
    ws.on("close", () => {
      conns.delete(conn);
      for (const ch of [...conn.channels.values()]) drop(ch);
    });
    ws.on("error", () => ws.terminate());
  };

  const upgrade = (req: IncomingMessage, socket: Duplex, head: Buffer, url: URL): void => {
    const apikey = url.searchParams.get("apikey") ?? "";
    const vsn = url.searchParams.get("vsn") ?? "2.0.0";
    if (vsn !== "2.0.0") return refuseUpgrade(socket, 400, "Bad Request", `Unsupported protocol version ${vsn}`);
    const go = (socketToken: string | null) => wss.handleUpgrade(req, socket, head, (ws) => accept(ws, socketToken));
    if (ctx.auth.isPublishableKey(apikey)) return go(null);
    if (apikey === "") return refuseUpgrade(socket, 401, "Unauthorized", "apikey is required");
    ctx.auth.verify(apikey).then(
      (check) => (check.ok ? go(apikey) : refuseUpgrade(socket, 401, "Unauthorized", "Invalid apikey")),
      () => socket.destroy(),
    );
  };

  // ---- Change delivery.
  const deliver = async (id: number): Promise<void> => {
    const change = await ctx.db.asService(async (c) => {
      const r = await c.query<ChangeRow>(
        `select id::text as id, table_name, type, record, old_record, commit_timestamp from realtime.changes where id = $1`,
        [id],
      );
      return r.rows[0];
    });
    if (!change) return;
    if (change.table_name === MEMBERSHIPS_TABLE) await recheckPresence(change);
    // The issuer hears of a revocation through the change feed too, on a path
    // of its own; a channel told of its session's end must find the session's
    // tokens refused when it asks, so the issuer knows before any channel does.
    if (change.table_name === REVOCATIONS_TABLE && change.type === "INSERT" && change.record?.session_id != null) {
      ctx.auth.noteRevoked?.(String(change.record.session_id));
    }
    const all: Channel[] = [];
    for (const conn of conns) all.push(...conn.channels.values());
    await fanOut(change, all);
  };

  // Sends a change to those of the channels that bind it and may read it.
  const fanOut = async (change: ChangeRow, channels: Channel[]): Promise<void> => {
    const targets: { ch: Channel; bindings: Binding[] }[] = [];
    for (const ch of channels) {
      const bs = ch.bindings.filter(
        (b) => b.table === change.table_name && (b.event === "*" || b.event === change.type),
      );
      if (bs.length > 0) targets.push({ ch, bindings: bs });
    }
    if (targets.length === 0) return;
    const info = targets[0]!.bindings[0]!.info;
    const subject = change.type === "DELETE" ? change.old_record : change.record;
    if (!subject) return;

    // Every distinct filter, judged once against the record.
    const filters = new Map<string, RowFilter>();
    for (const t of targets) for (const b of t.bindings) if (b.parsed && b.filter) filters.set(b.filter, b.parsed);
    const passed = new Set<string>();
    if (filters.size > 0) {
      const list = [...filters.entries()];
      const sql = `select ${list.map(([, f], i) => `${filterSql(f, "r", i + 2)} as f${i}`).join(", ")}
                   from json_populate_record(null::public.${quoteIdent(info.name)}, $1::json) r`;
      const row = await ctx.db
        .asService(
          async (c) =>
            (await c.query(sql, [JSON.stringify(subject), ...list.map(([, f]) => f.value)])).rows[0] as
              Record<string, boolean> | undefined,
        )
        .catch(() => undefined);
      list.forEach(([text], i) => {
        if (row?.[`f${i}`] === true) passed.add(text);
      });
    }

    // Whether each subscriber could read the row, once per user.
    const readable = new Map<string, Promise<boolean>>();
    const canRead = (claims: Claims | null): Promise<boolean> => {
      const who = claims ? `user:${claims.sub}` : "anon";
      let answer = readable.get(who);
      if (!answer) {
        if (change.type === "DELETE") {
          const old = change.old_record ?? {};
          answer = Promise.resolve(
            !!claims && USER_COLUMNS.some((c) => old[c] != null && String(old[c]) === claims.sub),
          );
        } else {
          const rec = change.record ?? {};
          const where = info.primaryKey.map((k, i) => `r.${quoteIdent(k)} = $${i + 1}`).join(" and ");
          const values = info.primaryKey.map((k) => keyText(rec[k]));
          answer = ctx.db
            .asUser(
              claims,
              async (c) =>
                ((await c.query(`select 1 from public.${quoteIdent(info.name)} r where ${where}`, values)).rowCount ??
                  0) > 0,
            )
            .catch(() => false);
        }
        readable.set(who, answer);
      }
      return answer;
    };

    const commit =
      change.commit_timestamp instanceof Date
        ? change.commit_timestamp.toISOString()
        : (change.commit_timestamp ?? new Date(ctx.clock.now()).toISOString());
    const data: Record<string, unknown> = {
      schema: "public",
      table: info.name,
      commit_timestamp: commit,
      type: change.type,
      columns: info.columns,
    };
    if (change.type !== "DELETE") data.record = change.record ?? {};
    if (change.type !== "INSERT") data.old_record = change.old_record ?? {};
    data.errors = null;

    // The revocation of a session still reaches that session's own channels
    // (it is what tells the desktop to sign out), which close right after it.
    const announcesOwnEnd = (ch: Channel): boolean =>
      change.table_name === REVOCATIONS_TABLE &&
      change.type === "INSERT" &&
      !!ch.claims &&
      String(change.record?.session_id ?? "") === ch.claims.session_id;

    const sends = await Promise.all(
      targets.map(async ({ ch, bindings }) => {
        const ids = bindings.filter((b) => !b.filter || passed.has(b.filter)).map((b) => b.id);
        if (ids.length === 0) return null;
        const ownEnd = announcesOwnEnd(ch);
        if (!ownEnd && (ch.held || !(await credentialHolds(ch)))) return null;
        if (!(await canRead(ch.claims))) return null;
        return { ch, ids, ownEnd };
      }),
    );
    for (const s of sends) {
      if (s && isOpen(s.ch)) {
        send(s.ch.conn, [s.ch.joinRef, null, s.ch.topic, "postgres_changes", { ids: s.ids, data }]);
        if (s.ownEnd) endChannel(s.ch, lapsed("JWT session has been revoked"));
      }
    }
  };

  const sweep = async (): Promise<void> => {
    if (sweeping || !controls.checkChannels) return;
    sweeping = true;
    try {
      const all: Channel[] = [];
      for (const conn of conns) for (const ch of conn.channels.values()) if (ch.token) all.push(ch);
      await Promise.all(all.map((ch) => credentialHolds(ch)));
    } finally {
      sweeping = false;
    }
  };

  return {
    async register(hosts: Record<HostName, HostRouter>, c: Ctx) {
      ctx = c;
      catalogue = new Catalogue(c.db);
      hosts.auth.upgrade(REALTIME_PATH, (req, socket, head, url) => upgrade(req, socket, head, url));
      if (c.config.testControls) hosts.auth.route("*", REALTIME_CONTROL_PATH, realtimeControl);
      stopListening = await c.db.listen("realtime_changes", (payload) => {
        const id = Number(payload);
        if (!Number.isSafeInteger(id)) return;
        feed = feed
          .then(() => deliver(id))
          .catch((err) => console.error(`[realtime] change ${id}: ${(err as Error).message}`));
      });
      timer = setInterval(() => {
        checkTicks += 1;
        void sweep().catch(() => undefined);
      }, TOKEN_SWEEP_MS);
      timer.unref();
    },
    async close() {
      if (timer) clearInterval(timer);
      holdJoinsOf(null);
      await stopListening?.();
      for (const conn of conns) conn.ws.close(1001, "server shutting down");
      await new Promise<void>((resolve) => wss.close(() => resolve()));
      await feed;
    },
  };
}
