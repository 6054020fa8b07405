// The wiring driver on the two generated rigs: the basic VRM 1.0 humanoid (normalised bones,
// automatic update on; no shoulders, upper chest or toes) and the reference stand-in (raw bones,
// automatic update off; every bone, each with a small bind rotation). A rest frame keeps the bind
// pose; turning one source limb moves that limb of the model on the same side (a missed mirror
// turns it the other way, a wrong map moves the other side); the driver's lifecycle.
import { Quaternion, Vector3, type Object3D } from "three";
import type { VRM } from "@pixiv/three-vrm";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { LoadedVrm } from "../vrm/load-vrm";
import { aboutZ, loadGenerated, restBody, setRotation } from "./test-rigs";
import { DRIVE_TEXTS, SOLVER_TEXTS } from "./texts";
import { createWiringDriver, type WiringDriver } from "./wiring-driver";

const RIGS = [
  { label: "the basic VRM 1.0 humanoid", file: "veltaro-basic.vrm", autoUpdate: true, boneSet: "normalized", bones: 17 },
  { label: "the reference stand-in", file: "ivra.vrm", autoUpdate: false, boneSet: "raw", bones: 22 },
] as const;

describe.each(RIGS)("the wiring driver on $label", ({ file, autoUpdate, boneSet, bones }) => {
  let loaded: LoadedVrm;
  let vrm: VRM;
  let driver: WiringDriver;

  beforeAll(async () => {
    loaded = await loadGenerated(file);
    vrm = loaded.vrm;
    vrm.humanoid.autoUpdateHumanBones = autoUpdate;
    driver = createWiringDriver(vrm.humanoid, restBody(2), vrm.scene.matrixWorld);
  });
  afterAll(() => loaded.dispose());

  /** The driven nodes' rotations, by bone. */
  const rotations = () =>
    new Map(driver.mappedBones.map((bone) => [bone, nodeOf(bone).quaternion.clone()]));
  const nodeOf = (bone: string): Object3D =>
    (boneSet === "normalized" ? vrm.humanoid.getNormalizedBoneNode(bone as never) : vrm.humanoid.getRawBoneNode(bone as never))!;
  /** Where a raw bone stands in the world once the driven pose reached the raw rig. */
  const worldOf = (bone: string) => {
    vrm.humanoid.update();
    vrm.scene.updateMatrixWorld(true);
    return vrm.humanoid.getRawBoneNode(bone as never)!.getWorldPosition(new Vector3());
  };
  const sameRotation = (a: Quaternion, b: Quaternion) =>
    Math.min(
      Math.hypot(a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w),
      Math.hypot(a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w),
    );

  /** Seeks frame 0 of `body` from the bind pose; answers where `bones` stand before and after. */
  function moved(body: Float32Array, ...names: string[]) {
    driver.restoreBaseline();
    const before = names.map(worldOf);
    driver.replaceBody(body);
    expect(driver.seek(0)).toBe(bones);
    const after = names.map(worldOf);
    driver.restoreBaseline();
    return names.map((_, i) => ({ before: before[i]!, after: after[i]! }));
  }

  it("binds the humanoid's bone set, and a rest frame leaves every driven node at its bind rotation", () => {
    driver.replaceBody(restBody(2));
    expect(driver.boneSet).toBe(boneSet);
    expect(driver.mappedBones).toHaveLength(bones);
    expect(driver.frameCount).toBe(2);
    const bind = rotations();
    expect(driver.seek(1)).toBe(bones);
    for (const [bone, rotation] of rotations()) {
      expect(sameRotation(rotation, bind.get(bone)!), bone).toBeLessThan(1e-6);
    }
  });

  it("lowers the left hand for a source upper arm turned down by 60°, and leaves the right hand", () => {
    const [left, right] = moved(setRotation(restBody(), 0, "upperarm_l", aboutZ(60)), "leftHand", "rightHand");
    expect(left!.before.x).toBeGreaterThan(0.3);
    expect(left!.after.y).toBeLessThan(left!.before.y - 0.3);
    expect(right!.after.distanceTo(right!.before)).toBeLessThan(1e-6);
  });

  it("swings the right foot outwards for a source right thigh turned 60° about z, and leaves the left foot", () => {
    const [right, left] = moved(setRotation(restBody(), 0, "thigh_r", aboutZ(60)), "rightFoot", "leftFoot");
    expect(right!.before.x).toBeLessThan(0);
    expect(right!.after.x).toBeLessThan(right!.before.x - 0.3);
    expect(right!.after.y).toBeGreaterThan(right!.before.y + 0.2);
    expect(left!.after.distanceTo(left!.before)).toBeLessThan(1e-6);
  });

  it("reads a stored (0, 0, 0, 1) as a half turn about z: the model stands on its head", () => {
    const [head, hips, hand] = moved(setRotation(restBody(), 0, "pelvis", [0, 0, 0, 1]), "head", "hips", "leftHand");
    expect(head!.before.y).toBeGreaterThan(hips!.before.y);
    expect(head!.after.y).toBeLessThan(hips!.after.y - 0.3);
    expect(hand!.after.x).toBeLessThan(-0.3);
  });

  it("returns every driven node to its baseline", () => {
    const bind = rotations();
    driver.replaceBody(setRotation(restBody(), 0, "spine_01", aboutZ(40)));
    driver.seek(0);
    expect(sameRotation(nodeOf("spine").quaternion, bind.get("spine")!)).toBeGreaterThan(0.1);
    driver.restoreBaseline();
    for (const [bone, rotation] of rotations()) {
      expect(rotation.toArray(), bone).toEqual(bind.get(bone)!.toArray());
    }
  });

  it("seeks the replaced body, and keeps the old one when a replacement is refused", () => {
    driver.replaceBody(restBody(3));
    expect(driver.frameCount).toBe(3);
    const broken = setRotation(restBody(5), 4, "head", [1.01, 0, 0, 0]);
    expect(() => driver.replaceBody(broken)).toThrow(new RangeError("onnx source rotation is not unit length"));
    expect(driver.frameCount).toBe(3);
    expect(driver.seek(2)).toBe(bones);
    expect(() => driver.seek(3)).toThrow(new RangeError(SOLVER_TEXTS.frameOutside));
  });

  it("answers every later seek and body with the closed text once disposed", () => {
    const closing = createWiringDriver(vrm.humanoid, restBody(), vrm.scene.matrixWorld);
    closing.dispose();
    closing.dispose();
    expect(() => closing.seek(0)).toThrow(new RangeError(DRIVE_TEXTS.driverClosed));
    expect(() => closing.replaceBody(restBody())).toThrow(new RangeError(DRIVE_TEXTS.driverClosed));
  });
});
