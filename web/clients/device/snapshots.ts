// The two snapshots the device link answers, checked as strictly as the native side writes them:
// the USB status and the local media status. Each validator returns a new frozen record or throws
// one device code.
import { CANONICAL_ID_PATTERN, hasExactKeys, isSafeIntegerIn, matches } from "../validate";
import { DEVICE_CODES, ensureDevice, type DeviceCode } from "./codes";

const U16_MAX = 65_535;
const U32_MAX = 4_294_967_295;

// ---- 64-bit decimal texts ----

const U64_MAX_TEXT = "18446744073709551615";

/** Decimal text of an unsigned 64-bit value without a leading zero ("0" only when `zero` allows
 *  it). Compared as text: a Number would round values beyond 2^53 and accept 2^64. */
export function isU64Text(value: unknown, zero: boolean): value is string {
  if (typeof value !== "string" || !/^(0|[1-9][0-9]{0,19})$/.test(value)) {
    return false;
  }
  if (value === "0") {
    return zero;
  }
  // Texts without a leading zero order like their values once their lengths are equal.
  return value.length < U64_MAX_TEXT.length || value <= U64_MAX_TEXT;
}

function isDeviceCode(value: unknown): value is DeviceCode {
  return (DEVICE_CODES as readonly unknown[]).includes(value);
}

const isU32 = (value: unknown): value is number => isSafeIntegerIn(value, 0, U32_MAX);
const isU16 = (value: unknown): value is number => isSafeIntegerIn(value, 0, U16_MAX);
const isCanonicalIdOrNull = (value: unknown): value is string | null =>
  value === null || matches(value, CANONICAL_ID_PATTERN);

// ---- USB status ----

export const USB_PHASES = [
  "idle",
  "connecting",
  "discovering",
  "service_incomplete",
  "pairing_required",
  "service_unavailable",
  "closed",
  "failed",
] as const;
export type UsbPhase = (typeof USB_PHASES)[number];

export interface UsbDevice {
  readonly id: string;
  readonly label: string;
  readonly available: boolean;
  readonly known: boolean;
}

export interface TessaryUsbStatus {
  readonly schemaVersion: 1;
  readonly phase: UsbPhase;
  readonly devices: readonly UsbDevice[];
  readonly connectionId: string | null;
  readonly deviceId: string | null;
  readonly bootId: string | null;
  readonly backendAdvertised: boolean;
  readonly pairedAdvertised: boolean;
  readonly authorizedAdvertised: boolean;
  readonly mediaEnabled: false;
  readonly statusFrames: number;
  readonly logFrames: number;
  readonly problem: DeviceCode | null;
}

const USB_STATUS_KEYS = [
  "schemaVersion",
  "phase",
  "devices",
  "connectionId",
  "deviceId",
  "bootId",
  "backendAdvertised",
  "pairedAdvertised",
  "authorizedAdvertised",
  "mediaEnabled",
  "statusFrames",
  "logFrames",
  "problem",
] as const;

const DEVICE_KEYS = ["id", "label", "available", "known"] as const;
const MAX_DEVICES = 16;

// "ESP-TARN" in hex, the format version "0100", then a serial of 12 digits that is not all zero.
const DEVICE_ID_PATTERN = /^4553502d5441524e0100(?!0{12}$)[0-9a-f]{12}$/;

function usbDevice(value: unknown, index: number): UsbDevice {
  ensureDevice(hasExactKeys(value, DEVICE_KEYS), "tessary_snapshot_invalid");
  const { id, label, available, known } = value;
  ensureDevice(
    matches(id, CANONICAL_ID_PATTERN) &&
      label === `Tessary USB ${index + 1}` &&
      typeof available === "boolean" &&
      typeof known === "boolean",
    "tessary_snapshot_invalid",
  );
  return Object.freeze({ id, label, available, known });
}

/** The answer of `tessary_usb_status`; anything else is "tessary_snapshot_invalid". */
export function validateUsbStatus(value: unknown): TessaryUsbStatus {
  ensureDevice(hasExactKeys(value, USB_STATUS_KEYS), "tessary_snapshot_invalid");
  const { phase, devices, connectionId, deviceId, bootId, problem } = value;
  const { backendAdvertised, pairedAdvertised, authorizedAdvertised, statusFrames, logFrames } =
    value;
  ensureDevice(
    value.schemaVersion === 1 &&
      (USB_PHASES as readonly unknown[]).includes(phase) &&
      Array.isArray(devices) &&
      devices.length <= MAX_DEVICES &&
      isCanonicalIdOrNull(connectionId) &&
      (deviceId === null
        ? bootId === null
        : matches(deviceId, DEVICE_ID_PATTERN) && isU64Text(bootId, false)) &&
      typeof backendAdvertised === "boolean" &&
      typeof pairedAdvertised === "boolean" &&
      typeof authorizedAdvertised === "boolean" &&
      value.mediaEnabled === false &&
      isU32(statusFrames) &&
      isU32(logFrames) &&
      (problem === null || isDeviceCode(problem)),
    "tessary_snapshot_invalid",
  );
  const list = (devices as readonly unknown[]).map(usbDevice);
  ensureDevice(
    new Set(list.map((device) => device.id)).size === list.length,
    "tessary_snapshot_invalid",
  );
  return Object.freeze({
    schemaVersion: 1,
    phase: phase as UsbPhase,
    devices: Object.freeze(list),
    connectionId,
    deviceId: deviceId as string | null,
    bootId: bootId as string | null,
    backendAdvertised,
    pairedAdvertised,
    authorizedAdvertised,
    mediaEnabled: false,
    statusFrames,
    logFrames,
    problem,
  });
}

/** A link counts as connected while it has a connection and is neither idle nor ended. */
export function isUsbConnected(status: TessaryUsbStatus): boolean {
  return (
    status.connectionId !== null &&
    status.phase !== "idle" &&
    status.phase !== "closed" &&
    status.phase !== "failed"
  );
}

// ---- local media status ----

export const LOCAL_PHASES = [
  "idle",
  "negotiating",
  "consent",
  "opening",
  "live",
  "closed",
] as const;
export type LocalPhase = (typeof LOCAL_PHASES)[number];

export interface TessaryLocalStatus {
  readonly phase: LocalPhase;
  readonly connectionId: string | null;
  readonly ticket: number;
  readonly width: number;
  readonly height: number;
  readonly fps: number;
  readonly maxEncodedBytes: number;
  readonly sentFrames: number;
  readonly deviceFrames: number;
  readonly playbackSamples: string;
  readonly microphonePackets: number;
  readonly audioReady: boolean;
  readonly audioGeneration: number;
  readonly talking: boolean;
  readonly microphoneAuthorized: boolean;
  readonly problem: DeviceCode | null;
}

/** The status outside the shell: nothing connected, nothing counted. */
export const IDLE_LOCAL_STATUS: TessaryLocalStatus = Object.freeze({
  phase: "idle",
  connectionId: null,
  ticket: 0,
  width: 0,
  height: 0,
  fps: 0,
  maxEncodedBytes: 0,
  sentFrames: 0,
  deviceFrames: 0,
  playbackSamples: "0",
  microphonePackets: 0,
  audioReady: false,
  audioGeneration: 0,
  talking: false,
  microphoneAuthorized: false,
  problem: null,
});

const LOCAL_STATUS_KEYS = Object.keys(IDLE_LOCAL_STATUS);

/** The answer of `tessary_usb_local_status` (and of an audio announcement); anything else is
 *  "tessary_local_invalid". A live stream must name its connection, ticket, picture and limit. */
export function validateLocalStatus(value: unknown): TessaryLocalStatus {
  ensureDevice(hasExactKeys(value, LOCAL_STATUS_KEYS), "tessary_local_invalid");
  const { phase, connectionId, ticket, width, height, fps, maxEncodedBytes } = value;
  const { sentFrames, deviceFrames, playbackSamples, microphonePackets, audioGeneration } = value;
  const { audioReady, talking, microphoneAuthorized, problem } = value;
  ensureDevice(
    (LOCAL_PHASES as readonly unknown[]).includes(phase) &&
      isCanonicalIdOrNull(connectionId) &&
      isU32(ticket) &&
      isU16(width) &&
      isU16(height) &&
      isU16(fps) &&
      isU32(maxEncodedBytes) &&
      isU32(sentFrames) &&
      isU32(deviceFrames) &&
      isU64Text(playbackSamples, true) &&
      isU32(microphonePackets) &&
      typeof audioReady === "boolean" &&
      isU32(audioGeneration) &&
      typeof talking === "boolean" &&
      typeof microphoneAuthorized === "boolean" &&
      (problem === null || isDeviceCode(problem)),
    "tessary_local_invalid",
  );
  ensureDevice(
    phase !== "live" ||
      (connectionId !== null &&
        ticket !== 0 &&
        width !== 0 &&
        height !== 0 &&
        fps !== 0 &&
        maxEncodedBytes !== 0),
    "tessary_local_invalid",
  );
  return Object.freeze({
    phase: phase as LocalPhase,
    connectionId,
    ticket,
    width,
    height,
    fps,
    maxEncodedBytes,
    sentFrames,
    deviceFrames,
    playbackSamples,
    microphonePackets,
    audioReady,
    audioGeneration,
    talking,
    microphoneAuthorized,
    problem,
  });
}
