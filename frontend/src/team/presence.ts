// The presence context as the team screens use it.
import { usePresence } from "../presence";

export function useMyPresence() {
  const { myStatus, customMessage, setStatus, setCustomMessage } = usePresence();
  return { myStatus, customMessage, setStatus, setCustomMessage };
}

export function usePresenceMap() {
  return usePresence().presenceMap;
}
