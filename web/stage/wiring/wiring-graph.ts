// The wiring graph: the humanoid bones of a model bound to source joints, the nodes between them
// and `hips`, the calibration of the source skeleton under the display anchor, and the solver
// that drives those nodes from a source pose.
import { Matrix3, Matrix4, Object3D, Quaternion, Vector3 } from "three";
import { jointIndex, SOURCE_JOINTS } from "../skeleton/source-skeleton";
import type { SourcePose } from "./source-pose";
import { BINDING_PREFIX, BINDING_TEXTS, bindingTexts, DRIVE_TEXTS, driveTexts, refuse } from "./texts";
import {
  createWiringSolver,
  MAX_TARGET_DEPTH,
  MAX_TARGET_NODES,
  type CalibrationEntry,
  type TargetNode,
  type WiringBinding,
} from "./wiring-solver";

/** What the wiring needs of a model's VRM humanoid. */
export interface HumanoidPort {
  /** Whether the humanoid copies its normalised bones onto its raw bones on each update. */
  readonly autoUpdateHumanBones: boolean;
  getNormalizedBoneNode(bone: string): Object3D | null | undefined;
  getRawBoneNode(bone: string): Object3D | null | undefined;
}

/** The bones driven: the humanoid's normalised bone nodes or its raw ones. */
export type BoneSet = "normalized" | "raw";

export interface HumanoidMapEntry {
  readonly joint: string;
  readonly bone: string;
  readonly required: boolean;
}

/** Every source joint that has a humanoid bone, in joint order (`pelvis` → `hips` first). */
export const HUMANOID_MAP: readonly HumanoidMapEntry[] = Object.freeze(
  SOURCE_JOINTS.flatMap((joint) =>
    joint.humanoidBone === null
      ? []
      : [Object.freeze({ joint: joint.name, bone: joint.humanoidBone, required: joint.required })],
  ),
);

export interface MappedJoint {
  readonly node: Object3D;
  readonly joint: string;
  readonly bone: string;
  readonly source: number;
}

export interface WiringGraph {
  readonly boneSet: BoneSet;
  readonly joints: readonly MappedJoint[];
  /** Puts `pose` on the mapped nodes (rotations only); answers the number of nodes written. */
  solve(pose: SourcePose): number;
  /** Gives every mapped node its local transform from binding time back. */
  restoreBaseline(): void;
  dispose(): void;
}

// The anchor's tolerances: of its last row, of its determinant, of its scale, rotation and shear.
const ANCHOR_AFFINE = 1e-6;
const ANCHOR_DETERMINANT = 1e-6;
const ANCHOR_UNIT = 1e-5;
// How far a world matrix of `hips`'s parent may move, per element, before the binding is stale.
const ANCHOR_MOVE = 1e-6;

function fail(text: string): never {
  refuse(BINDING_PREFIX + text);
}

const X = new Vector3(1, 0, 0);
const Y = new Vector3(0, 1, 0);

/** The rotation of a display anchor, which must be a finite pure rotation with unit scale (its
 *  translation is free). */
function anchorRotation(anchor: Matrix4): Quaternion {
  const e = anchor.elements;
  if (!e.every(Number.isFinite)) {
    fail(BINDING_TEXTS.anchorNotFinite);
  }
  if ([e[3]!, e[7]!, e[11]!, e[15]! - 1].some((v) => Math.abs(v) > ANCHOR_AFFINE)) {
    fail(BINDING_TEXTS.anchorNotAffine);
  }
  const linear = new Matrix3().setFromMatrix4(anchor);
  if (!(linear.determinant() > ANCHOR_DETERMINANT)) {
    fail(BINDING_TEXTS.anchorDegenerate);
  }
  const columns = [0, 1, 2].map((c) => new Vector3().fromArray(linear.elements, 3 * c));
  if (columns.some((column) => Math.abs(column.length() - 1) > ANCHOR_UNIT)) {
    fail(BINDING_TEXTS.anchorScaled);
  }
  const [c0, c1, c2] = columns.map((column) => column.normalize()) as [Vector3, Vector3, Vector3];
  const rotation = new Quaternion().setFromRotationMatrix(new Matrix4().makeBasis(c0, c1, c2));
  if (Math.abs(rotation.length() - 1) > ANCHOR_UNIT) {
    fail(BINDING_TEXTS.anchorRotationNotUnit);
  }
  rotation.normalize();
  const rebuilt = new Matrix3().setFromMatrix4(new Matrix4().makeRotationFromQuaternion(rotation));
  if (rebuilt.elements.some((v, i) => Math.abs(v - linear.elements[i]!) > ANCHOR_UNIT)) {
    fail(BINDING_TEXTS.anchorSheared);
  }
  return rotation;
}

/**
 * The calibration of the source skeleton's rest pose under a display anchor of rotation
 * `anchor`: each joint's rest entry (its rest offset and rotation, mirrored across the YZ plane),
 * its rest world rotation, and the calibration entries that carry every joint through unchanged.
 */
export function restCalibration(anchor: Quaternion): { entries: CalibrationEntry[]; restWorld: Quaternion[] } {
  const restWorld: Quaternion[] = [];
  const entries = SOURCE_JOINTS.map((joint): CalibrationEntry => {
    const [x, y, z] = joint.mirroredRest;
    // Every rest rotation is the identity, which mirroring (x, −y, −z, w) leaves as it is.
    const rest = { position: new Vector3(x, y, z), rotation: new Quaternion() };
    const world = (joint.parent === null ? anchor : restWorld[joint.parent]!).clone().multiply(rest.rotation);
    restWorld.push(world);
    return {
      sourceLocal: rest,
      virtualLocal: rest,
      sourceWorldRotation: world,
      virtualWorldRotation: world,
      positionScale: new Vector3(1, 1, 1),
      bonesScaled100: false,
    };
  });
  return { entries, restWorld };
}

/** A node's name for a message: its name, else its type. */
const nodeLabel = (node: Object3D) => node.name || node.type;

const isPort = (value: unknown): value is HumanoidPort =>
  typeof value === "object" &&
  value !== null &&
  typeof (value as HumanoidPort).autoUpdateHumanBones === "boolean" &&
  typeof (value as HumanoidPort).getNormalizedBoneNode === "function" &&
  typeof (value as HumanoidPort).getRawBoneNode === "function";

/** The mapped joints of the chosen bone set, in map order; a missing optional bone is skipped. */
function mapJoints(humanoid: HumanoidPort, boneSet: BoneSet, map: readonly HumanoidMapEntry[]) {
  const joints: { node: Object3D; joint: string; bone: string }[] = [];
  const used = new Set<unknown>();
  for (const { joint, bone, required } of map) {
    const node = boneSet === "normalized" ? humanoid.getNormalizedBoneNode(bone) : humanoid.getRawBoneNode(bone);
    if (node === null || node === undefined) {
      if (required) {
        fail(bindingTexts.missingRequired(bone));
      }
      continue;
    }
    if (used.has(node)) {
      fail(bindingTexts.duplicateTarget(bone));
    }
    used.add(node);
    joints.push({ node, joint, bone });
  }
  if (joints.length < 2) {
    fail(BINDING_TEXTS.tooFewJoints);
  }
  if (joints[0]!.bone !== "hips") {
    fail(BINDING_TEXTS.hipsNotFirst);
  }
  return joints;
}

/** The nodes from every mapped node up to `hips`, sorted by depth below it (`hips` first). */
function pathNodes(hips: Object3D, joints: readonly { node: Object3D; bone: string }[]): Object3D[] {
  const depth = new Map<Object3D, number>([[hips, 0]]);
  for (const { node, bone } of joints) {
    const path: Object3D[] = [];
    const met = new Set<unknown>();
    for (let at: unknown = node; at !== hips; at = (at as Object3D).parent) {
      if (at === null) {
        fail(bindingTexts.notBelowHips(bone));
      }
      if (!(at instanceof Object3D)) {
        fail(BINDING_TEXTS.notObject3D);
      }
      if (met.has(at)) {
        fail(bindingTexts.ancestorCycle(bone));
      }
      met.add(at);
      path.push(at);
      if (path.length > MAX_TARGET_DEPTH) {
        fail(bindingTexts.pathTooDeep(bone));
      }
    }
    path.forEach((at, i) => depth.set(at, path.length - i));
    if (depth.size > MAX_TARGET_NODES) {
      fail(BINDING_TEXTS.pathSetTooLarge);
    }
  }
  // A stable sort: nodes of one depth keep the order they were met in.
  return [...depth.keys()].sort((a, b) => depth.get(a)! - depth.get(b)!);
}

/**
 * Binds the wiring graph of `humanoid` with `map` under the display anchor (the world matrix the
 * source skeleton is shown under). Every refusal reads "wiring graph: " and the reason, except the
 * solver's own, which keep their texts.
 */
export function bindWiringGraph(
  humanoid: unknown,
  map: readonly HumanoidMapEntry[],
  anchor: unknown,
): WiringGraph {
  if (!isPort(humanoid)) {
    fail(BINDING_TEXTS.portUnusable);
  }
  if (!(anchor instanceof Matrix4)) {
    fail(BINDING_TEXTS.anchorNotMatrix);
  }
  const autoUpdate = humanoid.autoUpdateHumanBones;
  const boneSet: BoneSet = autoUpdate ? "normalized" : "raw";
  const mapped = mapJoints(humanoid, boneSet, map);
  const hips = mapped[0]!.node;
  if (!(hips instanceof Object3D)) {
    fail(BINDING_TEXTS.notObject3D);
  }
  const nodes = pathNodes(hips, mapped);
  for (const node of nodes) {
    if (!node.matrixAutoUpdate) {
      fail(bindingTexts.autoUpdateOff(nodeLabel(node)));
    }
  }
  const parents = nodes.map((node) => node.parent);
  const indexOf = new Map(nodes.map((node, k) => [node, k]));
  const parentIndex = nodes.map((node, k) => (k === 0 ? null : indexOf.get(node.parent!)!));
  const hipsParent = hips.parent;
  const parentWorldOf = () => {
    hipsParent?.updateWorldMatrix(true, false);
    return hipsParent === null ? new Matrix4() : hipsParent.matrixWorld.clone();
  };
  const boundParentWorld = parentWorldOf();
  const baseline = new Map(
    mapped.map(({ node }) => {
      const local = { position: node.position.clone(), rotation: node.quaternion.clone(), scale: node.scale.clone() };
      return [node, local];
    }),
  );

  // World rotations at binding, from the local values (a node's world matrix may be stale).
  const worlds: Matrix4[] = [];
  nodes.forEach((node, k) => {
    const parent = parentIndex[k] ?? null;
    const world = new Matrix4().compose(node.position, node.quaternion, node.scale);
    worlds.push(world.premultiply(parent === null ? boundParentWorld : worlds[parent]!));
  });

  const { entries, restWorld } = restCalibration(anchorRotation(anchor));
  const joints: MappedJoint[] = [];
  const bindings: WiringBinding[] = mapped.map(({ node, joint, bone }) => {
    const source = jointIndex(joint);
    if (source === undefined) {
      fail(bindingTexts.noSourceIndex(joint));
    }
    joints.push({ node, joint, bone, source });
    const targetNode = indexOf.get(node)!;
    const sourceWorld = restWorld[source]!;
    const targetWorld = new Quaternion();
    worlds[targetNode]!.decompose(new Vector3(), targetWorld, new Vector3());
    if (Math.abs(sourceWorld.length() - 1) > ANCHOR_UNIT) {
      fail(bindingTexts.bindWorldNotUnit("source bind world"));
    }
    if (Math.abs(targetWorld.length() - 1) > ANCHOR_UNIT) {
      fail(bindingTexts.bindWorldNotUnit("target bind world"));
    }
    const d = sourceWorld.clone().invert().multiply(targetWorld);
    return {
      sourceBone: joint,
      targetNode,
      drivePosition: source === 0,
      worldPositionOffset: new Vector3(),
      axes: {
        axisASourceLocal: X.clone().applyQuaternion(d),
        axisATargetLocal: X.clone(),
        axisBSourceLocal: Y.clone().applyQuaternion(d),
        axisBTargetLocal: Y.clone(),
      },
    };
  });
  const solver = createWiringSolver(entries, bindings);

  let closed = false;

  function checkWritable(): Matrix4 {
    if (closed) {
      refuse(DRIVE_TEXTS.graphClosed);
    }
    if ((humanoid as HumanoidPort).autoUpdateHumanBones !== autoUpdate) {
      refuse(DRIVE_TEXTS.boneSetChanged);
    }
    if (hips.parent !== hipsParent) {
      refuse(DRIVE_TEXTS.reparented);
    }
    nodes.forEach((node, k) => {
      if (!node.matrixAutoUpdate || node.parent !== parents[k]) {
        refuse(driveTexts.notWritable(node.name));
      }
    });
    const parentWorld = parentWorldOf();
    if (parentWorld.elements.some((v, i) => !(Math.abs(v - boundParentWorld.elements[i]!) <= ANCHOR_MOVE))) {
      refuse(DRIVE_TEXTS.anchorMoved);
    }
    return parentWorld;
  }

  function solve(pose: SourcePose): number {
    const parentWorld = checkWritable();
    const targetNodes = nodes.map((node, k): TargetNode => {
      const base = baseline.get(node);
      return {
        parent: parentIndex[k] ?? null,
        position: (base?.position ?? node.position).clone(),
        rotation: (base?.rotation ?? node.quaternion).clone(),
        scale: (base?.scale ?? node.scale).clone(),
      };
    });
    const { targetUpdates } = solver.transform(pose, { parentWorld, nodes: targetNodes });
    for (const update of targetUpdates) {
      nodes[update.targetNode]!.quaternion.copy(update.rotation);
    }
    return targetUpdates.length;
  }

  return {
    boneSet,
    joints,
    solve,
    restoreBaseline() {
      if (closed) {
        return;
      }
      for (const [node, base] of baseline) {
        node.position.copy(base.position);
        node.quaternion.copy(base.rotation);
        node.scale.copy(base.scale);
      }
    },
    dispose() {
      closed = true;
    },
  };
}
