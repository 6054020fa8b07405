// Camera attention: while the character speaks it turns head and eyes towards the viewer, rising
// and falling smoothly, and fades the eye-look expressions out as far as it looks by itself.
import { MathUtils, Object3D, Quaternion, Vector3 } from "three";
import { limitedFrom } from "./turns";

export interface CameraAttention {
  /** The attention level, 0 to 1. */
  readonly level: number;
  update(camera: Object3D, step: number, active: boolean): void;
}

/** The part of a loaded VRM the attention reads. */
export interface AttentionVrm {
  readonly scene: Object3D;
  readonly humanoid: { getRawBoneNode(name: "head" | "leftEye" | "rightEye"): Object3D | null };
  readonly expressionManager?: {
    getExpression(name: string): unknown;
    getValue(name: string): number | null;
    setValue(name: string, weight: number): void;
  } | null;
}

export const EYE_LOOK_EXPRESSIONS = [
  "eyeLookUpLeft",
  "eyeLookUpRight",
  "eyeLookDownLeft",
  "eyeLookDownRight",
  "eyeLookInLeft",
  "eyeLookInRight",
  "eyeLookOutLeft",
  "eyeLookOutRight",
] as const;

const MAX_STEP = 0.05;
const SMOOTHING_SECONDS = 0.12;
const LEVEL_SECONDS = 0.18;
const LEVEL_FLOOR = 0.001;
const SHORTEST_AIM = 1e-4;
const HEAD_LIMIT = MathUtils.degToRad(40);
const EYE_LIMIT = MathUtils.degToRad(20);
const HEAD_SHARE = 0.85;

interface Aimed {
  readonly bone: Object3D;
  readonly rest: Quaternion;
  /** The bone's own direction that pointed along the scene's forward axis at creation. */
  readonly forward: Vector3;
  readonly limit: number;
  smoothed: Quaternion | null;
}

export function createCameraAttention(vrm: AttentionVrm): CameraAttention | null {
  const head = vrm.humanoid.getRawBoneNode("head");
  if (head === null) {
    return null;
  }
  vrm.scene.updateWorldMatrix(true, true);
  const sceneForward = new Vector3(0, 0, 1).applyQuaternion(vrm.scene.getWorldQuaternion(new Quaternion()));
  const aimed = (bone: Object3D, limit: number): Aimed => ({
    bone,
    rest: bone.quaternion.clone(),
    forward: sceneForward.clone().applyQuaternion(bone.getWorldQuaternion(new Quaternion()).invert()),
    limit,
    smoothed: null,
  });
  const headAim = aimed(head, HEAD_LIMIT);
  const eyes = (["leftEye", "rightEye"] as const).flatMap((name) => {
    const bone = vrm.humanoid.getRawBoneNode(name);
    return bone === null ? [] : [aimed(bone, EYE_LIMIT)];
  });
  const expressions = vrm.expressionManager ?? null;
  const eyeLooks = EYE_LOOK_EXPRESSIONS.filter((name) => expressions?.getExpression(name) != null);
  let level = 0;

  const parentRotation = new Quaternion();
  const cameraPosition = new Vector3();
  const bonePosition = new Vector3();
  const aim = (at: Aimed, weight: number, camera: Object3D, smoothing: number) => {
    const { bone } = at;
    const parent = bone.parent;
    if (parent === null) {
      parentRotation.identity();
    } else {
      parent.getWorldQuaternion(parentRotation);
    }
    const restWorld = parentRotation.clone().multiply(at.rest);
    const current = at.forward.clone().applyQuaternion(restWorld);
    const wanted = camera.getWorldPosition(cameraPosition).sub(bone.getWorldPosition(bonePosition));
    if (wanted.length() < SHORTEST_AIM) {
      return;
    }
    const shortest = new Quaternion().setFromUnitVectors(current.normalize(), wanted.normalize());
    const turn = limitedFrom(new Quaternion(), shortest, at.limit);
    const aimedLocal = parentRotation.clone().invert().multiply(turn.multiply(restWorld));
    const moved = bone.quaternion.clone().slerp(aimedLocal, weight);
    at.smoothed = (at.smoothed ?? bone.quaternion.clone()).slerp(moved, smoothing);
    bone.quaternion.copy(at.smoothed);
  };

  return {
    get level() {
      return level;
    },
    update(camera: Object3D, step: number, active: boolean) {
      if (!Number.isFinite(step) || step < 0 || (!active && level === 0)) {
        return;
      }
      const c = Math.min(step, MAX_STEP);
      const smoothing = 1 - Math.exp(-c / SMOOTHING_SECONDS);
      level += ((active ? 1 : 0) - level) * (1 - Math.exp(-c / LEVEL_SECONDS));
      for (const eye of eyes) {
        eye.bone.quaternion.copy(eye.rest);
      }
      if (level < LEVEL_FLOOR) {
        level = 0;
        headAim.smoothed = null;
        eyes.forEach((eye) => (eye.smoothed = null));
        return;
      }
      aim(headAim, HEAD_SHARE * level, camera, smoothing);
      for (const eye of eyes) {
        aim(eye, level, camera, smoothing);
      }
      for (const name of eyeLooks) {
        expressions!.setValue(name, (expressions!.getValue(name) ?? 0) * (1 - level));
      }
    },
  };
}
