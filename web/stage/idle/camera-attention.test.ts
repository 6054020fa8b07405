// Camera attention on the generated reference character: how fast the level rises and falls, the
// limits of the head and eye turns, the eye-look expressions it fades and what it forgets at rest.
import { MathUtils, Object3D, Quaternion, Vector3 } from "three";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { loadReference } from "../../test-support/reference-model";
import type { LoadedVrm } from "../vrm/load-vrm";
import { createCameraAttention, type CameraAttention } from "./camera-attention";

let model: LoadedVrm;

beforeEach(async () => {
  model = await loadReference();
});
afterEach(() => model.dispose());

const bone = (name: "head" | "leftEye" | "rightEye") => model.vrm.humanoid.getRawBoneNode(name)!;

/** A camera 2 m from the head, `degrees` to the character's left of straight ahead. */
function cameraAt(degrees: number): Object3D {
  const camera = new Object3D();
  const angle = MathUtils.degToRad(degrees);
  camera.position.copy(bone("head").getWorldPosition(new Vector3())).add(new Vector3(Math.sin(angle), 0, Math.cos(angle)).multiplyScalar(2));
  camera.updateMatrixWorld();
  return camera;
}

/** Steps of `step` seconds adding up to `seconds` (the last one shorter when they do not fit). */
function run(attention: CameraAttention, camera: Object3D, seconds: number, step: number, active = true): void {
  for (let left = seconds; left > 1e-12; left -= step) {
    attention.update(camera, Math.min(step, left), active);
  }
}

const turnFrom = (rest: Quaternion, now: Quaternion) => MathUtils.radToDeg(rest.clone().normalize().angleTo(now.clone().normalize()));

describe("the attention level", () => {
  it.each([1 / 30, 0.05])("reaches 63%% of its target in 0.18 s of %s s steps", (step) => {
    const attention = createCameraAttention(model.vrm)!;
    run(attention, cameraAt(45), 0.18, step);
    expect(attention.level).toBeCloseTo(0.632, 2);
  });

  it("counts a long step as 0.05 s and ignores a negative or non-finite one", () => {
    const attention = createCameraAttention(model.vrm)!;
    const camera = cameraAt(45);
    attention.update(camera, 1, true);
    expect(attention.level).toBeCloseTo(1 - Math.exp(-0.05 / 0.18), 9);
    const head = bone("head").quaternion.clone();
    for (const bad of [-0.01, NaN, Infinity]) {
      attention.update(camera, bad, true);
    }
    expect(attention.level).toBeCloseTo(1 - Math.exp(-0.05 / 0.18), 9);
    expect(bone("head").quaternion.equals(head)).toBe(true);
  });

  it("decays when inactive, then drops to 0 and forgets its smoothed rotations", () => {
    // Two attentions on the same rest pose: one has risen and fallen, the other is new.
    const used = createCameraAttention(model.vrm)!;
    const fresh = createCameraAttention(model.vrm)!;
    const camera = cameraAt(45);
    const rest = bone("head").quaternion.clone();
    run(used, camera, 1, 1 / 30);
    const risen = used.level;
    run(used, camera, 0.5, 1 / 30, false);
    expect(used.level).toBeLessThan(risen);
    expect(used.level).toBeGreaterThan(0);
    run(used, camera, 3, 1 / 30, false);
    expect(used.level).toBe(0);

    const start = rest.clone().multiply(new Quaternion().setFromAxisAngle(new Vector3(1, 0, 0), 0.2));
    const resumed = (attention: CameraAttention) => {
      bone("head").quaternion.copy(start);
      attention.update(camera, 1 / 30, true);
      return bone("head").quaternion.clone();
    };
    expect(resumed(used).angleTo(resumed(fresh))).toBeLessThan(1e-9);
  });
});

describe("the aim", () => {
  it.each([45, 80])("with the camera %s° to the side turns the head at most 40° and each eye at most 20°", (degrees) => {
    const attention = createCameraAttention(model.vrm)!;
    const rests = (["head", "leftEye", "rightEye"] as const).map((name) => bone(name).quaternion.clone());
    const headWorld = bone("head").getWorldQuaternion(new Quaternion());
    run(attention, cameraAt(degrees), 5, 1 / 30);
    const [head, left, right] = (["head", "leftEye", "rightEye"] as const).map((name, i) => turnFrom(rests[i]!, bone(name).quaternion));
    expect(head).toBeLessThanOrEqual(40 + 1e-4);
    expect(head).toBeGreaterThan(39);
    for (const eye of [left!, right!]) {
      expect(eye).toBeLessThanOrEqual(20 + 1e-4);
      expect(eye).toBeGreaterThan(degrees > 60 ? 19 : 1);
    }
    // The head turned towards the camera: about the vertical axis, to the character's left.
    const turned = bone("head").getWorldQuaternion(new Quaternion()).multiply(headWorld.invert());
    expect(new Vector3(0, 0, 1).applyQuaternion(turned).x).toBeGreaterThan(0.6);
  });

  it("fades the eye-look expressions by the level", () => {
    const attention = createCameraAttention(model.vrm)!;
    const expressions = model.vrm.expressionManager!;
    const camera = cameraAt(45);
    run(attention, camera, 0.1, 1 / 30);
    expressions.setValue("eyeLookUpLeft", 1);
    expressions.setValue("eyeLookOutRight", 0.5);
    expressions.setValue("jawOpen", 1);
    attention.update(camera, 1 / 30, true);
    const level = attention.level;
    expect(expressions.getValue("eyeLookUpLeft")).toBeCloseTo(1 - level, 9);
    expect(expressions.getValue("eyeLookOutRight")).toBeCloseTo(0.5 * (1 - level), 9);
    expect(expressions.getValue("jawOpen")).toBe(1);
  });

  it("needs a head bone", () => {
    const vrm = { ...model.vrm, humanoid: { getRawBoneNode: () => null } };
    expect(createCameraAttention(vrm)).toBeNull();
  });
});
