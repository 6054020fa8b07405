// The size and place of the character's face, taken once at load so that face framing needs no
// mesh walk per frame: the box around the meshes that carry every face channel, its largest side,
// and its centre in the head bone's space (so it follows the head as it moves).
import { Box3, Mesh, Object3D, Vector3 } from "three";
import { faceMorphs } from "../reference/source-face-view";

export interface FaceMeasure {
  readonly extent: number;
  readonly headLocal: Vector3;
}

export interface MeasuredVrm {
  readonly scene: Object3D;
  readonly humanoid: { getRawBoneNode(name: "head"): Object3D | null };
}

/** The face measure of `vrm`, or null when it has no such mesh or no head bone. */
export function takeFaceMeasure(vrm: MeasuredVrm): FaceMeasure | null {
  const head = vrm.humanoid.getRawBoneNode("head");
  if (head === null) {
    return null;
  }
  vrm.scene.updateWorldMatrix(true, true);
  const box = new Box3();
  vrm.scene.traverse((node) => {
    if (node instanceof Mesh && faceMorphs(node) !== null) {
      box.expandByObject(node, true);
    }
  });
  if (box.isEmpty()) {
    return null;
  }
  const size = box.getSize(new Vector3());
  const extent = Math.max(size.x, size.y, size.z);
  const headLocal = head.worldToLocal(box.getCenter(new Vector3()));
  return Number.isFinite(extent) && extent > 0 ? { extent, headLocal } : null;
}

/** The face's centre in world space now. */
export function faceCentre(measure: FaceMeasure, head: Object3D): Vector3 {
  head.updateWorldMatrix(true, false);
  return head.localToWorld(measure.headLocal.clone());
}
