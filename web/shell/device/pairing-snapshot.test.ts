// The pairing snapshot check and the pairing failure codes.
import { describe, expect, it } from "vitest";
import { viewSnapshot } from "../../test-support/native-double";
import {
  PAIRING_PHASES,
  pairingCodeOf,
  pairingCodeText,
  validatePairingSnapshot,
} from "./pairing-snapshot";

const VIEW_ID = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
const DIGITS = [49, 50, 51, 52, 53, 54];
const snapshot = (phase: string, changes: Record<string, unknown> = {}) => ({
  ...viewSnapshot(VIEW_ID, phase, DIGITS),
  ...changes,
});

function outcome(value: unknown): string {
  try {
    validatePairingSnapshot(value);
    return "accepted";
  } catch (error) {
    return (error as Error).message;
  }
}

describe("pairing snapshot", () => {
  it("takes every phase with its own flags, as a frozen copy", () => {
    for (const phase of PAIRING_PHASES) {
      const view = validatePairingSnapshot(snapshot(phase));
      expect(view).toEqual(snapshot(phase));
      expect(Object.isFrozen(view)).toBe(true);
    }
    const compare = validatePairingSnapshot(snapshot("compare"));
    expect(Object.isFrozen(compare.code)).toBe(true);
    expect(pairingCodeText(compare.code!)).toBe("123456");
  });

  it("takes any UUID version and the digits 0 and 9", () => {
    expect(outcome(snapshot("ready", { viewId: "00000000-0000-0000-0000-000000000000" }))).toBe("accepted");
    expect(outcome(snapshot("compare", { code: [48, 57, 48, 57, 48, 57] }))).toBe("accepted");
  });

  const refused: ReadonlyArray<readonly [string, unknown]> = [
    ["five digits in compare", snapshot("compare", { code: DIGITS.slice(1) })],
    ["seven digits in compare", snapshot("compare", { code: [...DIGITS, 55] })],
    ["a digit code of 47", snapshot("compare", { code: [47, 50, 51, 52, 53, 54] })],
    ["a digit code of 58", snapshot("compare", { code: [49, 50, 51, 52, 53, 58] })],
    ["a digit code that is no integer", snapshot("compare", { code: [49.5, 50, 51, 52, 53, 54] })],
    ["the digits as text", snapshot("compare", { code: "123456" })],
    ["no code in compare", snapshot("compare", { code: null })],
    ["a code outside compare", snapshot("waiting_device", { code: DIGITS })],
    ["canPair in starting", snapshot("starting", { canPair: true })],
    ["no canPair in ready", snapshot("ready", { canPair: false })],
    ["confirmEnabled outside compare", snapshot("ready", { confirmEnabled: true })],
    ["no confirmEnabled in compare", snapshot("compare", { confirmEnabled: false })],
    ["canPair as 1", snapshot("ready", { canPair: 1 })],
    ["an extra key", snapshot("ready", { connectionId: null })],
    ["a missing key", (({ code: _, ...rest }) => rest)(snapshot("ready"))],
    ["an upper-case view id", snapshot("ready", { viewId: VIEW_ID.toUpperCase() })],
    ["a view id in braces", snapshot("ready", { viewId: `{${VIEW_ID}}` })],
    ["an unknown phase", snapshot("paired")],
    ["schema version 2", snapshot("ready", { schemaVersion: 2 })],
    ["an array", Object.values(snapshot("ready"))],
    ["null", null],
  ];
  it.each(refused)("refuses %s", (_name, value) => {
    expect(outcome(value)).toBe("tessary_pairing_snapshot_invalid");
  });
});

describe("pairing failure codes", () => {
  const rows: ReadonlyArray<readonly [unknown, string]> = [
    ["tessary_pairing_stale_view", "tessary_pairing_stale_view"],
    [new Error("tessary_pairing_cleanup_required"), "tessary_pairing_cleanup_required"],
    ["tessary_platform_unsupported", "tessary_platform_unsupported"],
    [new Error("tessary_pairing_snapshot_invalid"), "tessary_pairing_unavailable"],
    ["tessary_owner_timeout", "tessary_pairing_unavailable"],
    ["command tessary_pairing_start is not allowed for the window labelled developer", "tessary_pairing_unavailable"],
    [{ code: "tessary_owner_busy" }, "tessary_pairing_unavailable"],
  ];
  it.each(rows)("%j is %s", (failure, code) => {
    expect(pairingCodeOf(failure)).toBe(code);
  });
});
