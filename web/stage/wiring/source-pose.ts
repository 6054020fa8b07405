// One body frame made ready for the wiring solver: the root position, and the 61 rotations read
// w, x, y, z from the frame, checked, normalised and stored x, y, z, w.
import { Matrix4, Vector3 } from "three";
import { BODY_VALUES, ROTATION_START, ROTATIONS, UNIT_TOLERANCE, allFinite } from "../../clients/animation/formats";
import { SOLVER_TEXTS, refuse } from "./texts";

/** The stages a pose may come from: a frame prepared here, or an interpolated one. */
export const SOURCE_POSE_STAGES = ["p0-l-wiring-check", "post-rbf-interpolated"] as const;
export type SourcePoseStage = (typeof SOURCE_POSE_STAGES)[number];

/** Values of a pose's rotations: 61 quaternions, x, y, z, w each. */
export const POSE_ROTATION_VALUES = 4 * ROTATIONS;

export interface SourcePose {
  readonly stage: SourcePoseStage;
  readonly rootPosition: Vector3;
  /** 61 unit quaternions in x, y, z, w order. */
  readonly rotations: Float32Array;
  /** The world matrix of the skeleton's space (the root joint's parent). */
  readonly virtualParentWorld: Matrix4;
}

/** The source pose of body frame `frameIndex` (from 0), under `virtualParentWorld`. */
export function prepareSourcePose(body: unknown, frameIndex: number, virtualParentWorld: unknown): SourcePose {
  if (!(body instanceof Float32Array)) {
    refuse(SOLVER_TEXTS.bodyNotFloat32);
  }
  if (body.length === 0 || body.length % BODY_VALUES !== 0) {
    refuse(SOLVER_TEXTS.bodyNotWhole);
  }
  if (!Number.isInteger(frameIndex) || frameIndex < 0 || (frameIndex + 1) * BODY_VALUES > body.length) {
    refuse(SOLVER_TEXTS.frameOutside);
  }
  if (!(virtualParentWorld instanceof Matrix4)) {
    refuse(SOLVER_TEXTS.parentWorldNotMatrix);
  }
  const frame = body.subarray(frameIndex * BODY_VALUES, (frameIndex + 1) * BODY_VALUES);
  if (!allFinite(frame)) {
    refuse(SOLVER_TEXTS.frameNonFinite);
  }
  const rotations = new Float32Array(POSE_ROTATION_VALUES);
  for (let joint = 0; joint < ROTATIONS; joint += 1) {
    const at = ROTATION_START + 4 * joint;
    const w = frame[at]!;
    const x = frame[at + 1]!;
    const y = frame[at + 2]!;
    const z = frame[at + 3]!;
    const length = Math.sqrt(w * w + x * x + y * y + z * z);
    if (!(Math.abs(length - 1) <= UNIT_TOLERANCE)) {
      refuse(SOLVER_TEXTS.rotationNotUnit);
    }
    rotations[4 * joint] = x / length;
    rotations[4 * joint + 1] = y / length;
    rotations[4 * joint + 2] = z / length;
    rotations[4 * joint + 3] = w / length;
  }
  return {
    stage: "p0-l-wiring-check",
    rootPosition: new Vector3(frame[0], frame[1], frame[2]),
    rotations,
    virtualParentWorld: virtualParentWorld.clone(),
  };
}
