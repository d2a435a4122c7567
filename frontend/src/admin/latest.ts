// "Only the newest load counts": a screen that may start a second load of the
// same data before the first has answered takes an answer only when no later
// load has started since.
import { useCallback, useEffect, useRef } from "react";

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
  const begin = useCallback(() => {
    const mine = ++counter.current;
    return () => mounted.current && counter.current === mine;
  }, []);
  return { begin };
}
