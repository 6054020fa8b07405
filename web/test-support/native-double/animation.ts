// The speech-animation port of the double: the stream commands with the native side's checks in
// its order and one pose window for every 0.4 s of audio pushed, the source tail, and the fixture,
// replay and recorded-history commands, all answering bytes from the test writer. Every raw body
// stays in the double's call records.
//
// Its pose windows and tails are the known frames by default (the golden answers the client
// tests compare byte for byte). A test that puts them on a character chooses the scripted poses
// instead: the recorded profile with the left arm raised and the jaw opened as loud as each
// window's audio is (for body-only pushes too), a fixture and a replay with the arm fully raised,
// and a tail that blends from the request's last source frame into its last target frame.
import { Quaternion } from "three";
import { interpolateFrame } from "../../stage/idle/source-tail";
import { FACE_CHANNELS } from "../../stage/skeleton/source-skeleton";
import {
  knownBody,
  knownFace,
  writeAnimationResult,
  writeBodyFaceReplay,
  writeBodyOnlyReplay,
  writePoseBatch,
  writeRecordedHistory,
  writeTailResult,
} from "../animation-writer";
import { restProfileBody, setRotation } from "../reference-model";
import type { CallRecord, NativeDouble } from "./double";
import { invalidArgumentText, kindName } from "./shell-checks";
import { bytes, refuse, reject, value, type Answer } from "./wire";

const BODY = 427;
const ROTATIONS_AT = 183;
const FRAMES_PER_WINDOW = 12;
const MAX_OWNER = Number.MAX_SAFE_INTEGER;
const TAIL_REQUEST_BYTES = 30752;
const MAX_PUSH_BYTES = 16384;
const TAIL_FRAMES = 60;
const TAIL_SOURCE_FRAMES = 5;
const TAIL_REQUEST_FRAMES = 18;
const FACE = 52;
const LEFT_UPPER_ARM = 11;
const JAW_OPEN = FACE_CHANNELS.indexOf("jawOpen");
/** The window RMS at which the scripted arm is fully raised (a quarter turn) and the jaw open. */
export const SCRIPTED_FULL_RMS = 0.15;

/** What the fixture, replay and history commands answer, from known frames. */
export const FIXTURE_FRAMES = 24;
export const REPLAY_FRAMES = 36;
export const fixtureAnswer = () => writeAnimationResult(1, knownBody(FIXTURE_FRAMES));
export const replayAnswer = () =>
  writeBodyFaceReplay(knownBody(REPLAY_FRAMES), knownFace(REPLAY_FRAMES));
export const bodyOnlyReplayAnswer = () => writeBodyOnlyReplay(knownBody(REPLAY_FRAMES));
export const historyAnswer = () => writeRecordedHistory(knownBody(5), knownFace(4));

interface Stream {
  readonly ownerId: number | undefined;
  readonly inputRate: number;
  /** Samples pushed so far. */
  samples: number;
  /** Windows answered so far; window k holds frames 12k to 12k + 11 of the known frames. */
  windows: number;
  cancelled: boolean;
  /** Whether a drain answered the rest of the audio already. */
  drained: boolean;
  /** Every sample pushed, for the scripted poses. */
  pcm: number[];
}

export interface AnimationPortOptions {
  /** Which replay `animation_replay_run` answers (default the body-and-face form). */
  readonly replay?: "body-face" | "body-only";
  /** What the pose windows and tails hold, and the replay (default the known frames). */
  readonly poses?: "known" | "scripted";
}

/** `frames` frames of the recorded profile with the left upper arm raised by `level` of a quarter
 *  turn and `jawOpen` at `level`. */
function scriptedFrames(frames: number, level: number): { body: Float32Array; face: Float32Array } {
  const body = restProfileBody(frames);
  const face = new Float32Array(frames * FACE);
  const arm = new Quaternion().setFromAxisAngle({ x: 0, y: 0, z: 1 } as never, (-level * Math.PI) / 2);
  for (let frame = 0; frame < frames; frame += 1) {
    setRotation(body, frame, LEFT_UPPER_ARM, arm);
    face[frame * FACE + JAW_OPEN] = level;
  }
  return { body, face };
}

/** The scripted window of `samples`: 12 scripted frames at the level of their RMS. */
function scriptedWindow(samples: ArrayLike<number>): { body: Float32Array; face: Float32Array } {
  let sum = 0;
  for (let i = 0; i < samples.length; i += 1) {
    sum += samples[i]! * samples[i]!;
  }
  const level = samples.length === 0 ? 0 : Math.min(1, Math.sqrt(sum / samples.length) / SCRIPTED_FULL_RMS);
  return scriptedFrames(FRAMES_PER_WINDOW, level);
}

/** The scripted replay: `REPLAY_FRAMES` frames with the arm fully raised and the jaw open. */
function scriptedReplayAnswer(): Uint8Array {
  const { body, face } = scriptedFrames(REPLAY_FRAMES, 1);
  return writeBodyFaceReplay(body, face);
}

/** The scripted tail of a request's 18 frames: 60 frames from its last source frame (frame 4)
 *  into its last target frame (frame 17). */
function scriptedTail(request: Float32Array): Float32Array {
  const ends = new Float32Array(2 * BODY);
  ends.set(request.subarray((TAIL_SOURCE_FRAMES - 1) * BODY, TAIL_SOURCE_FRAMES * BODY));
  ends.set(request.subarray((TAIL_REQUEST_FRAMES - 1) * BODY), BODY);
  const tail = new Float32Array(TAIL_FRAMES * BODY);
  for (let frame = 0; frame < TAIL_FRAMES; frame += 1) {
    tail.set(interpolateFrame(ends, frame / (TAIL_FRAMES - 1)), frame * BODY);
  }
  return tail;
}

const isInteger = (v: unknown, min: number, max: number): v is number =>
  typeof v === "number" && Number.isInteger(v) && v >= min && v <= max;
const given = (v: unknown) => v !== undefined && v !== null;

function unitRotations(floats: ArrayLike<number>, frames: number): boolean {
  for (let f = 0; f < frames; f += 1) {
    for (let q = 0; q < 61; q += 1) {
      const at = f * BODY + ROTATIONS_AT + 4 * q;
      let sum = 0;
      for (let k = 0; k < 4; k += 1) {
        sum += floats[at + k]! * floats[at + k]!;
      }
      if (!(Math.abs(Math.sqrt(sum) - 1) <= 0.001)) {
        return false;
      }
    }
  }
  return true;
}

// ---- the start's arguments as the native side reads them, with its texts ----

/** The values of a record argument, given as an object or as an array in field order, or why
 *  it cannot be read. */
function readRecord(v: unknown, fields: readonly string[]): unknown[] | string {
  if (Array.isArray(v)) {
    const missing = fields[v.length];
    return missing !== undefined ? `missing key \`${missing}\`` : v.slice(0, fields.length);
  }
  if (typeof v !== "object" || v === null) {
    return `\`record\`: expected an object or an array, found ${kindName(v)}`;
  }
  const unknown = Object.keys(v).find((key) => !fields.includes(key));
  if (unknown !== undefined) {
    return `unknown key \`${unknown}\``;
  }
  const missing = fields.find((key) => !Object.hasOwn(v, key));
  return missing !== undefined
    ? `missing key \`${missing}\``
    : fields.map((key) => (v as Record<string, unknown>)[key]);
}

const CONFIG_FIELDS = ["bodySteps", "faceSteps", "bodyStyle", "faceStyle", "seed"];

function readConfig(v: unknown): number[] | string {
  const values = readRecord(v, CONFIG_FIELDS);
  if (typeof values === "string") {
    return values;
  }
  for (const [i, x] of values.entries()) {
    const key = CONFIG_FIELDS[i]!;
    if (typeof x !== "number") {
      return `\`${key}\`: expected an integer, found ${kindName(x)}`;
    }
    if (!Number.isInteger(x)) {
      return `\`${key}\`: expected an integer, found a number with a fraction or an exponent`;
    }
    if (x < -(2 ** 31) || x >= 2 ** 31) {
      return `\`${key}\`: integer outside i32`;
    }
  }
  return values as number[];
}

function readFloats(v: unknown, key: string): Float32Array | string {
  if (!Array.isArray(v)) {
    return `${key} must be an array of numbers`;
  }
  const bad = v.find((x) => typeof x !== "number");
  if (bad !== undefined) {
    return `\`${key}\`: expected a number, found ${kindName(bad)}`;
  }
  const floats = Float32Array.from(v as number[]);
  return floats.every(Number.isFinite) ? floats : `\`${key}\`: number outside f32`;
}

function readHistory(v: unknown): [Float32Array, Float32Array] | string {
  const values = readRecord(v, ["source", "face"]);
  if (typeof values === "string") {
    return values;
  }
  const source = readFloats(values[0], "source");
  const face = readFloats(values[1], "face");
  return typeof source === "string" ? source : typeof face === "string" ? face : [source, face];
}

function readStreamKind(v: unknown): string | undefined {
  if (typeof v !== "string") {
    return `\`streamKind\`: expected a string, found ${kindName(v)}`;
  }
  return v === "realtime" ? undefined : 'streamKind must be "realtime"';
}

/** The speech-animation port of `double`, scripted on its animation commands. */
export class AnimationPort {
  stream: Stream | undefined;
  /** How long each start takes before it answers: a worker that starts slowly (0: at once). */
  startDelayMs = 0;
  /** For each start that answered, how many calls the double had received by then. */
  readonly startsAnswered: number[] = [];
  private readonly scripted: boolean;
  private starting: { readonly ownerId: unknown; cancelled: boolean } | undefined;

  constructor(double: NativeDouble, options: AnimationPortOptions = {}) {
    this.scripted = options.poses === "scripted";
    double
      .on("animation_pcm_start", (call) => this.slowStart(double, call))
      .on("animation_pcm_push", (call) => this.push(call, "result"))
      .on("animation_pcm_push_pose", (call) => this.afterHold(() => this.push(call, "pose")))
      .on("animation_pcm_finish", () => this.finish("result"))
      .on("animation_pcm_finish_pose", () => this.finish("pose"))
      .on("animation_pcm_drain_pose", (call) => this.drain(call))
      .on("animation_pcm_source_tail", (call) => this.sourceTail(call))
      .on("animation_pcm_cancel", (call) => this.cancel(call))
      .on("animation_fixture_run", () =>
        bytes(this.scripted ? writeAnimationResult(1, scriptedFrames(FIXTURE_FRAMES, 1).body) : fixtureAnswer()),
      )
      .on("animation_replay_run", () =>
        bytes(
          options.replay === "body-only"
            ? bodyOnlyReplayAnswer()
            : this.scripted
              ? scriptedReplayAnswer()
              : replayAnswer(),
        ),
      )
      .on("recorded_history_read", () => bytes(historyAnswer()));
  }

  /** A start after `startDelayMs`; a cancel of its owner meanwhile makes it answer cancelled, as
   *  the native start that a cancel reaches does. */
  private async slowStart(double: NativeDouble, call: CallRecord): Promise<Answer> {
    if (this.startDelayMs > 0) {
      if (this.starting !== undefined || this.stream !== undefined) {
        return reject("animation_pcm_busy");
      }
      const starting = { ownerId: (call.args as { ownerId?: unknown }).ownerId ?? undefined, cancelled: false };
      this.starting = starting;
      await new Promise((resolve) => setTimeout(resolve, this.startDelayMs));
      this.starting = undefined;
      if (starting.cancelled) {
        return reject("animation_pcm_cancelled");
      }
    }
    const answer = this.start(call);
    this.startsAnswered.push(double.calls.length);
    return answer;
  }

  // The native side's order: the record arguments read (a refusal text), then rate, owner id,
  // stream kind, config and history checked (a code), then busy.
  private start(call: CallRecord): Answer {
    const args = call.args as Record<string, unknown>;
    const { inputRate, ownerId, streamKind, generationConfig, initialHistory } = args;
    const config = given(generationConfig) ? readConfig(generationConfig) : undefined;
    const history = given(initialHistory) ? readHistory(initialHistory) : undefined;
    const kind = given(streamKind) ? readStreamKind(streamKind) : undefined;
    for (const [key, read] of [
      ["generationConfig", config],
      ["initialHistory", history],
      ["streamKind", kind],
    ] as const) {
      if (typeof read === "string") {
        return refuse(invalidArgumentText("animation_pcm_start", key, read));
      }
    }
    if (!isInteger(inputRate, 8000, 192000)) {
      return reject("animation_pcm_rate_rejected");
    }
    if (given(ownerId) && !isInteger(ownerId, 1, MAX_OWNER)) {
      return reject("animation_pcm_owner_rejected");
    }
    if (given(streamKind) && (config === undefined || history === undefined || !given(ownerId))) {
      return reject("animation_pcm_invalid_stream");
    }
    if (history !== undefined && config === undefined) {
      return reject("animation_pcm_invalid_history");
    }
    if (config !== undefined) {
      const [bodySteps, faceSteps, bodyStyle, faceStyle] = config as number[];
      const styles = isInteger(bodyStyle, 0, 82) && isInteger(faceStyle, 0, 96);
      if (bodySteps !== 4 || faceSteps !== 4 || !styles) {
        return reject("animation_pcm_config_rejected");
      }
    }
    if (history !== undefined) {
      const [source, face] = history as [Float32Array, Float32Array];
      if (source.length !== 5 * BODY || face.length !== 208 || !unitRotations(source, 5)) {
        return reject("animation_pcm_invalid_history");
      }
    }
    if (this.stream !== undefined) {
      return reject("animation_pcm_busy");
    }
    this.stream = {
      ownerId: given(ownerId) ? (ownerId as number) : undefined,
      inputRate,
      samples: 0,
      windows: 0,
      cancelled: false,
      drained: false,
      pcm: [],
    };
    return value(null);
  }

  /** The windows not yet answered: the whole ones, or with `rest` also a last partial one. */
  private take(stream: Stream, kind: "result" | "pose", rest: boolean): Answer {
    // One window per 9600 samples at 24000 Hz: per 0.4 s of input at any rate.
    const due = (stream.samples * 5) / (stream.inputRate * 2);
    const windows = Math.max(0, (rest ? Math.ceil(due) : Math.floor(due)) - stream.windows);
    const first = stream.windows * FRAMES_PER_WINDOW;
    const frames = windows * FRAMES_PER_WINDOW;
    if (this.scripted) {
      const span = (stream.inputRate * 2) / 5;
      const body = new Float32Array(frames * BODY);
      const face = new Float32Array(frames * FACE);
      for (let w = 0; w < windows; w += 1) {
        const at = (stream.windows + w) * span;
        const window = scriptedWindow(stream.pcm.slice(at, at + span));
        body.set(window.body, w * FRAMES_PER_WINDOW * BODY);
        face.set(window.face, w * FRAMES_PER_WINDOW * FACE);
      }
      stream.windows += windows;
      return bytes(kind === "pose" ? writePoseBatch(body, face) : writeAnimationResult(3, body));
    }
    stream.windows += windows;
    return bytes(
      kind === "pose"
        ? writePoseBatch(knownBody(frames, first), knownFace(frames, first))
        : writeAnimationResult(3, knownBody(frames, first)),
    );
  }

  private push(call: CallRecord, kind: "result" | "pose"): Answer {
    const body = call.bytes;
    if (body === undefined) {
      return reject("animation_pcm_requires_bytes");
    }
    if (body.length < 4 || body.length > MAX_PUSH_BYTES || body.length % 4 !== 0) {
      return reject("animation_pcm_invalid_frame");
    }
    const stream = this.stream;
    if (stream === undefined) {
      return reject("animation_pcm_not_started");
    }
    if (stream.cancelled) {
      return reject("animation_pcm_cancelled");
    }
    stream.samples += body.length / 4;
    if (this.scripted) {
      const view = new DataView(body.buffer, body.byteOffset, body.byteLength);
      for (let at = 0; at < body.length; at += 4) {
        stream.pcm.push(view.getFloat32(at, true));
      }
    }
    return this.take(stream, kind, false);
  }

  private finish(kind: "result" | "pose"): Answer {
    const stream = this.stream;
    this.stream = undefined;
    if (stream === undefined) {
      // Finishing with no stream answers an empty result, as the native side does.
      const empty = kind === "pose" ? writePoseBatch(knownBody(0), knownFace(0)) : undefined;
      return bytes(empty ?? writeAnimationResult(3, knownBody(0)));
    }
    if (stream.cancelled) {
      return reject("animation_pcm_cancelled");
    }
    return this.take(stream, kind, !stream.drained);
  }

  private drain(call: CallRecord): Answer {
    const stream = this.stream;
    if (stream === undefined || stream.ownerId !== (call.args as { ownerId: unknown }).ownerId) {
      return reject("animation_pcm_owner_rejected");
    }
    if (stream.cancelled) {
      return reject("animation_pcm_cancelled");
    }
    const answer = this.take(stream, "pose", !stream.drained);
    stream.drained = true;
    return answer;
  }

  private sourceTail(call: CallRecord): Answer {
    const body = call.bytes;
    if (body === undefined) {
      return reject("animation_pcm_requires_bytes");
    }
    if (body.length !== TAIL_REQUEST_BYTES) {
      return reject("animation_pcm_invalid_tail");
    }
    const view = new DataView(body.buffer, body.byteOffset, body.byteLength);
    const owner = view.getBigUint64(0, true);
    if (owner < 1n || owner > BigInt(MAX_OWNER)) {
      return reject("animation_pcm_owner_rejected");
    }
    const floats = Float32Array.from({ length: 18 * BODY }, (_, i) =>
      view.getFloat32(8 + 4 * i, true),
    );
    if (!floats.every(Number.isFinite) || !unitRotations(floats, 18)) {
      return reject("animation_pcm_invalid_tail");
    }
    const stream = this.stream;
    if (stream === undefined || stream.ownerId !== Number(owner)) {
      return reject("animation_pcm_owner_rejected");
    }
    this.stream = undefined;
    return bytes(this.scripted ? writeTailResult(scriptedTail(floats)) : writeTailResult());
  }

  private cancel(call: CallRecord): Answer {
    const ownerId = (call.args as { ownerId?: unknown }).ownerId ?? undefined;
    if (this.starting !== undefined && this.starting.ownerId === ownerId) {
      this.starting.cancelled = true;
    }
    if (this.stream !== undefined && this.stream.ownerId === ownerId) {
      this.stream.cancelled = true;
      this.releasePoses();
    }
    return value(null);
  }

  // ---- held pose answers: a worker that falls behind the audio ----

  private heldPoses: Array<() => void> | undefined;

  /** From now on every pose push waits unanswered until `releasePoses`, or until its stream is
   *  cancelled (it is then answered as cancelled). */
  holdPoses(): void {
    this.heldPoses ??= [];
  }

  /** Answers the held pose pushes, in order, and holds no more. */
  releasePoses(): void {
    const held = this.heldPoses ?? [];
    this.heldPoses = undefined;
    for (const answer of held) {
      answer();
    }
  }

  /** How many pose pushes wait now. */
  get heldPoseCount(): number {
    return this.heldPoses?.length ?? 0;
  }

  /** `answer` now, or once the held pushes are released. */
  private afterHold(answer: () => Answer): Answer | Promise<Answer> {
    const held = this.heldPoses;
    return held === undefined ? answer() : new Promise((resolve) => held.push(() => resolve(answer())));
  }
}
