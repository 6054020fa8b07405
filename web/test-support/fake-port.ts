// Ports whose every call waits until the test settles it, and a clock whose intervals run only
// when the test advances it: for tests of controllers that poll and order their calls.
import { deferred } from "./deferred";

export interface PendingCall {
  readonly method: string;
  readonly args: readonly unknown[];
  resolve(value: unknown): void;
  /** Rejects with a plain error whose message is `code`, as the ports fail. */
  fail(code: string): void;
}

export interface FakePort<Port> {
  readonly port: Port;
  /** Every call so far, in order. */
  readonly calls: PendingCall[];
  /** The methods called so far, each with its first argument. */
  sent(): string[];
}

/** A port with `methods`; each call is recorded and answered only when the test says. */
export function fakePort<Port>(methods: readonly string[]): FakePort<Port> {
  const calls: PendingCall[] = [];
  const port = Object.fromEntries(
    methods.map((method) => [
      method,
      (...args: unknown[]) => {
        const answer = deferred<unknown>();
        calls.push({
          method,
          args,
          resolve: answer.resolve,
          fail: (code) => answer.reject(new Error(code)),
        });
        return answer.promise;
      },
    ]),
  ) as Port;
  return {
    port,
    calls,
    sent: () =>
      calls.map((call) => (call.args.length > 0 ? `${call.method} ${String(call.args[0])}` : call.method)),
  };
}

export interface ManualClock {
  every(ms: number, run: () => void): () => void;
  /** Runs the intervals due within the next `ms` milliseconds, in order. */
  advance(ms: number): void;
}

export function manualClock(): ManualClock {
  let now = 0;
  const timers = new Set<{ ms: number; due: number; run: () => void }>();
  return {
    every(ms, run) {
      const timer = { ms, due: now + ms, run };
      timers.add(timer);
      return () => timers.delete(timer);
    },
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const next = [...timers].sort((a, b) => a.due - b.due)[0];
        if (next === undefined || next.due > end) {
          break;
        }
        now = next.due;
        next.due += next.ms;
        next.run();
      }
      now = end;
    },
  };
}
