// The source face view on the generated reference character: which primitives it draws and in
// which colours, that the copy leaves the colliders out, where the face goes for a frame, and the
// models it refuses.
import { createHash } from "node:crypto";
import { Box3, Color, Mesh, MeshStandardMaterial, Quaternion, Vector3, type BufferAttribute } from "three";
import { VRMSpringBoneCollider } from "@pixiv/three-vrm";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { generatedFile } from "../../test-support/generated-vrm";
import { loadReference, restProfileBody, setRotation } from "../../test-support/reference-model";
import { sourceForwardKinematics } from "../skeleton/pose-frames";
import { FACE_CHANNELS } from "../skeleton/source-skeleton";
import type { LoadedVrm } from "../vrm/load-vrm";
import { describeFaceProblem, FACE_REGIONS } from "./face-texts";
import { PINNED_REFERENCE_DIGEST } from "./pinned-digest";
import { createSourceFaceView, type SourceFaceView } from "./source-face-view";

let model: LoadedVrm;
let view: SourceFaceView | undefined;
beforeEach(async () => {
  model = await loadReference();
});
afterEach(() => {
  view?.dispose();
  view = undefined;
  model.dispose();
});

const create = () => (view = createSourceFaceView({ vrm: model.vrm, vrmHash: PINNED_REFERENCE_DIGEST }));
const faceFrame = (values: Record<string, number> = {}) =>
  Float32Array.from(FACE_CHANNELS, (channel) => values[channel] ?? 0);
const materialName = (mesh: Mesh) => (Array.isArray(mesh.material) ? mesh.material[0]! : mesh.material).name;

/** The meshes of `root` that carry the face morph targets, by node name. */
function faceMeshes(root: { traverse(visit: (node: unknown) => void): void }): Map<string, Mesh> {
  const meshes = new Map<string, Mesh>();
  root.traverse((node) => {
    if (node instanceof Mesh && node.morphTargetDictionary?.["Face.jawOpen"] !== undefined) {
      meshes.set(node.name, node);
    }
  });
  return meshes;
}

/** The model's face mesh whose material is `material`. */
function modelFace(material: string): Mesh {
  return [...faceMeshes(model.vrm.scene).values()].find((mesh) => materialName(mesh) === material)!;
}

/** The view's copy of the model's face mesh whose material is `material`. */
const copyOf = (material: string): Mesh => faceMeshes(view!.object).get(modelFace(material).name)!;

/** The world box of a mesh's skinned and morphed vertices. */
function vertexBox(meshes: readonly Mesh[]): Box3 {
  const box = new Box3();
  for (const mesh of meshes) {
    for (let i = 0; i < mesh.geometry.getAttribute("position").count; i += 1) {
      box.expandByPoint(mesh.getVertexPosition(i, new Vector3()).applyMatrix4(mesh.matrixWorld));
    }
  }
  return box;
}

describe("the copy", () => {
  it("draws the head and the eyes in region colours and hides the overlay and everything else", () => {
    const { object } = create();
    expect([object.name, object.visible, object.matrixAutoUpdate]).toEqual(["source-face-wireframe", false, false]);
    const drawn: Mesh[] = [];
    object.traverse((node) => {
      if (node instanceof Mesh && node.visible) {
        drawn.push(node);
      }
    });
    expect(drawn).toEqual([copyOf("Ivra_Head"), copyOf("Ivra_Eyes")].sort((a, b) => drawn.indexOf(a) - drawn.indexOf(b)));
    expect(drawn).toHaveLength(2);
    expect(copyOf("Ivra_EyesShadow").visible).toBe(false);
    const body = object.getObjectByName("Body") as Mesh;
    expect([body.isMesh, body.visible]).toEqual([true, false]);

    const material = drawn[0]!.material as MeshStandardMaterial;
    expect(drawn[1]!.material).toBe(material);
    expect(material).toBeInstanceOf(MeshStandardMaterial);
    expect([material.vertexColors, material.roughness, material.metalness, material.color.getHex()]).toEqual([
      true, 1, 0, 0xffffff,
    ]);
    expect([material.transparent, material.depthTest, material.depthWrite]).toEqual([false, true, true]);
  });

  it("colours eye vertices at 0.6 of the head's height or above as brow, the others eye, the head skin", () => {
    create();
    const headBox = new Box3().setFromBufferAttribute(
      modelFace("Ivra_Head").geometry.getAttribute("position") as BufferAttribute,
    );
    /** Which region colour each vertex got, and whether it lies at 0.6 of the head box or above. */
    const regions = (material: string) => {
      const positions = modelFace(material).geometry.getAttribute("position");
      const colours = copyOf(material).geometry.getAttribute("color");
      const seen = new Set<string>();
      for (let i = 0; i < positions.count; i += 1) {
        const colour = [colours.getX(i), colours.getY(i), colours.getZ(i)];
        const region = Object.entries(FACE_REGIONS).find(([, { colour: hex }]) =>
          new Color(hex).toArray().every((value, axis) => Math.abs(value - colour[axis]!) < 1e-6),
        )?.[0];
        const high = (positions.getY(i) - headBox.min.y) / (headBox.max.y - headBox.min.y) >= 0.6;
        seen.add(`${region} ${high ? "high" : "low"}`);
      }
      return [...seen].sort();
    };
    expect(regions("Ivra_Eyes")).toEqual(["brow high", "eye low"]);
    expect(regions("Ivra_Head")).toEqual(["skin high", "skin low"]);
  });

  it("leaves out the model's spring-bone colliders", () => {
    expect(model.vrm.springBoneManager!.colliders.length).toBeGreaterThan(0);
    const kinds: unknown[] = [];
    create().object.traverse((node) => kinds.push(node instanceof VRMSpringBoneCollider));
    expect(kinds).not.toContain(true);
  });
});

describe("update", () => {
  it("is hidden and empty until its first update, then puts a rest frame's face where the model's is", () => {
    model.vrm.scene.updateMatrixWorld(true);
    const own = vertexBox([modelFace("Ivra_Head"), modelFace("Ivra_Eyes")]);
    const { object, bounds, faceCenter } = create();
    expect([object.visible, bounds.isEmpty(), faceCenter.length()]).toEqual([false, true, 0]);
    view!.update(restProfileBody(), 0, "frame-local", faceFrame());
    expect(object.visible).toBe(true);
    expect(bounds.min.distanceTo(own.min)).toBeLessThan(1e-5);
    expect(bounds.max.distanceTo(own.max)).toBeLessThan(1e-5);
    expect(faceCenter.distanceTo(own.getCenter(new Vector3()))).toBeLessThan(1e-5);
  });

  it("turns the face about the head joint with the head's rotation", () => {
    model.vrm.scene.updateMatrixWorld(true);
    const rest = restProfileBody();
    const bindHead = new Vector3().fromArray(sourceForwardKinematics(rest, 0, "frame-local"), 24);
    const turned = restProfileBody();
    const pelvis = new Quaternion().setFromAxisAngle(new Vector3(0, 1, 0), 0.7);
    const neck = new Quaternion().setFromAxisAngle(new Vector3(1, 0, 0), 0.4);
    setRotation(turned, 0, 0, pelvis);
    setRotation(turned, 0, 6, neck);
    create().update(turned, 0, "frame-local", faceFrame());
    const head = new Vector3().fromArray(sourceForwardKinematics(turned, 0, "frame-local"), 24);
    const rotation = pelvis.clone().multiply(neck);
    const original = modelFace("Ivra_Eyes");
    const copy = copyOf("Ivra_Eyes");
    for (let i = 0; i < original.geometry.getAttribute("position").count; i += 1) {
      const at = original.getVertexPosition(i, new Vector3()).applyMatrix4(original.matrixWorld);
      const expected = at.sub(bindHead).applyQuaternion(rotation).add(head);
      const got = copy.getVertexPosition(i, new Vector3()).applyMatrix4(copy.matrixWorld);
      expect(got.distanceTo(expected), `vertex ${i}`).toBeLessThan(1e-5);
    }
    expect(view!.bounds.containsPoint(head)).toBe(true);
  });

  it("reaches lower with the jaw open", () => {
    create();
    view!.update(restProfileBody(), 0, "frame-local", faceFrame({ jawOpen: 0 }));
    const closedJaw = view!.bounds.min.y;
    view!.update(restProfileBody(), 0, "binding-rest", faceFrame({ jawOpen: 1 }));
    expect(view!.bounds.min.y).toBeLessThan(closedJaw - 0.005);
  });

  it("refuses a face frame that is not one valid frame, and any update once closed", () => {
    create();
    expect(() => view!.update(restProfileBody(), 0, "frame-local", new Float32Array(53))).toThrow(
      new RangeError("face buffer does not hold whole 52-wide frames"),
    );
    expect(view!.object.visible).toBe(false);
    view!.dispose();
    view!.dispose();
    expect(() => view!.update(restProfileBody(), 0, "frame-local", faceFrame())).toThrow(
      new RangeError("source face wireframe is closed"),
    );
  });
});

describe("refusals", () => {
  it.each([
    {
      name: "the twin",
      twin: true,
      text: "asset hash is not the pinned Ivra VRM",
      shown: "该角色不是已校准的 Ivra 资源，无法显示录制面部。",
    },
    {
      name: "a scene scaled (1, 2, 1)",
      change: () => model.vrm.scene.scale.set(1, 2, 1),
      text: "external scene anchor has a non-uniform scale",
      shown: "无法为该角色建立录制面部绑定。",
    },
    {
      name: "a mirrored scene",
      change: () => model.vrm.scene.scale.set(-1, 1, 1),
      text: "external scene anchor has a reflection",
      shown: "无法为该角色建立录制面部绑定。",
    },
    {
      name: "face meshes short of one morph name",
      change: () =>
        faceMeshes(model.vrm.scene).forEach((mesh) => delete mesh.morphTargetDictionary!["Face.tongueOut"]),
      text: "no cloned face primitive carries all 52 exact morph names",
      shown: "该角色的面部网格不包含完整 52 项绑定。",
    },
    {
      name: "a model without a humanoid",
      change: () => ((model.vrm as { humanoid: unknown }).humanoid = null),
      text: "source face wireframe VRM port is not usable",
      shown: "该角色不提供可用的面部绑定接口。",
    },
  ])("refuses $name", async ({ twin, change, text, shown }) => {
    let vrmHash = PINNED_REFERENCE_DIGEST;
    if (twin === true) {
      model.dispose();
      model = await loadReference("ivra-twin.vrm");
      vrmHash = createHash("sha256").update(new Uint8Array(generatedFile("ivra-twin.vrm"))).digest("hex");
    }
    change?.();
    let failure: unknown;
    try {
      createSourceFaceView({ vrm: model.vrm, vrmHash });
    } catch (error) {
      failure = error;
    }
    expect(failure).toEqual(new RangeError(text));
    expect(describeFaceProblem(failure)).toBe(shown);
  });
});
