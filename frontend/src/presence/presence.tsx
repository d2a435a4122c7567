// Presence of the account: who is online or away, with each user's custom
// status text, on the realtime channel "presence:<account>" keyed by user id.
// The user's own status follows the window's visibility.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import type { RealtimeChannel } from "@supabase/supabase-js";
import { CHANNELS, getUserFromToken, openChannel } from "../auth";

export type PresenceStatus = "online" | "away";

export interface PresenceEntry {
  userId: string;
  status: PresenceStatus;
  customMessage: string;
  lastSeen: string;
}

export interface PresenceContextValue {
  presenceMap: Map<string, PresenceEntry>;
  myStatus: PresenceStatus;
  customMessage: string;
  setStatus: (status: PresenceStatus) => void;
  setCustomMessage: (text: string) => void;
}

const OUTSIDE: PresenceContextValue = {
  presenceMap: new Map(),
  myStatus: "online",
  customMessage: "",
  setStatus: () => undefined,
  setCustomMessage: () => undefined,
};

const PresenceContext = createContext<PresenceContextValue>(OUTSIDE);

export function usePresence(): PresenceContextValue {
  return useContext(PresenceContext);
}

type Metas = Record<string, Array<Partial<PresenceEntry>>>;

export function presenceMapOf(state: Metas, now: string = new Date().toISOString()): Map<string, PresenceEntry> {
  const map = new Map<string, PresenceEntry>();
  for (const [key, metas] of Object.entries(state)) {
    const first = metas[0] ?? {};
    map.set(key, {
      userId: key,
      status: first.status ?? "online",
      customMessage: first.customMessage ?? "",
      lastSeen: first.lastSeen ?? now,
    });
  }
  return map;
}

export interface AccountProviderProps {
  accountId: string | null;
  children: ReactNode;
}

export function PresenceProvider({ accountId, children }: AccountProviderProps) {
  const [presenceMap, setPresenceMap] = useState<Map<string, PresenceEntry>>(() => new Map());
  const [myStatus, setStatus] = useState<PresenceStatus>("online");
  const [customMessage, setCustomMessage] = useState("");
  const channelRef = useRef<RealtimeChannel | null>(null);
  const subscribed = useRef(false);
  const mine = useRef({ myStatus, customMessage });
  mine.current = { myStatus, customMessage };

  // A new announcement withdraws the previous one first: the client library
  // corrupts its copy of the state when a key it holds joins again (the old
  // entry could then never leave), so others would see a stale status.
  const tracked = useRef(false);
  const announcing = useRef<Promise<unknown>>(Promise.resolve());
  const announce = useCallback(() => {
    const channel = channelRef.current;
    const user = getUserFromToken();
    if (!channel || !subscribed.current || !user) return;
    announcing.current = announcing.current
      .then(async () => {
        if (channelRef.current !== channel) return;
        if (tracked.current) await channel.untrack();
        tracked.current = true;
        await channel.track({
          userId: user.id,
          status: mine.current.myStatus,
          customMessage: mine.current.customMessage,
          lastSeen: new Date().toISOString(),
        });
      })
      .catch(() => undefined);
  }, []);

  useEffect(() => {
    const user = getUserFromToken();
    if (!accountId || !user) return;
    const onVisibility = () => setStatus(document.visibilityState === "hidden" ? "away" : "online");
    document.addEventListener("visibilitychange", onVisibility);
    let mineChannel: RealtimeChannel | null = null;
    const options = { config: { presence: { key: user.id } } };
    const opened = openChannel(
      `${CHANNELS.presence}${accountId}`,
      options,
      (channel) => {
        mineChannel = channel;
        channelRef.current = channel;
        subscribed.current = false;
        tracked.current = false;
        const rebuild = () => setPresenceMap(presenceMapOf(channel.presenceState() as Metas));
        channel
          .on("presence", { event: "sync" }, rebuild)
          .on("presence", { event: "join" }, rebuild)
          .on("presence", { event: "leave" }, rebuild);
      },
      {
        onStatus: (status, channel) => {
          if (channelRef.current !== channel) return;
          if (status !== "subscribed") {
            // announced again once it is back (a rejoin starts without our entry)
            subscribed.current = false;
            tracked.current = false;
            return;
          }
          subscribed.current = true;
          announce();
        },
      },
    );
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      if (mineChannel && channelRef.current === mineChannel) {
        channelRef.current = null;
        subscribed.current = false;
      }
      opened.stop((channel) => channel.untrack());
      setPresenceMap(new Map());
    };
  }, [accountId, announce]);

  // A changed status or text is announced again with a fresh lastSeen.
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    announce();
  }, [myStatus, customMessage, announce]);

  return (
    <PresenceContext.Provider value={{ presenceMap, myStatus, customMessage, setStatus, setCustomMessage }}>
      {children}
    </PresenceContext.Provider>
  );
}
