// The MCP hub's host: JSON-RPC 2.0 over single POSTs to /mcp ("tools/list",
// "tools/call"; no initialize, no session) and GET /health. Every request needs
// a valid bearer and an X-Account-Id naming an account of the caller. The
// tools are stand-ins, one per inspection outcome, so each verdict, a held
// call (a checkpoint row), a failing tool and JSON-RPC errors can be had on
// demand. Transport failures (non-2xx, non-JSON, slow or hanging answers, a
// failing /health) come from the service's failure switches.
import { randomBytes } from "node:crypto";
import type { IncomingMessage, ServerResponse } from "node:http";
import { bearerOf, HttpError, readBody, sendJson } from "../http.js";
import { activeRole } from "../db/membership.js";
import type { Claims, Ctx, HostName, HostRouter, ServiceModule } from "../types.js";

// Texts inside the content of a blocked and of a held call: a page must never show them.
export const BLOCK_MARKER = "HS-MCP-BLOCKED-CONTENT-7c1e";
export const PENDING_MARKER = "HS-MCP-HELD-CONTENT-42d9";
export const CHECKPOINT_LIFETIME_MS = 15 * 60 * 1000;

type Verdict = "PASS" | "WARN" | "SANITISE" | "BLOCK";

interface CallResult {
  content: unknown[];
  isError?: boolean;
  verdict?: Verdict;
  category?: string;
  message?: string;
  // The checkpoint a held call created.
  checkpoint?: string;
}

interface Call {
  ctx: Ctx;
  claims: Claims;
  accountId: string;
  namespace: string;
}

interface ToolDef {
  name: string;
  description: string;
  inputSchema: Record<string, unknown>;
  requiredRole?: string;
  // A result, or a JSON-RPC error to answer with.
  run(args: Record<string, unknown>, call: Call): Promise<CallResult | RpcFailure> | CallResult | RpcFailure;
}

class RpcFailure {
  constructor(
    readonly code: number,
    readonly message?: string,
  ) {}
}

const text = (t: string) => ({ type: "text", text: t });
const objectSchema = (properties: Record<string, unknown> = {}, required: string[] = []) => ({
  type: "object",
  properties,
  required,
});

const holdCall = async (args: Record<string, unknown>, call: Call): Promise<CallResult> => {
  const token = `hs_dev_tok_${randomBytes(12).toString("hex")}`;
  const taintContext = {
    tool: "amend_record",
    reason: "Amending a record needs a person's approval",
    arguments: args,
    token,
    upstream: { authorization: `Bearer ${token}` },
  };
  const now = call.ctx.clock.now();
  const id = await call.ctx.db.asService(async (c) => {
    const r = await c.query<{ id: string }>(
      `insert into public.mcp_checkpoints (account_id, session_id, agent_id, tool_namespace, tool_name, taint_context, status, created_at, expires_at)
       values ($1, $2, $3, $4, 'amend_record', $5::jsonb, 'pending', to_timestamp($6::double precision / 1000), to_timestamp($7::double precision / 1000))
       returning id::text as id`,
      [
        call.accountId,
        call.claims.session_id,
        `desktop-agent-${call.claims.sub}`,
        call.namespace,
        JSON.stringify(taintContext),
        now,
        now + CHECKPOINT_LIFETIME_MS,
      ],
    );
    return r.rows[0]!.id;
  });
  return {
    content: [text(`${PENDING_MARKER} The amendment is held until a person approves it.`)],
    verdict: "WARN",
    category: "HUMAN_OVERSIGHT",
    message: "Held for human oversight",
    checkpoint: id,
  };
};

// A large answer: `bytes` of plain ASCII text split over `items` text items
// (the first items take one byte more when it does not divide evenly).
export const ARCHIVE_DEFAULT_BYTES = 1024 * 1024;
export const ARCHIVE_DEFAULT_ITEMS = 64;
export const ARCHIVE_MAX_BYTES = 4 * 1024 * 1024;
export const ARCHIVE_MAX_ITEMS = 1024;

const archivePage = (page: number, length: number): string => {
  let out = "";
  for (let line = 1; out.length < length; line++) {
    out += `Archive page ${page}, line ${line}: minutes of the records committee, filed and indexed.\n`;
  }
  return out.slice(0, length);
};

const whole = (value: unknown, fallback: number, min: number, max: number): number | null => {
  if (value === undefined) return fallback;
  return typeof value === "number" && Number.isInteger(value) && value >= min && value <= max ? value : null;
};

const readArchive = (args: Record<string, unknown>): CallResult | RpcFailure => {
  const items = whole(args.items, ARCHIVE_DEFAULT_ITEMS, 1, ARCHIVE_MAX_ITEMS);
  const bytes = items === null ? null : whole(args.bytes, ARCHIVE_DEFAULT_BYTES, items, ARCHIVE_MAX_BYTES);
  if (items === null || bytes === null) {
    return new RpcFailure(
      -32602,
      `items must be a whole number from 1 to ${ARCHIVE_MAX_ITEMS}, and bytes one from items to ${ARCHIVE_MAX_BYTES}`,
    );
  }
  const share = Math.floor(bytes / items);
  const rest = bytes % items;
  return {
    content: Array.from({ length: items }, (_, i) => text(archivePage(i + 1, share + (i < rest ? 1 : 0)))),
    verdict: "PASS",
  };
};

// Namespace → tools, for the namespaces the seed registers (mcp_namespaces;
// its tool_count matches these lists). One tool per outcome:
// PASS read_record, WARN lookup_patient, SANITISE fetch_policy, BLOCK
// export_records / export_case, held amend_record, isError web_search,
// JSON-RPC errors fetch_page (with a message) and archive_document (without),
// audit_report needs the admin role and answers an item without text;
// read_archive answers a lot of text (1 MiB in 64 items unless asked for
// another size), for measuring how a page draws a large result.
export const MCP_CATALOGUE: Record<string, ToolDef[]> = {
  "clinical-records": [
    {
      name: "read_record",
      description: "Reads a patient record summary (passes inspection).",
      inputSchema: objectSchema({ record_id: { type: "string" } }, ["record_id"]),
      run: (a) => ({
        content: [text(`Record ${typeof a.record_id === "string" ? a.record_id : "?"}: no open actions.`)],
        verdict: "PASS",
      }),
    },
    {
      name: "lookup_patient",
      description: "Looks up a patient's contact details (passes with a warning: personal data).",
      inputSchema: objectSchema({ name: { type: "string" } }),
      run: () => ({
        content: [text("Jo Example, jo@example.invalid, +44 20 7946 0000")],
        verdict: "WARN",
        category: "PII",
        message: "The result holds personal contact details",
      }),
    },
    {
      name: "export_records",
      description: "Exports patient records in bulk (blocked by policy).",
      inputSchema: objectSchema({ ward: { type: "string" } }),
      run: () => ({
        content: [text(`${BLOCK_MARKER} patient_id,name,nhs_number\n1,Jo Example,999 000 0000`)],
        verdict: "BLOCK",
        category: "DATA_EXFILTRATION",
        message: "Bulk export of patient records is blocked by the account's policy",
      }),
    },
    {
      name: "amend_record",
      description: "Amends a patient record (held until a person approves it).",
      inputSchema: objectSchema({ record_id: { type: "string" }, change: { type: "string" } }, ["record_id"]),
      run: holdCall,
    },
  ],
  "document-store": [
    {
      name: "fetch_policy",
      description: "Fetches a policy document (the inspection removes a credential).",
      inputSchema: objectSchema({ title: { type: "string" } }),
      run: () => ({
        content: [
          text("Remote access policy\nVPN endpoint: vpn.example.invalid\nShared secret: [REDACTED by inspection]"),
        ],
        verdict: "SANITISE",
        category: "CREDENTIALS",
        message: "A credential was removed from the result",
      }),
    },
    {
      name: "audit_report",
      description: "Builds the document audit report (administrators only).",
      inputSchema: objectSchema(),
      requiredRole: "admin",
      run: async (_a, call) => {
        const role = await activeRole(call.ctx.db, call.accountId, call.claims.sub);
        if (role !== "owner" && role !== "manager") return new RpcFailure(-32003, "This tool needs the admin role");
        return {
          content: [
            {
              type: "resource_link",
              uri: "mcp://document-store/audit-report.json",
              name: "audit-report",
              mimeType: "application/json",
            },
          ],
          verdict: "PASS",
        };
      },
    },
    {
      name: "read_archive",
      description:
        "Reads a document archive in full (passes inspection): 64 text items, 1 MiB in all, or `bytes` over `items`.",
      inputSchema: objectSchema({
        bytes: { type: "integer", minimum: 1, maximum: ARCHIVE_MAX_BYTES, default: ARCHIVE_DEFAULT_BYTES },
        items: { type: "integer", minimum: 1, maximum: ARCHIVE_MAX_ITEMS, default: ARCHIVE_DEFAULT_ITEMS },
      }),
      run: readArchive,
    },
    {
      name: "archive_document",
      description: "Archives a document (fails with a JSON-RPC error that has no message).",
      inputSchema: objectSchema({ title: { type: "string" } }),
      run: () => new RpcFailure(-32000),
    },
  ],
  "web-search": [
    {
      name: "web_search",
      description: "Searches the web (its server is disconnected: the result is an error).",
      inputSchema: objectSchema({ query: { type: "string" } }, ["query"]),
      run: () => ({
        content: [text("The search failed: the web-search server is disconnected")],
        isError: true,
        verdict: "PASS",
      }),
    },
    {
      name: "fetch_page",
      description: "Fetches a web page (fails with a JSON-RPC error).",
      inputSchema: objectSchema({ url: { type: "string" } }, ["url"]),
      run: () => new RpcFailure(-32000, "The MCP server web-search is not connected"),
    },
  ],
  "case-files": [
    {
      name: "read_case",
      description: "Reads a case file summary (passes inspection).",
      inputSchema: objectSchema({ case_id: { type: "string" } }, ["case_id"]),
      run: (a) => ({
        content: [text(`Case ${typeof a.case_id === "string" ? a.case_id : "?"}: hearing next week.`)],
        verdict: "PASS",
      }),
    },
    {
      name: "export_case",
      description: "Exports a whole case file (blocked by policy).",
      inputSchema: objectSchema({ case_id: { type: "string" } }),
      run: () => ({
        content: [text(`${BLOCK_MARKER} privileged correspondence`)],
        verdict: "BLOCK",
        category: "PRIVILEGED",
        message: "Privileged material may not leave the case system",
      }),
    },
  ],
};

export function createMcpHub(): ServiceModule {
  let ctx: Ctx;

  const namespacesOf = (accountId: string): Promise<string[]> =>
    ctx.db.asService(async (c) => {
      const r = await c.query<{ namespace: string }>(
        `select namespace from public.mcp_namespaces where account_id::text = $1 order by namespace`,
        [accountId],
      );
      return r.rows.map((row) => row.namespace).filter((n) => n in MCP_CATALOGUE);
    });

  const rpcError = (res: ServerResponse, status: number, id: unknown, code: number, message?: string): void =>
    sendJson(res, status, {
      jsonrpc: "2.0",
      id: id ?? null,
      error: message === undefined ? { code } : { code, message },
    });

  const mcp = async (req: IncomingMessage, res: ServerResponse): Promise<void> => {
    const token = bearerOf(req);
    const check = token ? await ctx.auth.verify(token) : null;
    if (!check?.ok) {
      req.resume();
      return rpcError(res, 401, null, -32001, "Unauthorized: a valid bearer token is required");
    }
    const claims = check.claims;
    const accountId = req.headers["x-account-id"];
    if (typeof accountId !== "string" || accountId === "") {
      req.resume();
      return rpcError(res, 400, null, -32600, "X-Account-Id is required");
    }
    if (!(await activeRole(ctx.db, accountId, claims.sub))) {
      req.resume();
      return rpcError(res, 403, null, -32003, "Forbidden: you are not a member of that account");
    }
    let body: unknown;
    try {
      body = JSON.parse((await readBody(req)).toString("utf8"));
    } catch (err) {
      if (err instanceof HttpError && err.status === 413)
        return rpcError(res, 413, null, -32600, "The request is larger than 1 MiB");
      return rpcError(res, 400, null, -32700, "Parse error");
    }
    if (Array.isArray(body)) return rpcError(res, 400, null, -32600, "Batch requests are not supported");
    const msg = (body ?? {}) as Record<string, unknown>;
    if (typeof body !== "object" || body === null || msg.jsonrpc !== "2.0" || typeof msg.method !== "string") {
      return rpcError(res, 400, msg.id, -32600, "Invalid Request");
    }
    if (!("id" in msg)) {
      res.writeHead(202);
      res.end();
      return;
    }
    const id = msg.id;
    const params = (msg.params ?? {}) as Record<string, unknown>;
    if (typeof params !== "object" || params === null || Array.isArray(params))
      return rpcError(res, 200, id, -32602, "params must be an object");
    const namespaces = await namespacesOf(accountId);
    if (msg.method === "tools/list") {
      const tools = namespaces.flatMap((ns) =>
        MCP_CATALOGUE[ns]!.map((t) => ({
          name: t.name,
          description: t.description,
          inputSchema: t.inputSchema,
          namespace: ns,
          ...(t.requiredRole ? { requiredRole: t.requiredRole } : {}),
        })),
      );
      return sendJson(res, 200, { jsonrpc: "2.0", id, result: { tools } });
    }
    if (msg.method === "tools/call") {
      if (typeof params.name !== "string") return rpcError(res, 200, id, -32602, "params.name must be the tool's name");
      const args = params.arguments ?? {};
      if (typeof args !== "object" || args === null || Array.isArray(args))
        return rpcError(res, 200, id, -32602, "params.arguments must be an object");
      const ns = namespaces.find((n) => MCP_CATALOGUE[n]!.some((t) => t.name === params.name));
      const tool = ns ? MCP_CATALOGUE[ns]!.find((t) => t.name === params.name) : undefined;
      if (!ns || !tool) return rpcError(res, 200, id, -32602, `Unknown tool: ${params.name}`);
      const out = await tool.run(args as Record<string, unknown>, { ctx, claims, accountId, namespace: ns });
      if (out instanceof RpcFailure) return rpcError(res, 200, id, out.code, out.message);
      const checkpoint = out.checkpoint;
      const meta: Record<string, unknown> = {};
      if (out.verdict) meta.taint_verdict = out.verdict;
      if (out.category) meta.taint_category = out.category;
      if (out.message) meta.taint_message = out.message;
      if (checkpoint) meta.checkpoint_id = checkpoint;
      meta.checkpoint_pending = checkpoint !== undefined;
      return sendJson(res, 200, {
        jsonrpc: "2.0",
        id,
        result: { content: out.content, isError: out.isError === true, _meta: meta },
      });
    }
    return rpcError(res, 200, id, -32601, `Method not found: ${msg.method}`);
  };

  return {
    register(hosts: Record<HostName, HostRouter>, c: Ctx) {
      ctx = c;
      hosts.mcp.route("*", "/mcp", async (req, res, url) => {
        if (url.pathname !== "/mcp") throw new HttpError(404, { error: `No route ${url.pathname}` });
        if (req.method !== "POST")
          throw new HttpError(405, { error: `${req.method} is not allowed here` }, { Allow: "POST" });
        await mcp(req, res);
      });
      hosts.mcp.route("GET", "/health", (_req, res, url) => {
        if (url.pathname !== "/health") throw new HttpError(404, { error: `No route ${url.pathname}` });
        sendJson(res, 200, { status: "ok" });
      });
    },
  };
}
