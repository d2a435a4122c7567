// The web application's host: health, the dashboard page, member invitations
// (one by one and by CSV), the gateway configuration summary and the desktop
// sessions of an account, with revocation. Failures answer {error: text}.
//
// Who may do what: inviting, the account's session list and revoking another
// user's session need the owner or manager role in the account; the gateway
// summary needs membership; a user may always revoke their own sessions. A
// suspended membership counts as none. A session the caller may not revoke is
// answered as one that does not exist.
import type { IncomingMessage, ServerResponse } from "node:http";
import { bearerOf, HttpError, JSON_BODY_LIMIT, readJson, sendJson } from "../http.js";
import { isSessionControl } from "../auth/index.js";
import { activeRole, ADMIN_ROLES, administers } from "../db/membership.js";
import type { Claims, Ctx, HostName, HostRouter, ServiceModule } from "../types.js";
import { readFilePart } from "./multipart.js";

export const CSV_LIMIT = 1024 * 1024;
export const INVITE_ROLES = ["member", "manager", "viewer"] as const;
export const INVITATION_LIFETIME_MS = 7 * 24 * 3600 * 1000;
const EMAIL_SHAPE = /^[^\s@"<>]+@[^\s@"<>]+\.[^\s@"<>]+$/;
const SESSIONS_PATH = "/api/desktop/sessions";

const failure = (status: number, error: string) => new HttpError(status, { error });

export interface CsvRow {
  email: string;
  display_name: string;
  role: string;
}

// RFC 4180 fields: quotes around a field, "" for a quote inside one, CRLF or LF between records.
export function parseCsv(text: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let field = "";
  let quoted = false;
  let i = text.charCodeAt(0) === 0xfeff ? 1 : 0;
  for (; i < text.length; i++) {
    const ch = text[i]!;
    if (quoted) {
      if (ch === '"' && text[i + 1] === '"') {
        field += '"';
        i++;
      } else if (ch === '"') quoted = false;
      else field += ch;
    } else if (ch === '"' && field === "") quoted = true;
    else if (ch === ",") {
      row.push(field);
      field = "";
    } else if (ch === "\n" || ch === "\r") {
      if (ch === "\r" && text[i + 1] === "\n") i++;
      row.push(field);
      rows.push(row);
      row = [];
      field = "";
    } else field += ch;
  }
  if (field !== "" || row.length > 0) {
    row.push(field);
    rows.push(row);
  }
  return rows.filter((r) => r.some((f) => f.trim() !== ""));
}

// The invitation rows of a CSV whose first record names the columns.
export function invitationRows(text: string): CsvRow[] {
  const [header, ...records] = parseCsv(text);
  const names = (header ?? []).map((h) => h.trim().toLowerCase());
  const at = (n: string) => names.indexOf(n);
  if (at("email") < 0) throw failure(400, "The CSV needs a header row with the columns email, display_name, role");
  return records.map((r) => ({
    email: (r[at("email")] ?? "").trim(),
    display_name: at("display_name") >= 0 ? (r[at("display_name")] ?? "").trim() : "",
    role: at("role") >= 0 ? (r[at("role")] ?? "").trim().toLowerCase() : "",
  }));
}

export function createAppHost(): ServiceModule {
  let ctx: Ctx;

  const caller = async (req: IncomingMessage): Promise<Claims> => {
    const token = bearerOf(req);
    if (!token) throw failure(401, "Not authenticated");
    const check = await ctx.auth.verify(token);
    if (!check.ok) throw new HttpError(401, { error: "Not authenticated", code: check.code, message: check.message });
    return check.claims;
  };

  const requireRole = async (accountId: string, claims: Claims, admin: boolean): Promise<string> => {
    const role = await activeRole(ctx.db, accountId, claims.sub);
    if (!role) throw failure(403, "You are not a member of this account");
    if (admin && !ADMIN_ROLES.has(role)) throw failure(403, "Only owners and managers may do this");
    return role;
  };

  const accountHeader = (req: IncomingMessage): string => {
    const id = req.headers["x-account-id"];
    if (typeof id !== "string" || id.trim() === "") throw failure(400, "X-Account-Id is required");
    return id.trim();
  };

  // E-mail addresses (lower case) already in the account, and those with a pending invitation.
  const knownAddresses = (accountId: string) =>
    ctx.db.asService(async (c) => {
      const members = await c.query<{ email: string }>(
        `select lower(u.email) as email from public.accounts_memberships m join auth.users u on u.id = m.user_id
         where m.account_id::text = $1 and u.email is not null`,
        [accountId],
      );
      const pending = await c.query<{ email: string }>(
        `select lower(email) as email from public.desktop_invitations
         where account_id::text = $1 and status = 'pending' and (expires_at is null or expires_at > to_timestamp($2::double precision / 1000))`,
        [accountId, ctx.clock.now()],
      );
      return { members: new Set(members.rows.map((r) => r.email)), pending: new Set(pending.rows.map((r) => r.email)) };
    });

  const insertInvitation = (accountId: string, row: CsvRow, invitedBy: string) =>
    ctx.db.asService(async (c) => {
      const r = await c.query(
        `insert into public.desktop_invitations (account_id, email, role, display_name, invited_by, status, created_at, expires_at)
         values ($1, $2, $3, $4, $5, 'pending', to_timestamp($6::double precision / 1000), to_timestamp($7::double precision / 1000))
         returning id::text as id, email, role, status, created_at, expires_at`,
        [
          accountId,
          row.email,
          row.role,
          row.display_name || null,
          invitedBy,
          ctx.clock.now(),
          ctx.clock.now() + INVITATION_LIFETIME_MS,
        ],
      );
      return r.rows[0] as Record<string, unknown>;
    });

  const invite = async (req: IncomingMessage, res: ServerResponse): Promise<void> => {
    const claims = await caller(req);
    let body: unknown;
    try {
      body = await readJson(req, JSON_BODY_LIMIT);
    } catch (err) {
      if (err instanceof HttpError)
        throw failure(
          err.status,
          err.status === 413 ? "The request body is larger than 1 MiB" : "The body is not valid JSON",
        );
      throw err;
    }
    const b = (body ?? {}) as Record<string, unknown>;
    if (typeof b.account_id !== "string" || b.account_id === "") throw failure(400, "account_id is required");
    if (typeof b.email !== "string" || !EMAIL_SHAPE.test(b.email.trim()))
      throw failure(400, "A valid email address is required");
    const role = typeof b.role === "string" ? b.role.trim().toLowerCase() : "";
    if (!(INVITE_ROLES as readonly string[]).includes(role))
      throw failure(400, `The role must be one of ${INVITE_ROLES.join(", ")}`);
    await requireRole(b.account_id, claims, true);
    const email = b.email.trim();
    const known = await knownAddresses(b.account_id);
    if (known.members.has(email.toLowerCase())) throw failure(409, `${email} is already a member of this account`);
    if (known.pending.has(email.toLowerCase())) throw failure(409, `An invitation for ${email} is already pending`);
    sendJson(res, 201, await insertInvitation(b.account_id, { email, role, display_name: "" }, claims.sub));
  };

  const bulkInvite = async (req: IncomingMessage, res: ServerResponse, url: URL): Promise<void> => {
    const claims = await caller(req);
    const slug = url.searchParams.get("account_slug") ?? "";
    if (slug === "") {
      req.resume();
      throw failure(400, "account_slug is required");
    }
    const preview = url.searchParams.get("preview") === "true";
    const account = await ctx.db.asService(
      async (c) =>
        (await c.query<{ id: string }>(`select id::text as id from public.accounts where slug = $1`, [slug])).rows[0],
    );
    // Another account's slug is answered as an unknown one.
    const role = account ? await activeRole(ctx.db, account.id, claims.sub) : null;
    if (!account || !role) {
      req.resume();
      throw failure(404, `No account has the slug ${slug}`);
    }
    if (!ADMIN_ROLES.has(role)) {
      req.resume();
      throw failure(403, "Only owners and managers may do this");
    }
    const part = await readFilePart(req, "file", CSV_LIMIT);
    if (part.kind === "too-large") throw failure(413, "CSV file exceeds 1 MB limit");
    if (part.kind === "not-multipart")
      throw failure(400, 'The body must be multipart/form-data with a file part named "file"');
    if (part.kind === "missing") throw failure(400, 'No file part named "file"');
    if (part.kind === "malformed") throw failure(400, `The form cannot be read: ${part.message}`);
    const rows = invitationRows(part.file.data.toString("utf8"));
    const known = await knownAddresses(account.id);
    const seen = new Set<string>();
    const judged = rows.map((r) => {
      const role = r.role === "" ? "member" : r.role;
      const key = r.email.toLowerCase();
      const out = {
        email: r.email,
        displayName: r.display_name,
        role,
        status: "valid",
        reason: undefined as string | undefined,
      };
      if (!EMAIL_SHAPE.test(r.email)) Object.assign(out, { status: "invalid", reason: "Invalid email address" });
      else if (!(INVITE_ROLES as readonly string[]).includes(role))
        Object.assign(out, { status: "invalid", reason: `Unknown role "${r.role}"` });
      else if (seen.has(key)) Object.assign(out, { status: "duplicate", reason: "Listed more than once in this file" });
      else if (known.members.has(key))
        Object.assign(out, { status: "member", reason: "Already a member of this account" });
      else if (known.pending.has(key))
        Object.assign(out, { status: "pending", reason: "An invitation is already pending" });
      seen.add(key);
      return out;
    });
    if (preview) {
      sendJson(
        res,
        200,
        judged.map(({ reason, ...r }) => (reason === undefined ? r : { ...r, reason })),
      );
      return;
    }
    let issued = 0;
    let skipped = 0;
    let failed = 0;
    for (const r of judged) {
      if (r.status === "invalid") failed++;
      else if (r.status !== "valid") skipped++;
      else {
        try {
          await insertInvitation(account.id, { email: r.email, role: r.role, display_name: r.displayName }, claims.sub);
          issued++;
        } catch {
          failed++;
        }
      }
    }
    sendJson(res, 200, { issued, skipped, failed });
  };

  const gatewayConfig = async (req: IncomingMessage, res: ServerResponse): Promise<void> => {
    const claims = await caller(req);
    const accountId = accountHeader(req);
    await requireRole(accountId, claims, false);
    const counts = await ctx.db.asService(async (c) => {
      const rules = await c.query<{ n: string }>(
        `select count(*) as n from public.inspection_rules where account_id::text = $1 and enabled`,
        [accountId],
      );
      const providers = await c.query<{ n: string }>(
        `select count(*) as n from public.account_providers where account_id::text = $1 and enabled`,
        [accountId],
      );
      return { rules: Number(rules.rows[0]?.n ?? 0), providers: Number(providers.rows[0]?.n ?? 0) };
    });
    sendJson(res, 200, {
      proxy_url: `${ctx.config.origins.api}${new URL(ctx.config.profile.aiProxyUrl).pathname.replace(/\/+$/, "")}`,
      api_key_prefix: "hs_dev_",
      active_rules_count: counts.rules,
      provider_count: counts.providers,
    });
  };

  const sessions = async (req: IncomingMessage, res: ServerResponse): Promise<void> => {
    const claims = await caller(req);
    const accountId = accountHeader(req);
    await requireRole(accountId, claims, true);
    const rows = await ctx.db.asService(
      async (c) =>
        (
          await c.query<{ session_id: string }>(
            `select s.id::text as session_id, s.device_name, s.platform, s.app_version, s.created_at, s.last_seen
           from public.desktop_device_sessions s
           join public.accounts_memberships m on m.user_id = s.user_id and m.account_id::text = $1
           where s.revoked_at is null
             and not exists (select 1 from public.desktop_session_revocations r where r.session_id::text = s.id::text)
           order by s.last_seen desc nulls last, s.id`,
            [accountId],
          )
        ).rows,
    );
    sendJson(res, 200, {
      sessions: rows.map((r) => ({ ...r, is_current_device: r.session_id === claims.session_id })),
    });
  };

  const revokeSession = async (req: IncomingMessage, res: ServerResponse, url: URL): Promise<void> => {
    const claims = await caller(req);
    let id: string;
    try {
      id = decodeURIComponent(url.pathname.slice(SESSIONS_PATH.length + 1));
    } catch {
      throw failure(400, "The session id is not valid percent-encoding");
    }
    if (id === "") throw failure(400, "A session id is required");
    const session = await ctx.db.asService(
      async (c) =>
        (
          await c.query<{ user_id: string; revoked: boolean }>(
            `select user_id::text as user_id, revoked_at is not null as revoked from public.desktop_device_sessions where id::text = $1`,
            [id],
          )
        ).rows[0],
    );
    if (!session || (session.user_id !== claims.sub && !(await administers(ctx.db, claims.sub, session.user_id)))) {
      throw failure(404, "No such session");
    }
    if (!session.revoked) {
      if (!isSessionControl(ctx.auth)) throw failure(500, "Sessions cannot be ended here");
      await ctx.auth.endSession(id, { revocationFor: session.user_id });
    }
    sendJson(res, 200, { signed_out: id === claims.session_id });
  };

  const dashboard = (res: ServerResponse): void => {
    res.writeHead(200, {
      "Content-Type": "text/html; charset=utf-8",
      "Content-Security-Policy": "default-src 'none'; style-src 'unsafe-inline'",
    });
    res.end(`<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>HeathStall dashboard — development service</title>
<style>body{font-family:system-ui,sans-serif;margin:3rem auto;max-width:40rem;color:#1d2330}
p{color:#5a6272}</style></head>
<body><h1>HeathStall dashboard</h1>
<p>This is the development service's stand-in for the web dashboard. The desktop app opens it from its settings;
nothing can be managed here.</p></body></html>`);
  };

  return {
    register(hosts: Record<HostName, HostRouter>, c: Ctx) {
      ctx = c;
      const exact = (
        method: string,
        path: string,
        handler: (req: IncomingMessage, res: ServerResponse, url: URL) => Promise<void> | void,
      ) =>
        hosts.app.route("*", path, async (req, res, url) => {
          if (url.pathname !== path) throw failure(404, `No route ${url.pathname}`);
          const m = req.method === "HEAD" && method === "GET" ? "GET" : req.method;
          if (m !== method) throw new HttpError(405, { error: `${req.method} is not allowed here` }, { Allow: method });
          await handler(req, res, url);
        });
      exact("GET", "/api/health", (_req, res) => sendJson(res, 200, { status: "ok" }));
      exact("GET", "/dashboard", (_req, res) => dashboard(res));
      exact("POST", "/api/desktop/members/invite", invite);
      exact("POST", "/api/desktop/members/bulk-invite", bulkInvite);
      exact("GET", "/api/gateway/config", gatewayConfig);
      hosts.app.route("*", SESSIONS_PATH, async (req, res, url) => {
        if (url.pathname === SESSIONS_PATH) {
          if (req.method !== "GET")
            throw new HttpError(405, { error: `${req.method} is not allowed here` }, { Allow: "GET" });
          return sessions(req, res);
        }
        if (req.method !== "DELETE")
          throw new HttpError(405, { error: `${req.method} is not allowed here` }, { Allow: "DELETE" });
        return revokeSession(req, res, url);
      });
    },
  };
}
