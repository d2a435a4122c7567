import { Suspense, useEffect, useState } from "react";
import { useAuth } from "../../auth";
import { vdk_connection_state, type ConnectionStateText } from "../../bridge";
import { useMcpHubHealth, useMcpHubSummary } from "../../mcp";
import { OutboxQueuePanel, useOutboxEvents } from "../../outbox";
import { APP_LOGO, Tooltip, TooltipContent, TooltipTrigger } from "../../ui";
import type { ScreenId } from "../screens";
import { ConnectionDot } from "./ConnectionDot";
import { StatusPanel } from "./StatusPanel";

const TIME = new Intl.DateTimeFormat("en-GB", { hour: "2-digit", minute: "2-digit" });
const DATE = new Intl.DateTimeFormat("en-GB", { day: "2-digit", month: "2-digit", year: "numeric" });

function clockText(): string {
  const now = new Date();
  return `${TIME.format(now)} ${DATE.format(now)}`;
}

// Re-read every second; the bar redraws only when the shown minute changes.
function Clock() {
  const [text, setText] = useState(clockText);
  useEffect(() => {
    const timer = setInterval(() => setText(clockText()), 1000);
    return () => clearInterval(timer);
  }, []);
  return <span className="tabular-nums">{text}</span>;
}

function Divider() {
  return <span aria-hidden="true" className="mx-1 h-3 w-px bg-white/30" />;
}

export interface StatusBarProps {
  userEmail: string;
  onNavigate: (screen: ScreenId) => void;
}

export function StatusBar({ userEmail, onNavigate }: StatusBarProps) {
  const { activeAccountId } = useAuth();
  const { aiConnection, imConnection, statusMap } = useOutboxEvents();
  const [initial, setInitial] = useState<{ ai: ConnectionStateText; im: ConnectionStateText }>({
    ai: "offline",
    im: "offline",
  });
  const [panelOpen, setPanelOpen] = useState(false);
  const [queueOpen, setQueueOpen] = useState(false);
  // Kept subscribed for as long as the bar is shown, open or not.
  const hubHealth = useMcpHubHealth();
  const hubSummary = useMcpHubSummary(activeAccountId);

  useEffect(() => {
    let live = true;
    vdk_connection_state().then(
      (s) => live && setInitial(s),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  const ai = aiConnection?.state ?? initial.ai;
  const im = imConnection?.state ?? initial.im;
  const queued = statusMap.size;

  return (
    <footer className="flex h-[26px] shrink-0 items-center bg-hs-accent px-1.5 text-[11px] text-hs-accent-fg">
      <button
        type="button"
        aria-label="Status panel"
        aria-expanded={panelOpen}
        className="flex h-[20px] items-center rounded px-1.5 hover:bg-white/10"
        onClick={() => setPanelOpen((o) => !o)}
      >
        <APP_LOGO size={14} white />
      </button>
      <Divider />
      <ConnectionDot label="AI" state={ai} changedAt={aiConnection?.at ?? null} />
      <Divider />
      <ConnectionDot label="IM" state={im} changedAt={imConnection?.at ?? null} />
      {queued > 0 && (
        <>
          <Divider />
          <Tooltip>
            <TooltipTrigger
              className="flex h-[18px] items-center rounded-full bg-white/15 px-2 hover:bg-white/25"
              onClick={() => setQueueOpen(true)}
            >
              {`Queue · ${queued}`}
            </TooltipTrigger>
            <TooltipContent>{`${queued} pending in outbox`}</TooltipContent>
          </Tooltip>
        </>
      )}
      <div className="ml-auto flex items-center pr-1.5">
        <span className="truncate">{userEmail}</span>
        <Divider />
        <Clock />
      </div>
      <StatusPanel
        open={panelOpen}
        onClose={() => setPanelOpen(false)}
        onNavigate={onNavigate}
        hubHealthy={hubHealth.data === true}
        hubSummary={hubSummary.data}
      />
      {queueOpen && (
        <Suspense fallback={null}>
          <OutboxQueuePanel open={queueOpen} onClose={() => setQueueOpen(false)} />
        </Suspense>
      )}
    </footer>
  );
}
