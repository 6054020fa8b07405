// The memory the character recalls now, and the planting of one memory: a write keeps its request
// until a receipt settles its outcome, so a retry after a lost answer is the same request.
import {
  CHARACTER_MEMORY_INVALID,
  CHARACTER_MEMORY_STALE,
  CHARACTER_MEMORY_UNAVAILABLE,
  receiptFor,
  requireReferenceCharacter,
  validateMemoryContext,
  validateWriteRequest,
  type MemoryContext,
  type MemoryReceipt,
  type MemoryWriteRequest,
} from "./memory-records";
import { MemoryController, type MemoryPorts } from "./memory-controller";
import { currentMemoryEpoch, epochPath } from "./memory-routes";

export interface MemoryContextState {
  readonly busy: boolean;
  readonly context: MemoryContext | null;
  readonly receipt: MemoryReceipt | null;
  readonly error: string | null;
  /** A write was sent and no receipt has told what became of it. */
  readonly uncertain: boolean;
}

const INITIAL: MemoryContextState = { busy: false, context: null, receipt: null, error: null, uncertain: false };

/** Receipt states after which a new memory may be written. */
const SETTLED = ["completed", "failed", "withdrawn"];

export class MemoryContextController extends MemoryController<MemoryContextState> {
  #epochPath: string | null = null;
  #pending: MemoryWriteRequest | null = null;

  constructor(ports: MemoryPorts) {
    super(ports, INITIAL, CHARACTER_MEMORY_STALE);
  }

  /** Reads the memory the character recalls in the current epoch. */
  load(): Promise<void> {
    return this.operate(async () => {
      const path = await this.#path();
      const reply = await this.ports.transport.request(path, "GET", undefined, this.signal);
      this.guard();
      const context = validateMemoryContext(reply);
      requireReferenceCharacter(context, CHARACTER_MEMORY_INVALID);
      return { context };
    }, CHARACTER_MEMORY_UNAVAILABLE);
  }

  /** Writes `text` as a memory; while an earlier write's outcome is open, sends that write again
   *  instead (same request id, same text). Invalid text is refused before any request. */
  submit(text: string): Promise<void> {
    return this.operate(
      async () => {
        const request =
          this.#pending ??
          validateWriteRequest({ schemaVersion: 1, requestId: crypto.randomUUID(), text });
        const path = await this.#path();
        this.#pending = request;
        const reply = await this.ports.transport.request(path, "POST", request, this.signal);
        this.guard();
        return { receipt: receiptFor(reply, request.requestId), uncertain: false };
      },
      CHARACTER_MEMORY_UNAVAILABLE,
      (error) => ({ error, uncertain: this.#pending !== null }),
    );
  }

  /** Asks the service what became of the pending write. */
  check(): Promise<void> {
    const pending = this.#pending;
    if (pending === null) {
      return Promise.resolve();
    }
    return this.operate(
      async () => {
        const path = `${await this.#path()}/requests/${pending.requestId}`;
        const reply = await this.ports.transport.request(path, "GET", undefined, this.signal);
        this.guard();
        return { receipt: receiptFor(reply, pending.requestId), uncertain: false };
      },
      CHARACTER_MEMORY_UNAVAILABLE,
      (error) => ({ error, uncertain: true }),
    );
  }

  /** Forgets a settled write so that the next submit is a new request; does nothing while the
   *  outcome is open. */
  newDraft(): void {
    const { busy, uncertain, receipt } = this.snapshot();
    if (busy || uncertain || receipt === null || !SETTLED.includes(receipt.state)) {
      return;
    }
    this.#pending = null;
    this.publish({ receipt: null, error: null });
  }

  // The epoch path, resolved on first use and kept for the controller's life.
  async #path(): Promise<string> {
    if (this.#epochPath === null) {
      const agent = await this.agent();
      const epoch = await currentMemoryEpoch(this.ports.transport, agent, this.signal, this.guard);
      this.#epochPath = epochPath(agent, epoch);
    }
    return this.#epochPath;
  }
}
