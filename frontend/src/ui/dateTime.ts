// Dates and times as the screens show them: local time, day/month/year and
// the 24-hour clock with seconds. One formatter for the whole page (making one
// per row costs about a second per 10,000 rows).
const DATE_TIME = new Intl.DateTimeFormat("en-GB", {
  day: "2-digit",
  month: "2-digit",
  year: "numeric",
  hour: "2-digit",
  minute: "2-digit",
  second: "2-digit",
  hourCycle: "h23",
});

// A text that is not a date is shown as it is.
export function formatDateTime(value: string): string {
  const ms = Date.parse(value);
  return Number.isNaN(ms) ? value : DATE_TIME.format(ms);
}
