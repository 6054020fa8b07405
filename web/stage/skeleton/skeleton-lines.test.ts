// The source-skeleton overlay, read back from its instance matrices: joints where forward
// kinematics puts them, every bone's cylinder spanning exactly its two joints, and a closed
// overlay refusing to draw.
import {
  type CylinderGeometry,
  DynamicDrawUsage,
  type InstancedMesh,
  Matrix4,
  MeshBasicMaterial,
  Quaternion,
  type SphereGeometry,
  Vector3,
} from "three";
import { describe, expect, it } from "vitest";
import { BODY_VALUES, ROTATION_START } from "../../clients/animation/formats";
import { sourceForwardKinematics, syntheticBody } from "./pose-frames";
import { createSourceSkeletonLines } from "./skeleton-lines";
import { SOURCE_JOINTS } from "./source-skeleton";
import { SKELETON_TEXTS } from "./texts";

/** One frame of the recorded profile (mirrored rest offsets, identity rotations), with the child
 *  offset of `zeroJoint` set to zero when given. */
function profileFrame(zeroJoint?: number): Float32Array {
  const body = new Float32Array(BODY_VALUES);
  body.set(SOURCE_JOINTS[0]!.rest, 0);
  for (const joint of SOURCE_JOINTS) {
    if (joint.index > 0 && joint.index !== zeroJoint) {
      body.set(joint.mirroredRest, 3 * joint.index);
    }
    body[ROTATION_START + 4 * joint.index] = 1;
  }
  return body;
}

type Lines = ReturnType<typeof createSourceSkeletonLines>;
function meshes(lines: Lines): {
  bones: InstancedMesh<CylinderGeometry, MeshBasicMaterial>;
  joints: InstancedMesh<SphereGeometry, MeshBasicMaterial>;
} {
  const [bones, joints] = lines.object.children;
  return { bones: bones as never, joints: joints as never };
}

function instance(mesh: InstancedMesh, index: number): Matrix4 {
  const matrix = new Matrix4();
  mesh.getMatrixAt(index, matrix);
  return matrix;
}

function position(positions: Float32Array, joint: number): Vector3 {
  return new Vector3().fromArray(positions, 3 * joint);
}

describe("createSourceSkeletonLines", () => {
  it("builds a hidden group of 60 bones and 61 joints sharing one unlit material", () => {
    const lines = createSourceSkeletonLines({ x: 1, y: 0, z: -2 });
    const { bones, joints } = meshes(lines);
    expect(lines.object.name).toBe("source-skeleton-lines");
    expect(lines.object.visible).toBe(false);
    expect(lines.object.position.toArray()).toEqual([1, 0, -2]);
    expect(lines.bounds.isEmpty()).toBe(true);
    expect([bones.count, joints.count]).toEqual([60, 61]);
    expect(bones.geometry.parameters).toMatchObject({ radiusTop: 1, radiusBottom: 1, height: 1, radialSegments: 8, openEnded: true });
    expect(joints.geometry.parameters).toMatchObject({ radius: 1, widthSegments: 12, heightSegments: 10 });
    expect(bones.material).toBe(joints.material);
    const material = bones.material;
    expect(material).toBeInstanceOf(MeshBasicMaterial);
    expect(material.color.getHex()).toBe(0x2a7fff);
    expect(material).toMatchObject({ depthTest: true, depthWrite: false, transparent: true, opacity: 0.95, toneMapped: false });
    for (const mesh of [bones, joints]) {
      expect(mesh.instanceMatrix.usage).toBe(DynamicDrawUsage);
      expect(mesh).toMatchObject({ frustumCulled: false, renderOrder: 10 });
    }
  });

  it.each([NaN, Infinity])("refuses an offset holding %s", (bad) => {
    expect(() => createSourceSkeletonLines({ x: 0, y: bad, z: 0 })).toThrow(
      new RangeError(SKELETON_TEXTS.offsetNotFinite),
    );
  });

  it("puts the joints at the forward-kinematics positions and each bone between its two joints", () => {
    const lines = createSourceSkeletonLines();
    const { bones, joints } = meshes(lines);
    const body = syntheticBody();
    const versions = [bones.instanceMatrix.version, joints.instanceMatrix.version];
    lines.update(body, 15, "binding-rest");
    const positions = sourceForwardKinematics(body, 15, "binding-rest");

    for (const joint of SOURCE_JOINTS) {
      const at = position(positions, joint.index);
      const [p, q, s] = [new Vector3(), new Quaternion(), new Vector3()];
      instance(joints, joint.index).decompose(p, q, s);
      expect(p.distanceTo(at)).toBeLessThan(1e-6);
      expect(s.toArray().map((v) => v.toFixed(6))).toEqual(["0.009000", "0.009000", "0.009000"]);
      expect(lines.bounds.containsPoint(at)).toBe(true);
      if (joint.parent !== null) {
        // The unit cylinder runs from y = -0.5 to 0.5 along its axis.
        const bone = instance(bones, joint.index - 1);
        const from = new Vector3(0, -0.5, 0).applyMatrix4(bone);
        const to = new Vector3(0, 0.5, 0).applyMatrix4(bone);
        expect(from.distanceTo(position(positions, joint.parent))).toBeLessThan(1e-6);
        expect(to.distanceTo(at)).toBeLessThan(1e-6);
      }
    }
    expect(lines.bounds.min.y).toBeCloseTo(Math.min(...SOURCE_JOINTS.map((j) => positions[3 * j.index + 1]!)), 6);
    expect(lines.bounds.max.y).toBeCloseTo(Math.max(...SOURCE_JOINTS.map((j) => positions[3 * j.index + 1]!)), 6);
    expect([bones.instanceMatrix.version, joints.instanceMatrix.version]).toEqual(versions.map((v) => v + 1));
    expect(bones.boundingSphere?.radius).toBeGreaterThan(0.5);
    expect(joints.boundingSphere?.radius).toBeGreaterThan(0.5);
    expect(lines.object.visible).toBe(true);
  });

  it("draws a zero-length bone as an unrotated cylinder of zero height", () => {
    const lines = createSourceSkeletonLines();
    const neck02 = 7;
    lines.update(profileFrame(neck02), 0, "frame-local");
    const positions = sourceForwardKinematics(profileFrame(neck02), 0, "frame-local");
    const expected = new Matrix4().compose(position(positions, 6), new Quaternion(), new Vector3(0.004, 0, 0.004));
    // Instance matrices are single-precision.
    expect(instance(meshes(lines).bones, neck02 - 1).elements).toEqual(expected.elements.map(Math.fround));
  });

  it("keeps the bounds of the last frame only", () => {
    const lines = createSourceSkeletonLines();
    const far = profileFrame();
    far[0] = 50;
    lines.update(far, 0, "frame-local");
    lines.update(profileFrame(), 0, "frame-local");
    expect(lines.bounds.max.x).toBeLessThan(1);
  });

  it("shows nothing when the first frame is refused", () => {
    const lines = createSourceSkeletonLines();
    expect(() => lines.update(syntheticBody(), 0, "frame-local")).toThrow(
      new RangeError(SKELETON_TEXTS.frameLocalDegenerate),
    );
    expect(lines.object.visible).toBe(false);
  });

  it("hides and frees everything on dispose, then refuses to draw", () => {
    const lines = createSourceSkeletonLines();
    const { bones, joints } = meshes(lines);
    lines.update(syntheticBody(), 0, "binding-rest");
    const freed: string[] = [];
    bones.addEventListener("dispose", () => freed.push("bones"));
    joints.addEventListener("dispose", () => freed.push("joints"));
    bones.geometry.addEventListener("dispose", () => freed.push("bone geometry"));
    joints.geometry.addEventListener("dispose", () => freed.push("joint geometry"));
    bones.material.addEventListener("dispose", () => freed.push("material"));

    lines.dispose();
    lines.dispose();
    expect(lines.object.visible).toBe(false);
    expect(freed.sort()).toEqual(["bone geometry", "bones", "joint geometry", "joints", "material"]);
    expect(() => lines.update(syntheticBody(), 0, "binding-rest")).toThrow(
      new RangeError(SKELETON_TEXTS.linesClosed),
    );
  });
});
