// The reference character's replay driver: writes source-skeleton body frames straight onto the raw
// bones of the rig the source skeleton was calibrated against. Every bone gets the source joint's
// world rotation carried over from the rig's bind pose, so the rig has to be exactly the one the
// calibration was made for: the pinned model, its named nodes once each, rigid transforms on the
// way up, and body frames with the recorded bone lengths.
import { Matrix4, Object3D, Quaternion, Vector3 } from "three";
import { BODY_VALUES, ROTATION_START } from "../../clients/animation/formats";
import type { BodyDriver } from "../motion/body-driver";
import { sourceForwardKinematics } from "../skeleton/pose-frames";
import { JOINT_COUNT, SOURCE_JOINTS } from "../skeleton/source-skeleton";
import { NOT_PINNED_TEXT } from "./face-texts";
import { fingerCalibration } from "./finger-calibration";
import { PINNED_REFERENCE_DIGEST } from "./pinned-digest";
import { quotedNode, refuseReplay } from "./replay-error";

/** The humanoid's switch between its normalised bones and the raw ones this driver writes. */
export interface HumanoidFlagPort {
  autoUpdateHumanBones: boolean;
}

export interface ReplayRig {
  readonly scene: Object3D;
  readonly humanoid: HumanoidFlagPort;
}

export interface ReplayDriver extends BodyDriver {
  /** Rig nodes with a source joint of their own. */
  readonly mappedTargets: number;
  readonly active: boolean;
  /** The rotation each finger joint (by index) applies after its source rotation, so that the
   *  rig's bent bind fingers follow the recorded profile's straight ones. Read-only. */
  readonly fingerCalibration: ReadonlyMap<number, Quaternion>;
  /** Takes the raw bones from the humanoid (its automatic update goes off until `deactivate`). */
  activate(): void;
  deactivate(): void;
}

const ROOT_NODE = "Root_M";
const MAX_DEPTH = 128;
const MAX_PATH_NODES = 1024;
const RIGID_TOLERANCE = 1e-4;
const SINGULAR_SCALE = 1e-12;
const ANCHOR_TOLERANCE = 1e-6;
const PROFILE_TOLERANCE = 1e-6;

/** Why a local matrix is not a rotation, a translation and a positive uniform scale; null when it
 *  is one. */
function rigidityProblem(matrix: Matrix4): string | null {
  const elements = matrix.elements;
  if (!elements.every(Number.isFinite)) {
    return "has a non-finite local matrix";
  }
  const position = new Vector3();
  const rotation = new Quaternion();
  const scale = new Vector3();
  matrix.decompose(position, rotation, scale);
  const components = [scale.x, scale.y, scale.z];
  if (!components.every((s) => Number.isFinite(s) && Math.abs(s) >= SINGULAR_SCALE)) {
    return "has a singular local matrix";
  }
  if (!components.every((s) => s > 0)) {
    return "has a reflected local matrix";
  }
  if (Math.max(...components) - Math.min(...components) > RIGID_TOLERANCE) {
    return "has a non-uniform local scale";
  }
  const rebuilt = new Matrix4().compose(position, rotation, scale).elements;
  if (rebuilt.some((value, i) => !(Math.abs(value - elements[i]!) <= RIGID_TOLERANCE))) {
    return "has shear or perspective";
  }
  return null;
}

function requireRigid(node: Object3D, role: "path node" | "ancestor"): void {
  const problem = rigidityProblem(node.matrix);
  if (problem !== null) {
    refuseReplay("ivra_replay_nonrigid_ancestor", `${role} ${quotedNode(node)} ${problem}`);
  }
}

/** Every ancestor above `node` must be rigid, at most 128 of them. */
function requireRigidAncestors(node: Object3D): void {
  let count = 0;
  for (let ancestor = node.parent; ancestor !== null; ancestor = ancestor.parent) {
    count += 1;
    if (count > MAX_DEPTH) {
      refuseReplay("ivra_replay_topology", "the external ancestor chain exceeds the depth limit");
    }
    requireRigid(ancestor, "ancestor");
  }
}

/** A body holds whole frames: a non-empty Float32Array whose length is a multiple of 427. */
function requireWholeFrames(body: unknown): Float32Array {
  if (!(body instanceof Float32Array) || body.length === 0 || body.length % BODY_VALUES !== 0) {
    refuseReplay("ivra_replay_invalid_body", "body does not hold whole source frames");
  }
  return body;
}

/** Frame `frame` of `body` must carry the recorded profile: every child offset the joint's
 *  mirrored rest offset within 1e-6. */
function requireRecordedProfile(body: Float32Array, frame: number): void {
  const base = frame * BODY_VALUES;
  for (let joint = 1; joint < JOINT_COUNT; joint += 1) {
    const profile = SOURCE_JOINTS[joint]!.mirroredRest;
    for (let axis = 0; axis < 3; axis += 1) {
      const value = body[base + 3 * joint + axis]!;
      if (!(Math.abs(value - profile[axis]!) <= PROFILE_TOLERANCE)) {
        refuseReplay(
          "ivra_replay_profile_mismatch",
          `frame ${frame} bone ${joint} child offset is not the pinned recorded profile`,
        );
      }
    }
  }
}

const worldRotationOf = (matrix: Matrix4): Quaternion => {
  const rotation = new Quaternion();
  matrix.decompose(new Vector3(), rotation, new Vector3());
  return rotation;
};

interface Baseline {
  readonly position: Vector3;
  readonly quaternion: Quaternion;
  readonly scale: Vector3;
}

/** Every node of `scene` with a name, listed under that name: a name given twice must be seen
 *  twice, so a map from name to node (which keeps only one) would not do. */
export function nodesByName(scene: Object3D): Map<string, Object3D[]> {
  const byName = new Map<string, Object3D[]>();
  scene.traverse((node) => {
    if (node.name !== "") {
      const list = byName.get(node.name);
      if (list === undefined) {
        byName.set(node.name, [node]);
      } else {
        list.push(node);
      }
    }
  });
  return byName;
}

/** Binds the driver to the reference rig, in the order the failures are reported; nothing of the
 *  model changes but its world matrices, which are brought up to date. */
export function createReplayDriver(options: {
  readonly rig: ReplayRig;
  readonly vrmHash: string;
  readonly body: Float32Array;
}): ReplayDriver {
  const { rig, vrmHash } = options;
  // 1. The ports, the asset and the body.
  const scene: unknown = rig?.scene;
  const humanoid: unknown = rig?.humanoid;
  if (!(scene instanceof Object3D) || typeof humanoid !== "object" || humanoid === null) {
    refuseReplay("ivra_replay_topology", "replay rig port is not usable");
  }
  const flagPort = humanoid as HumanoidFlagPort;
  if (typeof flagPort.autoUpdateHumanBones !== "boolean") {
    refuseReplay("ivra_replay_ownership", "humanoid flag is not a boolean");
  }
  if (vrmHash !== PINNED_REFERENCE_DIGEST) {
    refuseReplay("ivra_replay_asset_mismatch", NOT_PINNED_TEXT);
  }
  let body = requireWholeFrames(options.body).slice();

  // 2. Names after a world-matrix update.
  scene.updateWorldMatrix(true, true);
  const byName = nodesByName(scene);

  // 3. One node per rig name, and no node for two joints.
  const findOne = (name: string): Object3D => {
    const found = byName.get(name) ?? [];
    if (found.length === 0) {
      refuseReplay("ivra_replay_missing_target", `${name} is missing from the rig`);
    }
    if (found.length > 1) {
      refuseReplay("ivra_replay_duplicate_target", `${name} resolves to ${found.length} nodes`);
    }
    return found[0]!;
  };
  const root = findOne(ROOT_NODE);
  const nodeOfJoint = new Map<number, Object3D>();
  const jointOfNode = new Map<Object3D, number>();
  for (const joint of SOURCE_JOINTS) {
    if (joint.rigNode === null) {
      continue;
    }
    const node = findOne(joint.rigNode);
    if (jointOfNode.has(node)) {
      refuseReplay("ivra_replay_duplicate_target", `${joint.rigNode} maps two source bones to one node`);
    }
    nodeOfJoint.set(joint.index, node);
    jointOfNode.set(node, joint.index);
  }

  // 4. The path set: every node from a mapped node up to Root_M.
  const pathSet = new Set<Object3D>();
  for (const [node] of jointOfNode) {
    const name = node.name;
    const walked = new Set<Object3D>();
    let current: Object3D = node;
    for (let steps = 0; ; ) {
      if (walked.has(current)) {
        refuseReplay("ivra_replay_topology", `${name} sits on a cycle`);
      }
      walked.add(current);
      pathSet.add(current);
      if (pathSet.size > MAX_PATH_NODES) {
        refuseReplay("ivra_replay_too_many_nodes", `${name} path set exceeds the node limit`);
      }
      if (current === root) {
        break;
      }
      const parent: Object3D | null = current.parent;
      if (parent === null) {
        refuseReplay("ivra_replay_topology", `${name} does not descend from Root_M`);
      }
      steps += 1;
      if (steps > MAX_DEPTH) {
        refuseReplay("ivra_replay_topology", `${name} path exceeds the depth limit`);
      }
      current = parent;
    }
  }

  // 5. The path nodes in depth order, each under its parent, each writable and rigid, and rigid
  //    ancestors above Root_M.
  const depthOf = (node: Object3D): number => {
    let depth = 0;
    for (let at = node; at !== root; at = at.parent!) {
      depth += 1;
      if (depth > MAX_DEPTH) {
        refuseReplay("ivra_replay_topology", "a target path exceeds the depth limit");
      }
    }
    return depth;
  };
  const depths = new Map<Object3D, number>([...pathSet].map((node) => [node, depthOf(node)]));
  const pathNodes = [...pathSet].sort((a, b) => depths.get(a)! - depths.get(b)!);
  if (pathNodes.length > MAX_PATH_NODES) {
    refuseReplay("ivra_replay_topology", "the needed path set exceeds the node limit");
  }
  if (pathNodes[0] !== root) {
    refuseReplay("ivra_replay_topology", "hips is not the graph root");
  }
  const indexOfNode = new Map(pathNodes.map((node, index) => [node, index]));
  const parentIndex = pathNodes.map((node, index) => {
    if (index === 0) {
      return -1;
    }
    const at = node.parent === null ? undefined : indexOfNode.get(node.parent);
    if (at === undefined) {
      refuseReplay("ivra_replay_topology", "a path node has no parent in the graph");
    }
    return at;
  });
  for (const node of pathNodes) {
    if (!(node instanceof Object3D)) {
      refuseReplay("ivra_replay_topology", "a path node is not an Object3D");
    }
    if (!node.matrixAutoUpdate) {
      refuseReplay("ivra_replay_topology", `path node ${quotedNode(node)} has matrixAutoUpdate off`);
    }
    requireRigid(node, "path node");
  }
  requireRigidAncestors(root);

  // 6. What binding time leaves behind.
  const baselines: Baseline[] = pathNodes.map((node) => ({
    position: node.position.clone(),
    quaternion: node.quaternion.clone(),
    scale: node.scale.clone(),
  }));
  const pathParents = pathNodes.map((node) => node.parent);
  const bindWorldRotations = pathNodes.map((node) => worldRotationOf(node.matrixWorld));
  const rootBindWorldPosition = new Vector3().setFromMatrixPosition(root.matrixWorld);
  const bindPositions = new Map<number, Vector3>();
  for (const [joint, node] of nodeOfJoint) {
    bindPositions.set(joint, new Vector3().setFromMatrixPosition(node.matrixWorld));
  }
  const anchorBindWorld = root.parent === null ? new Matrix4() : root.parent.matrixWorld.clone();
  const anchorBindRotation = worldRotationOf(anchorBindWorld);
  const anchorBindInverse = anchorBindWorld.clone().invert();

  // 7. Finger calibration.
  const calibration = fingerCalibration(bindPositions);

  const pathJoints = pathNodes.map((node) => jointOfNode.get(node));
  const mappedTargets = nodeOfJoint.size;
  let active = false;
  let closed = false;
  let rememberedFlag = false;

  const restore = () => {
    pathNodes.forEach((node, i) => {
      const baseline = baselines[i]!;
      node.position.copy(baseline.position);
      node.quaternion.copy(baseline.quaternion);
      node.scale.copy(baseline.scale);
    });
  };
  const requireOpen = () => {
    if (closed) {
      refuseReplay("ivra_replay_closed", "replay driver is closed");
    }
  };

  /** Every check of a seek, before anything is written. */
  const checkSeek = (frameIndex: number) => {
    requireOpen();
    if (active && flagPort.autoUpdateHumanBones !== false) {
      refuseReplay("ivra_replay_ownership", "a normalized writer took the raw humanoid");
    }
    try {
      sourceForwardKinematics(body, frameIndex, "frame-local");
    } catch (error) {
      if (error instanceof RangeError) {
        refuseReplay("ivra_replay_invalid_frame", error.message);
      }
      throw error;
    }
    requireRecordedProfile(body, frameIndex);
    const anchor = root.parent;
    if (anchor !== null) {
      anchor.updateWorldMatrix(true, false);
      requireRigidAncestors(root);
      const now = anchor.matrixWorld.elements;
      if (anchorBindWorld.elements.some((value, i) => !(Math.abs(value - now[i]!) <= ANCHOR_TOLERANCE))) {
        refuseReplay("ivra_replay_topology", "the display anchor moved since bind");
      }
    }
    pathNodes.forEach((node, i) => {
      if (!(node instanceof Object3D) || !node.matrixAutoUpdate || node.parent !== pathParents[i]) {
        refuseReplay("ivra_replay_topology", `path node ${quotedNode(node)} is no longer writable`);
      }
    });
  };

  /** The local rotation of every path node (baseline for unmapped ones) and Root_M's position. */
  const solve = (frameIndex: number) => {
    const base = frameIndex * BODY_VALUES;
    const sourceWorld: Quaternion[] = [];
    for (const joint of SOURCE_JOINTS) {
      const at = base + ROTATION_START + 4 * joint.index;
      const local = new Quaternion(body[at + 1]!, body[at + 2]!, body[at + 3]!, body[at]!).normalize();
      sourceWorld.push(joint.parent === null ? local : sourceWorld[joint.parent]!.clone().multiply(local));
    }
    const rootOffset = new Vector3(body[base]!, body[base + 1]!, body[base + 2]!).sub(
      new Vector3(...SOURCE_JOINTS[0]!.rest),
    );
    const rootPosition = rootBindWorldPosition.clone().add(rootOffset).applyMatrix4(anchorBindInverse);
    if (![rootPosition.x, rootPosition.y, rootPosition.z].every(Number.isFinite)) {
      refuseReplay("ivra_replay_invalid_frame", "the solved root position is not finite");
    }
    const worlds: Quaternion[] = [];
    const locals: (Quaternion | null)[] = [];
    pathNodes.forEach((_, i) => {
      const parentWorld = i === 0 ? anchorBindRotation : worlds[parentIndex[i]!]!;
      const joint = pathJoints[i];
      if (joint === undefined) {
        worlds.push(parentWorld.clone().multiply(baselines[i]!.quaternion));
        locals.push(null);
        return;
      }
      const world = sourceWorld[joint]!.clone();
      const fingers = calibration.get(joint);
      if (fingers !== undefined) {
        world.multiply(fingers);
      }
      world.multiply(bindWorldRotations[i]!);
      const local = parentWorld.clone().invert().multiply(world);
      if (![local.x, local.y, local.z, local.w].every(Number.isFinite)) {
        refuseReplay("ivra_replay_invalid_frame", "the solved rotation is not finite");
      }
      worlds.push(world);
      locals.push(local);
    });
    return { locals, rootPosition };
  };

  return {
    mappedTargets,
    get frameCount() {
      return body.length / BODY_VALUES;
    },
    get active() {
      return active;
    },
    fingerCalibration: calibration,
    activate() {
      requireOpen();
      if (!active) {
        rememberedFlag = flagPort.autoUpdateHumanBones;
        flagPort.autoUpdateHumanBones = false;
        active = true;
      }
    },
    seek(frameIndex: number) {
      checkSeek(frameIndex);
      const { locals, rootPosition } = solve(frameIndex);
      restore();
      let written = 0;
      pathNodes.forEach((node, i) => {
        const local = locals[i];
        if (local !== null && local !== undefined) {
          node.quaternion.copy(local);
          written += 1;
        }
      });
      root.position.copy(rootPosition);
      return written;
    },
    replaceBody(next: Float32Array) {
      requireOpen();
      const checked = requireWholeFrames(next);
      for (let frame = 0; frame < checked.length / BODY_VALUES; frame += 1) {
        requireRecordedProfile(checked, frame);
      }
      body = checked.slice();
    },
    restoreBaseline() {
      if (active && !closed) {
        restore();
      }
    },
    deactivate() {
      if (active && !closed) {
        restore();
        flagPort.autoUpdateHumanBones = rememberedFlag;
        active = false;
      }
    },
    dispose() {
      if (closed) {
        return;
      }
      if (active) {
        restore();
        flagPort.autoUpdateHumanBones = rememberedFlag;
        active = false;
      }
      closed = true;
      pathNodes.length = 0;
      nodeOfJoint.clear();
      jointOfNode.clear();
      calibration.clear();
    },
  };
}
