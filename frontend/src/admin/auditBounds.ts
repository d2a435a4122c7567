// The audit log's day filters: a chosen day (year-month-day, as a date field
// gives it) runs from its first to its last millisecond in UTC, whatever the
// local time zone.
export function auditDayStart(day: string): string {
  return `${day}T00:00:00.000Z`;
}

export function auditDayEnd(day: string): string {
  return `${day}T23:59:59.999Z`;
}
