// The idle source: turns the reference character's idle clip into source-skeleton body frames, so
// that the worker can be handed an idle history and a tail target in the skeleton it speaks. The
// clip is played on a detached copy of the model's node hierarchy, never on the model itself, and
// read back through the inverse of what the replay driver writes: a frame of this source, sought
// by the replay driver, gives every rig node the world rotation the clip gives it.
import { Object3D, Quaternion, Vector3 } from "three";
import { BODY_VALUES, ROTATION_START } from "../../clients/animation/formats";
import { codeError } from "../../clients/errors";
import { fingerCalibration } from "../reference/finger-calibration";
import { PINNED_REFERENCE_DIGEST } from "../reference/pinned-digest";
import { nodesByName } from "../reference/replay-driver";
import { IvraReplayError } from "../reference/replay-error";
import { JOINT_COUNT, SOURCE_JOINTS } from "../skeleton/source-skeleton";
import type { IdlePlayer, IdleProperty } from "./idle-player";

/** An authored value a source frame cannot carry: the position of a node other than `Root_M`, or
 *  the rotation of a node that is not a reference-rig node. The idle translation puts it back. */
export interface LocalTransformRecord {
  readonly name: string;
  readonly property: IdleProperty;
  readonly values: readonly number[];
}

export interface IdleSample {
  /** `count` body frames, one every 1/30 s. */
  readonly body: Float32Array;
  /** Per frame, the values its body cannot carry. */
  readonly localTransforms: LocalTransformRecord[][];
}

export interface IdleSource {
  /** The idle clip from `t` seconds on, as `count` (1 to 13) body frames. */
  sample(player: IdlePlayer, t: number, count?: number): IdleSample;
}

export const ROOT_NODE = "Root_M";
const FRAME_SECONDS = 1 / 30;
const MAX_COUNT = 13;
const SCALE_TOLERANCE = 1e-6;

type IdleSourceCode =
  | "avatar_idle_source_asset"
  | "avatar_idle_source_topology"
  | "avatar_idle_source_range"
  | "avatar_idle_source_nonrigid_track"
  | "avatar_idle_source_nonfinite";

function fail(code: IdleSourceCode): never {
  throw codeError(code);
}

/** The names of the reference rig's nodes, one per source joint that has one. */
export const RIG_NODE_NAMES: ReadonlySet<string> = new Set(
  SOURCE_JOINTS.flatMap((joint) => (joint.rigNode === null ? [] : [joint.rigNode])),
);

/** A plain copy of `node` and everything below it: names and local transforms only. */
function copyHierarchy(node: Object3D): Object3D {
  const copy = new Object3D();
  copy.name = node.name;
  copy.position.copy(node.position);
  copy.quaternion.copy(node.quaternion);
  copy.scale.copy(node.scale);
  for (const child of node.children) {
    copy.add(copyHierarchy(child));
  }
  return copy;
}

interface Baseline {
  readonly position: Vector3;
  readonly quaternion: Quaternion;
  readonly scale: Vector3;
}

export function createIdleSource(modelScene: Object3D, vrmHash: string): IdleSource {
  if (vrmHash !== PINNED_REFERENCE_DIGEST) {
    fail("avatar_idle_source_asset");
  }
  modelScene.updateWorldMatrix(true, true);
  const root = copyHierarchy(modelScene);
  modelScene.matrixWorld.decompose(root.position, root.quaternion, root.scale);
  root.updateMatrixWorld(true);

  const byName = nodesByName(root);
  const baselines = new Map<Object3D, Baseline>();
  root.traverse((node) => {
    baselines.set(node, {
      position: node.position.clone(),
      quaternion: node.quaternion.clone(),
      scale: node.scale.clone(),
    });
  });
  const only = (name: string): Object3D => {
    const found = byName.get(name) ?? [];
    if (found.length !== 1) {
      fail("avatar_idle_source_topology");
    }
    return found[0]!;
  };

  // The rig nodes of the copy, with where and how they sit at bind.
  const nodeOfJoint = new Map<number, Object3D>();
  const bindRotationInverse = new Map<number, Quaternion>();
  const bindPositions = new Map<number, Vector3>();
  for (const joint of SOURCE_JOINTS) {
    if (joint.rigNode !== null) {
      const node = only(joint.rigNode);
      nodeOfJoint.set(joint.index, node);
      bindRotationInverse.set(joint.index, node.getWorldQuaternion(new Quaternion()).invert());
      bindPositions.set(joint.index, node.getWorldPosition(new Vector3()));
    }
  }
  const rootNode = only(ROOT_NODE);
  const rootBindPosition = rootNode.getWorldPosition(new Vector3());
  let calibration: Map<number, Quaternion>;
  try {
    calibration = fingerCalibration(bindPositions);
  } catch (error) {
    if (error instanceof IvraReplayError) {
      fail("avatar_idle_source_topology");
    }
    throw error;
  }
  // What each joint's world rotation is multiplied by on the right: (bind world)⁻¹ × (calibration)⁻¹.
  const unbind = new Map<number, Quaternion>();
  for (const [joint, inverse] of bindRotationInverse) {
    const fingers = calibration.get(joint);
    unbind.set(joint, fingers === undefined ? inverse : inverse.clone().multiply(fingers.clone().invert()));
  }

  const reset = () => {
    for (const [node, baseline] of baselines) {
      node.position.copy(baseline.position);
      node.quaternion.copy(baseline.quaternion);
      node.scale.copy(baseline.scale);
    }
  };
  const restRoot = SOURCE_JOINTS[0]!.rest;

  /** Poses the copy with the clip at `time` and answers what the frame cannot carry. */
  const pose = (player: IdlePlayer, time: number): LocalTransformRecord[] => {
    reset();
    const records: LocalTransformRecord[] = [];
    for (const { name, property, value } of player.sampleAuthored(time, player.mode)) {
      const node = only(name);
      if (property === "scale") {
        const baseline = baselines.get(node)!.scale.toArray();
        if (!baseline.every((component, i) => Math.abs(component - value[i]!) <= SCALE_TOLERANCE)) {
          fail("avatar_idle_source_nonrigid_track");
        }
      }
      if ((property === "position" && name !== ROOT_NODE) || (property === "quaternion" && !RIG_NODE_NAMES.has(name))) {
        records.push({ name, property, values: [...value] });
      }
      if (property === "quaternion") {
        node.quaternion.set(value[0]!, value[1]!, value[2]!, value[3]!);
      } else {
        node[property].set(value[0]!, value[1]!, value[2]!);
      }
    }
    // Every rig node hangs below Root_M: the rest of the copy has no world matrix a frame reads.
    rootNode.updateWorldMatrix(true, true);
    return records;
  };

  // The copy's world matrices are up to date after posing: read them rather than walk up again.
  const scratchPosition = new Vector3();
  const scratchScale = new Vector3();
  const worldRotation = (node: Object3D) => {
    const rotation = new Quaternion();
    node.matrixWorld.decompose(scratchPosition, rotation, scratchScale);
    return rotation;
  };
  return {
    sample(player: IdlePlayer, t: number, count = MAX_COUNT) {
      if (!Number.isInteger(count) || count < 1 || count > MAX_COUNT || !Number.isFinite(t) || t < 0) {
        fail("avatar_idle_source_range");
      }
      const body = new Float32Array(count * BODY_VALUES);
      const localTransforms: LocalTransformRecord[][] = [];
      for (let k = 0; k < count; k += 1) {
        localTransforms.push(pose(player, t + k * FRAME_SECONDS));
        const base = k * BODY_VALUES;
        const rootPosition = new Vector3()
          .setFromMatrixPosition(rootNode.matrixWorld)
          .sub(rootBindPosition)
          .add(new Vector3(...restRoot));
        body.set(rootPosition.toArray(), base);
        const sourceWorld: Quaternion[] = [];
        for (let joint = 0; joint < JOINT_COUNT; joint += 1) {
          const { parent, mirroredRest } = SOURCE_JOINTS[joint]!;
          if (joint > 0) {
            body.set(mirroredRest, base + 3 * joint);
          }
          const parentWorld = parent === null ? new Quaternion() : sourceWorld[parent]!;
          const node = nodeOfJoint.get(joint);
          const own =
            node === undefined
              ? parentWorld.clone()
              : worldRotation(node).multiply(unbind.get(joint)!).normalize();
          sourceWorld.push(own);
          const stored = parentWorld.clone().invert().multiply(own);
          body.set([stored.w, stored.x, stored.y, stored.z], base + ROTATION_START + 4 * joint);
        }
      }
      if (!body.every(Number.isFinite)) {
        fail("avatar_idle_source_nonfinite");
      }
      return { body, localTransforms };
    },
  };
}
