// The records of the memory-debug routes and their checks: the wipe status, request and receipt,
// the memory context, the write request and the receipt of writes and imports. Each check answers
// a new frozen record or throws a plain error whose message is the record's code.
import { characterById, DEFAULT_CHARACTER } from "../../clients/shared-data";
import {
  UUID_V4_PATTERN,
  ensure,
  hasExactKeys,
  hasLoneSurrogate,
  hasNul,
  isCount,
  isSafeIntegerIn,
  matches,
  oneOf,
  utf8Length,
  type PlainRecord,
} from "../../clients/validate";

export const MEMORY_WIPE_INVALID = "memory_wipe_invalid";
export const MEMORY_WIPE_IN_PROGRESS = "memory_wipe_in_progress";
export const MEMORY_WIPE_FAILED = "memory_wipe_failed";
export const CHARACTER_MEMORY_INVALID = "character_memory_invalid";
export const CHARACTER_MEMORY_UNAVAILABLE = "character_memory_unavailable";
export const CHARACTER_MEMORY_STALE = "character_memory_stale";
export const MEMORY_IMPORT_INVALID = "memory_import_invalid";
export const MEMORY_IMPORT_RECEIPT_INVALID = "memory_import_receipt_invalid";
export const MEMORY_IMPORT_REQUEST_FAILED = "memory_import_request_failed";
export const MEMORY_IMPORT_STALE = "memory_import_stale";

export const MAX_MEMORY_EPOCH = 2_147_483_647;
export const WIPE_CONFIRMATION = "clear-current-character";
export const MAX_MEMORY_TEXT = 2000;
export const MAX_WRITE_REQUEST_BYTES = 8192;
const MAX_CONTEXT_ITEMS = 20;
const MAX_CONTEXT_ITEM = 1000;
const MAX_CONTEXT_TOTAL = 20_000;

/** The character every memory record of this page must name. */
export const REFERENCE_CHARACTER_ID = DEFAULT_CHARACTER.id;

export type WipeStatus =
  | {
      readonly schemaVersion: 1;
      readonly characterId: string;
      readonly memoryEpoch: number;
      readonly state: "active";
      readonly requestId: null;
    }
  | {
      readonly schemaVersion: 1;
      readonly characterId: string;
      readonly memoryEpoch: number;
      readonly state: "wiping";
      readonly requestId: string;
    };

export interface WipeRequest {
  readonly schemaVersion: 1;
  readonly requestId: string;
  readonly expectedEpoch: number;
  readonly confirm: typeof WIPE_CONFIRMATION;
}

export type WipeReceipt =
  | {
      readonly schemaVersion: 1;
      readonly characterId: string;
      readonly requestId: string;
      readonly state: "pending";
      readonly phase: "scanning" | "closing";
    }
  | {
      readonly schemaVersion: 1;
      readonly characterId: string;
      readonly requestId: string;
      readonly state: "completed";
      readonly memoryEpoch: number;
      readonly removedMemories: number;
    };

export interface MemoryContext {
  readonly schemaVersion: 1;
  readonly characterId: string;
  readonly enabled: boolean;
  readonly items: readonly string[];
}

export interface MemoryWriteRequest {
  readonly schemaVersion: 1;
  readonly requestId: string;
  readonly text: string;
}

export const RECEIPT_STATES = ["queued", "completed", "failed", "withdrawn", "not_found"] as const;
export type ReceiptState = (typeof RECEIPT_STATES)[number];

export interface MemoryReceipt {
  readonly schemaVersion: 1;
  readonly characterId: string;
  readonly requestId: string;
  readonly state: ReceiptState;
}

const isEpoch = (value: unknown, max = MAX_MEMORY_EPOCH): value is number =>
  isSafeIntegerIn(value, 0, max);
const isRequestId = (value: unknown): value is string => matches(value, UUID_V4_PATTERN);
const isKnownCharacter = (value: unknown): value is string =>
  typeof value === "string" && characterById(value) !== undefined;

/** Throws `code` unless `record` names the reference character. */
export function requireReferenceCharacter(record: { readonly characterId: string }, code: string): void {
  ensure(record.characterId === REFERENCE_CHARACTER_ID, code);
}

// The members every record of this family starts with: schema version 1 and a character the
// page knows, whose id it answers.
function checkHead(value: PlainRecord, code: string): string {
  const { schemaVersion, characterId } = value;
  ensure(schemaVersion === 1 && isKnownCharacter(characterId), code);
  return characterId;
}

export function validateWipeStatus(value: unknown): WipeStatus {
  const code = MEMORY_WIPE_INVALID;
  ensure(hasExactKeys(value, ["schemaVersion", "characterId", "memoryEpoch", "state", "requestId"]), code);
  const characterId = checkHead(value, code);
  const { memoryEpoch, state, requestId } = value;
  ensure(isEpoch(memoryEpoch), code);
  ensure(
    (state === "active" && requestId === null) || (state === "wiping" && isRequestId(requestId)),
    code,
  );
  return Object.freeze({ schemaVersion: 1, characterId, memoryEpoch, state, requestId } as WipeStatus);
}

export function validateWipeRequest(value: unknown): WipeRequest {
  const code = MEMORY_WIPE_INVALID;
  ensure(hasExactKeys(value, ["schemaVersion", "requestId", "expectedEpoch", "confirm"]), code);
  const { requestId, expectedEpoch, confirm } = value;
  ensure(
    value.schemaVersion === 1 &&
      isRequestId(requestId) &&
      isEpoch(expectedEpoch, MAX_MEMORY_EPOCH - 1) &&
      confirm === WIPE_CONFIRMATION,
    code,
  );
  return Object.freeze({ schemaVersion: 1, requestId, expectedEpoch, confirm: WIPE_CONFIRMATION });
}

export function validateWipeReceipt(value: unknown): WipeReceipt {
  const code = MEMORY_WIPE_INVALID;
  const head = ["schemaVersion", "characterId", "requestId", "state"];
  if (hasExactKeys(value, [...head, "phase"])) {
    const characterId = checkHead(value, code);
    const { requestId, state, phase } = value;
    ensure(isRequestId(requestId) && state === "pending" && oneOf(phase, ["scanning", "closing"] as const), code);
    return Object.freeze({ schemaVersion: 1, characterId, requestId, state, phase });
  }
  ensure(hasExactKeys(value, [...head, "memoryEpoch", "removedMemories"]), code);
  const characterId = checkHead(value, code);
  const { requestId, state, memoryEpoch, removedMemories } = value;
  ensure(
    isRequestId(requestId) &&
      state === "completed" &&
      isSafeIntegerIn(memoryEpoch, 1, MAX_MEMORY_EPOCH) &&
      isCount(removedMemories),
    code,
  );
  return Object.freeze({ schemaVersion: 1, characterId, requestId, state, memoryEpoch, removedMemories });
}

export function validateMemoryContext(value: unknown): MemoryContext {
  const code = CHARACTER_MEMORY_INVALID;
  ensure(hasExactKeys(value, ["schemaVersion", "characterId", "enabled", "items"]), code);
  const characterId = checkHead(value, code);
  const { enabled, items } = value;
  ensure(typeof enabled === "boolean" && Array.isArray(items), code);
  const texts: unknown[] = [...(items as unknown[])];
  ensure(texts.length <= MAX_CONTEXT_ITEMS && (enabled || texts.length === 0), code);
  let total = 0;
  for (const item of texts) {
    ensure(typeof item === "string" && item.length <= MAX_CONTEXT_ITEM, code);
    total += item.length;
  }
  ensure(total <= MAX_CONTEXT_TOTAL, code);
  return Object.freeze({
    schemaVersion: 1,
    characterId,
    enabled,
    items: Object.freeze(texts as string[]),
  });
}

/** The write request as sent: the text is trimmed first, then must be a non-blank text of at most
 *  2000 characters without NUL or an unpaired surrogate, and the whole within 8192 JSON bytes. */
export function validateWriteRequest(value: unknown): MemoryWriteRequest {
  const code = CHARACTER_MEMORY_INVALID;
  ensure(hasExactKeys(value, ["schemaVersion", "requestId", "text"]), code);
  const { requestId, text: raw } = value;
  ensure(value.schemaVersion === 1 && isRequestId(requestId) && typeof raw === "string", code);
  const text = raw.trim();
  ensure(
    text.length > 0 && text.length <= MAX_MEMORY_TEXT && !hasNul(text) && !hasLoneSurrogate(text),
    code,
  );
  const request: MemoryWriteRequest = Object.freeze({ schemaVersion: 1, requestId, text });
  ensure(utf8Length(JSON.stringify(request)) <= MAX_WRITE_REQUEST_BYTES, code);
  return request;
}

/** A receipt of a write, an import or their checks; `code` is what a refusal throws. */
export function validateMemoryReceipt(value: unknown, code = CHARACTER_MEMORY_INVALID): MemoryReceipt {
  ensure(hasExactKeys(value, ["schemaVersion", "characterId", "requestId", "state"]), code);
  const characterId = checkHead(value, code);
  const { requestId, state } = value;
  ensure(isRequestId(requestId) && oneOf(state, RECEIPT_STATES), code);
  return Object.freeze({ schemaVersion: 1, characterId, requestId, state });
}

/** A receipt that answers the request `requestId` for the reference character, else `code`. */
export function receiptFor(value: unknown, requestId: string, code = CHARACTER_MEMORY_INVALID): MemoryReceipt {
  const receipt = validateMemoryReceipt(value, code);
  requireReferenceCharacter(receipt, code);
  ensure(receipt.requestId === requestId, code);
  return receipt;
}
