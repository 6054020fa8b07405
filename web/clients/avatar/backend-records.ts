// The records of the avatar backend commands as the page checks them: the request key, the
// backend's reference, its status snapshot, a voice attachment's status and the JPEG preview.
import type { RequestKey } from "../auth/ports";
import type { BackendPhase } from "../voice-events/native-backend";
import { hasExactKeys, hasNul, isSafeIntegerIn, matches, UUID_V4_PATTERN } from "../validate";
import { AVATAR_BACKEND_ERROR_CODES, AVATAR_MICROPHONE_ERROR_CODES } from "./codes";

/** What `avatar_backend_open` answers: the handle every later command names. */
export interface BackendReference {
  readonly schemaVersion: 1;
  readonly requestId: string;
  readonly authEpoch: number;
  readonly backendId: string;
}

export type DialogueState = "idle" | "replying" | "completed" | "interrupted";
export type MicrophoneState = "idle" | "starting" | "active" | "stopping" | "failed";

export interface BackendStatusSnapshot {
  readonly ready: boolean;
  readonly phase: BackendPhase;
  readonly error: string | null;
  readonly responseGeneration: number;
  readonly receivedSamples: number;
  readonly playedSamples: number;
  readonly onnxWindows: number;
  readonly responseDone: boolean;
  readonly dialogue: {
    readonly state: DialogueState;
    readonly question: string;
    readonly reply: string;
  };
  readonly microphone: MicrophoneState;
  readonly microphoneError?: string | null;
}

export interface VoiceAttachmentStatus {
  readonly reference: BackendReference;
  readonly key: RequestKey;
  readonly status: {
    readonly ready: boolean;
    readonly phase: BackendPhase;
    readonly error: string | null;
  };
}

const MAX_EPOCH = 4_294_967_295;
const MAX_RESPONSE_GENERATION = 4_294_967_295;
/** 15 minutes of 24000 Hz audio. */
const MAX_SAMPLES = 21_600_000;
const MAX_ONNX_WINDOWS = 4096;
const MAX_QUESTION_UNITS = 2000;
const MAX_REPLY_UNITS = 32_000;
export const MAX_JPEG_BYTES = 61_440;

const PHASES: readonly unknown[] = ["preparing", "ready", "failed", "closed"];
const DIALOGUE_STATES: readonly unknown[] = ["idle", "replying", "completed", "interrupted"];
const MICROPHONE_STATES: readonly unknown[] = ["idle", "starting", "active", "stopping", "failed"];

function isEpoch(value: unknown): value is number {
  return isSafeIntegerIn(value, 1, MAX_EPOCH);
}

/** Exactly `requestId` (a lower-case version-4 UUID) and `authEpoch` (1 to 2^32 - 1). */
export function isRequestKey(value: unknown): value is RequestKey {
  return (
    hasExactKeys(value, ["requestId", "authEpoch"]) &&
    matches(value.requestId, UUID_V4_PATTERN) &&
    isEpoch(value.authEpoch)
  );
}

export function isBackendReference(value: unknown): value is BackendReference {
  return (
    hasExactKeys(value, ["schemaVersion", "requestId", "authEpoch", "backendId"]) &&
    value.schemaVersion === 1 &&
    matches(value.requestId, UUID_V4_PATTERN) &&
    isEpoch(value.authEpoch) &&
    matches(value.backendId, UUID_V4_PATTERN)
  );
}

/** Whether `value` names the same backend as `reference`, under the same request key. */
export function sameReference(
  value: BackendReference | Readonly<Record<string, unknown>>,
  reference: BackendReference,
): boolean {
  return (
    value.requestId === reference.requestId &&
    value.authEpoch === reference.authEpoch &&
    value.backendId === reference.backendId
  );
}

function isCodeOrNull(value: unknown, codes: readonly string[]): value is string | null {
  return value === null || (typeof value === "string" && codes.includes(value));
}

function isDialogueText(value: unknown, max: number): value is string {
  return typeof value === "string" && value.length <= max && !hasNul(value);
}

// A phase record: `ready` exactly in phase "ready", `error` null or a backend error code.
function isPhaseRecord(value: Readonly<Record<string, unknown>>): boolean {
  return (
    PHASES.includes(value.phase) &&
    value.ready === (value.phase === "ready") &&
    isCodeOrNull(value.error, AVATAR_BACKEND_ERROR_CODES)
  );
}

export function isStatusSnapshot(value: unknown): value is BackendStatusSnapshot {
  if (
    !hasExactKeys(
      value,
      [
        "ready",
        "phase",
        "error",
        "responseGeneration",
        "receivedSamples",
        "playedSamples",
        "onnxWindows",
        "responseDone",
        "dialogue",
        "microphone",
      ],
      ["microphoneError"],
    )
  ) {
    return false;
  }
  const { dialogue } = value;
  return (
    isPhaseRecord(value) &&
    isSafeIntegerIn(value.responseGeneration, 0, MAX_RESPONSE_GENERATION) &&
    isSafeIntegerIn(value.receivedSamples, 0, MAX_SAMPLES) &&
    isSafeIntegerIn(value.playedSamples, 0, value.receivedSamples) &&
    isSafeIntegerIn(value.onnxWindows, 0, MAX_ONNX_WINDOWS) &&
    typeof value.responseDone === "boolean" &&
    hasExactKeys(dialogue, ["state", "question", "reply"]) &&
    DIALOGUE_STATES.includes(dialogue.state) &&
    isDialogueText(dialogue.question, MAX_QUESTION_UNITS) &&
    isDialogueText(dialogue.reply, MAX_REPLY_UNITS) &&
    MICROPHONE_STATES.includes(value.microphone) &&
    (!Object.hasOwn(value, "microphoneError") ||
      isCodeOrNull(value.microphoneError, AVATAR_MICROPHONE_ERROR_CODES))
  );
}

/** The answer of `avatar_backend_status` for `reference`: the reference's own members and the
 *  snapshot. */
export function isStatusAnswer(
  value: unknown,
  reference: BackendReference,
): value is BackendReference & { readonly snapshot: BackendStatusSnapshot } {
  return (
    hasExactKeys(value, ["schemaVersion", "requestId", "authEpoch", "backendId", "snapshot"]) &&
    value.schemaVersion === 1 &&
    sameReference(value, reference) &&
    isStatusSnapshot(value.snapshot)
  );
}

/** The voice status of the attachment `key` of the backend `reference`. */
export function isVoiceAttachmentStatus(
  value: unknown,
  reference: BackendReference,
  key: RequestKey,
): value is VoiceAttachmentStatus {
  return (
    hasExactKeys(value, ["reference", "key", "status"]) &&
    isBackendReference(value.reference) &&
    sameReference(value.reference, reference) &&
    hasExactKeys(value.key, ["requestId", "authEpoch"]) &&
    value.key.requestId === key.requestId &&
    value.key.authEpoch === key.authEpoch &&
    hasExactKeys(value.status, ["ready", "phase", "error"]) &&
    isPhaseRecord(value.status)
  );
}

/** A JPEG preview: nothing, or at most 61440 bytes from the start-of-image marker FF D8 to the
 *  end-of-image marker FF D9. */
export function isJpegPreview(bytes: Uint8Array): boolean {
  const n = bytes.length;
  return (
    n === 0 ||
    (n >= 4 &&
      n <= MAX_JPEG_BYTES &&
      bytes[0] === 0xff &&
      bytes[1] === 0xd8 &&
      bytes[n - 2] === 0xff &&
      bytes[n - 1] === 0xd9)
  );
}
