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

const NEEDS_ESCAPE = /["\\\u0000-\u001f\u2028\u2029]/;
function quote(v: string): string {
  return NEEDS_ESCAPE.test(v) ? JSON.stringify(v) : `"${v}"`;
}

function encoderOf(oid: number): Encoder {
  if (JSON_TYPES.has(oid)) return (v) => v;
  if (INTEGER.has(oid)) return (v) => v;
  if (FLOAT.has(oid)) return (v) => (/^-?\d/.test(v) ? v : quote(v));
  if (oid === BOOL) return (v) => (v === "t" ? "true" : "false");
  if (oid === TIMESTAMPTZ) {
    // "2025-01-01 10:00:00.5+00" -> "2025-01-01T10:00:00.5+00:00"
    return (v) => {
      if (v.charCodeAt(10) !== 32) return quote(v); // infinity, BC
      const tail = v.length > 3 && (v[v.length - 3] === "+" || v[v.length - 3] === "-") ? ":00" : "";
      return `"${v.slice(0, 10)}T${v.slice(11)}${tail}"`;
    };
  }
  if (oid === TIMESTAMP) return (v) => (v.charCodeAt(10) === 32 ? `"${v.slice(0, 10)}T${v.slice(11)}"` : quote(v));
  return quote;
}

// The rows (array mode) of the first `width` fields as the text of a JSON array.
export function rowsAsJson(result: QueryResult, width = result.fields.length): string {
  const fields: FieldDef[] = result.fields.slice(0, width);
  const keys = fields.map((f, i) => (i === 0 ? "{" : ",") + JSON.stringify(f.name) + ":");
  const enc = fields.map((f) => encoderOf(f.dataTypeID));
  const rows = result.rows as unknown as (string | null)[][];
  const parts: string[] = new Array(rows.length);
  for (let r = 0; r < rows.length; r++) {
    const row = rows[r]!;
    const cells: string[] = new Array(width);
    for (let i = 0; i < width; i++) {
      const v = row[i];
      cells[i] = keys[i]! + (v === null || v === undefined ? "null" : enc[i]!(v));
    }
    parts[r] = width === 0 ? "{}" : cells.join("") + "}";
  }
  return "[" + parts.join(",") + "]";
}
