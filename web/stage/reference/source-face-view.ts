// The source face view: a copy of the reference character's face, coloured by region (skin, brow,
// eye), that the source display draws on the bare source skeleton. The copy's head follows the
// source skeleton's head joint and its morph targets follow the face frames, so a reader can see
// the recorded face motion without the character's body.
import {
  Box3,
  BufferAttribute,
  Color,
  Group,
  Matrix4,
  Mesh,
  MeshStandardMaterial,
  Object3D,
  Quaternion,
  SkinnedMesh,
  Vector3,
  type BufferGeometry,
  type Skeleton,
} from "three";
import { clone as cloneWithSkeletons } from "three/examples/jsm/utils/SkeletonUtils.js";
import { BODY_VALUES, ROTATION_START } from "../../clients/animation/formats";
import { checkFaceBuffer, sourceForwardKinematics, type PositionMode } from "../skeleton/pose-frames";
import { FACE_CHANNELS, SOURCE_JOINTS } from "../skeleton/source-skeleton";
import { FACE_REGIONS, FACE_TEXTS, NOT_PINNED_TEXT, type FaceRegion } from "./face-texts";
import { PINNED_REFERENCE_DIGEST } from "./pinned-digest";

export interface FaceViewVrm {
  readonly scene: unknown;
  readonly humanoid: unknown;
  /** Its colliders are left out of the copy. */
  readonly springBoneManager?: { readonly colliders: readonly Object3D[] } | null;
}

export interface SourceFaceView {
  /** The group to add to the stage's scene; hidden until the first update. */
  readonly object: Group;
  /** The visible face and the head joint after the last update, in world space. */
  readonly bounds: Box3;
  /** The centre of the visible face after the last update (the origin without one). */
  readonly faceCenter: Vector3;
  update(body: Float32Array, frameIndex: number, positionMode: PositionMode, faceFrame: Float32Array): void;
  dispose(): void;
}

const HEAD_JOINT = 8;
const BROW_HEIGHT = 0.6;
const AFFINE_TOLERANCE = 1e-6;
const SHORTEST_AXIS = 1e-6;
const SIMILARITY_TOLERANCE = 1e-4;

type PrimitiveKind = "overlay" | "eyes" | "head" | "unclassified";

interface FacePrimitive {
  readonly mesh: Mesh;
  /** The influence index of each face channel. */
  readonly morphs: readonly number[];
  readonly influences: number[];
  readonly hidden: boolean;
}

/** The scene's world matrix must be a rotation, a translation and a positive uniform scale. */
function requireSimilarity(matrix: Matrix4): void {
  const e = matrix.elements;
  if (!e.every(Number.isFinite)) {
    throw new RangeError(FACE_TEXTS.sceneNotFinite);
  }
  if ([e[3]!, e[7]!, e[11]!, e[15]! - 1].some((value) => Math.abs(value) > AFFINE_TOLERANCE)) {
    throw new RangeError(FACE_TEXTS.sceneNotAffine);
  }
  const axes = [0, 4, 8].map((at) => new Vector3(e[at]!, e[at + 1]!, e[at + 2]!));
  const lengths = axes.map((axis) => axis.length());
  if (lengths.some((length) => !(length > SHORTEST_AXIS))) {
    throw new RangeError(FACE_TEXTS.sceneDegenerate);
  }
  const longest = Math.max(...lengths);
  if (lengths.some((length) => longest - length > SIMILARITY_TOLERANCE * longest)) {
    throw new RangeError(FACE_TEXTS.sceneNonUniform);
  }
  for (const [a, b] of [[0, 1], [0, 2], [1, 2]] as const) {
    if (Math.abs(axes[a]!.dot(axes[b]!)) > SIMILARITY_TOLERANCE * lengths[a]! * lengths[b]!) {
      throw new RangeError(FACE_TEXTS.sceneShear);
    }
  }
  if (!(matrix.determinant() > 0)) {
    throw new RangeError(FACE_TEXTS.sceneReflection);
  }
}

/** Removes from `copy` the counterparts of the model's spring-bone colliders, walking both trees
 *  by child index. */
function removeColliders(model: Object3D, copy: Object3D, colliders: ReadonlySet<Object3D>): void {
  const doomed: Object3D[] = [];
  const walk = (original: Object3D, twin: Object3D) => {
    original.children.forEach((child, index) => {
      const counterpart = twin.children[index];
      if (counterpart === undefined) {
        return;
      }
      if (colliders.has(child)) {
        doomed.push(counterpart);
      } else {
        walk(child, counterpart);
      }
    });
  };
  walk(model, copy);
  for (const node of doomed) {
    node.removeFromParent();
  }
}

/** The influence index of every face channel, when a mesh carries all 52 "Face." targets at
 *  distinct valid indices. */
export function faceMorphs(mesh: Mesh): number[] | null {
  const dictionary = mesh.morphTargetDictionary;
  const influences = mesh.morphTargetInfluences;
  if (dictionary === undefined || influences === undefined) {
    return null;
  }
  const morphs = FACE_CHANNELS.map((channel) => dictionary[`Face.${channel}`]);
  const valid = morphs.every(
    (index) => Number.isInteger(index) && index! >= 0 && index! < influences.length,
  );
  return valid && new Set(morphs).size === morphs.length ? (morphs as number[]) : null;
}

function classify(mesh: Mesh): PrimitiveKind {
  const material = Array.isArray(mesh.material) ? mesh.material[0] : mesh.material;
  const name = material?.name ?? "";
  if (name.includes("Ivra_EyesShadow") || name.includes("Ivra_Cornea")) {
    return "overlay";
  }
  if (name.includes("Ivra_Eyes")) {
    return "eyes";
  }
  return name.includes("Ivra_Head") ? "head" : "unclassified";
}

const isDrawable = (node: Object3D) =>
  (node as { isMesh?: boolean }).isMesh === true ||
  (node as { isLine?: boolean }).isLine === true ||
  (node as { isPoints?: boolean }).isPoints === true;

/** A copy of `geometry` with a colour per vertex: eye vertices at 0.6 of the head box's height or
 *  above are brow, the rest eye; everything else skin. */
function colouredCopy(geometry: BufferGeometry, kind: PrimitiveKind, headBox: Box3 | null): BufferGeometry {
  const copy = geometry.clone();
  const positions = copy.getAttribute("position");
  const colours = new Float32Array(positions.count * 3);
  const region = (y: number): FaceRegion => {
    if (kind !== "eyes" || headBox === null) {
      return "skin";
    }
    const height = headBox.max.y - headBox.min.y;
    return (y - headBox.min.y) / height >= BROW_HEIGHT ? "brow" : "eye";
  };
  const colour = new Color();
  for (let i = 0; i < positions.count; i += 1) {
    colour.set(FACE_REGIONS[region(positions.getY(i))].colour).toArray(colours, 3 * i);
  }
  copy.setAttribute("color", new BufferAttribute(colours, 3));
  return copy;
}

/** The head box, when it has a finite, non-zero height. */
function usableHeadBox(primitives: readonly { mesh: Mesh; kind: PrimitiveKind }[]): Box3 | null {
  const head = primitives.find((primitive) => primitive.kind === "head");
  if (head === undefined) {
    return null;
  }
  const box = new Box3().setFromBufferAttribute(head.mesh.geometry.getAttribute("position") as BufferAttribute);
  const height = box.max.y - box.min.y;
  return Number.isFinite(height) && height > 0 ? box : null;
}

export function createSourceFaceView(options: { readonly vrm: FaceViewVrm; readonly vrmHash: string }): SourceFaceView {
  // 1. The ports, the asset and the head.
  const vrm = options?.vrm;
  const scene = vrm?.scene;
  const humanoid = vrm?.humanoid as { getRawBoneNode?: unknown } | null | undefined;
  if (!(scene instanceof Object3D) || typeof humanoid?.getRawBoneNode !== "function") {
    throw new RangeError(FACE_TEXTS.viewPort);
  }
  if (options.vrmHash !== PINNED_REFERENCE_DIGEST) {
    throw new RangeError(NOT_PINNED_TEXT);
  }
  scene.updateWorldMatrix(true, true);
  const head: unknown = (humanoid.getRawBoneNode as (bone: string) => unknown).call(humanoid, "head");
  if (!(head instanceof Object3D)) {
    throw new RangeError(FACE_TEXTS.viewNoHead);
  }
  const bindHead = new Vector3().setFromMatrixPosition(head.matrixWorld);
  if (![bindHead.x, bindHead.y, bindHead.z].every(Number.isFinite)) {
    throw new RangeError(FACE_TEXTS.viewHeadNotFinite);
  }

  // 2. The scene must stand in a similarity.
  requireSimilarity(scene.matrixWorld);

  // 3. The copy, without the colliders, standing where the scene stands.
  const copy: unknown = cloneWithSkeletons(scene);
  if (!(copy instanceof Object3D)) {
    throw new RangeError(FACE_TEXTS.cloneNotObject);
  }
  removeColliders(scene, copy, new Set(vrm.springBoneManager?.colliders ?? []));
  const skeletons = new Set<Skeleton>();
  copy.traverse((node) => {
    if (node instanceof SkinnedMesh) {
      skeletons.add(node.skeleton);
    }
  });
  copy.removeFromParent();
  scene.matrixWorld.decompose(copy.position, copy.quaternion, copy.scale);

  // 4. The face primitives; every other drawable object is hidden.
  const found: { mesh: Mesh; kind: PrimitiveKind; morphs: number[] }[] = [];
  copy.traverse((node) => {
    const morphs = node instanceof Mesh ? faceMorphs(node) : null;
    if (morphs !== null) {
      found.push({ mesh: node as Mesh, kind: classify(node as Mesh), morphs });
    } else if (isDrawable(node)) {
      node.visible = false;
    }
  });
  if (found.length === 0) {
    throw new RangeError(FACE_TEXTS.noFacePrimitive);
  }

  // 5. Region colours on copied geometries; the overlay stays hidden.
  const headBox = usableHeadBox(found);
  const material = new MeshStandardMaterial({
    vertexColors: true,
    roughness: 1,
    metalness: 0,
    color: 0xffffff,
    transparent: false,
    depthTest: true,
    depthWrite: true,
  });
  const geometries: BufferGeometry[] = [];
  let primitives: FacePrimitive[] = found.map(({ mesh, kind, morphs }) => {
    const hidden = kind === "overlay";
    if (hidden) {
      mesh.visible = false;
    } else {
      mesh.geometry = colouredCopy(mesh.geometry, kind, headBox);
      geometries.push(mesh.geometry);
      mesh.material = material;
      // The copy's skinned bounds are taken at rest; the moving face must not be culled by them.
      mesh.frustumCulled = false;
    }
    return { mesh, morphs, influences: mesh.morphTargetInfluences!, hidden };
  });

  const group = new Group();
  group.name = "source-face-wireframe";
  group.matrixAutoUpdate = false;
  group.visible = false;
  group.add(copy);

  const bounds = new Box3();
  const faceCenter = new Vector3();
  let closed = false;

  return {
    object: group,
    bounds,
    faceCenter,
    update(body, frameIndex, positionMode, faceFrame) {
      if (closed) {
        throw new RangeError(FACE_TEXTS.viewClosed);
      }
      checkFaceBuffer(faceFrame, 1);
      const joints = sourceForwardKinematics(body, frameIndex, positionMode);
      // The head's rotation in the skeleton's space: its parent chain is joints 0 to 8 in order.
      const headRotation = new Quaternion();
      const rotation = new Quaternion();
      for (const joint of SOURCE_JOINTS.slice(0, HEAD_JOINT + 1)) {
        const at = frameIndex * BODY_VALUES + ROTATION_START + 4 * joint.index;
        headRotation.multiply(rotation.set(body[at + 1]!, body[at + 2]!, body[at + 3]!, body[at]!).normalize());
      }
      const headJoint = new Vector3().fromArray(joints, 3 * HEAD_JOINT);
      group.matrix
        .makeTranslation(headJoint)
        .multiply(new Matrix4().makeRotationFromQuaternion(headRotation))
        .multiply(new Matrix4().makeTranslation(bindHead.clone().negate()));
      group.matrixWorldNeedsUpdate = true;
      for (const primitive of primitives) {
        primitive.influences.fill(0);
        primitive.morphs.forEach((index, channel) => (primitive.influences[index] = faceFrame[channel]!));
      }
      // updateMatrixWorld, not updateWorldMatrix: only the former refreshes a skinned mesh's
      // inverse bind matrix, without which its vertices would take the group's transform twice.
      group.parent?.updateWorldMatrix(true, false);
      group.updateMatrixWorld(true);

      const vertices = new Box3();
      const vertex = new Vector3();
      for (const primitive of primitives) {
        if (primitive.hidden) {
          continue;
        }
        const count = primitive.mesh.geometry.getAttribute("position").count;
        for (let i = 0; i < count; i += 1) {
          vertices.expandByPoint(primitive.mesh.getVertexPosition(i, vertex).applyMatrix4(primitive.mesh.matrixWorld));
        }
      }
      bounds.copy(vertices).expandByPoint(bindHead.clone().applyMatrix4(group.matrixWorld));
      if (vertices.isEmpty()) {
        faceCenter.set(0, 0, 0);
      } else {
        vertices.getCenter(faceCenter);
      }
      group.visible = true;
    },
    dispose() {
      if (closed) {
        return;
      }
      closed = true;
      group.visible = false;
      primitives = [];
      bounds.makeEmpty();
      faceCenter.set(0, 0, 0);
      for (const skeleton of skeletons) {
        skeleton.dispose();
      }
      skeletons.clear();
      for (const geometry of geometries) {
        geometry.dispose();
      }
      geometries.length = 0;
      material.dispose();
    },
  };
}
