// Where a link in rendered Markdown may go: http, https and mailto links
// open with the system's handler; every other link (relative, javascript:,
// file:, an app scheme) does nothing. The page itself never navigates.
import { errorMessage, log, openUrl } from "../bridge";

const OPENED_PROTOCOLS = new Set(["http:", "https:", "mailto:"]);

// The address a link opens with the system's handler, or null for one that does nothing.
export function openableLink(href: string | null | undefined): string | null {
  if (!href) return null;
  let url: URL;
  try {
    // No base: a relative link is not an address of its own.
    url = new URL(href);
  } catch {
    return null;
  }
  return OPENED_PROTOCOLS.has(url.protocol) ? url.href : null;
}

export function openMarkdownLink(href: string | null | undefined): void {
  const url = openableLink(href);
  if (!url) return;
  openUrl(url).catch((err: unknown) => log.warn(`[chat] Could not open a link: ${errorMessage(err)}`));
}
