// When a conversation's session is renewed before it expires, and how it is recovered after its
// event stream dropped: one run at a time, a few paced attempts each, and a bound on how often a
// recovery may start, so that a connection that keeps failing ends the conversation instead of
// reconnecting for ever.
import { codeError, failureText } from "../../clients/errors";
import type { WaitFunction } from "../direct-session/abortable-wait";
import { CANCELLED, isTransient, recoveryCode } from "./codes";

/** What the scheduler needs of its conversation. */
export interface RecoveryHost {
  /** The conversation's life: its end cancels the timer and every wait. */
  readonly signal: AbortSignal;
  /** Monotonic milliseconds. */
  now(): number;
  readonly wait: WaitFunction;
  setTimer(run: () => void, ms: number): () => void;
  /** Whether nothing of the user's is under way: no operation, microphone or answer. */
  idle(): boolean;
  /** Throws "direct_cancelled" once the conversation ended or the sign-in changed. */
  guard(): void;
  /** Takes the conversation off its session: the answer dropped, the playback and microphone
   *  released. */
  prepare(): Promise<void>;
  /** Replaces the session with a new one naming it; answers the new one's remaining time. */
  reconnect(): Promise<number | null>;
  /** Ends the conversation with `code`. */
  fail(code: string): void;
}

/** A session is renewed this long before it would expire. */
const RENEWAL_LEAD_MS = 45_000;
/** The waits before each attempt of a run. */
const ATTEMPT_DELAYS_MS = [500, 1000, 2000, 5000] as const;
const RECOVERY_WINDOW_MS = 60_000;
const RECOVERIES_PER_WINDOW = 3;

export class RecoveryScheduler {
  readonly #host: RecoveryHost;
  #cancelTimer: (() => void) | null = null;
  #due = false;
  #run: Promise<boolean> | null = null;
  /** When each unplanned recovery of the last minute started. */
  #starts: number[] = [];

  constructor(host: RecoveryHost) {
    this.#host = host;
    host.signal.addEventListener("abort", () => this.#cancel(), { once: true });
  }

  /** Whether a renewal or recovery runs now. */
  get running(): boolean {
    return this.#run !== null;
  }

  /** The run under way, answering whether it brought the conversation back; null without one. */
  get current(): Promise<boolean> | null {
    return this.#run;
  }

  /** After a connect or a recovery: the session is renewed 45 s before the `remainingMs` it
   *  reports run out, at the first idle moment from then on. */
  arm(remainingMs: number | null): void {
    this.#cancel();
    if (remainingMs === null || this.#host.signal.aborted) {
      return;
    }
    this.#cancelTimer = this.#host.setTimer(() => {
      this.#cancelTimer = null;
      this.#due = true;
      this.idle();
    }, Math.max(0, remainingMs - RENEWAL_LEAD_MS));
  }

  /** The conversation may be idle now: a renewal that is due runs if it is. */
  idle(): void {
    if (this.#due && this.#run === null && !this.#host.signal.aborted && this.#host.idle()) {
      void this.#start();
    }
  }

  /** Recovers from a dropped event stream; the fourth such recovery within a minute ends the
   *  conversation instead. A run under way is answered as it is. */
  recover(): Promise<boolean> {
    if (this.#run !== null) {
      return this.#run;
    }
    const now = this.#host.now();
    this.#starts = this.#starts.filter((start) => now - start < RECOVERY_WINDOW_MS);
    if (this.#starts.length >= RECOVERIES_PER_WINDOW) {
      this.#host.fail("direct_recovery_exhausted");
      return Promise.resolve(false);
    }
    this.#starts.push(now);
    return this.#start();
  }

  #cancel(): void {
    this.#cancelTimer?.();
    this.#cancelTimer = null;
    this.#due = false;
  }

  #start(): Promise<boolean> {
    this.#cancel();
    // Begun a microtask later, so that the run counts as running before anything it does is seen.
    const run = Promise.resolve()
      .then(() => this.#attempts())
      .then(
      () => true,
      (failure: unknown) => {
        if (!this.#host.signal.aborted && failureText(failure) !== CANCELLED) {
          this.#host.fail(recoveryCode(failure));
        }
        return false;
      },
    );
    this.#run = run.finally(() => {
      this.#run = null;
    });
    return this.#run;
  }

  async #attempts(): Promise<void> {
    const host = this.#host;
    host.guard();
    await host.prepare();
    for (const delay of ATTEMPT_DELAYS_MS) {
      await host.wait(delay, host.signal);
      host.guard();
      try {
        this.arm(await host.reconnect());
        return;
      } catch (failure) {
        if (!isTransient(failure)) {
          throw failure;
        }
      }
    }
    throw codeError("direct_recovery_exhausted");
  }
}
