// Copying to the clipboard with a clearing timer: after the retention time
// the clipboard is emptied, but only when it still holds what was copied.
// One timer for the whole page: a new copy replaces the earlier one's.

let clearTimer: ReturnType<typeof setTimeout> | null = null;

export async function copyWithRetention(text: string, seconds = 300): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    return false;
  }
  if (clearTimer !== null) clearTimeout(clearTimer);
  clearTimer = setTimeout(() => {
    clearTimer = null;
    void (async () => {
      try {
        if ((await navigator.clipboard.readText()) === text) await navigator.clipboard.writeText("");
      } catch {
        // the clipboard stays as it is
      }
    })();
  }, seconds * 1000);
  return true;
}
