// Wiping the character's memory: a resumable operation whose request is held until a receipt says
// it completed. A wipe that the service reports as running (another window, a crash) is continued
// with its own request, and the conversation is stopped before every attempt.
import { codeError } from "../../clients/errors";
import type { ConversationApplication } from "../../conversation/conversation-application";
import {
  CHARACTER_MEMORY_STALE,
  MEMORY_WIPE_FAILED,
  MEMORY_WIPE_INVALID,
  WIPE_CONFIRMATION,
  requireReferenceCharacter,
  validateWipeReceipt,
  validateWipeRequest,
  type WipeReceipt,
  type WipeRequest,
  type WipeStatus,
} from "./memory-records";
import { MemoryController, type MemoryPorts } from "./memory-controller";
import { readWipeStatus, wipePath } from "./memory-routes";

export interface MemoryWipeState {
  readonly busy: boolean;
  readonly status: WipeStatus | null;
  readonly receipt: WipeReceipt | null;
  readonly error: string | null;
  /** A wipe request is held: it was sent, or is to be continued, and has not completed. */
  readonly pending: boolean;
}

const INITIAL: MemoryWipeState = { busy: false, status: null, receipt: null, error: null, pending: false };

export interface MemoryWipePorts extends MemoryPorts {
  /** Stops the main window's conversation before each attempt. */
  readonly application: Pick<ConversationApplication, "stopForMemoryWipe">;
}

export class MemoryWipeController extends MemoryController<MemoryWipeState> {
  readonly #application: MemoryWipePorts["application"];
  #request: WipeRequest | null = null;

  constructor(ports: MemoryWipePorts) {
    super(ports, INITIAL, CHARACTER_MEMORY_STALE);
    this.#application = ports.application;
  }

  /** Reads the wipe status; a running wipe becomes the request to continue. */
  load(): Promise<void> {
    return this.operate(async () => {
      const status = await readWipeStatus(this.ports.transport, await this.agent(), this.signal, this.guard);
      requireReferenceCharacter(status, MEMORY_WIPE_INVALID);
      if (status.state === "wiping") {
        this.#request = validateWipeRequest({
          schemaVersion: 1,
          requestId: status.requestId,
          expectedEpoch: status.memoryEpoch,
          confirm: WIPE_CONFIRMATION,
        });
      }
      return { status, pending: this.#request !== null };
    }, MEMORY_WIPE_FAILED);
  }

  /** Sends the held wipe request again, or a new one for the status's epoch, after stopping the
   *  conversation. */
  advance(): Promise<void> {
    const { status } = this.snapshot();
    if (status === null) {
      return Promise.resolve();
    }
    return this.operate(async () => {
      const agent = await this.agent();
      const request =
        this.#request ??
        validateWipeRequest({
          schemaVersion: 1,
          requestId: crypto.randomUUID(),
          expectedEpoch: status.memoryEpoch,
          confirm: WIPE_CONFIRMATION,
        });
      this.#request = request;
      this.publish({ pending: true });
      await this.#application.stopForMemoryWipe();
      this.guard();
      const reply = await this.ports.transport.request(wipePath(agent), "POST", request, this.signal);
      this.guard();
      const receipt = validateWipeReceipt(reply);
      requireReferenceCharacter(receipt, MEMORY_WIPE_INVALID);
      if (
        receipt.requestId !== request.requestId ||
        (receipt.state === "completed" && receipt.memoryEpoch !== request.expectedEpoch + 1)
      ) {
        throw codeError(MEMORY_WIPE_INVALID);
      }
      if (receipt.state !== "completed") {
        return { receipt, pending: true };
      }
      this.#request = null;
      const active: WipeStatus = Object.freeze({
        schemaVersion: 1,
        characterId: status.characterId,
        memoryEpoch: receipt.memoryEpoch,
        state: "active",
        requestId: null,
      });
      return { receipt, status: active, pending: false };
    }, MEMORY_WIPE_FAILED);
  }
}
