// The motion blend: captures the pose of the model's bones and blends from a captured pose
// towards the current one, so that a motion starts and ends without a jump. Spring-bone joints
// are left out: the spring simulation owns them.
import { Object3D, Quaternion, Vector3 } from "three";
import { codeError } from "../../clients/errors";

export type MotionBlendReason =
  | "root"
  | "no_bones"
  | "too_many_bones"
  | "topology"
  | "position"
  | "quaternion"
  | "scale"
  | "alpha"
  | "snapshot";

/** An opaque captured pose; only the blend that made it reads it. */
export type BlendSnapshot = object;

export interface MotionBlend {
  readonly bones: readonly Object3D[];
  /** The pose at creation. */
  readonly bindSnapshot: BlendSnapshot;
  capture(): BlendSnapshot;
  restore(snapshot: BlendSnapshot): void;
  /** Alpha 1 leaves the current pose, 0 writes the snapshot, in between every bone moves from the
   *  snapshot towards its current pose by alpha. */
  blendFrom(snapshot: BlendSnapshot, alpha: number): void;
}

const MAX_BONES = 1024;
const SHORTEST_ROTATION = 1e-8;

function refuse(reason: MotionBlendReason): never {
  throw codeError(`avatar_motion_blend_invalid:${reason}`);
}

interface BonePose {
  readonly position: Vector3;
  readonly quaternion: Quaternion;
  readonly scale: Vector3;
}

const isBone = (node: Object3D) => (node as { isBone?: boolean }).isBone === true;

export function createMotionBlend(modelScene: Object3D, excludedBones: Iterable<Object3D>): MotionBlend {
  if (!(modelScene instanceof Object3D)) {
    refuse("root");
  }
  const excluded = new Set(excludedBones);
  const bones: Object3D[] = [];
  const walk = (node: Object3D) => {
    if (excluded.has(node)) {
      return;
    }
    if (isBone(node)) {
      bones.push(node);
    }
    node.children.forEach(walk);
  };
  modelScene.children.forEach(walk);
  if (bones.length === 0) {
    refuse("no_bones");
  }
  if (bones.length > MAX_BONES) {
    refuse("too_many_bones");
  }
  const parents = bones.map((bone) => bone.parent);
  const snapshots = new WeakSet<BlendSnapshot>();
  const poses = new WeakMap<BlendSnapshot, readonly BonePose[]>();

  /** The current pose, checked: same parents, finite values, rotations of some length. */
  const currentPose = (): BonePose[] =>
    bones.map((bone, i) => {
      if (bone.parent !== parents[i]) {
        refuse("topology");
      }
      const { position, quaternion, scale } = bone;
      if (!position.toArray().every(Number.isFinite)) {
        refuse("position");
      }
      const length = quaternion.length();
      if (!(Number.isFinite(length) && length >= SHORTEST_ROTATION)) {
        refuse("quaternion");
      }
      if (!scale.toArray().every(Number.isFinite)) {
        refuse("scale");
      }
      return { position: position.clone(), quaternion: quaternion.clone(), scale: scale.clone() };
    });
  const capture = (): BlendSnapshot => {
    const snapshot = Object.freeze({});
    poses.set(snapshot, currentPose());
    snapshots.add(snapshot);
    return snapshot;
  };
  const read = (snapshot: BlendSnapshot): readonly BonePose[] => {
    if (!snapshots.has(snapshot)) {
      refuse("snapshot");
    }
    return poses.get(snapshot)!;
  };
  const write = (saved: readonly BonePose[]) => {
    bones.forEach((bone, i) => {
      bone.position.copy(saved[i]!.position);
      bone.quaternion.copy(saved[i]!.quaternion);
      bone.scale.copy(saved[i]!.scale);
    });
  };
  const bindSnapshot = capture();
  const from = new Quaternion();
  const to = new Quaternion();

  return {
    bones,
    bindSnapshot,
    capture,
    restore(snapshot: BlendSnapshot) {
      const saved = read(snapshot);
      currentPose();
      write(saved);
    },
    blendFrom(snapshot: BlendSnapshot, alpha: number) {
      const saved = read(snapshot);
      if (!(Number.isFinite(alpha) && alpha >= 0 && alpha <= 1)) {
        refuse("alpha");
      }
      const current = currentPose();
      if (alpha === 1) {
        return;
      }
      if (alpha === 0) {
        write(saved);
        return;
      }
      bones.forEach((bone, i) => {
        const start = saved[i]!;
        const now = current[i]!;
        bone.position.lerpVectors(start.position, now.position, alpha);
        bone.scale.lerpVectors(start.scale, now.scale, alpha);
        bone.quaternion.slerpQuaternions(
          from.copy(start.quaternion).normalize(),
          to.copy(now.quaternion).normalize(),
          alpha,
        );
      });
    },
  };
}
