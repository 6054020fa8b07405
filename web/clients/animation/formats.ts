// The binary answers of the animation commands, read byte for byte, and the one request the page
// writes (the source tail). Every value is little-endian; every size and header field is checked
// before a float is read, and a result that breaks any rule is refused whole (undefined), never
// returned in part. The callers turn a refusal into their family's parse code.
import { pcmError } from "./codes";

// ---- pose units ----

/** Values of one body frame: 183 plain values, then 61 rotations of 4 values. */
export const BODY_VALUES = 427;
/** Where the rotations of a body frame begin. */
export const ROTATION_START = 183;
export const ROTATIONS = 61;
/** Weights of one face frame. */
export const FACE_VALUES = 52;
/** Frames of one analysis window. */
export const FRAMES_PER_WINDOW = 12;
/** The most frames a pose batch or a replay holds. */
export const MAX_FRAMES = 4096;
/** How far a rotation's norm may lie from 1. */
export const UNIT_TOLERANCE = 0.001;

/** The history a stream starts from: 5 body frames and 4 face frames. */
export const HISTORY_SOURCE_VALUES = 5 * BODY_VALUES;
export const HISTORY_FACE_VALUES = 4 * FACE_VALUES;

/** A source tail leads from 5 source frames into 13 target frames, over 60 frames. */
export const TAIL_SOURCE_VALUES = 5 * BODY_VALUES;
export const TAIL_TARGET_VALUES = 13 * BODY_VALUES;
export const TAIL_FRAMES = 60;

const FLOAT_BYTES = 4;
const BODY_BYTES = BODY_VALUES * FLOAT_BYTES; // 1708
const FACE_BYTES = FACE_VALUES * FLOAT_BYTES; // 208

/** The little-endian word of a four-letter magic. */
export function magic(text: string): number {
  let word = 0;
  for (let i = 3; i >= 0; i -= 1) {
    word = word * 256 + text.charCodeAt(i);
  }
  return word;
}

export const MAGIC_APF1 = magic("APF1");
export const MAGIC_ATL1 = magic("ATL1");
export const MAGIC_IRF1 = magic("IRF1");
export const MAGIC_RHI1 = magic("RHI1");

// ---- value rules ----

/** Whether every value is finite. */
export function allFinite(values: ArrayLike<number>): boolean {
  for (let i = 0; i < values.length; i += 1) {
    if (!Number.isFinite(values[i])) {
      return false;
    }
  }
  return true;
}

/** Whether every value is a face weight: finite and in 0..1 (negative zero included). */
export function allWeights(values: Float32Array): boolean {
  for (const v of values) {
    if (!(v >= 0 && v <= 1)) {
      return false;
    }
  }
  return true;
}

/** Whether every rotation of the `frames` body frames in `values` has a norm within the tolerance
 *  of 1 (computed in double precision; a norm that is not a number fails). */
export function rotationsAreUnit(values: ArrayLike<number>, frames: number): boolean {
  for (let frame = 0; frame < frames; frame += 1) {
    for (let q = 0; q < ROTATIONS; q += 1) {
      const at = frame * BODY_VALUES + ROTATION_START + 4 * q;
      const a = values[at]!;
      const b = values[at + 1]!;
      const c = values[at + 2]!;
      const d = values[at + 3]!;
      if (!(Math.abs(Math.sqrt(a * a + b * b + c * c + d * d) - 1) <= UNIT_TOLERANCE)) {
        return false;
      }
    }
  }
  return true;
}

// ---- reading ----

function viewOf(answer: unknown): DataView | undefined {
  return answer instanceof ArrayBuffer ? new DataView(answer) : undefined;
}

/** The first `count` words, or undefined when the buffer is shorter. */
export function headerWords(view: DataView, count: number): number[] | undefined {
  if (view.byteLength < count * 4) {
    return undefined;
  }
  return Array.from({ length: count }, (_, i) => view.getUint32(4 * i, true));
}

export function floatsAt(view: DataView, offset: number, count: number): Float32Array {
  const out = new Float32Array(count);
  for (let i = 0; i < count; i += 1) {
    out[i] = view.getFloat32(offset + FLOAT_BYTES * i, true);
  }
  return out;
}

/** Whether a window and frame count go together, and stay within `max` frames. */
function whole(windows: number, frames: number, max = Infinity): boolean {
  return frames === windows * FRAMES_PER_WINDOW && frames <= max;
}

// ---- animation result ----
//
//   offset   size            field
//   0        4               windows
//   4        4               frames = windows x 12
//   8        4               source kind
//   12       frames x 1708   body frames
//
// Checked for size and count only: its body values are taken as they come.

export type SourceKindName = "builtin-tone" | "shipped-mock" | "recorded-replay" | "playback-pcm";

/** The name of a source kind; any value but 1, 2 and 3 is the built-in tone. */
export function sourceKindName(kind: number): SourceKindName {
  const names: Readonly<Record<number, SourceKindName>> = {
    1: "shipped-mock",
    2: "recorded-replay",
    3: "playback-pcm",
  };
  return names[kind] ?? "builtin-tone";
}

export interface AnimationResult {
  readonly windows: number;
  readonly frames: number;
  readonly sourceKind: SourceKindName;
  readonly body: Float32Array;
}

const RESULT_HEADER = 12;

export function readAnimationResult(answer: unknown): AnimationResult | undefined {
  const view = viewOf(answer);
  const header = view && headerWords(view, 3);
  if (view === undefined || header === undefined) {
    return undefined;
  }
  const [windows, frames, kind] = header as [number, number, number];
  if (!whole(windows, frames) || view.byteLength !== RESULT_HEADER + frames * BODY_BYTES) {
    return undefined;
  }
  const body = floatsAt(view, RESULT_HEADER, frames * BODY_VALUES);
  return Object.freeze({ windows, frames, sourceKind: sourceKindName(kind), body });
}

// ---- pose batch "APF1" ----
//
//   offset               size            field
//   0                    4               magic "APF1"
//   4                    4               version 1
//   8                    4               windows
//   12                   4               frames = windows x 12, at most 4096
//   16                   4               body values per frame 427
//   20                   4               face weights per frame 52
//   24                   frames x 1708   body frames
//   24 + frames x 1708   frames x 208    face frames
//
// Body values finite, face weights in 0..1; rotations are not checked here.

export interface PoseBatch {
  readonly windows: number;
  readonly frames: number;
  readonly body: Float32Array;
  readonly face: Float32Array;
}

const BATCH_HEADER = 24;

export function readPoseBatch(answer: unknown): PoseBatch | undefined {
  const view = viewOf(answer);
  const header = view && headerWords(view, 6);
  if (view === undefined || header === undefined) {
    return undefined;
  }
  const [tag, version, windows, frames, bodyValues, faceValues] = header as number[] as [
    number, number, number, number, number, number,
  ];
  if (
    tag !== MAGIC_APF1 ||
    version !== 1 ||
    bodyValues !== BODY_VALUES ||
    faceValues !== FACE_VALUES ||
    !whole(windows, frames, MAX_FRAMES) ||
    view.byteLength !== BATCH_HEADER + frames * (BODY_BYTES + FACE_BYTES)
  ) {
    return undefined;
  }
  const body = floatsAt(view, BATCH_HEADER, frames * BODY_VALUES);
  const face = floatsAt(view, BATCH_HEADER + frames * BODY_BYTES, frames * FACE_VALUES);
  if (!allFinite(body) || !allWeights(face)) {
    return undefined;
  }
  return Object.freeze({ windows, frames, body, face });
}

// ---- tail result "ATL1" ----
//
//   offset   size     field
//   0        4        magic "ATL1"
//   4        4        version 1
//   8        4        frames 60
//   12       4        values per frame 427
//   16       102480   60 body frames
//
// Always 102496 bytes; finite values and unit rotations.

export const TAIL_RESULT_BYTES = 16 + TAIL_FRAMES * BODY_BYTES;

/** The 60 body frames of a tail result. */
export function readTailResult(answer: unknown): Float32Array | undefined {
  const view = viewOf(answer);
  if (view === undefined || view.byteLength !== TAIL_RESULT_BYTES) {
    return undefined;
  }
  const [tag, version, frames, values] = headerWords(view, 4) as [number, number, number, number];
  if (tag !== MAGIC_ATL1 || version !== 1 || frames !== TAIL_FRAMES || values !== BODY_VALUES) {
    return undefined;
  }
  const body = floatsAt(view, 16, TAIL_FRAMES * BODY_VALUES);
  return allFinite(body) && rotationsAreUnit(body, TAIL_FRAMES) ? body : undefined;
}

// ---- replays ----
//
// Body and face, "IRF1":
//   offset               size            field
//   0                    4               magic "IRF1"
//   4                    4               version 1
//   8                    4               windows, not 0
//   12                   4               frames = windows x 12, not 0, at most 4096
//   16                   4               body values per frame 427
//   20                   4               face weights per frame 52
//   24                   4               source kind 2
//   28                   4               frame rate 30
//   32                   frames x 1708   body frames
//   32 + frames x 1708   frames x 208    face frames
// Body values finite, face weights in 0..1.
//
// Body only (any buffer that does not begin with "IRF1"):
//   0        4               windows
//   4        4               frames = windows x 12, at most 4096
//   8        4               source kind 2
//   12       frames x 1708   body frames
// Body values finite.

export type Replay =
  | {
      readonly form: "body-face";
      readonly windows: number;
      readonly frames: number;
      readonly sourceKind: "recorded-replay";
      readonly body: Float32Array;
      readonly face: Float32Array;
    }
  | {
      readonly form: "body-only";
      readonly windows: number;
      readonly frames: number;
      readonly sourceKind: "recorded-replay";
      readonly body: Float32Array;
    };

const REPLAY_HEADER = 32;
const REPLAY_SOURCE_KIND = 2;
const REPLAY_FRAME_RATE = 30;

function readBodyFaceReplay(view: DataView): Replay | undefined {
  const header = headerWords(view, 8);
  if (header === undefined) {
    return undefined;
  }
  const [, version, windows, frames, bodyValues, faceValues, kind, rate] = header as [
    number, number, number, number, number, number, number, number,
  ];
  if (
    version !== 1 ||
    windows === 0 ||
    !whole(windows, frames, MAX_FRAMES) ||
    bodyValues !== BODY_VALUES ||
    faceValues !== FACE_VALUES ||
    kind !== REPLAY_SOURCE_KIND ||
    rate !== REPLAY_FRAME_RATE ||
    view.byteLength !== REPLAY_HEADER + frames * (BODY_BYTES + FACE_BYTES)
  ) {
    return undefined;
  }
  const body = floatsAt(view, REPLAY_HEADER, frames * BODY_VALUES);
  const face = floatsAt(view, REPLAY_HEADER + frames * BODY_BYTES, frames * FACE_VALUES);
  if (!allFinite(body) || !allWeights(face)) {
    return undefined;
  }
  const sourceKind = "recorded-replay";
  return Object.freeze({ form: "body-face", windows, frames, sourceKind, body, face });
}

function readBodyOnlyReplay(view: DataView): Replay | undefined {
  const header = headerWords(view, 3);
  if (header === undefined) {
    return undefined;
  }
  const [windows, frames, kind] = header as [number, number, number];
  if (
    !whole(windows, frames, MAX_FRAMES) ||
    kind !== REPLAY_SOURCE_KIND ||
    view.byteLength !== RESULT_HEADER + frames * BODY_BYTES
  ) {
    return undefined;
  }
  const body = floatsAt(view, RESULT_HEADER, frames * BODY_VALUES);
  return allFinite(body)
    ? Object.freeze({ form: "body-only", windows, frames, sourceKind: "recorded-replay", body })
    : undefined;
}

/** A replay in either form: a buffer that begins with "IRF1" is the body-and-face form. */
export function readReplay(answer: unknown): Replay | undefined {
  const view = viewOf(answer);
  if (view === undefined) {
    return undefined;
  }
  return view.byteLength >= 4 && view.getUint32(0, true) === MAGIC_IRF1
    ? readBodyFaceReplay(view)
    : readBodyOnlyReplay(view);
}

// ---- recorded history "RHI1" ----
//
//   offset   size   field
//   0        4      magic "RHI1"
//   4        4      version 1
//   8        4      source values 2135
//   12       4      face values 208
//   16       4      reserved 0
//   20       4      reserved 0
//   24       8540   5 source body frames
//   8564     832    4 face frames
//
// Always 9396 bytes; finite values and unit rotations in the source frames.

export const HISTORY_BYTES = 24 + (HISTORY_SOURCE_VALUES + HISTORY_FACE_VALUES) * FLOAT_BYTES;

export interface RecordedHistoryFrames {
  readonly source: Float32Array;
  readonly face: Float32Array;
}

export function readRecordedHistory(answer: unknown): RecordedHistoryFrames | undefined {
  const view = viewOf(answer);
  if (view === undefined || view.byteLength !== HISTORY_BYTES) {
    return undefined;
  }
  const [tag, version, sourceValues, faceValues, reserved1, reserved2] = headerWords(view, 6) as [
    number, number, number, number, number, number,
  ];
  if (
    tag !== MAGIC_RHI1 ||
    version !== 1 ||
    sourceValues !== HISTORY_SOURCE_VALUES ||
    faceValues !== HISTORY_FACE_VALUES ||
    reserved1 !== 0 ||
    reserved2 !== 0
  ) {
    return undefined;
  }
  const source = floatsAt(view, 24, HISTORY_SOURCE_VALUES);
  const face = floatsAt(view, 24 + HISTORY_SOURCE_VALUES * FLOAT_BYTES, HISTORY_FACE_VALUES);
  const sourceFrames = HISTORY_SOURCE_VALUES / BODY_VALUES;
  if (!allFinite(source) || !allFinite(face) || !rotationsAreUnit(source, sourceFrames)) {
    return undefined;
  }
  return Object.freeze({ source, face });
}

// ---- writing ----

/** `samples` as float32 little-endian bytes, the form a raw PCM body is sent in. */
export function float32Bytes(samples: ArrayLike<number>): Uint8Array {
  const bytes = new Uint8Array(samples.length * FLOAT_BYTES);
  const view = new DataView(bytes.buffer);
  for (let i = 0; i < samples.length; i += 1) {
    view.setFloat32(i * FLOAT_BYTES, samples[i]!, true);
  }
  return bytes;
}

// ---- source-tail request ----
//
//   offset   size    field
//   0        8       owner id, 1 to 2^53 - 1
//   8        8540    5 source body frames
//   8548     22204   13 target body frames
//
// Always 30752 bytes; finite values and unit rotations in all 18 frames.

export const TAIL_REQUEST_BYTES = 8 + (TAIL_SOURCE_VALUES + TAIL_TARGET_VALUES) * FLOAT_BYTES;

function tailFrames(values: unknown, length: number): values is Float32Array {
  return (
    values instanceof Float32Array &&
    values.length === length &&
    allFinite(values) &&
    rotationsAreUnit(values, length / BODY_VALUES)
  );
}

/** Checks the frames of a source tail: 32-bit float arrays of 5 and 13 body frames with finite
 *  values and unit rotations, else the plain error `animation_pcm_invalid_tail`. */
export function validateTailFrames(source: unknown, target: unknown): void {
  if (!tailFrames(source, TAIL_SOURCE_VALUES) || !tailFrames(target, TAIL_TARGET_VALUES)) {
    throw pcmError("animation_pcm_invalid_tail");
  }
}

/** The request of a source tail, or the plain error `animation_pcm_owner_rejected` (an owner id
 *  that is not a positive safe integer) or `animation_pcm_invalid_tail` (frames refused by
 *  `validateTailFrames`). */
export function writeSourceTailRequest(
  ownerId: number,
  source: Float32Array,
  target: Float32Array,
): Uint8Array {
  if (!Number.isSafeInteger(ownerId) || ownerId < 1) {
    throw pcmError("animation_pcm_owner_rejected");
  }
  validateTailFrames(source, target);
  const bytes = new Uint8Array(TAIL_REQUEST_BYTES);
  const view = new DataView(bytes.buffer);
  view.setBigUint64(0, BigInt(ownerId), true);
  let at = 8;
  for (const frames of [source, target]) {
    for (const value of frames) {
      view.setFloat32(at, value, true);
      at += FLOAT_BYTES;
    }
  }
  return bytes;
}
