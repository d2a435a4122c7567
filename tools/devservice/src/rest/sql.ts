// Builds parameterised SQL from a parsed request. Identifiers come from the
// catalogue only (quoted); every value the request carries is a bound
// parameter.
import type { Catalog, FunctionDef, Relation } from "./catalog.js";
import { apiError } from "./errors.js";
import type { ColumnRef, Condition, LevelOptions, OrderTerm, Query, SelectItem } from "./parse.js";

export function ident(name: string): string {
  return `"${name.replace(/"/g, '""')}"`;
}

export function tableName(rel: Relation): string {
  return `"public".${ident(rel.name)}`;
}

export class Params {
  readonly values: unknown[] = [];
  add(v: unknown): string {
    this.values.push(v);
    return `$${this.values.length}`;
  }
}

export interface Builder {
  catalog: Catalog;
  params: Params;
  query: Query;
  usedLevels: Set<string>;
  aliases: number;
}

export function newBuilder(catalog: Catalog, query: Query): Builder {
  return { catalog, params: new Params(), query, usedLevels: new Set(), aliases: 0 };
}

function undefinedColumn(rel: Relation, column: string) {
  return apiError(400, "42703", `column ${rel.name}.${column} does not exist`);
}

export function columnExpr(b: Builder, rel: Relation, alias: string, ref: ColumnRef): string {
  if (!rel.columns.has(ref.column)) throw undefinedColumn(rel, ref.column);
  let e = `${alias}.${ident(ref.column)}`;
  for (const step of ref.path) {
    const key = /^\d+$/.test(step.key) ? `${b.params.add(Number(step.key))}::int` : `${b.params.add(step.key)}::text`;
    e = `(${e}${step.arrow}${key})`;
  }
  return e;
}

function outputName(ref: ColumnRef): string {
  return ref.path.length > 0 ? ref.path[ref.path.length - 1]!.key : ref.column;
}

export function conditionSql(b: Builder, rel: Relation, alias: string, c: Condition): string {
  if (c.kind === "logic") {
    const parts = c.items.map((i) => conditionSql(b, rel, alias, i));
    const s = `(${parts.join(c.op === "and" ? " AND " : " OR ")})`;
    return c.negate ? `NOT ${s}` : s;
  }
  const e = columnExpr(b, rel, alias, c.ref);
  let s: string;
  const v = c.value;
  switch (c.op) {
    case "eq":
      s = `${e} = ${b.params.add(v)}`;
      break;
    case "neq":
      s = `${e} <> ${b.params.add(v)}`;
      break;
    case "gt":
      s = `${e} > ${b.params.add(v)}`;
      break;
    case "gte":
      s = `${e} >= ${b.params.add(v)}`;
      break;
    case "lt":
      s = `${e} < ${b.params.add(v)}`;
      break;
    case "lte":
      s = `${e} <= ${b.params.add(v)}`;
      break;
    case "like":
      s = `${e} LIKE ${b.params.add(String(v).replace(/\*/g, "%"))}`;
      break;
    case "ilike":
      s = `${e} ILIKE ${b.params.add(String(v).replace(/\*/g, "%"))}`;
      break;
    case "in":
      s = `${e} = ANY(${b.params.add(v)})`;
      break;
    case "is": {
      const w = String(v).toLowerCase();
      s = `${e} IS ${w === "not_null" ? "NOT NULL" : w.toUpperCase()}`;
      break;
    }
  }
  return c.negate ? `NOT (${s})` : s;
}

function orderSql(b: Builder, rel: Relation, alias: string, order: OrderTerm[]): string {
  return order
    .map(
      (o) =>
        `${columnExpr(b, rel, alias, o.ref)} ${o.descending ? "DESC" : "ASC"}${o.nulls ? ` NULLS ${o.nulls.toUpperCase()}` : ""}`,
    )
    .join(", ");
}

interface Relationship {
  child: Relation;
  many: boolean;
  on: (parentAlias: string, childAlias: string) => string;
}

function relationship(b: Builder, parent: Relation, name: string, hint: string | undefined): Relationship {
  const child = b.catalog.relations.get(name);
  const notFound = () =>
    apiError(
      400,
      "PGRST200",
      `Could not find a relationship between '${parent.name}' and '${name}' in the schema cache`,
      null,
      "Perhaps you meant a different table or a foreign key column.",
    );
  if (!child) throw notFound();
  const found: Relationship[] = [];
  const matches = (fk: { name: string; columns: string[] }) =>
    hint === undefined || fk.name === hint || (fk.columns.length === 1 && fk.columns[0] === hint);
  for (const fk of parent.foreignKeys) {
    if (fk.refTable !== child.name || !matches(fk)) continue;
    found.push({
      child,
      many: false,
      on: (pa, ca) =>
        fk.columns.map((col, i) => `${ca}.${ident(fk.refColumns[i]!)} = ${pa}.${ident(col)}`).join(" AND "),
    });
  }
  for (const fk of child.foreignKeys) {
    if (fk.refTable !== parent.name || !matches(fk) || parent.name === child.name) continue;
    found.push({
      child,
      many: true,
      on: (pa, ca) =>
        fk.columns.map((col, i) => `${ca}.${ident(col)} = ${pa}.${ident(fk.refColumns[i]!)}`).join(" AND "),
    });
  }
  if (found.length === 0) throw notFound();
  if (found.length > 1) {
    throw apiError(
      300,
      "PGRST201",
      `Could not embed because more than one relationship was found for '${parent.name}' and '${name}'`,
      null,
      `Try changing '${name}' to one of its foreign keys, e.g. '${name}!<foreign key>'.`,
    );
  }
  return found[0]!;
}

export interface LevelParts {
  selectList: string;
  from: string;
  joins: string;
  where: string;
  tail: string; // ORDER BY / LIMIT / OFFSET
}

// One level of a read: its columns, embedded resources (lateral joins),
// conditions, order and paging.
export function levelParts(
  b: Builder,
  rel: Relation,
  from: string,
  alias: string,
  items: SelectItem[] | null,
  path: string,
  extraWhere: string[] = [],
  own: { paging: boolean; conditions: boolean } = { paging: true, conditions: true },
): LevelParts {
  b.usedLevels.add(path);
  const options: LevelOptions = b.query.levels.get(path) ?? { conditions: [] };
  const list = items === null || (items.length === 0 && path === "") ? [{ kind: "star" } as SelectItem] : items;
  const cols: string[] = [];
  const joins: string[] = [];
  for (const item of list) {
    if (item.kind === "star") {
      for (const c of rel.columnOrder) cols.push(`${alias}.${ident(c)}`);
    } else if (item.kind === "column") {
      let e = columnExpr(b, rel, alias, item.ref);
      if (item.cast) e = `CAST(${e} AS ${item.cast})`;
      cols.push(`${e} AS ${ident(item.alias ?? outputName(item.ref))}`);
    } else {
      const rs = relationship(b, rel, item.name, item.hint);
      const childAlias = `t${++b.aliases}`;
      const joinAlias = `e${b.aliases}`;
      const childPath = path === "" ? (item.alias ?? item.name) : `${path}.${item.alias ?? item.name}`;
      const child = levelParts(b, rs.child, tableName(rs.child), childAlias, item.items, childPath, [
        rs.on(alias, childAlias),
      ]);
      const childSql = `SELECT ${child.selectList} FROM ${child.from} AS ${childAlias} ${child.joins} WHERE ${child.where} ${child.tail}`;
      let lateral: string;
      if (rs.many) {
        lateral = `SELECT coalesce(json_agg(_x), '[]'::json) AS j FROM (${childSql}) _x${item.inner ? " HAVING count(*) > 0" : ""}`;
      } else {
        lateral = `SELECT row_to_json(_x) AS j FROM (${childSql}) _x`;
      }
      joins.push(`${item.inner ? "INNER" : "LEFT"} JOIN LATERAL (${lateral}) AS ${joinAlias} ON TRUE`);
      cols.push(`${joinAlias}.j AS ${ident(item.alias ?? item.name)}`);
    }
  }
  const where = [
    ...extraWhere,
    ...(own.conditions ? options.conditions.map((c) => conditionSql(b, rel, alias, c)) : []),
  ];
  let tail = "";
  if (options.order && options.order.length > 0) tail += ` ORDER BY ${orderSql(b, rel, alias, options.order)}`;
  if (own.paging && options.limit !== undefined) tail += ` LIMIT ${b.params.add(options.limit)}::bigint`;
  if (own.paging && options.offset !== undefined) tail += ` OFFSET ${b.params.add(options.offset)}::bigint`;
  return {
    selectList: cols.length > 0 ? cols.join(", ") : "",
    from,
    joins: joins.join(" "),
    where: where.length > 0 ? where.join(" AND ") : "TRUE",
    tail,
  };
}

// Filters given for embedded resources that the select does not name.
export function checkLevelsUsed(b: Builder): void {
  for (const path of b.query.levels.keys()) {
    if (path !== "" && !b.usedLevels.has(path)) {
      throw apiError(
        400,
        "PGRST108",
        `'${path}' is not an embedded resource in this request`,
        null,
        `Verify that '${path}' is included in the 'select' query parameter.`,
      );
    }
  }
}

// The rows of _r as the text of a JSON array (cheaper than json_agg's json value).
const ROWS_AS_TEXT = `'[' || coalesce(string_agg(row_to_json(_r)::text, ','), '') || ']'`;

// A read: the selected columns of the matching rows; with `total`, one more
// column (the last) holding the number of all matching rows (without limit
// and offset).
export function readSql(b: Builder, rel: Relation, from: string, opts: { total: boolean }): string {
  const top = levelParts(b, rel, from, "t0", b.query.select, "");
  checkLevelsUsed(b);
  const columns = [top.selectList, opts.total ? `(${countOf(top)})::int AS "pgrst_total"` : ""]
    .filter((x) => x !== "")
    .join(", ");
  return `SELECT ${columns} FROM ${top.from} AS t0 ${top.joins} WHERE ${top.where} ${top.tail}`;
}

// The number of all matching rows only.
export function countSql(b: Builder, rel: Relation, from: string): string {
  // Limit and offset do not bound a count (and must not bind parameters it does not use).
  const top = levelParts(b, rel, from, "t0", b.query.select, "", [], { paging: false, conditions: true });
  checkLevelsUsed(b);
  return `SELECT (${countOf(top)})::int AS total`;
}

function countOf(top: LevelParts): string {
  return `SELECT count(*) FROM ${top.from} AS t0 ${top.joins} WHERE ${top.where}`;
}

// The rows a mutation returned, shaped by the select.
export function returningSql(b: Builder, rel: Relation, mutation: string, single = false): string {
  // The mutation applied the top level's conditions already.
  const top = levelParts(b, rel, "pgrst_source", "t0", b.query.select, "", [], { paging: false, conditions: false });
  checkLevelsUsed(b);
  return `WITH pgrst_source AS (${mutation} RETURNING t0.*) SELECT ${ROWS_AS_TEXT} AS body, ${single ? "app.require_single(count(*)::int)" : "count(*)::int"} AS n FROM (SELECT ${top.selectList} FROM pgrst_source AS t0 ${top.joins} ${top.tail}) _r`;
}

function checkWriteColumns(rel: Relation, columns: string[]): void {
  for (const c of columns) {
    if (!rel.columns.has(c)) {
      throw apiError(400, "PGRST204", `Could not find the '${c}' column of '${rel.name}' in the schema cache`);
    }
  }
}

function cellValue(v: unknown): unknown {
  if (v === null || v === undefined) return null;
  if (typeof v === "object") return JSON.stringify(v);
  return typeof v === "string" ? v : String(v);
}

export type Row = Record<string, unknown>;

export function insertSql(
  b: Builder,
  rel: Relation,
  rows: Row[],
  columns: string[],
  opts: { onConflict?: string[]; resolution?: "merge" | "ignore"; missingDefault: boolean },
): string {
  checkWriteColumns(rel, columns);
  const table = `${tableName(rel)} AS t0`;
  const cols = columns.map(ident).join(", ");
  let sql: string;
  if (columns.length === 0) {
    sql = `INSERT INTO ${table} DEFAULT VALUES`;
    if (rows.length !== 1) throw apiError(400, "PGRST102", "Bulk insert of empty objects is not supported");
  } else if (opts.missingDefault) {
    const tuples = rows.map(
      (r) =>
        `(${columns.map((c) => (Object.prototype.hasOwnProperty.call(r, c) ? b.params.add(cellValue(r[c])) : "DEFAULT")).join(", ")})`,
    );
    sql = `INSERT INTO ${table} (${cols}) VALUES ${tuples.join(", ")}`;
  } else {
    sql = `INSERT INTO ${table} (${cols}) SELECT ${cols} FROM json_populate_recordset(NULL::${tableName(rel)}, ${b.params.add(JSON.stringify(rows))}::json)`;
  }
  if (opts.resolution) {
    const target = opts.onConflict ?? rel.primaryKey;
    checkWriteColumns(rel, target);
    if (target.length === 0) throw apiError(400, "PGRST100", `'${rel.name}' has no primary key for on_conflict`);
    const updates = columns.filter((c) => !target.includes(c));
    if (opts.resolution === "ignore") sql += ` ON CONFLICT (${target.map(ident).join(", ")}) DO NOTHING`;
    else {
      const sets = (updates.length > 0 ? updates : [target[0]!]).map((c) => `${ident(c)} = EXCLUDED.${ident(c)}`);
      sql += ` ON CONFLICT (${target.map(ident).join(", ")}) DO UPDATE SET ${sets.join(", ")}`;
    }
  }
  return sql;
}

export function updateSql(b: Builder, rel: Relation, body: Row): string {
  const columns = Object.keys(body);
  checkWriteColumns(rel, columns);
  const where = whereOnly(b, rel);
  const sets = columns.map((c) => `${ident(c)} = (_p._v).${ident(c)}`).join(", ");
  return `UPDATE ${tableName(rel)} AS t0 SET ${sets} FROM (SELECT json_populate_record(NULL::${tableName(rel)}, ${b.params.add(JSON.stringify(body))}::json) AS _v) AS _p WHERE ${where}`;
}

export function deleteSql(b: Builder, rel: Relation): string {
  return `DELETE FROM ${tableName(rel)} AS t0 WHERE ${whereOnly(b, rel)}`;
}

function whereOnly(b: Builder, rel: Relation): string {
  for (const path of b.query.levels.keys()) {
    if (path !== "") throw apiError(400, "PGRST108", `'${path}' is not an embedded resource in this request`);
  }
  const options = b.query.levels.get("") ?? { conditions: [] };
  const parts = options.conditions.map((c) => conditionSql(b, rel, "t0", c));
  return parts.length > 0 ? parts.join(" AND ") : "TRUE";
}

// The call of a procedure with named arguments, each cast to its declared type.
export function callSql(b: Builder, fn: FunctionDef, args: Row): string {
  const parts = fn.args
    .filter((a) => Object.prototype.hasOwnProperty.call(args, a.name))
    .map((a) => {
      const v = args[a.name];
      const value =
        v === null || v === undefined
          ? null
          : a.type === "json" || a.type === "jsonb"
            ? JSON.stringify(v)
            : cellValue(v);
      return `${ident(a.name)} := ${b.params.add(value)}::${a.type}`;
    });
  return `"public".${ident(fn.name)}(${parts.join(", ")})`;
}

// Picks the overload whose named arguments fit the body's keys.
export function pickFunction(catalog: Catalog, name: string, keys: string[]): FunctionDef {
  const candidates = catalog.functions.get(name) ?? [];
  const fit = candidates.filter(
    (f) =>
      keys.every((k) => f.args.some((a) => a.name === k)) && f.args.every((a) => a.hasDefault || keys.includes(a.name)),
  );
  if (fit.length === 0) {
    const shown = keys.length > 0 ? `with parameters ${keys.join(", ")}` : "without parameters";
    throw apiError(
      404,
      "PGRST202",
      `Could not find the function public.${name}(${keys.join(", ")}) in the schema cache`,
      `Searched for the function public.${name} ${shown} or with a single unnamed json/jsonb parameter, but no matches were found in the schema cache.`,
      null,
    );
  }
  return fit[0]!;
}
