// Presence of the account, below the screens that show it (team) and the
// alerts that stay silent for it (notifications).
export {
  PresenceProvider,
  usePresence,
  presenceMapOf,
  type PresenceEntry,
  type PresenceStatus,
  type PresenceContextValue,
  type AccountProviderProps,
} from "./presence";
