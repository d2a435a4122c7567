import { Suspense, useEffect, useMemo, useState } from "react";
import { getUserFromToken, useAuth } from "../../auth";
import { vdk_connection_state, type ConnectionStateText, type OutboxChannel } from "../../bridge";
import { useChats } from "../../chat";
import { displayNameOf, useKnownMembers } from "../../team";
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

// The queue panel, its conversations named as the screens name them: a
// chat by its title, a direct-message conversation by the partner's name.
function QueuePanel({ accountId, onClose }: { accountId: string | null; onClose: () => void }) {
  const chats = useChats(accountId);
  const known = useKnownMembers(accountId);
  const conversationName = useMemo(() => {
    const titles = new Map((chats.data ?? []).map((c) => [c.id, c.title]));
    const nameOf = displayNameOf(known);
    const me = getUserFromToken()?.id;
    return (conversationId: string, channel: OutboxChannel): string | null => {
      if (channel !== "im") return titles.get(conversationId) ?? null;
      const partner = conversationId.split(":").find((id) => id !== me);
      return partner ? nameOf(partner) : null;
    };
  }, [chats.data, known]);
  return <OutboxQueuePanel open onClose={onClose} conversationName={conversationName} />;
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

  // Read at mount, and again each time the status panel opens.
  useEffect(() => {
    let live = true;
    vdk_connection_state().then(
      (s) => live && setInitial(s),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [panelOpen]);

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
        ai={ai}
        im={im}
        onClose={() => setPanelOpen(false)}
        onNavigate={onNavigate}
        hubHealthy={hubHealth.data === true}
        hubSummary={hubSummary.data}
      />
      {queueOpen && (
        <Suspense fallback={null}>
          <QueuePanel accountId={activeAccountId} onClose={() => setQueueOpen(false)} />
        </Suspense>
      )}
    </footer>
  );
}
