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

type Encoder = (v: string) => string;

function encoderOf(oid: number): Encoder {
  if (JSON_TYPES.has(oid)) return (v) => v;
  if (INTEGER.has(oid)) return (v) => v;
  if (FLOAT.has(oid)) return (v) => (/^-?\d/.test(v) ? v : JSON.stringify(v));
  if (oid === BOOL) return (v) => (v === "t" ? "true" : "false");
  if (oid === TIMESTAMPTZ) {
    return (v) => {
      let s = v.replace(" ", "T");
      if (/[+-]\d\d$/.test(s)) s += ":00";
      return JSON.stringify(s);
    };
  }
  if (oid === TIMESTAMP) return (v) => JSON.stringify(v.replace(" ", "T"));
  return (v) => JSON.stringify(v);
}

// The rows (array mode) of the first `width` fields as the text of a JSON array.
export function rowsAsJson(result: QueryResult, width = result.fields.length): string {
  const fields: FieldDef[] = result.fields.slice(0, width);
  const keys = fields.map((f) => JSON.stringify(f.name));
  const enc = fields.map((f) => encoderOf(f.dataTypeID));
  const out: string[] = [];
  for (const row of result.rows as unknown as (string | null)[][]) {
    let s = "{";
    for (let i = 0; i < width; i++) {
      const v = row[i];
      if (i > 0) s += ",";
      s += keys[i] + ":" + (v === null || v === undefined ? "null" : enc[i]!(v));
    }
    out.push(s + "}");
  }
  return "[" + out.join(",") + "]";
}
