// The motion history a new live motion starts from: the worker continues from the frames the
// character has just shown, so that speech motion picks up where the body is instead of from a
// fixed pose. That is the running source tail, the live motion still on the stage, or the idle
// clip around its current time.
import { FACE_VALUES, HISTORY_FACE_VALUES } from "../../clients/animation/formats";
import { codeError } from "../../clients/errors";
import { MOTION_FRAME_RATE } from "../motion/motion-playback";
import { checkSourceBody } from "../skeleton/pose-frames";
import type { LiveMotionHistory, StageRecord } from "../stage-records";
import { framesEndingAt, WINDOW_FRAMES } from "./source-tail";

/** Face frames of a history. */
const FACE_FRAMES = HISTORY_FACE_VALUES / FACE_VALUES;

const noFace = () => new Float32Array(HISTORY_FACE_VALUES);

/** Face frames max(0, i − 3 + k) for k = 0 to 3 of `face`. */
function faceEndingAt(face: Float32Array, index: number): Float32Array {
  const frames = face.length / FACE_VALUES;
  const out = noFace();
  for (let k = 0; k < FACE_FRAMES; k += 1) {
    const frame = Math.max(0, index - FACE_FRAMES + 1 + k);
    if (frame >= frames) {
      throw codeError("avatar_history_face_boundary");
    }
    out.set(face.subarray(frame * FACE_VALUES, (frame + 1) * FACE_VALUES), k * FACE_VALUES);
  }
  return out;
}

/**
 * The history for the next live motion of `stage` (5 body frames, 4 face frames), or null when the
 * stage has none to offer: no stage, a disposed one, drivers turned off, or nothing shown that a
 * history can be taken from.
 */
export function initialHistory(stage: StageRecord | null | undefined): LiveMotionHistory | null {
  if (stage === null || stage === undefined || stage.disposed || stage.driverDisabled) {
    return null;
  }
  const tail = stage.sourceTail;
  if (tail !== null && tail.token === stage.motionToken) {
    return { source: tail.history(), face: noFace() };
  }
  const { playback } = stage;
  const snapshot = playback.snapshot();
  const body = playback.body();
  if (snapshot.source === "live-meeting-onnx" && body !== null && snapshot.phase !== "stopped") {
    const index = snapshot.frameIndex;
    const face = playback.face();
    return {
      source: framesEndingAt(body, index, WINDOW_FRAMES),
      face: face === null ? noFace() : faceEndingAt(face, index),
    };
  }
  const { idleSource, idlePlayer } = stage;
  if (idleSource !== null && idlePlayer !== null) {
    const from = Math.max(0, idlePlayer.time - (WINDOW_FRAMES - 1) / MOTION_FRAME_RATE);
    const sample = idleSource.sample(idlePlayer, from, WINDOW_FRAMES);
    return { source: checkSourceBody(sample.body), face: noFace() };
  }
  return null;
}
