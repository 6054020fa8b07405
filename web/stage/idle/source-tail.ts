// The source tail: when a live speech motion ends, the worker extends its last body frames towards
// the idle pose, and the character walks through those frames into idle instead of snapping back.
// The stage prepares the request, takes the worker's answer through `commit`, and steps the tail
// frame by frame; the tail ends in the ordinary exit to idle.
import { Quaternion } from "three";
import { BODY_VALUES, ROTATION_START } from "../../clients/animation/formats";
import { codeError } from "../../clients/errors";
import { MOTION_FRAME_RATE } from "../motion/motion-playback";
import { checkSourceBody } from "../skeleton/pose-frames";
import { JOINT_COUNT } from "../skeleton/source-skeleton";
import type { MotionStageControl, SourceTail, SourceTailRequest } from "../stage-records";
import { createIdleTranslation, type IdleTranslation } from "./idle-translation";
import type { BlendSnapshot } from "./motion-blend";
import { CLOCK_SLACK, reached, VRM_STEP_CAP } from "./motion-transition";

/** Frames of the worker's answer. */
export const TAIL_ANSWER_FRAMES = 60;
/** Frames of it the character plays. */
export const TAIL_FRAMES = 58;
export const TAIL_SECONDS = TAIL_FRAMES / MOTION_FRAME_RATE;
/** Frames of a motion history window. */
export const WINDOW_FRAMES = 5;
const TARGET_FRAMES = 13;
/** The history buffer: the last four frames played before the tail, then the tail. */
const HISTORY_LEAD = WINDOW_FRAMES - 1;
const BLEND_SECONDS = 0.15;
const FACE_FADE_SECONDS = 0.5;
const LAST_POSITION = TAIL_FRAMES - 1;
const TRANSLATION_SECONDS = LAST_POSITION / MOTION_FRAME_RATE;

/** The `count` frames of `body` ending at frame `last`; indices before the first frame read it. */
export function framesEndingAt(body: Float32Array, last: number, count: number): Float32Array {
  const out = new Float32Array(count * BODY_VALUES);
  for (let k = 0; k < count; k += 1) {
    const from = Math.max(0, last - count + 1 + k) * BODY_VALUES;
    out.set(body.subarray(from, from + BODY_VALUES), k * BODY_VALUES);
  }
  return out;
}

const quaternionAt = (body: Float32Array, at: number, into: Quaternion) =>
  into.set(body[at + 1]!, body[at + 2]!, body[at + 3]!, body[at]!).normalize();

/** The single body frame at fractional `position` between two neighbouring frames of `body`. */
export function interpolateFrame(body: Float32Array, position: number): Float32Array {
  const frames = body.length / BODY_VALUES;
  const lower = Math.min(frames - 1, Math.floor(position));
  const upper = Math.min(frames - 1, lower + 1);
  const f = position - lower;
  const a = lower * BODY_VALUES;
  const b = upper * BODY_VALUES;
  const out = new Float32Array(BODY_VALUES);
  for (let v = 0; v < ROTATION_START; v += 1) {
    out[v] = body[a + v]! + (body[b + v]! - body[a + v]!) * f;
  }
  const qa = new Quaternion();
  const qb = new Quaternion();
  for (let joint = 0; joint < JOINT_COUNT; joint += 1) {
    const at = ROTATION_START + 4 * joint;
    quaternionAt(body, a + at, qa);
    quaternionAt(body, b + at, qb);
    qa.slerp(qb, f);
    out[at] = qa.w;
    out[at + 1] = qa.x;
    out[at + 2] = qa.y;
    out[at + 3] = qa.z;
  }
  return out;
}

/** The request for a tail, or null unless a live motion plays on the reference character. */
export function prepareSourceTail(control: MotionStageControl): SourceTailRequest | null {
  const { stage } = control;
  const { loaded, replayDriver, idleSource, idlePlayer } = stage;
  const liveToken = stage.liveMotionToken;
  const snapshot = stage.playback.snapshot();
  const body = stage.playback.body();
  if (
    stage.disposed ||
    stage.display !== "avatar" ||
    stage.driverDisabled ||
    loaded === null ||
    replayDriver === null ||
    idleSource === null ||
    idlePlayer === null ||
    liveToken === null ||
    snapshot.source !== "live-meeting-onnx" ||
    body === null
  ) {
    return null;
  }
  const index = snapshot.frameIndex;
  if (!Number.isInteger(index) || index < 0 || index >= snapshot.frameCount) {
    throw codeError("avatar_tail_boundary");
  }
  const source = checkSourceBody(framesEndingAt(body, index, WINDOW_FRAMES));
  const target = idleSource.sample(idlePlayer, idlePlayer.time, TARGET_FRAMES);
  stage.playback.pause();
  const generation = stage.generation;
  const motionToken = stage.motionToken;
  let committed = false;

  const commit = (answer: Float32Array): boolean => {
    if (
      committed ||
      stage.disposed ||
      stage.generation !== generation ||
      stage.motionToken !== motionToken ||
      stage.liveMotionToken !== liveToken ||
      !stage.playback.isCurrent(liveToken) ||
      stage.replayDriver !== replayDriver ||
      stage.loaded !== loaded
    ) {
      return false;
    }
    if (!(answer instanceof Float32Array) || answer.length !== TAIL_ANSWER_FRAMES * BODY_VALUES) {
      throw codeError("avatar_tail_shape");
    }
    const tail = checkSourceBody(answer).slice(0, TAIL_FRAMES * BODY_VALUES);
    const history = new Float32Array((HISTORY_LEAD + TAIL_FRAMES) * BODY_VALUES);
    history.set(source.subarray(BODY_VALUES));
    history.set(tail, HISTORY_LEAD * BODY_VALUES);
    // Everything that can refuse goes before the driver takes the tail.
    const translation = createIdleTranslation(loaded.vrm.scene, target.localTransforms[1] ?? []);
    replayDriver.replaceBody(tail);
    stage.driverBody = tail;
    replayDriver.activate();
    const snapshot = stage.motionBlend?.capture() ?? null;
    const face = stage.lastFaceFrame;
    committed = true;
    stage.motionTransition = null;
    stage.sourceTail = runningTail(control, { token: motionToken, tail, history, snapshot, face, translation });
    return true;
  };
  return { source, target: target.body, commit };
}

interface TailParts {
  readonly token: number;
  readonly tail: Float32Array;
  readonly history: Float32Array;
  readonly snapshot: BlendSnapshot | null;
  readonly face: Float32Array | null;
  readonly translation: IdleTranslation;
}

function runningTail(control: MotionStageControl, parts: TailParts): SourceTail {
  const { stage } = control;
  const tailRecord: SourceTail = {
    token: parts.token,
    elapsed: 0,
    history() {
      const last = HISTORY_LEAD + Math.min(LAST_POSITION, Math.floor(tailRecord.elapsed * MOTION_FRAME_RATE + CLOCK_SLACK));
      return framesEndingAt(parts.history, last, WINDOW_FRAMES);
    },
    update(seconds) {
      tailRecord.elapsed += seconds;
      const t = tailRecord.elapsed;
      const driver = stage.replayDriver!;
      const frame = interpolateFrame(parts.tail, Math.min(LAST_POSITION, t * MOTION_FRAME_RATE));
      driver.replaceBody(frame);
      stage.driverBody = frame;
      driver.seek(0);
      parts.translation.apply(Math.min(1, t / TRANSLATION_SECONDS));
      if (t < BLEND_SECONDS && parts.snapshot !== null) {
        stage.motionBlend?.blendFrom(parts.snapshot, t / BLEND_SECONDS);
      }
      if (parts.face !== null && stage.faceDriver !== null && !stage.faceDisabled) {
        const weight = Math.max(0, 1 - t / FACE_FADE_SECONDS);
        stage.faceDriver.apply(parts.face, weight);
        stage.lastFaceFrame = parts.face.map((value) => value * weight);
      }
      const vrm = stage.loaded!.vrm;
      stage.thighClearance?.update(seconds, true);
      stage.cameraAttention?.update(stage.camera, seconds, false);
      vrm.update(Math.min(seconds, VRM_STEP_CAP));
      return reached(t, TAIL_SECONDS);
    },
  };
  return tailRecord;
}

/**
 * One frame of the stage's running tail. Answers true when a tail ran this frame; a tail left
 * behind by a newer motion is dropped instead. At the tail's end the live motion is over and
 * `onDone` begins the exit.
 */
export function stepSourceTail(control: MotionStageControl, seconds: number, onDone: () => void): boolean {
  const { stage } = control;
  const tail = stage.sourceTail;
  if (tail === null) {
    return false;
  }
  if (tail.token !== stage.motionToken) {
    stage.sourceTail = null;
    return false;
  }
  if (tail.update(seconds)) {
    stage.sourceTail = null;
    stage.liveMotionToken = null;
    onDone();
  }
  return true;
}
