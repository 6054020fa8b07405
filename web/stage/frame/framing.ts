// Where the stage's camera goes: the whole character (or the upper part of it in portrait
// framing), or its face. A pure function of the box and the view, so every rule can be checked
// without a renderer.
import { Box3, Vector3 } from "three";

export type StageDisplay = "avatar" | "source";
export type ViewAngle = "front" | "side";
export type Framing = "full" | "portrait";

const BODY_MARGIN = 1.1;
const SOURCE_MARGIN = 1.3;
const FACE_MARGIN = 2.2;
const PORTRAIT_SHARE = 0.6;
const MIN_NEAR = 0.01;

export interface CameraPlacement {
  readonly position: Vector3;
  readonly target: Vector3;
  readonly near: number;
  readonly far: number;
}

export interface ViewFacts {
  readonly aspect: number;
  /** Vertical field of view in degrees. */
  readonly fov: number;
  readonly display: StageDisplay;
  readonly viewAngle: ViewAngle;
  readonly framing: Framing;
}

/** A face to frame: its centre in world space and its extent (largest side). */
export interface FaceTarget {
  readonly center: Vector3;
  readonly extent: number;
}

function halfAngles(view: ViewFacts): { vertical: number; horizontal: number } {
  const vertical = ((view.fov * Math.PI) / 180) / 2;
  return { vertical, horizontal: Math.atan(Math.tan(vertical) * view.aspect) };
}

function place(target: Vector3, distance: number, view: ViewFacts): CameraPlacement {
  const along = view.viewAngle === "side" ? new Vector3(1, 0, 0) : new Vector3(0, 0, 1);
  return {
    position: target.clone().addScaledVector(along, distance),
    target,
    near: Math.max(distance / 100, MIN_NEAR),
    far: distance * 100,
  };
}

/** The camera for `box` (null without a usable box). */
export function bodyFraming(box: Box3 | null, view: ViewFacts): CameraPlacement | null {
  if (box === null || box.isEmpty()) {
    return null;
  }
  const size = box.getSize(new Vector3());
  const target = box.getCenter(new Vector3());
  let height = size.y;
  if (view.display === "avatar" && view.framing === "portrait") {
    height = PORTRAIT_SHARE * size.y;
    target.y = box.max.y - height / 2;
  }
  const width = Math.max(size.x, size.z);
  const { vertical, horizontal } = halfAngles(view);
  const margin = view.display === "source" ? SOURCE_MARGIN : BODY_MARGIN;
  const distance = Math.max(height / 2 / Math.tan(vertical), width / 2 / Math.tan(horizontal)) * margin;
  return Number.isFinite(distance) && distance > 0 ? place(target, distance, view) : null;
}

/** The camera for `face`, or body framing of `box` when there is no usable face. */
export function faceFraming(face: FaceTarget | null, box: Box3 | null, view: ViewFacts): CameraPlacement | null {
  if (
    face === null ||
    !(face.extent > 0) ||
    !Number.isFinite(face.extent) ||
    ![face.center.x, face.center.y, face.center.z].every(Number.isFinite)
  ) {
    return bodyFraming(box, view);
  }
  const { vertical, horizontal } = halfAngles(view);
  const half = face.extent / 2;
  const distance = Math.max(half / Math.tan(vertical), half / Math.tan(horizontal)) * FACE_MARGIN;
  return place(face.center.clone(), distance, view);
}
