// The fixed texts of the humanoid wiring. The stage shows a refusal's text as the motion problem,
// so they are behaviour, not wording: every check throws a RangeError with one of them.
import { SKELETON_TEXTS } from "../skeleton/texts";

/** What binding the wiring graph on a humanoid refuses; the message is "wiring graph: " and one
 *  of these (the ones that name a bone or a node are built by the functions below). */
export const BINDING_TEXTS = {
  portUnusable: "humanoid port is not usable",
  anchorNotMatrix: "bind display anchor must be a Matrix4",
  tooFewJoints: "too few usable joints",
  hipsNotFirst: "hips must be the first mapped joint",
  pathSetTooLarge: "the needed path set exceeds the node limit",
  notObject3D: "a path node is not an Object3D",
  anchorNotFinite: "axis calibration: display anchor is not finite",
  anchorNotAffine: "axis calibration: display anchor is not affine (perspective unsupported)",
  anchorDegenerate: "axis calibration: display anchor is degenerate or a reflection",
  anchorScaled: "axis calibration: display anchor must be a pure rotation with unit scale",
  anchorRotationNotUnit: "axis calibration: display anchor rotation is not unit length",
  anchorSheared: "axis calibration: display anchor carries shear (unsupported)",
} as const;

export const bindingTexts = {
  missingRequired: (bone: string) => `missing required joint ${bone}`,
  duplicateTarget: (bone: string) => `duplicate target ${bone}`,
  ancestorCycle: (bone: string) => `ancestor cycle above ${bone}`,
  pathTooDeep: (bone: string) => `path to ${bone} exceeds the depth limit`,
  notBelowHips: (bone: string) => `${bone} does not descend from hips`,
  autoUpdateOff: (node: string) => `path node "${node}" has matrixAutoUpdate off`,
  noSourceIndex: (joint: string) => `${joint} has no source index`,
  bindWorldNotUnit: (name: "source bind world" | "target bind world") =>
    `axis calibration: ${name} is not unit length`,
} as const;

/** The prefix of every binding refusal. */
export const BINDING_PREFIX = "wiring graph: ";

/** What the solver, its single-precision from-to rotation and the source pose refuse. */
export const SOLVER_TEXTS = {
  // construction
  countInvalid: "invalid source calibration or binding count",
  bindingInvalid: "invalid or duplicate source-target binding",
  bindingAxis: "invalid binding axis",
  bindingCollinear: "collinear binding",
  // the calibration transform
  calibrationScale: "invalid calibration scale",
  rotationInvalid: "invalid rotation",
  positionNonFinite: "nonfinite position",
  transformedNonFinite: "nonfinite transformed rotation",
  // the pose and the target graph
  poseUnsupported: "unsupported source pose stage or not prepared XYZW",
  worldNotAffine: "invalid affine world",
  graphSize: "invalid target graph size",
  graphNotTopological: "target graph is not topological",
  graphTooDeep: "target graph depth exceeded",
  targetScale: "invalid target scale",
  localRotation: "invalid local rotation",
  bindingOutside: "target binding outside graph",
  invertedHierarchy: "inverted source-target hierarchy",
  // the axis solve
  matrixInvalid: "invalid affine matrix",
  vectorNonFinite: "nonfinite vector",
  localScale: "invalid local scale",
  bindAxis: "invalid bind axis",
  bindAxesCollinear: "collinear bind axes",
  degenerateDirection: "degenerate direction",
  // the from-to rotation
  fromToNonFinite: "originalFromToRotation: non-finite value",
  fromToOverflow: "originalFromToRotation: float32 overflow",
  // the source pose of a frame
  bodyNotFloat32: "body must be a Float32Array",
  bodyNotWhole: SKELETON_TEXTS.bodyNotWhole,
  frameOutside: SKELETON_TEXTS.frameOutside,
  parentWorldNotMatrix: "virtualParentWorld must be a Matrix4",
  frameNonFinite: "nonfinite source frame",
  rotationNotUnit: SKELETON_TEXTS.rotationNotUnit,
} as const;

/** What driving a bound graph and the driver refuse. */
export const DRIVE_TEXTS = {
  graphClosed: "wiring graph is closed",
  boneSetChanged: "the humanoid bone-set selection changed; rebind required",
  reparented: "the rig was reparented",
  anchorMoved: "the preview display anchor changed; rebind required",
  driverClosed: "wiring driver is closed",
} as const;

export const driveTexts = {
  notWritable: (node: string) => `path node "${node}" is no longer writable`,
} as const;

/** Throws the range error of one check. */
export function refuse(text: string): never {
  throw new RangeError(text);
}
