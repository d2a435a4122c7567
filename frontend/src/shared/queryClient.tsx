import { notifyManager, QueryClient, QueryClientProvider, type QueryKey } from "@tanstack/react-query";
import type { ReactNode } from "react";

// The one query cache. Keys are arrays that begin with a kebab-case name; a
// key prefix invalidates every entry below it.
export const queryClient = new QueryClient({
  defaultOptions: {
    queries: {
      staleTime: 300_000,
      gcTime: 1_800_000,
      refetchOnWindowFocus: false,
      refetchOnReconnect: true,
      retry: 2,
    },
  },
});

// Reads the entries under the key again, and answers once the screens that
// show them have been told the new data: the cache tells its observers on a
// later tick than the read answers, so what is done on the read's answer alone
// would be drawn a frame before the data it waited for.
export function readAgain(queryKey: QueryKey, client: QueryClient = queryClient): Promise<void> {
  return client
    .invalidateQueries({ queryKey })
    .then(() => new Promise<void>((resolve) => notifyManager.schedule(resolve)));
}

export function QueryProvider({ children }: { children: ReactNode }) {
  return <QueryClientProvider client={queryClient}>{children}</QueryClientProvider>;
}
