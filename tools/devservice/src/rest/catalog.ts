// What the data API exposes: the tables, views and functions of schema
// public, read from the engine's catalogue once at start. Every identifier of
// a request is looked up here before it reaches SQL.
import type { PoolClient } from "pg";

export interface Column {
  name: string;
  // format_type(): usable as a cast target.
  type: string;
  nullable: boolean;
  hasDefault: boolean;
}

export interface ForeignKey {
  name: string;
  table: string;
  columns: string[];
  refTable: string;
  refColumns: string[];
}

export interface Relation {
  name: string;
  kind: "table" | "view" | "function";
  columns: Map<string, Column>;
  columnOrder: string[];
  primaryKey: string[];
  foreignKeys: ForeignKey[];
}

export interface FunctionArg {
  name: string;
  type: string;
  hasDefault: boolean;
}

export interface FunctionDef {
  name: string;
  args: FunctionArg[];
  returnsSet: boolean;
  // void; scalar (one value, json included); rows (a table or composite type).
  returns: "void" | "scalar" | "rows";
  // Result columns when `returns` is "rows".
  result?: Relation;
}

export class Catalog {
  constructor(
    readonly relations: Map<string, Relation>,
    readonly functions: Map<string, FunctionDef[]>,
  ) {}

  static async load(c: PoolClient): Promise<Catalog> {
    const relations = new Map<string, Relation>();
    const cols = await c.query<{
      rel: string;
      kind: string;
      col: string;
      type: string;
      nullable: boolean;
      has_default: boolean;
    }>(
      `select cl.relname as rel, cl.relkind::text as kind, a.attname as col, format_type(a.atttypid, a.atttypmod) as type,
              not a.attnotnull as nullable, a.atthasdef as has_default
       from pg_class cl
       join pg_namespace n on n.oid = cl.relnamespace
       join pg_attribute a on a.attrelid = cl.oid and a.attnum > 0 and not a.attisdropped
       where n.nspname = 'public' and cl.relkind in ('r', 'v', 'm', 'p')
       order by cl.relname, a.attnum`,
    );
    for (const r of cols.rows) {
      let rel = relations.get(r.rel);
      if (!rel) {
        rel = {
          name: r.rel,
          kind: r.kind === "v" || r.kind === "m" ? "view" : "table",
          columns: new Map(),
          columnOrder: [],
          primaryKey: [],
          foreignKeys: [],
        };
        relations.set(r.rel, rel);
      }
      rel.columns.set(r.col, { name: r.col, type: r.type, nullable: r.nullable, hasDefault: r.has_default });
      rel.columnOrder.push(r.col);
    }
    const cons = await c.query<{
      name: string;
      type: string;
      rel: string;
      ref: string | null;
      cols: string[];
      ref_cols: string[] | null;
    }>(
      `select con.conname as name, con.contype::text as type, cl.relname as rel, rc.relname as ref,
              array(select a.attname::text from unnest(con.conkey) with ordinality k(n, i)
                    join pg_attribute a on a.attrelid = con.conrelid and a.attnum = k.n order by k.i) as cols,
              case when con.contype = 'f' then
                array(select a.attname::text from unnest(con.confkey) with ordinality k(n, i)
                      join pg_attribute a on a.attrelid = con.confrelid and a.attnum = k.n order by k.i) end as ref_cols
       from pg_constraint con
       join pg_class cl on cl.oid = con.conrelid
       join pg_namespace n on n.oid = cl.relnamespace
       left join pg_class rc on rc.oid = con.confrelid
       left join pg_namespace rn on rn.oid = rc.relnamespace
       where n.nspname = 'public' and con.contype in ('p', 'f') and (con.contype = 'p' or rn.nspname = 'public')
       order by con.conname`,
    );
    for (const r of cons.rows) {
      const rel = relations.get(r.rel);
      if (!rel) continue;
      if (r.type === "p") rel.primaryKey = r.cols;
      else
        rel.foreignKeys.push({
          name: r.name,
          table: r.rel,
          columns: r.cols,
          refTable: r.ref!,
          refColumns: r.ref_cols!,
        });
    }

    const functions = new Map<string, FunctionDef[]>();
    const procs = await c.query<{
      name: string;
      retset: boolean;
      rettype: string;
      typtype: string;
      typrelid: string;
      argnames: string[] | null;
      argmodes: string[] | null;
      argtypes: string[];
      ndefaults: number;
    }>(
      `select p.proname as name, p.proretset as retset, format_type(p.prorettype, null) as rettype,
              t.typtype::text as typtype, t.typrelid::text as typrelid,
              p.proargnames as argnames, p.proargmodes::text[] as argmodes,
              array(select format_type(x, null) from unnest(coalesce(p.proallargtypes, p.proargtypes::oid[])) x) as argtypes,
              p.pronargdefaults as ndefaults
       from pg_proc p
       join pg_namespace n on n.oid = p.pronamespace
       join pg_type t on t.oid = p.prorettype
       where n.nspname = 'public' and p.prokind = 'f'`,
    );
    const compositeColumns = async (typrelid: string): Promise<Column[]> =>
      (
        await c.query<{ col: string; type: string }>(
          `select a.attname as col, format_type(a.atttypid, a.atttypmod) as type from pg_attribute a
           where a.attrelid = $1::oid and a.attnum > 0 and not a.attisdropped order by a.attnum`,
          [typrelid],
        )
      ).rows.map((r) => ({ name: r.col, type: r.type, nullable: true, hasDefault: false }));
    for (const p of procs.rows) {
      const modes = p.argmodes ?? p.argtypes.map(() => "i");
      const names = p.argnames ?? [];
      const inArgs: FunctionArg[] = [];
      const outCols: Column[] = [];
      modes.forEach((m, i) => {
        const name = names[i] ?? "";
        if (m === "i" || m === "b" || m === "v") inArgs.push({ name, type: p.argtypes[i]!, hasDefault: false });
        if (m === "o" || m === "b" || m === "t")
          outCols.push({ name, type: p.argtypes[i]!, nullable: true, hasDefault: false });
      });
      for (let i = inArgs.length - p.ndefaults; i < inArgs.length; i++) if (i >= 0) inArgs[i]!.hasDefault = true;
      let returns: FunctionDef["returns"] = "scalar";
      let resultCols: Column[] | undefined;
      if (p.rettype === "void") returns = "void";
      else if (outCols.length > 0) {
        returns = "rows";
        resultCols = outCols;
      } else if (p.typtype === "c") {
        returns = "rows";
        resultCols = await compositeColumns(p.typrelid);
      }
      const def: FunctionDef = { name: p.name, args: inArgs, returnsSet: p.retset, returns };
      if (resultCols) {
        def.result = {
          name: p.name,
          kind: "function",
          columns: new Map(resultCols.map((col) => [col.name, col])),
          columnOrder: resultCols.map((col) => col.name),
          primaryKey: [],
          foreignKeys: [],
        };
      }
      if (!functions.has(p.name)) functions.set(p.name, []);
      functions.get(p.name)!.push(def);
    }
    return new Catalog(relations, functions);
  }
}
