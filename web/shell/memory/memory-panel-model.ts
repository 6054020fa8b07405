// What the memory debug panel shows and allows, worked out from its controllers' states alone, so
// that the rules can be read (and tested) apart from the markup.
import type { MemoryContextState } from "./memory-context-controller";
import type { ImportRow, MemoryImportState } from "./memory-import-controller";
import { MEMORY_IMPORT_INVALID } from "./memory-records";
import type { MemoryWipeState } from "./memory-wipe-controller";
import { IMPORT_TEXTS, ROW_STATE_TEXTS, WIPE_TEXTS } from "./memory-panel-texts";

/** Receipt states after which a write is settled and a new one may follow. */
const SETTLED: readonly string[] = ["completed", "failed", "withdrawn"];

export interface ContextControls {
  /** The field keeps the text of a write whose outcome is known or still open. */
  readonly fieldLocked: boolean;
  /** The submit button says it resends the held request. */
  readonly retryLabel: boolean;
  readonly submit: boolean;
  readonly check: boolean;
  readonly next: boolean;
  readonly restart: boolean;
}

/** The context block's controls for the controller's `state`, the field's `text`, and whether a
 *  restart runs. */
export function contextControls(state: MemoryContextState, text: string, restarting: boolean): ContextControls {
  const { busy, receipt, uncertain, context } = state;
  const settled = receipt !== null && SETTLED.includes(receipt.state);
  return {
    fieldLocked: receipt !== null || uncertain,
    retryLabel: uncertain || receipt?.state === "not_found",
    submit: !busy && text.trim() !== "" && (receipt === null || receipt.state === "not_found"),
    check: !busy && (receipt !== null || uncertain),
    next: !busy && !uncertain && settled,
    restart:
      !restarting &&
      (context?.enabled === true || receipt?.state === "completed") &&
      !uncertain &&
      (receipt === null || settled),
  };
}

export interface ImportControls {
  readonly preview: boolean;
  /** The start button says it retries what is not yet written. */
  readonly retryLabel: boolean;
  readonly start: boolean;
  readonly refresh: boolean;
}

const completedCount = (rows: readonly ImportRow[]) => rows.filter((row) => row.state === "completed").length;

/** The import section's buttons for the controller's `state` and the field's `text`. */
export function importControls(state: MemoryImportState, text: string): ImportControls {
  const { busy, rows, errors } = state;
  const unfinished = rows.length > 0 && completedCount(rows) < rows.length && errors.length === 0;
  const sent = rows.some((row) => row.state !== "draft");
  return {
    preview: !busy && text.trim() !== "",
    retryLabel: sent,
    start: !busy && unfinished,
    refresh: !busy && unfinished && sent,
  };
}

/** Whether a checking run is due a while after the rows last changed: rows are queued, and
 *  nothing runs or failed. */
export const checkDue = ({ busy, error, rows }: MemoryImportState): boolean =>
  !busy && error === null && rows.some((row) => row.state === "queued");

export interface ImportProgress {
  readonly status: string;
  readonly count: string;
  readonly completed: number;
  readonly total: number;
  readonly note: string;
}

/** The progress of the previewed rows, or null without rows. */
export function importProgress({ busy, error, rows }: MemoryImportState): ImportProgress | null {
  if (rows.length === 0) {
    return null;
  }
  const total = rows.length;
  const completed = completedCount(rows);
  const queued = rows.filter((row) => row.state === "queued").length;
  const status =
    completed === total
      ? IMPORT_TEXTS.done
      : error !== null
        ? IMPORT_TEXTS.paused
        : rows.some((row) => row.state !== "draft")
          ? IMPORT_TEXTS.importing
          : IMPORT_TEXTS.ready;
  const note =
    queued > 0
      ? `${queued}${IMPORT_TEXTS.queuedTail}`
      : busy
        ? IMPORT_TEXTS.working
        : completed === total
          ? IMPORT_TEXTS.allWritten
          : IMPORT_TEXTS.confirmedOnly;
  return {
    status,
    count: `${completed}${IMPORT_TEXTS.countSeparator}${total}${IMPORT_TEXTS.countUnit}`,
    completed,
    total,
    note,
  };
}

/** The line listing the input's error lines, or null without any. */
export const errorLinesText = (errors: readonly number[]): string | null =>
  errors.length === 0
    ? null
    : IMPORT_TEXTS.errorLinesLead + errors.join(IMPORT_TEXTS.errorLinesJoin) + IMPORT_TEXTS.errorLinesTail;

/** The import's error code as the tester reads it, or null without one. */
export const importErrorText = (error: string | null): string | null =>
  error === null ? null : error === MEMORY_IMPORT_INVALID ? IMPORT_TEXTS.invalid : IMPORT_TEXTS.unfinished;

/** One row of the details: its line, its number of messages and its state. */
export function rowDetail(row: ImportRow): string {
  const [lead, lines, messages] = IMPORT_TEXTS.rowPieces;
  return [lead, row.line, lines, row.conversation.messages.length, messages, ROW_STATE_TEXTS[row.state]].join(" ");
}

export type WipeAction = "prepare" | "wipe" | "confirm" | "resume";

export interface WipeView {
  /** Which button (or the confirmation group) the section offers. */
  readonly action: WipeAction;
  readonly enabled: boolean;
  readonly statusLine: string | null;
}

/** The wipe section for the controller's `state`, whether the tester is confirming, and whether
 *  the operation running (if any) is a wipe attempt rather than the status read. */
export function wipeView(state: MemoryWipeState, confirming: boolean, advancing: boolean): WipeView {
  const { busy, status, receipt, error, pending } = state;
  const action: WipeAction = status === null ? "prepare" : pending ? "resume" : confirming ? "confirm" : "wipe";
  const statusLine = busy
    ? pending || advancing
      ? WIPE_TEXTS.wiping
      : WIPE_TEXTS.reading
    : error !== null
      ? pending
        ? WIPE_TEXTS.wipeUnconfirmed
        : WIPE_TEXTS.readFailed
      : receipt?.state === "pending"
        ? receipt.phase === "scanning"
          ? WIPE_TEXTS.scanning
          : WIPE_TEXTS.closing
        : receipt?.state === "completed"
          ? WIPE_TEXTS.completed
          : null;
  return { action, enabled: !busy, statusLine };
}
