// Importing past conversations: a preview turns the JSONL input into rows with content-derived
// request ids, and a run sends (or checks) them in order, stopping at the first failure so that
// nothing is sent past a row whose outcome is unknown.
import { parseImportInput, type ImportedConversation } from "./import-parser";
import { importRequestId } from "./import-request-id";
import {
  MEMORY_IMPORT_INVALID,
  MEMORY_IMPORT_RECEIPT_INVALID,
  MEMORY_IMPORT_REQUEST_FAILED,
  MEMORY_IMPORT_STALE,
  receiptFor,
  type ReceiptState,
} from "./memory-records";
import { MemoryController, type MemoryPorts } from "./memory-controller";
import { currentMemoryEpoch, epochPath } from "./memory-routes";

export type ImportRowState = "draft" | "uncertain" | ReceiptState;

export interface ImportRow {
  /** The input line it came from, 1-based. */
  readonly line: number;
  readonly conversation: ImportedConversation;
  readonly requestId: string;
  readonly state: ImportRowState;
}

export interface MemoryImportState {
  readonly busy: boolean;
  readonly rows: readonly ImportRow[];
  /** The input lines that are no conversation; an import cannot run while there are any. */
  readonly errors: readonly number[];
  readonly error: string | null;
}

const NONE: readonly never[] = Object.freeze([]);
const INITIAL: MemoryImportState = { busy: false, rows: NONE, errors: NONE, error: null };

export class MemoryImportController extends MemoryController<MemoryImportState> {
  #importPath: string | null = null;

  constructor(ports: MemoryPorts) {
    super(ports, INITIAL, MEMORY_IMPORT_STALE);
  }

  /** Parses `text` into draft rows and error lines; an input refused as a whole leaves no rows. */
  preview(text: string): Promise<void> {
    return this.operate(
      async () => {
        const parsed = parseImportInput(text);
        const ids = await Promise.all(parsed.lines.map(({ conversation }) => importRequestId(conversation)));
        this.guard();
        const rows = parsed.lines.map(({ line, conversation }, index) =>
          Object.freeze({ line, conversation, requestId: ids[index]!, state: "draft" as const }),
        );
        return { rows: Object.freeze(rows), errors: parsed.errors };
      },
      MEMORY_IMPORT_INVALID,
      () => ({ rows: NONE, errors: NONE, error: MEMORY_IMPORT_INVALID }),
    );
  }

  /** Sends every row not yet sent (or, with `check`, asks after every sent row) in order; stops
   *  at the first failure, a row whose sending failed becoming "uncertain". */
  run(check = false): Promise<void> {
    const { rows, errors } = this.snapshot();
    if (rows.length === 0 || errors.length > 0) {
      return Promise.resolve();
    }
    return this.operate(
      async () => {
        const path = await this.#path();
        for (const [index, row] of rows.entries()) {
          if (row.state === "completed" || row.state === (check ? "draft" : "queued")) {
            continue;
          }
          try {
            const reply = check
              ? await this.ports.transport.request(`${path}/requests/${row.requestId}`, "GET", undefined, this.signal)
              : await this.ports.transport.request(path, "POST", row.conversation, this.signal);
            this.guard();
            this.#setRow(index, receiptFor(reply, row.requestId, MEMORY_IMPORT_RECEIPT_INVALID).state);
          } catch (failure) {
            this.guard();
            if (!check) {
              this.#setRow(index, "uncertain");
            }
            throw failure;
          }
        }
        return {};
      },
      MEMORY_IMPORT_REQUEST_FAILED,
      () => ({ error: MEMORY_IMPORT_REQUEST_FAILED }),
    );
  }

  /** Forgets the rows, error lines and error, and the epoch the rows were sent under. */
  clearPreview(): void {
    if (this.snapshot().busy) {
      return;
    }
    this.#importPath = null;
    this.publish({ rows: NONE, errors: NONE, error: null });
  }

  #setRow(index: number, state: ImportRowState): void {
    const rows = [...this.snapshot().rows];
    rows[index] = Object.freeze({ ...rows[index]!, state });
    this.publish({ rows: Object.freeze(rows) });
  }

  // The import path, resolved on the first run after a preview was cleared.
  async #path(): Promise<string> {
    if (this.#importPath === null) {
      const agent = await this.agent();
      const epoch = await currentMemoryEpoch(this.ports.transport, agent, this.signal, this.guard);
      this.#importPath = `${epochPath(agent, epoch)}/import`;
    }
    return this.#importPath;
  }
}
