// What the three memory controllers share: immutable state published to subscribers, shared
// ownership with disposal a microtask after the last user left, the staleness guard that runs
// after every await, and the user's agent, resolved once.
import { codeError, failureText } from "../../clients/errors";
import { resolveAgentUserId } from "../../conversation/direct-session/agent-lookup";
import { retainer } from "../../conversation/retainer";
import type { MemoryTransport } from "./memory-routes";

export interface MemoryPorts {
  readonly transport: MemoryTransport;
  /** The page's current sign-in epoch; the controller belongs to the one current when it was
   *  made. */
  readonly getEpoch: () => number;
}

/** What every controller's state has: whether an operation runs, and the last one's error. */
export interface OperationState {
  readonly busy: boolean;
  readonly error: string | null;
}

export abstract class MemoryController<State extends OperationState> {
  readonly #listeners = new Set<(state: State) => void>();
  readonly #abort = new AbortController();
  readonly #signInEpoch: number;
  readonly #staleCode: string;
  #state: State;
  #agent: string | null = null;
  #disposed = false;

  protected constructor(
    protected readonly ports: MemoryPorts,
    initial: State,
    staleCode: string,
  ) {
    this.#signInEpoch = ports.getEpoch();
    this.#state = Object.freeze({ ...initial });
    this.#staleCode = staleCode;
  }

  snapshot(): State {
    return this.#state;
  }

  subscribe(listener: (state: State) => void): () => void {
    const entry = (state: State) => listener(state);
    this.#listeners.add(entry);
    return () => this.#listeners.delete(entry);
  }

  /** One more user; the answer releases it (once). The controller is disposed a microtask after
   *  its last user released it, unless it was retained again meanwhile. */
  readonly retain = retainer(() => this.dispose());

  /** Ends the controller: requests under way are cancelled and nothing is published any more. */
  dispose(): void {
    if (this.#disposed) {
      return;
    }
    this.#disposed = true;
    this.#abort.abort();
  }

  protected get signal(): AbortSignal {
    return this.#abort.signal;
  }

  /** Whether results may still be taken: not disposed and still the same sign-in. */
  protected get live(): boolean {
    return !this.#disposed && !this.#abort.signal.aborted && this.ports.getEpoch() === this.#signInEpoch;
  }

  /** Throws the controller's stale code once results may no longer be taken. */
  protected readonly guard = (): void => {
    if (!this.live) {
      throw codeError(this.#staleCode);
    }
  };

  protected publish(changes: Partial<State>): void {
    if (!this.live) {
      return;
    }
    this.#state = Object.freeze({ ...this.#state, ...changes });
    for (const listener of [...this.#listeners]) {
      listener(this.#state);
    }
  }

  /** The user's agent of the reference character, asked of the service once. */
  protected async agent(): Promise<string> {
    if (this.#agent === null) {
      const agent = await resolveAgentUserId(this.ports.transport, this.signal, this.guard);
      this.guard();
      this.#agent = agent;
    }
    return this.#agent;
  }

  /** Runs one operation unless one is running: busy while `body` works, then what it answers is
   *  published; a failure while the controller is live publishes `failed(code)`, with the
   *  failure's text or `fallback` as the code. Once stale, the operation rejects with the stale
   *  code and publishes nothing more. */
  protected async operate(
    body: () => Promise<Partial<State>>,
    fallback: string,
    failed: (code: string) => Partial<State> = (error) => ({ error }) as Partial<State>,
  ): Promise<void> {
    if (this.#state.busy) {
      return;
    }
    this.guard();
    this.publish({ busy: true, error: null } as Partial<State>);
    let outcome: Partial<State>;
    try {
      outcome = await body();
    } catch (failure) {
      this.guard();
      outcome = failed(failureText(failure) || fallback);
    }
    this.publish({ ...outcome, busy: false });
  }
}
