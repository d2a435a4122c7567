// The file-inspection gateway's host: POST /analyse with a multipart part
// "file" and a bearer. Every file passes, unless a line of it reads
// "HS-VERDICT: <PASS|WARN|SANITISE|BLOCK>": then that verdict is answered.
// SANITISE gives the file's text with each marker line replaced as
// `sanitised_content`; BLOCK and WARN name the rule.
import type { IncomingMessage, ServerResponse } from "node:http";
import { bearerOf, FILE_BODY_LIMIT, HttpError, sendJson } from "../http.js";
import type { Ctx, HostName, HostRouter, ServiceModule } from "../types.js";
import { readFilePart } from "./multipart.js";

export const VERDICT_MARKER = /^[ \t]*HS-VERDICT:[ \t]*(PASS|WARN|SANITISE|BLOCK)[ \t]*\r?$/m;
export const SANITISED_LINE = "[removed by the development gateway]";
export const RULES = {
  WARN: "dev-marker-warn",
  SANITISE: "dev-marker-sanitise",
  BLOCK: "dev-marker-block",
} as const;

export function analyse(data: Buffer): { verdict: string; rule?: string; sanitised_content?: string } {
  const text = data.toString("utf8");
  const m = VERDICT_MARKER.exec(text);
  const verdict = (m?.[1] ?? "PASS") as "PASS" | "WARN" | "SANITISE" | "BLOCK";
  if (verdict === "PASS") return { verdict };
  if (verdict === "SANITISE") {
    const sanitised = text.replace(new RegExp(VERDICT_MARKER.source, "gm"), SANITISED_LINE);
    return { verdict, rule: RULES.SANITISE, sanitised_content: sanitised };
  }
  return { verdict, rule: RULES[verdict] };
}

export function createGateway(): ServiceModule {
  let ctx: Ctx;
  const handle = async (req: IncomingMessage, res: ServerResponse): Promise<void> => {
    const token = bearerOf(req);
    const check = token ? await ctx.auth.verify(token) : null;
    if (!check?.ok) {
      req.resume();
      throw new HttpError(401, { error: "A valid bearer token is required" });
    }
    const part = await readFilePart(req, "file", FILE_BODY_LIMIT);
    if (part.kind === "too-large") throw new HttpError(413, { error: "The file is larger than 10 MiB" });
    if (part.kind === "not-multipart")
      throw new HttpError(400, { error: 'The body must be multipart/form-data with a part named "file"' });
    if (part.kind === "missing") throw new HttpError(400, { error: 'No part named "file"' });
    if (part.kind === "malformed") throw new HttpError(400, { error: `The form cannot be read: ${part.message}` });
    sendJson(res, 200, analyse(part.file.data));
  };
  return {
    register(hosts: Record<HostName, HostRouter>, c: Ctx) {
      ctx = c;
      hosts.gateway.route("*", "/analyse", async (req, res, url) => {
        if (url.pathname !== "/analyse") throw new HttpError(404, { error: `No route ${url.pathname}` });
        if (req.method !== "POST")
          throw new HttpError(405, { error: `${req.method} is not allowed here` }, { Allow: "POST" });
        await handle(req, res);
      });
    },
  };
}
