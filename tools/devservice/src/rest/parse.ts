// The query grammar of the data API (what the data-API client sends): select
// lists with embeds, filters, and/or trees, order, limit and offset. Parsing
// only: names are checked against the catalogue when the SQL is built.
import { ApiError } from "./errors.js";

export interface JsonStep {
  arrow: "->" | "->>";
  key: string;
}

// A column, optionally a JSON path into it ("content->>plaintext").
export interface ColumnRef {
  column: string;
  path: JsonStep[];
}

export type SelectItem =
  | { kind: "star" }
  | { kind: "column"; ref: ColumnRef; alias?: string; cast?: string }
  | { kind: "embed"; name: string; alias?: string; hint?: string; inner: boolean; items: SelectItem[] };

export type Operator = "eq" | "neq" | "gt" | "gte" | "lt" | "lte" | "like" | "ilike" | "is" | "in";

export type Condition =
  | { kind: "filter"; ref: ColumnRef; op: Operator; negate: boolean; value: string | string[] }
  | { kind: "logic"; op: "and" | "or"; negate: boolean; items: Condition[] };

export interface OrderTerm {
  ref: ColumnRef;
  descending: boolean;
  nulls?: "first" | "last";
}

// Conditions, order and paging of one level: the top level ([]), or an
// embedded resource by its path of names/aliases.
export interface LevelOptions {
  conditions: Condition[];
  order?: OrderTerm[];
  limit?: number;
  offset?: number;
}

export interface Query {
  select: SelectItem[] | null;
  levels: Map<string, LevelOptions>; // key: embed path joined by "."; "" is the top level
  onConflict?: string[];
  columns?: string[];
}

const IDENT = /^[A-Za-z_][A-Za-z0-9_]*$/;
const OPERATORS = new Set<Operator>(["eq", "neq", "gt", "gte", "lt", "lte", "like", "ilike", "is", "in"]);
const CASTS = new Set([
  "text",
  "integer",
  "int",
  "int4",
  "int8",
  "bigint",
  "smallint",
  "numeric",
  "float",
  "float8",
  "double precision",
  "real",
  "boolean",
  "bool",
  "json",
  "jsonb",
  "uuid",
  "date",
  "timestamptz",
  "timestamp",
  "time",
]);

function grammar(message: string, details: string | null = null): ApiError {
  return new ApiError(400, { code: "PGRST100", message, details, hint: null });
}

export function isIdent(s: string): boolean {
  return IDENT.test(s);
}

// Splits at top-level commas, keeping parentheses and double-quoted text whole.
export function splitTopLevel(s: string): string[] {
  const out: string[] = [];
  let depth = 0;
  let quoted = false;
  let cur = "";
  for (let i = 0; i < s.length; i++) {
    const ch = s[i]!;
    if (quoted) {
      cur += ch;
      if (ch === "\\" && i + 1 < s.length) cur += s[++i];
      else if (ch === '"') quoted = false;
      continue;
    }
    if (ch === '"') quoted = true;
    else if (ch === "(") depth++;
    else if (ch === ")") {
      depth--;
      if (depth < 0) throw grammar(`unexpected ")" in "${s}"`);
    } else if (ch === "," && depth === 0) {
      out.push(cur);
      cur = "";
      continue;
    }
    cur += ch;
  }
  if (depth !== 0 || quoted) throw grammar(`unbalanced parentheses or quotes in "${s}"`);
  out.push(cur);
  return out;
}

function unquote(v: string): string {
  if (v.length >= 2 && v.startsWith('"') && v.endsWith('"')) return v.slice(1, -1).replace(/\\(.)/g, "$1");
  return v;
}

// "col", "col->a->>b"
export function parseColumnRef(s: string): ColumnRef {
  const parts = s.split(/(->>?)/);
  const column = parts[0]!;
  if (!isIdent(column)) throw grammar(`"${s}" is not a column`);
  const path: JsonStep[] = [];
  for (let i = 1; i < parts.length; i += 2) {
    const key = parts[i + 1] ?? "";
    if (key === "" || /[,()"]/.test(key)) throw grammar(`"${s}" is not a column`);
    path.push({ arrow: parts[i] as "->" | "->>", key });
  }
  return { column, path };
}

export function parseSelect(s: string): SelectItem[] {
  if (s.trim() === "") return [];
  return splitTopLevel(s).map((raw) => parseSelectItem(raw.trim()));
}

function parseSelectItem(raw: string): SelectItem {
  if (raw === "*") return { kind: "star" };
  if (raw === "") throw grammar("empty item in select");
  const open = raw.indexOf("(");
  if (open >= 0) {
    if (!raw.endsWith(")")) throw grammar(`"${raw}" is not an embedded resource`);
    let head = raw.slice(0, open);
    const inside = raw.slice(open + 1, -1);
    let alias: string | undefined;
    const colon = head.indexOf(":");
    if (colon >= 0) {
      alias = head.slice(0, colon);
      head = head.slice(colon + 1);
      if (!isIdent(alias)) throw grammar(`bad alias "${alias}"`);
    }
    const parts = head.split("!");
    const name = parts[0]!;
    if (!isIdent(name)) throw grammar(`"${name}" is not a resource name`);
    let inner = false;
    let hint: string | undefined;
    for (const p of parts.slice(1)) {
      if (p === "inner") inner = true;
      else if (p === "left") inner = false;
      else if (isIdent(p) && hint === undefined) hint = p;
      else throw grammar(`bad embed modifier "!${p}"`);
    }
    return { kind: "embed", name, alias, hint, inner, items: parseSelect(inside) };
  }
  let body = raw;
  let alias: string | undefined;
  const am = /^([A-Za-z_][A-Za-z0-9_]*):(?!:)(.*)$/.exec(body);
  if (am) {
    alias = am[1];
    body = am[2]!;
  }
  let cast: string | undefined;
  const ci = body.indexOf("::");
  if (ci >= 0) {
    cast = body.slice(ci + 2).toLowerCase();
    body = body.slice(0, ci);
    if (!CASTS.has(cast)) throw grammar(`unsupported cast "::${cast}"`);
  }
  return { kind: "column", ref: parseColumnRef(body), alias, cast };
}

// "eq.5", "not.in.(a,b)", "is.null"
export function parseFilterValue(ref: ColumnRef, raw: string): Condition {
  let negate = false;
  let rest = raw;
  if (rest.startsWith("not.")) {
    negate = true;
    rest = rest.slice(4);
  }
  const dot = rest.indexOf(".");
  if (dot < 0) throw grammar(`"${raw}" is not a filter (operator.value)`, `filter on ${ref.column}`);
  const op = rest.slice(0, dot) as Operator;
  const value = rest.slice(dot + 1);
  if (!OPERATORS.has(op)) throw grammar(`unknown operator "${op}"`, `filter on ${ref.column}`);
  if (op === "in") {
    if (!value.startsWith("(") || !value.endsWith(")"))
      throw grammar(`"in" needs a list in parentheses, got "${value}"`);
    const inner = value.slice(1, -1);
    const list = inner.trim() === "" ? [] : splitTopLevel(inner).map((v) => unquote(v.trim()));
    return { kind: "filter", ref, op, negate, value: list };
  }
  if (op === "is" && !["null", "not_null", "true", "false", "unknown"].includes(value.toLowerCase())) {
    throw grammar(`"is" takes null, not_null, true, false or unknown, got "${value}"`);
  }
  return { kind: "filter", ref, op, negate, value: unquote(value) };
}

// "(a.eq.1,and(b.gt.2,c.is.null))"
export function parseLogic(op: "and" | "or", negate: boolean, raw: string): Condition {
  if (!raw.startsWith("(") || !raw.endsWith(")")) throw grammar(`"${op}" needs a list in parentheses`);
  const items = splitTopLevel(raw.slice(1, -1)).map((part) => parseLogicItem(part.trim()));
  if (items.length === 0) throw grammar(`empty "${op}"`);
  return { kind: "logic", op, negate, items };
}

function parseLogicItem(raw: string): Condition {
  const lm = /^(not\.)?(and|or)(\(.*\))$/s.exec(raw);
  if (lm) return parseLogic(lm[2] as "and" | "or", lm[1] !== undefined, lm[3]!);
  const m = /^([A-Za-z_][A-Za-z0-9_]*(?:->>?[^.,()]+)*)\.(.+)$/s.exec(raw);
  if (!m) throw grammar(`"${raw}" is not a condition`);
  return parseFilterValue(parseColumnRef(m[1]!), m[2]!);
}

export function parseOrder(raw: string): OrderTerm[] {
  return splitTopLevel(raw).map((item) => {
    const parts = item.trim().split(".");
    const terms: OrderTerm = { ref: parseColumnRef(parts[0]!), descending: false };
    for (const p of parts.slice(1)) {
      if (p === "asc") terms.descending = false;
      else if (p === "desc") terms.descending = true;
      else if (p === "nullsfirst") terms.nulls = "first";
      else if (p === "nullslast") terms.nulls = "last";
      else throw grammar(`bad order modifier ".${p}" in "${item}"`);
    }
    return terms;
  });
}

function parseCount(name: string, raw: string): number {
  if (!/^\d{1,9}$/.test(raw)) throw grammar(`"${name}" must be a whole number, got "${raw}"`);
  return Number(raw);
}

function parseColumnList(raw: string, what: string): string[] {
  const list = raw.split(",").map((c) => unquote(c.trim()));
  for (const c of list) if (!isIdent(c)) throw grammar(`"${c}" is not a column name in ${what}`);
  return list;
}

const RESERVED = new Set(["select", "order", "limit", "offset", "on_conflict", "columns", "or", "and"]);

// Reads the whole query string of a table or procedure request.
export function parseQuery(params: URLSearchParams): Query {
  const q: Query = { select: null, levels: new Map([["", { conditions: [] }]]) };
  const level = (path: string): LevelOptions => {
    let l = q.levels.get(path);
    if (!l) {
      l = { conditions: [] };
      q.levels.set(path, l);
    }
    return l;
  };
  for (const [key, value] of params) {
    if (key === "select") {
      q.select = parseSelect(value);
      continue;
    }
    if (key === "on_conflict") {
      q.onConflict = parseColumnList(value, "on_conflict");
      continue;
    }
    if (key === "columns") {
      q.columns = parseColumnList(value, "columns");
      continue;
    }
    // "path.to.embed.last" where last is a column, a reserved word, "not.or" ...
    const segs = key.split(".");
    const last = segs.pop()!;
    let negateLogic = false;
    if ((last === "or" || last === "and") && segs[segs.length - 1] === "not") {
      segs.pop();
      negateLogic = true;
    }
    // a JSON path may hold no dots, but a column filter on "a->b" arrives whole
    if (segs.some((s) => !isIdent(s))) throw grammar(`"${key}" is not a filter`);
    const path = segs.join(".");
    if (last === "or" || last === "and") {
      level(path).conditions.push(parseLogic(last, negateLogic, value));
    } else if (last === "order") {
      level(path).order = parseOrder(value);
    } else if (last === "limit") {
      level(path).limit = parseCount("limit", value);
    } else if (last === "offset") {
      level(path).offset = parseCount("offset", value);
    } else {
      if (RESERVED.has(last)) throw grammar(`"${key}" is not a filter`);
      level(path).conditions.push(parseFilterValue(parseColumnRef(last), value));
    }
  }
  return q;
}
