// The motion blend on the generated reference character: which bones it holds, blending from a
// captured pose, and the snapshots, poses and graphs it refuses.
import { Bone, Object3D, Quaternion, Vector3 } from "three";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { loadReference, nodeNamed } from "../../test-support/reference-model";
import type { LoadedVrm } from "../vrm/load-vrm";
import { createMotionBlend, type MotionBlend } from "./motion-blend";

let model: LoadedVrm;

beforeEach(async () => {
  model = await loadReference();
});
afterEach(() => model.dispose());

const scene = () => model.vrm.scene;
const node = (name: string) => nodeNamed(scene(), name);
const springBones = () => [...model.vrm.springBoneManager!.joints].map((joint) => joint.bone);
const blendOf = () => createMotionBlend(scene(), springBones());

/** Turns every bone and moves it, by amounts that differ from bone to bone. */
function pose(blend: MotionBlend, amount: number): void {
  blend.bones.forEach((bone, i) => {
    bone.quaternion.multiply(new Quaternion().setFromAxisAngle(new Vector3(1, i % 2, 0).normalize(), amount * (1 + i / 50)));
    bone.position.addScalar(amount * 0.01 * (i + 1));
    bone.scale.multiplyScalar(1 + amount * 0.1);
  });
}

const poseOf = (blend: MotionBlend) =>
  blend.bones.map((bone) => ({ position: bone.position.clone(), quaternion: bone.quaternion.clone(), scale: bone.scale.clone() }));

describe("the bones", () => {
  it("are every bone under the scene but the spring-bone chain, depth first", () => {
    const blend = blendOf();
    const names = blend.bones.map((bone) => bone.name);
    expect(names[0]).toBe("Root_M");
    expect(names).toContain("PinkyFinger3_R");
    expect(names).not.toContain("Hair_1");
    expect(names).not.toContain("Hair_2");
    // Only Hair_1 is a joint of the spring chain: Hair_2 goes because it hangs below it.
    expect(springBones().map((bone) => bone.name)).toEqual(["Hair_1"]);
    expect(names.indexOf("Head_M")).toBeLessThan(names.indexOf("Eye_L"));
  });

  it("refuses a root that is not a scene-graph object, no bones and over 1024 bones", () => {
    expect(() => createMotionBlend({} as Object3D, [])).toThrow(/^avatar_motion_blend_invalid:root$/);
    expect(() => createMotionBlend(new Object3D(), [])).toThrow(/^avatar_motion_blend_invalid:no_bones$/);
    const many = new Object3D();
    for (let i = 0; i < 1025; i += 1) {
      many.add(new Bone());
    }
    expect(() => createMotionBlend(many, [])).toThrow(/^avatar_motion_blend_invalid:too_many_bones$/);
    many.remove(many.children[0]!);
    expect(createMotionBlend(many, []).bones).toHaveLength(1024);
  });
});

describe("blending from a snapshot", () => {
  it("leaves the pose at alpha 1, writes the snapshot at 0 and goes halfway at 0.5", () => {
    const blend = blendOf();
    const start = poseOf(blend);
    const snapshot = blend.capture();
    pose(blend, 0.6);
    const moved = poseOf(blend);

    blend.blendFrom(snapshot, 1);
    expect(poseOf(blend)).toEqual(moved);
    blend.blendFrom(snapshot, 0.5);
    blend.bones.forEach((bone, i) => {
      const halfway = start[i]!.position.clone().lerp(moved[i]!.position, 0.5);
      expect(bone.position.distanceTo(halfway)).toBeLessThan(1e-9);
      expect(bone.scale.distanceTo(start[i]!.scale.clone().lerp(moved[i]!.scale, 0.5))).toBeLessThan(1e-9);
      // Halfway between two unit rotations (same hemisphere) lies their normalised sum.
      const [a, b] = [start[i]!.quaternion.clone().normalize(), moved[i]!.quaternion.clone().normalize()];
      const sum = new Quaternion(a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w).normalize();
      expect(Math.abs(bone.quaternion.dot(sum))).toBeGreaterThan(1 - 1e-12);
    });
    pose(blend, 0.3);
    blend.blendFrom(snapshot, 0);
    expect(poseOf(blend)).toEqual(start);
  });

  it("restores a snapshot and the pose at creation", () => {
    const blend = blendOf();
    const start = poseOf(blend);
    pose(blend, 0.4);
    const snapshot = blend.capture();
    const posed = poseOf(blend);
    pose(blend, 0.2);
    blend.restore(snapshot);
    expect(poseOf(blend)).toEqual(posed);
    blend.restore(blend.bindSnapshot);
    expect(poseOf(blend)).toEqual(start);
  });

  it("refuses another blend's snapshot, a bad alpha, a moved bone and a bad pose", () => {
    const blend = blendOf();
    const other = blendOf();
    const snapshot = blend.capture();
    expect(() => blend.restore(other.capture())).toThrow(/^avatar_motion_blend_invalid:snapshot$/);
    expect(() => blend.blendFrom({}, 0.5)).toThrow(/^avatar_motion_blend_invalid:snapshot$/);
    for (const alpha of [-0.1, 1.1, NaN]) {
      expect(() => blend.blendFrom(snapshot, alpha)).toThrow(/^avatar_motion_blend_invalid:alpha$/);
    }
    const cases: [string, () => void, () => void][] = [
      ["position", () => node("Neck_M").position.setX(NaN), () => node("Neck_M").position.setX(0)],
      ["quaternion", () => node("Neck_M").quaternion.set(0, 0, 0, 1e-9), () => node("Neck_M").quaternion.identity()],
      ["scale", () => node("Neck_M").scale.setY(Infinity), () => node("Neck_M").scale.setY(1)],
    ];
    for (const [reason, spoil, mend] of cases) {
      spoil();
      expect(() => blend.capture()).toThrow(`avatar_motion_blend_invalid:${reason}`);
      expect(() => blend.blendFrom(snapshot, 0.5)).toThrow(`avatar_motion_blend_invalid:${reason}`);
      mend();
    }
    node("Chest_M").attach(node("Wrist_L"));
    for (const call of [() => blend.capture(), () => blend.restore(snapshot), () => blend.blendFrom(snapshot, 0.5)]) {
      expect(call).toThrow(/^avatar_motion_blend_invalid:topology$/);
    }
  });
});
