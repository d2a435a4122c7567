// What a send reads from the data API (the account's mode, a chat's row,
// device keys, group keys, ...), kept as this session last read it, so that a
// send never waits on the network to be kept.
//
// Each such read goes out afresh, without the client library's retry loop
// (it retries a failed GET three times, 1, 2 and 4 s apart): an answer within
// FRESH_READ_BOUND_MS is used and kept; a failed read, or one still running
// when the bound passes, gives the value last read in this session instead
// (the read goes on and its answer is kept for the next send). Only a read
// that has never answered in this session is waited for, up to
// FIRST_READ_LIMIT_MS; when it fails the caller refuses the send with its own
// text. A failed read is never taken as an answer ("no row", "no keys").
//
// Values are kept per user (the name a caller gives carries the account, chat
// or users it is about) and dropped at the end of a session.
import { getUserFromToken } from "./auth";
import { onSessionEnd, sessionGeneration, sessionStill } from "./sessionEnd";

export const FRESH_READ_BOUND_MS = 1500;
export const FIRST_READ_LIMIT_MS = 10_000;
const NO_ANSWER_TEXT = "the service did not answer in time";

const known = new Map<string, { value: unknown }>();
// bumped at the end of a session: a read started before it keeps nothing
let session = 0;

export function forgetKnownReads(): void {
  known.clear();
  session++;
}

onSessionEnd(forgetKnownReads);

function keyOf(name: string): string | null {
  const user = getUserFromToken()?.id;
  return user ? `${user}\u0000${name}` : null;
}

export interface KnownReadOptions<T> {
  // a value this session already holds elsewhere (the query cache), taken
  // like a kept value when this name was never read here
  seed?: () => T | undefined;
  boundMs?: number;
  limitMs?: number;
  // false: the answer is not kept (a value the query cache holds anyway)
  keep?: boolean;
}

// The builder calls of one fail-fast data-API read: no retries, and given up
// when the signal fires.
export interface FailFastBuilder<B> {
  retry(enabled: boolean): B;
  abortSignal(signal: AbortSignal): B;
}

export function failFast<B extends FailFastBuilder<B>>(builder: B, signal: AbortSignal): B {
  return builder.retry(false).abortSignal(signal);
}

const PASSED = Symbol("bound passed");

// `read` answers the value or throws; it is given the signal that ends it at
// the time limit.
export async function readFreshOrKnown<T>(
  name: string,
  read: (signal: AbortSignal) => Promise<T>,
  options: KnownReadOptions<T> = {},
): Promise<T> {
  const key = keyOf(name);
  const kept = key ? (known.get(key) as { value: T } | undefined) : undefined;
  let fallback = kept;
  if (!fallback && options.seed) {
    const seeded = options.seed();
    if (seeded !== undefined) fallback = { value: seeded };
  }

  const controller = new AbortController();
  const limit = setTimeout(() => controller.abort(), options.limitMs ?? FIRST_READ_LIMIT_MS);
  // given up at the limit, also by a read that does not heed its signal
  const givenUp = new Promise<never>((_, reject) =>
    controller.signal.addEventListener("abort", () => reject(new Error(NO_ANSWER_TEXT)), { once: true }),
  );
  const started = session;
  const asked = sessionGeneration();
  const fresh = Promise.race([(async () => read(controller.signal))(), givenUp]).then((value) => {
    if (key && started === session && sessionStill(asked) && options.keep !== false) known.set(key, { value });
    return value;
  });
  void fresh.then(
    () => clearTimeout(limit),
    () => clearTimeout(limit),
  );
  if (!fallback) return fresh;

  let timer: ReturnType<typeof setTimeout> | undefined;
  const bound = new Promise<typeof PASSED>((resolve) => {
    timer = setTimeout(() => resolve(PASSED), options.boundMs ?? FRESH_READ_BOUND_MS);
  });
  try {
    const first = await Promise.race([fresh, bound]);
    return first === PASSED ? fallback.value : first;
  } catch {
    return fallback.value;
  } finally {
    clearTimeout(timer);
  }
}

// The value kept for a name, without reading (undefined when none).
export function knownValue<T>(name: string): T | undefined {
  const key = keyOf(name);
  return key ? (known.get(key)?.value as T | undefined) : undefined;
}
