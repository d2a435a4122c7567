// What realtime needs to know of a public table: its columns with their type
// names (the client converts record values by them) and its primary key (the
// row a subscriber's read is checked against).
import type { Db } from "../types.js";

export interface TableInfo {
  name: string;
  columns: { name: string; type: string }[];
  primaryKey: string[];
}

export class Catalogue {
  private tables = new Map<string, Promise<TableInfo | null>>();

  constructor(private readonly db: Db) {}

  // null when public has no such table.
  table(name: string): Promise<TableInfo | null> {
    let info = this.tables.get(name);
    if (!info) {
      info = this.load(name);
      info.catch(() => this.tables.delete(name));
      this.tables.set(name, info);
    }
    return info;
  }

  private load(name: string): Promise<TableInfo | null> {
    return this.db.asService(async (c) => {
      const cols = await c.query<{ name: string; type: string }>(
        `select a.attname as name, t.typname as type
         from pg_attribute a
         join pg_class r on r.oid = a.attrelid
         join pg_namespace n on n.oid = r.relnamespace
         join pg_type t on t.oid = a.atttypid
         where n.nspname = 'public' and r.relname = $1 and r.relkind in ('r', 'p')
           and a.attnum > 0 and not a.attisdropped
         order by a.attnum`,
        [name],
      );
      if (cols.rows.length === 0) return null;
      const pk = await c.query<{ name: string }>(
        `select a.attname as name
         from pg_index i
         join pg_class r on r.oid = i.indrelid
         join pg_namespace n on n.oid = r.relnamespace
         join lateral unnest(i.indkey) with ordinality as k(attnum, pos) on true
         join pg_attribute a on a.attrelid = i.indrelid and a.attnum = k.attnum
         where n.nspname = 'public' and r.relname = $1 and i.indisprimary
         order by k.pos`,
        [name],
      );
      return { name, columns: cols.rows, primaryKey: pk.rows.map((r) => r.name) };
    });
  }
}

export const quoteIdent = (name: string): string => `"${name.replace(/"/g, '""')}"`;
