// The memory-debug records' checks: each record's exact shape, its bounds and its code.
import { describe, expect, it } from "vitest";
import {
  receiptFor,
  validateMemoryContext,
  validateMemoryReceipt,
  validateWipeReceipt,
  validateWipeRequest,
  validateWipeStatus,
  validateWriteRequest,
} from "./memory-records";

const ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const OTHER_ID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

const outcome = (check: () => unknown) => {
  try {
    check();
    return "accepted";
  } catch (failure) {
    return (failure as Error).message;
  }
};

const status = (extra: Record<string, unknown> = {}) => ({
  schemaVersion: 1,
  characterId: "ivra",
  memoryEpoch: 3,
  state: "active",
  requestId: null,
  ...extra,
});
const wipeRequest = (extra: Record<string, unknown> = {}) => ({
  schemaVersion: 1,
  requestId: ID,
  expectedEpoch: 3,
  confirm: "clear-current-character",
  ...extra,
});
const head = { schemaVersion: 1, characterId: "ivra", requestId: ID };
const pending = (extra: Record<string, unknown> = {}) => ({ ...head, state: "pending", phase: "scanning", ...extra });
const completed = (extra: Record<string, unknown> = {}) => ({
  ...head,
  state: "completed",
  memoryEpoch: 4,
  removedMemories: 0,
  ...extra,
});
const context = (extra: Record<string, unknown> = {}) => ({
  schemaVersion: 1,
  characterId: "ivra",
  enabled: true,
  items: ["我喜欢喝茶"],
  ...extra,
});
const write = (text: unknown, extra: Record<string, unknown> = {}) => ({ schemaVersion: 1, requestId: ID, text, ...extra });
const receipt = (extra: Record<string, unknown> = {}) => ({ ...head, state: "queued", ...extra });

const { requestId: _omitted, ...statusWithoutId } = status();

describe("the memory-debug records", () => {
  const W = "memory_wipe_invalid";
  const C = "character_memory_invalid";
  it.each([
    ["an active status", () => validateWipeStatus(status()), "accepted"],
    ["a wiping status", () => validateWipeStatus(status({ state: "wiping", requestId: ID })), "accepted"],
    ["the highest epoch", () => validateWipeStatus(status({ memoryEpoch: 2_147_483_647 })), "accepted"],
    ["an epoch beyond 31 bits", () => validateWipeStatus(status({ memoryEpoch: 2_147_483_648 })), W],
    ["an active status with a request id", () => validateWipeStatus(status({ requestId: ID })), W],
    ["a wiping status without one", () => validateWipeStatus(status({ state: "wiping" })), W],
    ["a wiping status with an upper-case id", () => validateWipeStatus(status({ state: "wiping", requestId: ID.toUpperCase() })), W],
    ["a status without its request id key", () => validateWipeStatus(statusWithoutId), W],
    ["a status of an unknown character", () => validateWipeStatus(status({ characterId: "mira" })), W],
    ["a status of schema 2", () => validateWipeStatus(status({ schemaVersion: 2 })), W],
    ["a wipe request", () => validateWipeRequest(wipeRequest()), "accepted"],
    ["a wipe request expecting the highest epoch", () => validateWipeRequest(wipeRequest({ expectedEpoch: 2_147_483_647 })), W],
    ["a wipe request without confirmation", () => validateWipeRequest(wipeRequest({ confirm: "yes" })), W],
    ["a wipe request with a version-1 id", () => validateWipeRequest(wipeRequest({ requestId: "0f8fad5b-d9cb-169f-a165-70867728950e" })), W],
    ["a pending receipt", () => validateWipeReceipt(pending({ phase: "closing" })), "accepted"],
    ["a pending receipt with an extra key", () => validateWipeReceipt(pending({ memoryEpoch: 4 })), W],
    ["a pending receipt of another phase", () => validateWipeReceipt(pending({ phase: "waiting" })), W],
    ["a completed receipt", () => validateWipeReceipt(completed({ removedMemories: 12 })), "accepted"],
    ["a completed receipt of epoch 0", () => validateWipeReceipt(completed({ memoryEpoch: 0 })), W],
    ["a completed receipt with a phase", () => validateWipeReceipt(completed({ phase: "closing" })), W],
    ["a completed receipt removing -1", () => validateWipeReceipt(completed({ removedMemories: -1 })), W],
    ["a receipt named pending with completed keys", () => validateWipeReceipt(completed({ state: "pending" })), W],
    ["a context", () => validateMemoryContext(context()), "accepted"],
    ["a disabled context without items", () => validateMemoryContext(context({ enabled: false, items: [] })), "accepted"],
    ["a disabled context with items", () => validateMemoryContext(context({ enabled: false })), C],
    ["a context of 21 items", () => validateMemoryContext(context({ items: Array.from({ length: 21 }, () => "x") })), C],
    ["a context item of 1001 characters", () => validateMemoryContext(context({ items: ["x".repeat(1001)] })), C],
    ["a context item that is no text", () => validateMemoryContext(context({ items: [1] })), C],
    ["a receipt", () => validateMemoryReceipt(receipt({ state: "not_found" })), "accepted"],
    ["a receipt of another state", () => validateMemoryReceipt(receipt({ state: "running" })), C],
    ["a receipt with an extra key", () => validateMemoryReceipt(receipt({ phase: "x" })), C],
    ["a receipt for another request", () => receiptFor(receipt(), OTHER_ID), C],
    ["an import receipt for another request", () => receiptFor(receipt(), OTHER_ID, "memory_import_receipt_invalid"), "memory_import_receipt_invalid"],
  ])("%s", (_name, check, expected) => {
    expect(outcome(check)).toBe(expected);
  });

  it.each([
    ["2000 characters with blanks around", ` ${"记".repeat(2000)}\n`, "accepted"],
    ["2001 characters after trimming", ` ${"记".repeat(2001)} `, "character_memory_invalid"],
    ["blanks only", " \n\t\u3000", "character_memory_invalid"],
    ["a NUL", "a\u0000b", "character_memory_invalid"],
    ["an unpaired surrogate", "a\ud800", "character_memory_invalid"],
    ["JSON beyond 8192 bytes", "\u0001".repeat(2000), "character_memory_invalid"],
  ])("a write request of %s", (_name, text, expected) => {
    expect(outcome(() => validateWriteRequest(write(text)))).toBe(expected);
  });

  it("sends the text trimmed, and refuses a write with an extra key", () => {
    expect(validateWriteRequest(write("  我喜欢喝茶 \n"))).toEqual(write("我喜欢喝茶"));
    expect(outcome(() => validateWriteRequest(write("x", { extra: 1 })))).toBe("character_memory_invalid");
  });
});
