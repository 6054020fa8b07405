// The generated reference character against the page's own tables: its digest is the pin, it
// loads through the page's loader, its rig stands where the source skeleton's forward kinematics
// puts the recorded profile (except the bent finger segments, which give every finger a
// calibration), its humanoid bones are the joint table's rig nodes, and it carries every face
// channel as an expression and as a morph target of each face primitive.
import { createHash } from "node:crypto";
import { Mesh, Vector3, type Object3D } from "three";
import { beforeAll, describe, expect, it } from "vitest";
import { BODY_VALUES, ROTATION_START } from "../../clients/animation/formats";
import { generatedFile } from "../../test-support/generated-vrm";
import { sourceForwardKinematics } from "../skeleton/pose-frames";
import { FACE_CHANNELS, FINGER_JOINTS, SOURCE_JOINTS, type SourceJoint } from "../skeleton/source-skeleton";
import { loadVrm, type LoadedVrm } from "../vrm/load-vrm";
import { PINNED_REFERENCE_DIGEST } from "./pinned-digest";

const sha256 = (bytes: ArrayBuffer) => createHash("sha256").update(new Uint8Array(bytes)).digest("hex");

let model: LoadedVrm;

beforeAll(async () => {
  const bytes = generatedFile("ivra.vrm");
  model = await loadVrm(bytes, {
    schemaVersion: 1,
    profileId: "ivra",
    vrmHash: PINNED_REFERENCE_DIGEST,
    expectedMetaVersion: "1",
  });
  model.vrm.scene.updateMatrixWorld(true);
  return () => model.dispose();
});

/** The one node of the model named `name`. */
function node(name: string): Object3D {
  const found: Object3D[] = [];
  model.vrm.scene.traverse((object) => {
    if (object.name === name) {
      found.push(object);
    }
  });
  expect(found, name).toHaveLength(1);
  return found[0]!;
}

const worldOf = (name: string) => node(name).getWorldPosition(new Vector3());

/** A finger segment that the generator bends at bind: a finger joint whose parent is one. */
const isBent = (joint: SourceJoint) => FINGER_JOINTS.has(joint.index) && FINGER_JOINTS.has(joint.parent ?? -1);

const rigged = SOURCE_JOINTS.filter((joint) => joint.rigNode !== null);

describe("the pinned digest", () => {
  it("is the SHA-256 of the generated reference character and not of its twin", () => {
    expect(PINNED_REFERENCE_DIGEST).toMatch(/^[0-9a-f]{64}$/);
    expect(sha256(generatedFile("ivra.vrm"))).toBe(PINNED_REFERENCE_DIGEST);
    expect(sha256(generatedFile("ivra-twin.vrm"))).not.toBe(PINNED_REFERENCE_DIGEST);
  });
});

describe("the reference character against the page's tables", () => {
  it("loads as a VRM 1.0 model against the pinned digest", () => {
    expect(model.vrm.meta.metaVersion).toBe("1");
  });

  it("stands where forward kinematics puts a rest frame of the recorded profile", () => {
    const body = new Float32Array(BODY_VALUES);
    for (const joint of SOURCE_JOINTS) {
      body.set(joint.parent === null ? joint.rest : joint.mirroredRest, 3 * joint.index);
      body[ROTATION_START + 4 * joint.index] = 1;
    }
    const expected = sourceForwardKinematics(body, 0, "frame-local");
    const straight = rigged.filter((joint) => !isBent(joint));
    expect(straight).toHaveLength(33);
    for (const joint of straight) {
      const at = worldOf(joint.rigNode!);
      const want = expected.subarray(3 * joint.index, 3 * joint.index + 3);
      for (let axis = 0; axis < 3; axis += 1) {
        expect(Math.abs(at.getComponent(axis) - want[axis]!), `${joint.rigNode} axis ${axis}`).toBeLessThan(1e-6);
      }
    }
  });

  it("bends every finger segment below a finger joint away from the profile, at the profile's length", () => {
    const bent = rigged.filter(isBent);
    expect(bent).toHaveLength(26);
    for (const joint of bent) {
      const parent = SOURCE_JOINTS[joint.parent!]!;
      const bone = worldOf(joint.rigNode!).sub(worldOf(parent.rigNode!));
      const profile = new Vector3(...joint.mirroredRest);
      expect(Math.abs(bone.length() - profile.length()), joint.rigNode!).toBeLessThan(1e-6);
      // A calibration that is not the identity: the bind direction is off the profile's.
      expect(bone.angleTo(profile), joint.rigNode!).toBeGreaterThan((1 * Math.PI) / 180);
    }
  });

  it("has the joint table's rig node as the raw bone of every humanoid bone the table names", () => {
    for (const joint of SOURCE_JOINTS) {
      if (joint.humanoidBone === null) {
        continue;
      }
      const raw = model.vrm.humanoid.getRawBoneNode(joint.humanoidBone as never);
      expect(raw, joint.humanoidBone).not.toBeNull();
      if (joint.rigNode !== null) {
        expect(raw!.name, joint.humanoidBone).toBe(joint.rigNode);
      }
    }
  });

  it("carries every face channel as an expression and on each of its three face primitives", () => {
    const expressions = model.vrm.expressionManager!;
    for (const channel of FACE_CHANNELS) {
      expect(expressions.getExpression(channel), channel).not.toBeNull();
    }
    const faces: Mesh[] = [];
    model.vrm.scene.traverse((object) => {
      if (object instanceof Mesh && object.morphTargetDictionary !== undefined) {
        const dictionary = object.morphTargetDictionary;
        if (Object.keys(dictionary).some((name) => name.startsWith("Face."))) {
          faces.push(object);
        }
      }
    });
    expect(faces).toHaveLength(3);
    for (const face of faces) {
      const indices = FACE_CHANNELS.map((channel) => face.morphTargetDictionary![`Face.${channel}`]);
      expect(indices.every((index) => Number.isInteger(index) && index! < face.morphTargetInfluences!.length)).toBe(true);
      expect(new Set(indices).size).toBe(FACE_CHANNELS.length);
    }
  });
});
