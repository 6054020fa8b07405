// The USB status and local media status validators: what they take, what they refuse, and that
// 64-bit counters are judged as text.
import { describe, expect, it } from "vitest";
import { CONNECTION_ID, localStatus, usbStatus } from "../../test-support/device";
import {
  IDLE_LOCAL_STATUS,
  USB_PHASES,
  isU64Text,
  isUsbConnected,
  validateLocalStatus,
  validateUsbStatus,
} from "./snapshots";

/** The message a validator throws for `value`, or "accepted". */
function outcome(validate: (value: unknown) => unknown, value: unknown): string {
  try {
    validate(value);
    return "accepted";
  } catch (error) {
    return (error as Error).message;
  }
}

const device = (position: number, id = `00000000-0000-0000-0000-${String(position).padStart(12, "0")}`) => ({
  id,
  label: `Tessary USB ${position}`,
  available: true,
  known: false,
});
const devices = (count: number) => Array.from({ length: count }, (_, index) => device(index + 1));
const withoutKey = (record: Record<string, unknown>, key: string) =>
  Object.fromEntries(Object.entries(record).filter(([name]) => name !== key));

describe("USB status", () => {
  it("answers a frozen copy that keeps 64-bit texts as they came", () => {
    const status = validateUsbStatus(usbStatus({ bootId: "9007199254740993" }));
    expect(status).toEqual(usbStatus({ bootId: "9007199254740993" }));
    expect(Object.isFrozen(status) && Object.isFrozen(status.devices) && Object.isFrozen(status.devices[0])).toBe(true);
  });

  const accepted: ReadonlyArray<readonly [string, Record<string, unknown>]> = [
    ["a connected device", usbStatus()],
    ["nothing connected", usbStatus({ phase: "idle", devices: [], connectionId: null, deviceId: null, bootId: null })],
    ["nine devices labelled 1 to 9", usbStatus({ devices: devices(9) })],
    ["sixteen devices", usbStatus({ devices: devices(16) })],
    ["boot id 1", usbStatus({ bootId: "1" })],
    ["a device id of any other serial", usbStatus({ deviceId: "4553502d5441524e0100fedcba987654" })],
    ["a connection id of no UUID version", usbStatus({ connectionId: "00000000-0000-0000-0000-000000000000" })],
    ["a device code as problem", usbStatus({ phase: "failed", problem: "tessary_connection_lost" })],
  ];
  it.each(accepted)("takes %s", (_name, value) => {
    expect(outcome(validateUsbStatus, value)).toBe("accepted");
  });

  const refused: ReadonlyArray<readonly [string, unknown]> = [
    ["a second device labelled Tessary USB 1", usbStatus({ devices: [device(1), { ...device(2), label: "Tessary USB 1" }] })],
    ["a label counted from 0", usbStatus({ devices: [{ ...device(1), label: "Tessary USB 0" }] })],
    ["two equal device ids", usbStatus({ devices: [device(1), device(2, device(1).id)] })],
    ["seventeen devices", usbStatus({ devices: devices(17) })],
    ["a device id in upper case", usbStatus({ devices: [device(1, "0A0B0C0D-0E0F-1011-1213-141516171819")] })],
    ["a device entry with a fifth key", usbStatus({ devices: [{ ...device(1), name: "x" }] })],
    ["a device id ending in twelve zeros", usbStatus({ deviceId: "4553502d5441524e0100000000000000" })],
    ["a device id of another format version", usbStatus({ deviceId: "4553502d5441524e0200000000000001" })],
    ["a device id in upper case", usbStatus({ deviceId: "4553502D5441524E0100000000000001" })],
    ["a boot id of 18446744073709551616", usbStatus({ bootId: "18446744073709551616" })],
    ["a boot id of twenty nines", usbStatus({ bootId: "99999999999999999999" })],
    ["a boot id of 21 digits", usbStatus({ bootId: "100000000000000000000" })],
    ["a boot id of 01", usbStatus({ bootId: "01" })],
    ["a boot id of 0", usbStatus({ bootId: "0" })],
    ["a boot id as a number", usbStatus({ bootId: 5 })],
    ["a device id without a boot id", usbStatus({ bootId: null })],
    ["a boot id without a device id", usbStatus({ deviceId: null })],
    ["a connection id in upper case", usbStatus({ connectionId: CONNECTION_ID.toUpperCase() })],
    ["a 14th key", usbStatus({ extra: null })],
    ["a missing key", withoutKey(usbStatus(), "logFrames")],
    ["schema version 2", usbStatus({ schemaVersion: 2 })],
    ["an unknown phase", usbStatus({ phase: "live" })],
    ["media enabled", usbStatus({ mediaEnabled: true })],
    ["a counter of 2^32", usbStatus({ statusFrames: 4_294_967_296 })],
    ["a counter of 1.5", usbStatus({ logFrames: 1.5 })],
    ["a page-only code as problem", usbStatus({ problem: "tessary_snapshot_invalid" })],
    ["a pairing code as problem", usbStatus({ problem: "tessary_pairing_timeout" })],
    ["null", null],
    ["an array of the values", Object.values(usbStatus())],
  ];
  it.each(refused)("refuses %s with tessary_snapshot_invalid", (_name, value) => {
    expect(outcome(validateUsbStatus, value)).toBe("tessary_snapshot_invalid");
  });

  it("counts as connected only with a connection id in a phase that is not idle, closed or failed", () => {
    const connected = USB_PHASES.filter((phase) => isUsbConnected(validateUsbStatus(usbStatus({ phase }))));
    expect(connected).toEqual(["connecting", "discovering", "service_incomplete", "pairing_required", "service_unavailable"]);
    expect(isUsbConnected(validateUsbStatus(usbStatus({ connectionId: null })))).toBe(false);
  });
});

describe("local media status", () => {
  const accepted: ReadonlyArray<readonly [string, Record<string, unknown>]> = [
    ["a live stream", localStatus()],
    ["the idle status", { ...IDLE_LOCAL_STATUS }],
    ["a consent phase without ticket or picture", localStatus({ phase: "consent", ticket: 0, width: 0, height: 0, fps: 0, maxEncodedBytes: 0 })],
    ["the largest counters", localStatus({ playbackSamples: "18446744073709551615", ticket: 4_294_967_295, width: 65_535 })],
    ["a problem in a closed stream", localStatus({ phase: "closed", problem: "tessary_local_timeout" })],
  ];
  it.each(accepted)("takes %s", (_name, value) => {
    expect(validateLocalStatus(value)).toEqual(value);
  });

  const refused: ReadonlyArray<readonly [string, unknown]> = [
    ["a live stream with ticket 0", localStatus({ ticket: 0 })],
    ["a live stream without connection", localStatus({ connectionId: null })],
    ["a live stream without width", localStatus({ width: 0 })],
    ["a live stream without height", localStatus({ height: 0 })],
    ["a live stream without frame rate", localStatus({ fps: 0 })],
    ["a live stream without byte limit", localStatus({ maxEncodedBytes: 0 })],
    ["playback samples 007", localStatus({ playbackSamples: "007" })],
    ["playback samples of 2^64", localStatus({ playbackSamples: "18446744073709551616" })],
    ["playback samples as a number", localStatus({ playbackSamples: 0 })],
    ["empty playback samples", localStatus({ playbackSamples: "" })],
    ["a 17th key", localStatus({ schemaVersion: 1 })],
    ["a missing key", withoutKey(localStatus(), "talking")],
    ["a width of 65536", localStatus({ width: 65_536 })],
    ["a ticket of 2^32", localStatus({ ticket: 4_294_967_296 })],
    ["a negative generation", localStatus({ audioGeneration: -1 })],
    ["an unknown phase", localStatus({ phase: "paused" })],
    ["a flag as text", localStatus({ audioReady: "true" })],
    ["an unknown problem", localStatus({ problem: "usb_gone" })],
    ["a connection id that is no UUID", localStatus({ connectionId: "5b0e6f3c2a418c070d9e3f1a2b4c5d6e" })],
  ];
  it.each(refused)("refuses %s with tessary_local_invalid", (_name, value) => {
    expect(outcome(validateLocalStatus, value)).toBe("tessary_local_invalid");
  });
});

describe("64-bit decimal texts", () => {
  // Each row: a text, and whether it is taken with "0" allowed and without.
  it.each([
    ["0", true, false],
    ["1", true, true],
    ["9007199254740993", true, true],
    ["18446744073709551615", true, true],
    ["18446744073709551616", false, false],
    ["28446744073709551615", false, false],
    ["00", false, false],
    ["-1", false, false],
    ["1e3", false, false],
    [" 1", false, false],
  ] as const)("%j", (text, withZero, withoutZero) => {
    expect([isU64Text(text, true), isU64Text(text, false)]).toEqual([withZero, withoutZero]);
  });
});
