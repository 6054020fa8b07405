// The stage's motion playback store: the one body motion it plays, with its optional face frames,
// the play position on a 30-frames-per-second clock, and request tokens that keep a late writer
// (a slow fixture read, a pose batch of an abandoned answer) from overwriting a newer motion.
//
// Every change of motion goes through a token: `beginRequest` hands out the current one, and any
// later `beginRequest`, `fail`, `cancel`, `stop` or `reset` makes all earlier ones stale. Only the
// holder of the current token may commit, append, discard or fail.
import { BODY_VALUES, FACE_VALUES, MAX_FRAMES, allFinite, allWeights } from "../../clients/animation/formats";
import type { PositionMode } from "../skeleton/pose-frames";
import { motionSourceInfo, type MotionSource } from "./motion-sources";

/** Frames per second of every motion the store holds. */
export const MOTION_FRAME_RATE = 30;
/** The most frames the store holds. */
export const MOTION_FRAME_CAP = MAX_FRAMES;

/** The texts of the store's range errors; the stage shows them on its diagnostic line. */
export const PLAYBACK_TEXTS = {
  bodyNotWhole: "source skeleton body does not hold whole source frames",
  bodyNonFinite: "source skeleton body contains a non-finite value",
  frameCap: "source skeleton replay exceeds the frame cap",
  faceRows: "source skeleton face does not hold one row per body frame",
  faceValue: "source skeleton face contains a value outside finite [0,1]",
  appendCap: "source skeleton append exceeds the frame cap",
  appendNeedsFace: "source skeleton append must pair a face with the committed face",
  appendNoFace: "source skeleton append cannot add a face to a body-only run",
  discardUnplayed: "source skeleton can only discard played frames",
} as const;

type PlaybackText = (typeof PLAYBACK_TEXTS)[keyof typeof PLAYBACK_TEXTS];

function refuse(text: PlaybackText): never {
  throw new RangeError(text);
}

export type PlaybackPhase = "stopped" | "playing" | "paused";

export interface MotionSnapshot {
  readonly source: MotionSource;
  readonly phase: PlaybackPhase;
  readonly frameIndex: number;
  readonly frameCount: number;
  readonly elapsed: number;
  readonly epoch: number;
  readonly loading: boolean;
  /** A body is held. */
  readonly loaded: boolean;
  readonly positionMode: PositionMode;
}

/** The frames of a body buffer: whole frames, every value finite. */
function bodyFrames(body: unknown): number {
  if (!(body instanceof Float32Array) || body.length === 0 || body.length % BODY_VALUES !== 0) {
    refuse(PLAYBACK_TEXTS.bodyNotWhole);
  }
  if (!allFinite(body)) {
    refuse(PLAYBACK_TEXTS.bodyNonFinite);
  }
  return body.length / BODY_VALUES;
}

/** Checks that a face buffer holds one 52-weight row for each of `frames` body frames, every
 *  weight finite in [0, 1]. */
function checkFace(face: unknown, frames: number): asserts face is Float32Array {
  if (!(face instanceof Float32Array)) {
    refuse(PLAYBACK_TEXTS.faceRows);
  }
  if (face.length > MOTION_FRAME_CAP * FACE_VALUES) {
    refuse(PLAYBACK_TEXTS.frameCap);
  }
  if (face.length !== frames * FACE_VALUES) {
    refuse(PLAYBACK_TEXTS.faceRows);
  }
  if (!allWeights(face)) {
    refuse(PLAYBACK_TEXTS.faceValue);
  }
}

const absent = (value: unknown): value is undefined | null => value === undefined || value === null;

/** Sources whose motion grows while it plays. */
const GROWING_SOURCES: ReadonlySet<MotionSource> = new Set(["recorded-audio-onnx", "live-meeting-onnx"]);

export class MotionPlayback {
  private source: MotionSource = "synthetic";
  private phase: PlaybackPhase = "stopped";
  private frameIndex = 0;
  private frameCount = 0;
  private elapsed = 0;
  private epoch = 0;
  private loading = false;
  /** The held motion: exactly `frameCount` frames each (views into the growth buffers once
   *  something was appended). */
  private heldBody: Float32Array | null = null;
  private heldFace: Float32Array | null = null;
  /** Growth buffers of `spareFrames` frames, of which the first `frameCount` are held. */
  private spareBody: Float32Array | null = null;
  private spareFace: Float32Array | null = null;
  private spareFrames = 0;

  /** A fresh frozen record of the store's state. */
  snapshot(): MotionSnapshot {
    return Object.freeze({
      source: this.source,
      phase: this.phase,
      frameIndex: this.frameIndex,
      frameCount: this.frameCount,
      elapsed: this.elapsed,
      epoch: this.epoch,
      loading: this.loading,
      loaded: this.heldBody !== null,
      positionMode: motionSourceInfo(this.source).positionMode,
    });
  }

  /** The held body frames, or null. */
  body(): Float32Array | null {
    return this.heldBody;
  }

  /** The held face frames (one per body frame), or null for a body-only motion. */
  face(): Float32Array | null {
    return this.heldFace;
  }

  /** Starts loading a motion: every earlier token becomes stale. Answers the new token. */
  beginRequest(): number {
    this.epoch += 1;
    this.loading = true;
    return this.epoch;
  }

  isCurrent(token: number): boolean {
    return token === this.epoch;
  }

  /**
   * Replaces the motion with `body` (and `face`, one 52-weight row per body frame, or none) as
   * `source`, at frame 0. The phase stays as it was. Answers false, changing nothing, for a stale
   * token; throws a range error, changing nothing, for buffers that break the pose rules.
   */
  commit(token: number, body: unknown, source: MotionSource, face?: unknown): boolean {
    if (!this.isCurrent(token)) {
      return false;
    }
    const frames = bodyFrames(body);
    if (frames > MOTION_FRAME_CAP) {
      refuse(PLAYBACK_TEXTS.frameCap);
    }
    if (!absent(face)) {
      checkFace(face, frames);
    }
    this.dropSpare();
    this.heldBody = (body as Float32Array).slice();
    this.heldFace = absent(face) ? null : (face as Float32Array).slice();
    this.source = source;
    this.frameCount = frames;
    this.frameIndex = 0;
    this.elapsed = 0;
    this.loading = false;
    return true;
  }

  /**
   * Adds frames behind a growing motion (recorded audio or live speech). The new frames carry a
   * face exactly when the held motion does. Answers false, changing nothing, for a stale token,
   * another source or no motion held; throws a range error, changing nothing, for bad frames or
   * more than the frame cap in total.
   */
  append(token: number, body: unknown, face?: unknown): boolean {
    if (!this.isCurrent(token) || !GROWING_SOURCES.has(this.source) || this.heldBody === null) {
      return false;
    }
    const added = bodyFrames(body);
    const total = this.frameCount + added;
    if (total > MOTION_FRAME_CAP) {
      refuse(PLAYBACK_TEXTS.appendCap);
    }
    if (this.heldFace !== null) {
      if (absent(face)) {
        refuse(PLAYBACK_TEXTS.appendNeedsFace);
      }
      checkFace(face, added);
    } else if (!absent(face)) {
      refuse(PLAYBACK_TEXTS.appendNoFace);
    }
    if (total > this.spareFrames) {
      this.grow(total);
    }
    const spareBody = this.spareBody!;
    spareBody.set(body as Float32Array, this.frameCount * BODY_VALUES);
    this.heldBody = spareBody.subarray(0, total * BODY_VALUES);
    if (this.spareFace !== null) {
      this.spareFace.set(face as Float32Array, this.frameCount * FACE_VALUES);
      this.heldFace = this.spareFace.subarray(0, total * FACE_VALUES);
    }
    this.frameCount = total;
    this.loading = false;
    return true;
  }

  /**
   * Drops the first `count` frames of a live motion, all of them already played (at most
   * `frameIndex`); the play position moves back with them. Answers false for a stale token,
   * another source or no motion held.
   */
  discardPlayedPrefix(token: number, count: number): boolean {
    if (!this.isCurrent(token) || this.source !== "live-meeting-onnx" || this.heldBody === null) {
      return false;
    }
    if (!Number.isSafeInteger(count) || count < 0 || count > this.frameIndex) {
      refuse(PLAYBACK_TEXTS.discardUnplayed);
    }
    if (count === 0) {
      return true;
    }
    this.heldBody = this.heldBody.slice(count * BODY_VALUES);
    this.heldFace = this.heldFace?.slice(count * FACE_VALUES) ?? null;
    this.dropSpare();
    this.frameCount -= count;
    this.frameIndex -= count;
    this.elapsed = Math.max(0, this.elapsed - count / MOTION_FRAME_RATE);
    return true;
  }

  /** Gives up the current request: answers whether `token` was it. */
  fail(token: number): boolean {
    if (!this.isCurrent(token)) {
      return false;
    }
    this.epoch += 1;
    this.loading = false;
    return true;
  }

  /** Gives up whatever request is under way. */
  cancel(): void {
    this.epoch += 1;
    this.loading = false;
  }

  play(): void {
    if (this.heldBody !== null) {
      this.phase = "playing";
    }
  }

  pause(): void {
    if (this.heldBody !== null) {
      this.phase = "paused";
    }
  }

  /** Stops at frame 0, keeping the motion; every earlier token becomes stale. */
  stop(): void {
    this.cancel();
    this.phase = "stopped";
    this.frameIndex = 0;
    this.elapsed = 0;
  }

  /** Stops and drops the motion. */
  reset(): void {
    this.stop();
    this.heldBody = null;
    this.heldFace = null;
    this.dropSpare();
    this.frameCount = 0;
  }

  /** Pauses at `frame` (clamped to the motion). */
  seek(frame: number): void {
    if (this.heldBody !== null) {
      this.moveTo(frame);
      this.phase = "paused";
    }
  }

  /** Pauses `delta` frames (truncated) away from the current one, clamped to the motion. */
  step(delta: number): void {
    if (this.heldBody !== null && Number.isFinite(delta)) {
      this.moveTo(this.frameIndex + Math.trunc(delta));
      this.phase = "paused";
    }
  }

  /** Moves to `frame` (clamped to the motion) without changing the phase. */
  syncFrame(frame: number): void {
    if (this.heldBody !== null) {
      this.moveTo(frame);
    }
  }

  /** Runs the clock `seconds` on while playing; the motion loops. */
  advance(seconds: number): void {
    if (this.phase !== "playing" || this.frameCount < 1 || !(Number.isFinite(seconds) && seconds > 0)) {
      return;
    }
    this.elapsed += seconds;
    this.frameIndex = Math.floor(this.elapsed * MOTION_FRAME_RATE) % this.frameCount;
  }

  private moveTo(frame: number): void {
    this.frameIndex = clampFrame(frame, this.frameCount);
    this.elapsed = this.frameIndex / MOTION_FRAME_RATE;
  }

  /** Makes the growth buffers hold max(needed, twice their size) frames, at most the cap, with
   *  the held frames at their front. */
  private grow(needed: number): void {
    const frames = Math.min(MOTION_FRAME_CAP, Math.max(needed, 2 * this.spareFrames));
    const spareBody = new Float32Array(frames * BODY_VALUES);
    spareBody.set(this.heldBody!);
    let spareFace: Float32Array | null = null;
    if (this.heldFace !== null) {
      spareFace = new Float32Array(frames * FACE_VALUES);
      spareFace.set(this.heldFace);
    }
    this.spareBody = spareBody;
    this.spareFace = spareFace;
    this.spareFrames = frames;
  }

  private dropSpare(): void {
    this.spareBody = null;
    this.spareFace = null;
    this.spareFrames = 0;
  }
}

/** A frame number within `frames` frames: truncated and limited to 0 ... frames − 1; 0 for an
 *  empty motion or a frame that is not finite. */
export function clampFrame(frame: number, frames: number): number {
  if (frames === 0 || !Number.isFinite(frame)) {
    return 0;
  }
  return Math.min(Math.max(Math.trunc(frame), 0), frames - 1);
}
