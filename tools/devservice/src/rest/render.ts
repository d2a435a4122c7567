// Rows as the data API answers them: the engine's text of each value turned
// into JSON in the form PostgREST gives (timestamps as ISO 8601 with "T" and a
// "+00:00" offset, numbers as numbers, json and jsonb spliced as they are).
import type { FieldDef, QueryArrayConfig, QueryConfig, QueryResult } from "pg";

// Every value stays the engine's text.
export const RAW_TYPES = { getTypeParser: () => (v: string) => v } as unknown as QueryConfig["types"];

export function rawQuery(text: string, values: unknown[]): QueryArrayConfig {
  return { text, values, rowMode: "array", types: RAW_TYPES };
}

const INTEGER = new Set([20, 21, 23, 26]);
const FLOAT = new Set([700, 701, 1700]);
const JSON_TYPES = new Set([114, 3802]);
const TIMESTAMPTZ = 1184;
const TIMESTAMP = 1114;
const BOOL = 16;

type Decoder = (v: string) => unknown;

function decoderOf(oid: number): Decoder | null {
  if (JSON_TYPES.has(oid)) return (v) => JSON.parse(v);
  if (INTEGER.has(oid)) return (v) => Number(v);
  if (FLOAT.has(oid)) return (v) => (/^-?\d/.test(v) ? Number(v) : v);
  if (oid === BOOL) return (v) => v === "t";
  if (oid === TIMESTAMPTZ) {
    // "2025-01-01 10:00:00.5+00" -> "2025-01-01T10:00:00.5+00:00"
    return (v) => {
      if (v.charCodeAt(10) !== 32) return v; // infinity, BC
      const tail = v.length > 3 && (v[v.length - 3] === "+" || v[v.length - 3] === "-") ? ":00" : "";
      return `${v.slice(0, 10)}T${v.slice(11)}${tail}`;
    };
  }
  if (oid === TIMESTAMP) return (v) => (v.charCodeAt(10) === 32 ? `${v.slice(0, 10)}T${v.slice(11)}` : v);
  return null; // text as it is
}

// The rows (array mode) of the first `width` fields as the text of a JSON
// array. Plain objects and one JSON.stringify: much faster than assembling
// the text piece by piece.
export function rowsAsJson(result: QueryResult, width = result.fields.length): string {
  const fields: FieldDef[] = result.fields.slice(0, width);
  const names = fields.map((f) => f.name);
  const decoders = fields.map((f) => decoderOf(f.dataTypeID));
  const rows = result.rows as unknown as (string | null)[][];
  const out: Record<string, unknown>[] = new Array(rows.length);
  for (let r = 0; r < rows.length; r++) {
    const row = rows[r]!;
    const o: Record<string, unknown> = {};
    for (let i = 0; i < width; i++) {
      const v = row[i];
      const d = decoders[i];
      o[names[i]!] = v === null || v === undefined ? null : d ? d(v) : v;
    }
    out[r] = o;
  }
  return JSON.stringify(out);
}
