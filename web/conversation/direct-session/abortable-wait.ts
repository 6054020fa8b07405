// The one timed wait of the conversation modules: it ends early, with "direct_cancelled", when its
// signal aborts, so that no preparation outlives its owner by a poll interval.
import { directError } from "./direct-code";

/** Resolves after `ms`; rejects with "direct_cancelled" at once when `signal` is already aborted
 *  or aborts during the wait (the timer is cleared then). */
export function abortableWait(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    if (signal.aborted) {
      reject(directError("direct_cancelled"));
      return;
    }
    const onAbort = () => {
      clearTimeout(timer);
      reject(directError("direct_cancelled"));
    };
    const timer = setTimeout(() => {
      signal.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    signal.addEventListener("abort", onAbort, { once: true });
  });
}

/** A wait as the connection and the conversation controller take one. */
export type WaitFunction = (ms: number, signal: AbortSignal) => Promise<void>;
