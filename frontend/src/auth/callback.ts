// The sign-in callback's hand-over: a URL delivered while a sign-in waits goes
// to it; otherwise it is kept (one URL, a later delivery replaces it) for the
// next wait.
import { OAuthCodeExchangeError } from "./errors";

let buffered: string | null = null;
let waiter: ((url: string) => void) | null = null;
let abandon: ((reason: Error) => void) | null = null;

export function deliverCallback(url: string): void {
  if (waiter) {
    const take = waiter;
    waiter = null;
    take(url);
    return;
  }
  buffered = url;
}

// Drops a buffered URL (a sign-in starts afresh).
export function clearBufferedCallback(): void {
  buffered = null;
}

// The buffered URL or the next delivery; fails after timeoutMs.
export function waitForCallback(timeoutMs: number): Promise<string> {
  if (buffered !== null) {
    const url = buffered;
    buffered = null;
    return Promise.resolve(url);
  }
  return new Promise<string>((resolve, reject) => {
    const stop = () => {
      clearTimeout(timer);
      if (waiter === take) waiter = null;
      if (abandon === drop) abandon = null;
    };
    const timer = setTimeout(() => {
      stop();
      reject(new OAuthCodeExchangeError("Timed out waiting for the sign-in callback"));
    }, timeoutMs);
    const take = (url: string) => {
      stop();
      resolve(url);
    };
    const drop = (reason: Error) => {
      stop();
      reject(reason);
    };
    waiter = take;
    abandon = drop;
  });
}

// Ends the wait under way (if any) with `reason`; a later delivery is buffered.
export function abandonWait(reason: Error): void {
  abandon?.(reason);
}
