import { updaterCheck, updaterDownloadAndInstall } from "../../bridge";
import { Button } from "../../ui";

export function UpdateBanner({ version }: { version: string }) {
  const install = async () => {
    try {
      const offer = await updaterCheck();
      if (offer) await updaterDownloadAndInstall();
    } catch {
      // the banner stays as it was
    }
  };
  return (
    <div role="status" className="flex shrink-0 items-center gap-3 bg-hs-accent-light px-4 py-2 text-sm text-hs-text">
      <span>{`Update available: v${version}`}</span>
      <Button
        size="sm"
        className="ml-auto bg-hs-accent text-hs-accent-fg hover:bg-hs-accent-hover"
        onClick={() => void install()}
      >
        Download &amp; restart
      </Button>
    </div>
  );
}

export const UNREACHABLE_TEXT =
  "Cannot reach the HeathStall service. What you see was last updated before the connection was lost; messages you send are kept and go out when it is back.";

// While the service cannot be reached (the accounts shown are the last known).
export function UnreachableBanner() {
  return (
    <div role="status" className="flex shrink-0 items-center gap-3 bg-hs-warning-light px-4 py-2 text-sm text-hs-text">
      <span>{UNREACHABLE_TEXT}</span>
    </div>
  );
}

export function BackpressureBanner({ onDismiss }: { onDismiss: () => void }) {
  return (
    <div role="status" className="flex shrink-0 items-center gap-3 bg-hs-warning-light px-4 py-2 text-sm text-hs-text">
      <span>Offline queue is filling up. Messages will be sent when connectivity returns.</span>
      <button
        type="button"
        className="ml-auto text-sm font-medium text-hs-text underline-offset-2 hover:underline"
        onClick={onDismiss}
      >
        Dismiss
      </button>
    </div>
  );
}
