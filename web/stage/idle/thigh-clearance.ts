// Thigh clearance: keeps the character's hands and fingers out of its thighs. Each thigh is a
// capsule measured from the skinned vertices around it; when an arm's points come inside, the
// lower and then the upper arm turn them out (within 20° and 25° of the pose they were given),
// and the correction follows the need smoothly, back to nothing when it is not wanted.
import { Object3D, Quaternion, SkinnedMesh, Vector3 } from "three";
import { limitedFrom, rotationAngle } from "./turns";

export interface ThighClearance {
  update(step: number, active: boolean): void;
}

type RawBone =
  | "leftUpperLeg"
  | "leftLowerLeg"
  | "rightUpperLeg"
  | "rightLowerLeg"
  | "leftUpperArm"
  | "leftLowerArm"
  | "leftHand"
  | "rightUpperArm"
  | "rightLowerArm"
  | "rightHand";

/** The part of a loaded VRM the clearance reads. */
export interface ClearanceVrm {
  readonly scene: Object3D;
  readonly humanoid: { getRawBoneNode(name: string): Object3D | null };
}

const MIN_WEIGHT = 0.35;
const AXIS_START = 0.12;
const AXIS_END = 0.88;
const MIN_SAMPLES = 12;
const MIN_RADIUS_SHARE = 0.04;
const MAX_RADIUS_SHARE = 0.6;
const SHORTEST_AXIS = 1e-5;
const SIDE_FALLBACK = 1e-6;
const MAX_ITERATIONS = 12;
const LOWER_ARM_LIMIT = (20 * Math.PI) / 180;
const UPPER_ARM_LIMIT = (25 * Math.PI) / 180;
const MAX_STEP = 0.05;
const FOLLOW_SECONDS = 0.055;
const IDENTITY_SNAP = 1e-5;
// A turn smaller than this (radians) moves nothing: the solve has settled.
const STILL = 1e-9;

const FINGERS = ["Index", "Middle", "Ring", "Little"].flatMap((finger) =>
  ["Proximal", "Intermediate", "Distal"].map((part) => finger + part),
);
const THUMB = ["ThumbMetacarpal", "ThumbProximal", "ThumbDistal"];

interface Thigh {
  readonly upper: Object3D;
  readonly lower: Object3D;
  readonly radius: number;
}

interface Joint {
  readonly bone: Object3D;
  readonly limit: number;
  correction: Quaternion;
}

interface Arm {
  /** Lower arm, then upper arm. */
  readonly joints: readonly Joint[];
  readonly points: readonly Object3D[];
  readonly radius: number;
  readonly side: 1 | -1;
}

const worldPosition = (node: Object3D) => new Vector3().setFromMatrixPosition(node.matrixWorld);

/** The thigh's radius from the skinned vertices that follow its upper leg bone; null when they do
 *  not make a usable one. */
function measureThigh(scene: Object3D, upper: Object3D, lower: Object3D): number | null {
  const start = worldPosition(upper);
  const axis = worldPosition(lower).sub(start);
  const length = axis.length();
  if (!(length >= SHORTEST_AXIS)) {
    return null;
  }
  axis.divideScalar(length);
  const samples: number[] = [];
  const vertex = new Vector3();
  scene.traverse((node) => {
    if (!(node instanceof SkinnedMesh)) {
      return;
    }
    const boneIndex = node.skeleton.bones.indexOf(upper as never);
    const skinIndex = node.geometry.getAttribute("skinIndex");
    const skinWeight = node.geometry.getAttribute("skinWeight");
    const position = node.geometry.getAttribute("position");
    if (boneIndex < 0 || skinIndex === undefined || skinWeight === undefined || position === undefined) {
      return;
    }
    for (let i = 0; i < position.count; i += 1) {
      let weight = 0;
      for (let k = 0; k < skinIndex.itemSize; k += 1) {
        if (skinIndex.getComponent(i, k) === boneIndex) {
          weight += skinWeight.getComponent(i, k);
        }
      }
      if (weight < MIN_WEIGHT) {
        continue;
      }
      node.localToWorld(node.getVertexPosition(i, vertex));
      const along = vertex.sub(start).dot(axis);
      if (along < AXIS_START * length || along > AXIS_END * length) {
        continue;
      }
      samples.push(vertex.addScaledVector(axis, -along).length());
    }
  });
  if (samples.length < MIN_SAMPLES) {
    return null;
  }
  const radius = Math.max(...samples);
  return radius > MIN_RADIUS_SHARE * length && radius < MAX_RADIUS_SHARE * length ? radius : null;
}

export function createThighClearance(vrm: ClearanceVrm): ThighClearance | null {
  const { scene, humanoid } = vrm;
  const bone = (name: string) => humanoid.getRawBoneNode(name);
  scene.updateMatrixWorld(true);

  const thighs: Thigh[] = [];
  for (const side of ["left", "right"] as const) {
    const upper = bone(`${side}UpperLeg` satisfies RawBone);
    const lower = bone(`${side}LowerLeg` satisfies RawBone);
    const radius = upper === null || lower === null ? null : measureThigh(scene, upper, lower);
    if (radius !== null) {
      thighs.push({ upper: upper!, lower: lower!, radius });
    }
  }
  const arms: Arm[] = [];
  for (const side of ["left", "right"] as const) {
    const upper = bone(`${side}UpperArm` satisfies RawBone);
    const lower = bone(`${side}LowerArm` satisfies RawBone);
    const hand = bone(`${side}Hand` satisfies RawBone);
    if (upper === null || lower === null || hand === null) {
      continue;
    }
    const fingers = [...FINGERS, ...THUMB].flatMap((name) => {
      const found = bone(side + name);
      return found === null ? [] : [found];
    });
    let radius = 0.1 * worldPosition(lower).distanceTo(worldPosition(hand));
    const index = bone(`${side}IndexProximal`);
    const little = bone(`${side}LittleProximal`);
    if (index !== null && little !== null) {
      radius = Math.max(radius, 0.5 * worldPosition(index).distanceTo(worldPosition(little)));
    }
    arms.push({
      joints: [
        { bone: lower, limit: LOWER_ARM_LIMIT, correction: new Quaternion() },
        { bone: upper, limit: UPPER_ARM_LIMIT, correction: new Quaternion() },
      ],
      points: [hand, ...fingers],
      radius,
      side: side === "left" ? 1 : -1,
    });
  }
  if (thighs.length === 0 || arms.length === 0) {
    return null;
  }

  const sceneRotation = new Quaternion();

  /** How far `point` must move to clear `thigh` by `reach`; null when it is clear. */
  const pushOut = (point: Vector3, thigh: Thigh, reach: number, side: 1 | -1): Vector3 | null => {
    const start = worldPosition(thigh.upper);
    const segment = worldPosition(thigh.lower).sub(start);
    const along = Math.min(1, Math.max(0, point.clone().sub(start).dot(segment) / segment.lengthSq()));
    const away = point.clone().sub(start.addScaledVector(segment, along));
    const distance = away.length();
    if (!(distance < reach)) {
      return null;
    }
    const direction =
      distance < SIDE_FALLBACK
        ? new Vector3(side, 0, 0).applyQuaternion(scene.getWorldQuaternion(sceneRotation))
        : away.divideScalar(distance);
    return direction.multiplyScalar(reach - distance);
  };

  /** Turns the arm's joints until its points clear the thighs or the joints reach their limits;
   *  answers the joints' local rotations. */
  const solve = (arm: Arm): Quaternion[] => {
    const before = arm.joints.map((joint) => joint.bone.quaternion.clone());
    const parentRotation = new Quaternion();
    for (let iteration = 0; iteration < MAX_ITERATIONS; iteration += 1) {
      let moved = false;
      arm.joints.forEach((joint, j) => {
        const parent = joint.bone.parent;
        if (parent === null) {
          return;
        }
        joint.bone.updateWorldMatrix(true, true);
        let largest: { point: Vector3; push: Vector3 } | null = null;
        for (const node of arm.points) {
          const point = worldPosition(node);
          for (const thigh of thighs) {
            const push = pushOut(point, thigh, thigh.radius + arm.radius, arm.side);
            if (push !== null && (largest === null || push.lengthSq() > largest.push.lengthSq())) {
              largest = { point, push };
            }
          }
        }
        if (largest === null) {
          return;
        }
        const origin = worldPosition(joint.bone);
        const turn = new Quaternion().setFromUnitVectors(
          largest.point.clone().sub(origin).normalize(),
          largest.point.clone().add(largest.push).sub(origin).normalize(),
        );
        parent.getWorldQuaternion(parentRotation);
        const world = parentRotation.clone().multiply(joint.bone.quaternion);
        const local = limitedFrom(before[j]!, parentRotation.invert().multiply(turn.multiply(world)), joint.limit);
        if (rotationAngle(joint.bone.quaternion.clone().invert().multiply(local)) > STILL) {
          moved = true;
        }
        joint.bone.quaternion.copy(local);
      });
      if (!moved) {
        break;
      }
    }
    return arm.joints.map((joint) => joint.bone.quaternion.clone());
  };

  return {
    update(step: number, active: boolean) {
      if (!Number.isFinite(step) || step < 0) {
        return;
      }
      const rate = 1 - Math.exp(-Math.min(step, MAX_STEP) / FOLLOW_SECONDS);
      if (active) {
        // The solve brings each arm's matrices up to date itself; the thighs it only reads.
        thighs.forEach((thigh) => thigh.lower.updateWorldMatrix(true, false));
      }
      for (const arm of arms) {
        const q0 = arm.joints.map((joint) => joint.bone.quaternion.clone());
        const solved = active ? solve(arm) : null;
        arm.joints.forEach((joint, j) => {
          const wanted = solved === null ? new Quaternion() : q0[j]!.clone().invert().multiply(solved[j]!);
          joint.correction.slerp(wanted, rate);
          if (rotationAngle(joint.correction) <= IDENTITY_SNAP) {
            joint.correction.identity();
          }
          joint.bone.quaternion.copy(q0[j]!).multiply(joint.correction);
        });
        if (solved !== null) {
          const result = solve(arm);
          arm.joints.forEach((joint, j) => joint.correction.copy(q0[j]!.clone().invert().multiply(result[j]!)));
        }
      }
    },
  };
}
