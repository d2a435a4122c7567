// What a session reads lands only in that session. Every fetch of the one
// query cache runs through `sessionFetch` (the cache's wrapper around each
// query function, its `persister` option): a fetch asked while no session is
// in force (one has ended, the next has not started) is refused without a
// request, and the answer of a fetch whose session has ended since it was
// asked is never written (the query fails instead), so a read still on its
// way when one person's session ends never fills the next person's screens.
//
// A list kept for a start without the network (the chats, the direct-message
// conversations, an account's members) is named in its query's meta as
// `keptList`: it is kept from the answers the cache takes, so it holds what
// this session read and nothing of another's.
import type { Query, QueryFunction, QueryFunctionContext, QueryKey } from "@tanstack/react-query";
import { queryClient } from "../shared";
import { log } from "../bridge";
import { keepKnownList } from "./knownLists";
import { betweenSessions, sessionGeneration, sessionStill } from "./sessionEnd";

export class SessionEndedError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "SessionEndedError";
  }
}

// The query's name (the first element of its key), for the log.
function nameOf(key: QueryKey): string {
  return typeof key[0] === "string" ? key[0] : "a query";
}

export async function sessionFetch<T>(
  queryFn: QueryFunction<T, QueryKey, never>,
  context: QueryFunctionContext<QueryKey>,
  query: Query,
): Promise<T> {
  if (betweenSessions()) throw new SessionEndedError("No session is in force");
  const asked = sessionGeneration();
  const value = await queryFn(context);
  if (!sessionStill(asked)) {
    log.debug(`[auth] The answer of ${nameOf(query.queryKey)} was dropped: its session has ended`);
    throw new SessionEndedError("The session this was read in has ended");
  }
  const kept = query.meta?.keptList;
  if (typeof kept === "string" && Array.isArray(value)) keepKnownList(kept, value);
  return value;
}

const RETRIES = 2;
const defaults = queryClient.getDefaultOptions();
queryClient.setDefaultOptions({
  ...defaults,
  queries: {
    ...defaults.queries,
    persister: sessionFetch,
    // two retries, none for a read of an ended session
    retry: (failures, error) => !(error instanceof SessionEndedError) && failures < RETRIES,
  },
});
