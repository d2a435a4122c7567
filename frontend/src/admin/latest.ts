// "Only the newest load counts": a screen that may start a second load of the
// same data before the first has answered takes an answer only when no later
// load has started since.
import { useEffect, useMemo, useRef } from "react";

export interface LatestLoads {
  // Starts a load; the returned check tells whether it is still the newest
  // (and the screen still mounted) when its answer arrives.
  begin: () => () => boolean;
}

export function useLatestLoads(): LatestLoads {
  const counter = useRef(0);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  // One object for the component's life, so that effects may depend on it.
  return useMemo(
    () => ({
      begin: () => {
        const mine = ++counter.current;
        return () => mounted.current && counter.current === mine;
      },
    }),
    [],
  );
}
