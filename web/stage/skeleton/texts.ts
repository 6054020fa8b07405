// The fixed texts of every check on pose units. The stage shows them on its diagnostic line, so
// they are behaviour, not wording: every check throws a RangeError with one of them and nothing else.
export const SKELETON_TEXTS = {
  // the worker body check
  onnxBodyNotWhole: "onnx source body does not hold whole source frames",
  onnxBodyTooLong: "onnx source body exceeds the frame limit",
  onnxNonFinite: "onnx source frame contains a non-finite value",
  onnxRotationNotUnit: "onnx source rotation is not unit length",
  // face buffers
  faceNotFloat32: "face buffer is not a Float32Array",
  faceNotWhole: "face buffer does not hold whole 52-wide frames",
  faceTooLong: "face buffer exceeds the frame limit",
  faceCountMismatch: "face buffer frame count does not match the expected count",
  faceValueOutOfRange: "face value must be finite and within [0, 1]",
  faceFrameOutside: "face frame index outside the buffer",
  faceChannelOutside: "face channel index outside the frozen 52",
  // forward kinematics
  bodyNotWhole: "body does not hold whole source frames",
  frameOutside: "frame index outside body",
  unknownMode: "unknown source skeleton position mode",
  frameNonFinite: "source frame contains a non-finite value",
  rotationNotUnit: "source rotation is not unit length",
  frameLocalDegenerate: "frame-local source rig is degenerate",
  fkOverflow: "source FK overflowed the float32 joint positions",
  // the synthetic body's frame count
  syntheticFrames: "synthetic body frame count must be an integer from 1 to 3600",
  // the overlay
  offsetNotFinite: "source skeleton offset must be finite",
  linesClosed: "source skeleton lines are closed",
} as const;

export type SkeletonText = (typeof SKELETON_TEXTS)[keyof typeof SKELETON_TEXTS];

/** Throws the range error of one check. */
export function refuse(text: SkeletonText): never {
  throw new RangeError(text);
}
