// Memberships as every host outside the data API reads them: a suspended
// membership counts as none, from the moment it is suspended (nothing here
// is cached). The data API's row rules read the same way (private.my_accounts).
import type { Db } from "../types.js";

export const ADMIN_ROLES: ReadonlySet<string> = new Set(["owner", "manager"]);

// The user's role in the account, or null when the user is not a member or
// the membership is suspended.
export function activeRole(db: Db, accountId: string, userId: string): Promise<string | null> {
  return db.asService(async (c) => {
    const r = await c.query<{ role: string }>(
      `select account_role as role from public.accounts_memberships
       where account_id::text = $1 and user_id::text = $2 and suspended_at is null`,
      [accountId, userId],
    );
    return r.rows[0]?.role ?? null;
  });
}

// Whether the administrator (an owner or manager whose membership holds) shares
// an account with the other user (suspended or not: a suspended member's
// sessions are still the administrator's to end).
export function administers(db: Db, adminId: string, userId: string): Promise<boolean> {
  return db.asService(async (c) => {
    const r = await c.query(
      `select 1 from public.accounts_memberships a
       join public.accounts_memberships b on b.account_id = a.account_id
       where a.user_id::text = $1 and a.account_role in ('owner', 'manager') and a.suspended_at is null
         and b.user_id::text = $2
       limit 1`,
      [adminId, userId],
    );
    return (r.rowCount ?? 0) > 0;
  });
}
