// Body and face pose frames on the source skeleton: the checks every motion source's buffers pass
// through, the forward kinematics that turns one body frame into joint positions, and the
// synthetic body the stage starts from.
//
// A body frame is 427 single-precision values: the root position (0..2), the child offset of each
// joint 1..60 (joint i at 3i..3i+2), then each joint's rotation relative to its parent as a unit
// quaternion written w, x, y, z (joint i at 183+4i..186+4i). A face frame is 52 weights in [0, 1].
// Frames are 1/30 s apart.
import { Matrix4, Quaternion, Vector3 } from "three";
import {
  BODY_VALUES,
  FACE_VALUES,
  MAX_FRAMES,
  ROTATION_START,
  allFinite,
  allWeights,
  rotationsAreUnit,
} from "../../clients/animation/formats";
import { JOINT_COUNT, SOURCE_JOINTS } from "./source-skeleton";
import { SKELETON_TEXTS, refuse } from "./texts";

/** Where the joints are put: `binding-rest` at the rest offsets of the joint table (the frame's
 *  child offsets are ignored), `frame-local` at the frame's own child offsets. */
export const POSITION_MODES = ["binding-rest", "frame-local"] as const;
export type PositionMode = (typeof POSITION_MODES)[number];

/** Values of the joint positions forward kinematics gives: x, y, z of joints 0 to 60. */
export const JOINT_POSITION_VALUES = 3 * JOINT_COUNT;

/** The longest synthetic body, in frames. */
const SYNTHETIC_MAX_FRAMES = 3600;

// A frame-local rig whose child offsets are all this short or shorter has no shape to draw.
const DEGENERATE_OFFSET = 1e-9;

/** The worker body check: `body` must be a non-empty Float32Array of whole frames, at most 4096 of
 *  them, every value finite and every rotation of length 1 within 0.001. Returns a copy, so that a
 *  later change to the caller's buffer cannot reach a checked body. */
export function checkSourceBody(body: unknown): Float32Array {
  if (!(body instanceof Float32Array) || body.length === 0 || body.length % BODY_VALUES !== 0) {
    refuse(SKELETON_TEXTS.onnxBodyNotWhole);
  }
  const frames = body.length / BODY_VALUES;
  if (frames > MAX_FRAMES) {
    refuse(SKELETON_TEXTS.onnxBodyTooLong);
  }
  if (!allFinite(body)) {
    refuse(SKELETON_TEXTS.onnxNonFinite);
  }
  if (!rotationsAreUnit(body, frames)) {
    refuse(SKELETON_TEXTS.onnxRotationNotUnit);
  }
  return body.slice();
}

/** A face buffer's shape: a Float32Array of whole frames, at most 4096. */
function faceShape(face: unknown): { readonly weights: Float32Array; readonly frames: number } {
  if (!(face instanceof Float32Array)) {
    refuse(SKELETON_TEXTS.faceNotFloat32);
  }
  if (face.length === 0 || face.length % FACE_VALUES !== 0) {
    refuse(SKELETON_TEXTS.faceNotWhole);
  }
  const frames = face.length / FACE_VALUES;
  if (frames > MAX_FRAMES) {
    refuse(SKELETON_TEXTS.faceTooLong);
  }
  return { weights: face, frames };
}

/** Checks a whole face buffer, and when `expectedFrames` is given that it holds exactly that many
 *  frames (one per frame of the body it goes with). Returns its frame count. */
export function checkFaceBuffer(face: unknown, expectedFrames?: number): number {
  const { weights, frames } = faceShape(face);
  if (expectedFrames !== undefined && frames !== expectedFrames) {
    refuse(SKELETON_TEXTS.faceCountMismatch);
  }
  if (!allWeights(weights)) {
    refuse(SKELETON_TEXTS.faceValueOutOfRange);
  }
  return frames;
}

/** A checked copy of face frame `frameIndex` (counted from 0). Only that frame's weights are
 *  checked: the stage reads one frame per displayed frame. */
export function faceFrameAt(face: unknown, frameIndex: number): Float32Array {
  const { weights, frames } = faceShape(face);
  if (!Number.isInteger(frameIndex) || frameIndex < 0 || frameIndex >= frames) {
    refuse(SKELETON_TEXTS.faceFrameOutside);
  }
  const at = frameIndex * FACE_VALUES;
  const frame = weights.slice(at, at + FACE_VALUES);
  if (!allWeights(frame)) {
    refuse(SKELETON_TEXTS.faceValueOutOfRange);
  }
  return frame;
}

/**
 * The world positions of joints 0 to 60 (x, y, z each) of body frame `frameIndex`, in the
 * skeleton's space. The frame index counts from 0, so a negative or fractional index is outside
 * the body. Each rotation is divided by its length before use; the local matrix of a joint is its
 * translation times its rotation, its world matrix its parent's world matrix times that.
 */
export function sourceForwardKinematics(
  body: Float32Array,
  frameIndex: number,
  mode: PositionMode,
): Float32Array {
  if (!(body instanceof Float32Array) || body.length === 0 || body.length % BODY_VALUES !== 0) {
    refuse(SKELETON_TEXTS.bodyNotWhole);
  }
  if (!Number.isInteger(frameIndex) || frameIndex < 0 || (frameIndex + 1) * BODY_VALUES > body.length) {
    refuse(SKELETON_TEXTS.frameOutside);
  }
  if (!POSITION_MODES.includes(mode)) {
    refuse(SKELETON_TEXTS.unknownMode);
  }
  const frame = body.subarray(frameIndex * BODY_VALUES, (frameIndex + 1) * BODY_VALUES);
  if (!allFinite(frame)) {
    refuse(SKELETON_TEXTS.frameNonFinite);
  }
  if (!rotationsAreUnit(frame, 1)) {
    refuse(SKELETON_TEXTS.rotationNotUnit);
  }

  const frameLocal = mode === "frame-local";
  const translation = new Vector3();
  const rotation = new Quaternion();
  const unitScale = new Vector3(1, 1, 1);
  const worlds: Matrix4[] = [];
  const positions = new Float32Array(JOINT_POSITION_VALUES);
  let longestOffset = 0;
  for (const joint of SOURCE_JOINTS) {
    const i = joint.index;
    if (joint.parent === null) {
      translation.fromArray(frame, 0);
    } else if (frameLocal) {
      translation.fromArray(frame, 3 * i);
      longestOffset = Math.max(longestOffset, translation.length());
    } else {
      translation.fromArray(joint.rest);
    }
    // The frame holds w, x, y, z; three's quaternion takes x, y, z, w.
    const at = ROTATION_START + 4 * i;
    const [w, x, y, z] = [frame[at]!, frame[at + 1]!, frame[at + 2]!, frame[at + 3]!];
    const length = Math.sqrt(w * w + x * x + y * y + z * z);
    rotation.set(x / length, y / length, z / length, w / length);
    const world = new Matrix4().compose(translation, rotation, unitScale);
    if (joint.parent !== null) {
      world.premultiply(worlds[joint.parent]!);
    }
    worlds.push(world);
    positions[3 * i] = world.elements[12]!;
    positions[3 * i + 1] = world.elements[13]!;
    positions[3 * i + 2] = world.elements[14]!;
  }
  if (frameLocal && !(longestOffset > DEGENERATE_OFFSET)) {
    refuse(SKELETON_TEXTS.frameLocalDegenerate);
  }
  if (!allFinite(positions)) {
    refuse(SKELETON_TEXTS.fkOverflow);
  }
  return positions;
}

/**
 * The synthetic fixture body of `frames` frames (1 to 3600): a slow sway in which, for frame r with
 * phase a = r / frames × 2π, the root rises by 0.02 sin a and every joint e turns about +Y by
 * 0.3 sin(a + 0.13 e) radians. Root x and z and every child offset stay 0, so it is drawn in
 * `binding-rest` mode.
 */
export function syntheticBody(frames = 60): Float32Array {
  if (!Number.isInteger(frames) || frames < 1 || frames > SYNTHETIC_MAX_FRAMES) {
    refuse(SKELETON_TEXTS.syntheticFrames);
  }
  const body = new Float32Array(frames * BODY_VALUES);
  for (let r = 0; r < frames; r += 1) {
    const base = r * BODY_VALUES;
    const a = (r / frames) * 2 * Math.PI;
    body[base + 1] = 0.02 * Math.sin(a);
    for (let e = 0; e < JOINT_COUNT; e += 1) {
      const half = (0.3 * Math.sin(a + 0.13 * e)) / 2;
      const at = base + ROTATION_START + 4 * e;
      body[at] = Math.cos(half);
      body[at + 2] = Math.sin(half);
    }
  }
  return body;
}
