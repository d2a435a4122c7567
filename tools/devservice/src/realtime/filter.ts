// Row filters of postgres_changes bindings, as realtime accepts them:
// "column=op.value" with op one of eq, neq, lt, lte, gt, gte, in ("in.(a,b)").
import { quoteIdent } from "./catalogue.js";

const OPERATORS = { eq: "=", neq: "<>", lt: "<", lte: "<=", gt: ">", gte: ">=" } as const;
type Op = keyof typeof OPERATORS | "in";

export interface RowFilter {
  column: string;
  op: Op;
  value: string | string[];
}

function unquote(item: string): string {
  const t = item.trim();
  return t.length >= 2 && t.startsWith('"') && t.endsWith('"') ? t.slice(1, -1).replace(/\\(.)/g, "$1") : t;
}

// null when the text is not a filter of that form.
export function parseFilter(text: string): RowFilter | null {
  const m = /^([^=]+)=([a-z]+)\.(.*)$/s.exec(text);
  if (!m) return null;
  const [, column, op, raw] = m as unknown as [string, string, string, string];
  if (op === "in") {
    const list = /^\((.*)\)$/s.exec(raw);
    if (!list) return null;
    const items = list[1]!.length === 0 ? [] : list[1]!.split(",").map(unquote);
    return { column: column.trim(), op: "in", value: items };
  }
  if (!(op in OPERATORS)) return null;
  return { column: column.trim(), op: op as Op, value: raw };
}

// The filter as SQL over `alias`, its value bound as parameter `$n`; the
// engine gives the parameter the column's type.
export function filterSql(f: RowFilter, alias: string, n: number): string {
  const col = `${alias}.${quoteIdent(f.column)}`;
  if (f.op === "in") return `coalesce(${col} = any($${n}), false)`;
  return `coalesce(${col} ${OPERATORS[f.op]} $${n}, false)`;
}
