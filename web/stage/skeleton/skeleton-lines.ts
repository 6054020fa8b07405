// The source-skeleton overlay: one body frame drawn as it is, without retargeting onto a model, as
// a sphere at every joint and a thin cylinder along every bone.
import {
  Box3,
  CylinderGeometry,
  DynamicDrawUsage,
  Group,
  InstancedMesh,
  Matrix4,
  MeshBasicMaterial,
  Quaternion,
  SphereGeometry,
  Vector3,
  type Vector3Like,
} from "three";
import { type PositionMode, sourceForwardKinematics } from "./pose-frames";
import { JOINT_COUNT, SOURCE_JOINTS } from "./source-skeleton";
import { SKELETON_TEXTS, refuse } from "./texts";

export const SOURCE_SKELETON_LINES_NAME = "source-skeleton-lines";

const COLOUR = 0x2a7fff;
const JOINT_SCALE = 0.009;
const BONE_THICKNESS = 0.004;
/** A bone this short or shorter has no direction to turn its cylinder onto. */
const SHORTEST_BONE = 1e-9;
/** Drawn after the model, so the overlay stays readable over it. */
const RENDER_ORDER = 10;

export interface SourceSkeletonLines {
  /** The group to add to the scene; hidden until the first `update`. */
  readonly object: Group;
  /** The box of the joint positions last drawn, in the skeleton's space (empty before any). */
  readonly bounds: Box3;
  /** Draws body frame `frameIndex`; throws the forward kinematics' range errors unchanged. */
  update(body: Float32Array, frameIndex: number, mode: PositionMode): void;
  /** Hides the overlay and frees its meshes, geometries and material. */
  dispose(): void;
}

const UP = new Vector3(0, 1, 0);

export function createSourceSkeletonLines(offset: Vector3Like = { x: 0, y: 0, z: 0 }): SourceSkeletonLines {
  if (![offset.x, offset.y, offset.z].every(Number.isFinite)) {
    refuse(SKELETON_TEXTS.offsetNotFinite);
  }
  const material = new MeshBasicMaterial({
    color: COLOUR,
    depthTest: true,
    depthWrite: false,
    transparent: true,
    opacity: 0.95,
    toneMapped: false,
  });
  const boneGeometry = new CylinderGeometry(1, 1, 1, 8, 1, true);
  const jointGeometry = new SphereGeometry(1, 12, 10);
  const bones = new InstancedMesh(boneGeometry, material, JOINT_COUNT - 1);
  const joints = new InstancedMesh(jointGeometry, material, JOINT_COUNT);
  for (const mesh of [bones, joints]) {
    mesh.instanceMatrix.setUsage(DynamicDrawUsage);
    mesh.frustumCulled = false;
    mesh.renderOrder = RENDER_ORDER;
  }
  const object = new Group();
  object.name = SOURCE_SKELETON_LINES_NAME;
  object.visible = false;
  object.position.set(offset.x, offset.y, offset.z);
  object.add(bones, joints);

  const bounds = new Box3();
  const matrix = new Matrix4();
  const noTurn = new Quaternion();
  const turn = new Quaternion();
  const position = new Vector3();
  const parentPosition = new Vector3();
  const direction = new Vector3();
  const scale = new Vector3();
  let closed = false;

  return {
    object,
    bounds,
    update(body, frameIndex, mode) {
      if (closed) {
        refuse(SKELETON_TEXTS.linesClosed);
      }
      const positions = sourceForwardKinematics(body, frameIndex, mode);
      bounds.makeEmpty();
      scale.setScalar(JOINT_SCALE);
      for (const joint of SOURCE_JOINTS) {
        position.fromArray(positions, 3 * joint.index);
        joints.setMatrixAt(joint.index, matrix.compose(position, noTurn, scale));
        bounds.expandByPoint(position);
      }
      // Bone j - 1 runs from joint j's parent to joint j.
      for (const joint of SOURCE_JOINTS) {
        if (joint.parent === null) {
          continue;
        }
        parentPosition.fromArray(positions, 3 * joint.parent);
        position.fromArray(positions, 3 * joint.index);
        direction.subVectors(position, parentPosition);
        const length = direction.length();
        if (length > SHORTEST_BONE) {
          turn.setFromUnitVectors(UP, direction.divideScalar(length));
        } else {
          turn.identity();
        }
        position.add(parentPosition).multiplyScalar(0.5);
        scale.set(BONE_THICKNESS, length, BONE_THICKNESS);
        bones.setMatrixAt(joint.index - 1, matrix.compose(position, turn, scale));
      }
      for (const mesh of [bones, joints]) {
        mesh.instanceMatrix.needsUpdate = true;
        mesh.computeBoundingSphere();
      }
      object.visible = true;
    },
    dispose() {
      object.visible = false;
      if (closed) {
        return;
      }
      closed = true;
      bones.dispose();
      joints.dispose();
      boneGeometry.dispose();
      jointGeometry.dispose();
      material.dispose();
    },
  };
}
