// What the admin panel hands each of its tabs. A module of its own, so that
// the tabs need nothing of the panel that shows them.
export interface AdminTabProps {
  accountId: string;
}
