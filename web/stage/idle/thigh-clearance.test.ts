// Thigh clearance on the generated reference character, whose idle arms are turned inwards until
// the hands sit inside the thighs: it turns them out (or as far as its limits allow) while active,
// and gives the pose back when inactive.
import { Line3, Object3D, Quaternion, Vector3 } from "three";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { loadReference, nodeNamed } from "../../test-support/reference-model";
import type { LoadedVrm } from "../vrm/load-vrm";
import { loadGenerated } from "../wiring/test-rigs";
import { createIdlePlayer, type IdlePlayer } from "./idle-player";
import { createThighClearance, type ThighClearance } from "./thigh-clearance";
import { rotationAngle } from "./turns";

// The generator makes each thigh a tube of 7 cm around the hip-to-knee bone.
const THIGH_RADIUS = 0.07;
const INWARD = (30 * Math.PI) / 180;
const STEP = 1 / 30;

let model: LoadedVrm;
let player: IdlePlayer;

beforeEach(async () => {
  model = await loadReference();
  player = createIdlePlayer(model.vrm, model.animations)!;
});
afterEach(() => {
  player.dispose();
  model.dispose();
});

const node = (name: string) => nodeNamed(model.vrm.scene, name);
const at = (name: string) => node(name).getWorldPosition(new Vector3());
const SIDES = ["L", "R"] as const;

/** What the stage's frame gives the clearance: the idle pose, here with both upper arms turned
 *  inwards about the forward axis. Answers the local rotations of elbow and shoulder per side. */
function idleFrame(): Map<string, Quaternion> {
  player.update(STEP);
  for (const side of SIDES) {
    const turn = new Quaternion().setFromAxisAngle(new Vector3(0, 0, 1), side === "L" ? -INWARD : INWARD);
    node(`Shoulder_${side}`).quaternion.multiply(turn);
  }
  return new Map(SIDES.flatMap((side) => [`Elbow_${side}`, `Shoulder_${side}`].map((name) => [name, node(name).quaternion.clone()])));
}

/** How far the hand of `side` is from its thigh's axis, and how much it must be. */
function clearance(side: "L" | "R"): { distance: number; needed: number } {
  model.vrm.scene.updateMatrixWorld(true);
  const hand = at(`Wrist_${side}`);
  const axis = new Line3(at(`Hip_${side}`), at(`Knee_${side}`));
  const armRadius = Math.max(
    0.1 * at(`Elbow_${side}`).distanceTo(hand),
    0.5 * at(`IndexFinger1_${side}`).distanceTo(at(`PinkyFinger1_${side}`)),
  );
  return { distance: hand.distanceTo(axis.closestPointToPoint(hand, true, new Vector3())), needed: THIGH_RADIUS + armRadius };
}

function frames(thighs: ThighClearance, count: number, active: boolean): Map<string, Quaternion> {
  let given = new Map<string, Quaternion>();
  for (let frame = 0; frame < count; frame += 1) {
    given = idleFrame();
    thighs.update(STEP, active);
  }
  return given;
}

describe("thigh clearance", () => {
  it("turns the hands out of the thighs while active, within the joints' limits", () => {
    const thighs = createThighClearance(model.vrm)!;
    idleFrame();
    for (const side of SIDES) {
      const { distance, needed } = clearance(side);
      expect(distance, side).toBeLessThan(THIGH_RADIUS);
      expect(needed).toBeGreaterThan(THIGH_RADIUS);
    }
    const given = frames(thighs, 30, true);
    for (const side of SIDES) {
      const turn = (name: string) => rotationAngle(given.get(name)!.clone().invert().multiply(node(name).quaternion.clone().normalize()));
      const [elbow, shoulder] = [turn(`Elbow_${side}`), turn(`Shoulder_${side}`)];
      const { distance, needed } = clearance(side);
      const atLimits = elbow >= (20 * Math.PI) / 180 - 1e-3 && shoulder >= (25 * Math.PI) / 180 - 1e-3;
      expect(distance >= needed - 1e-4 || atLimits, `${side}: ${distance} of ${needed}`).toBe(true);
      expect(elbow).toBeLessThanOrEqual((20 * Math.PI) / 180 + 1e-3);
      expect(shoulder).toBeLessThanOrEqual((25 * Math.PI) / 180 + 1e-3);
      expect(elbow + shoulder).toBeGreaterThan(0.01);
    }
  });

  it("gives the pose back when inactive, and ignores a negative or non-finite step", () => {
    const thighs = createThighClearance(model.vrm)!;
    frames(thighs, 10, true);
    const turned = node("Shoulder_L").quaternion.clone();
    for (const bad of [-STEP, NaN, Infinity]) {
      thighs.update(bad, true);
    }
    expect(node("Shoulder_L").quaternion.equals(turned)).toBe(true);
    const given = frames(thighs, 5, false);
    expect(node("Shoulder_L").quaternion.equals(given.get("Shoulder_L")!)).toBe(false);
    const settled = frames(thighs, 60, false);
    for (const [name, rotation] of settled) {
      expect(node(name).quaternion.equals(rotation), name).toBe(true);
    }
  });

  it("leaves arms clear of the thighs alone", () => {
    const thighs = createThighClearance(model.vrm)!;
    for (let frame = 0; frame < 5; frame += 1) {
      player.update(STEP);
      const given = node("Shoulder_L").quaternion.clone();
      thighs.update(STEP, true);
      expect(node("Shoulder_L").quaternion.equals(given)).toBe(true);
    }
  });

  it("is none without a skinned thigh or without an arm", async () => {
    const basic = await loadGenerated("veltaro-basic.vrm");
    expect(createThighClearance(basic.vrm)).toBeNull();
    basic.dispose();
    const armless = {
      scene: model.vrm.scene,
      getRawBoneNode: (name: string): Object3D | null => (name.includes("Arm") ? null : model.vrm.humanoid.getRawBoneNode(name as never)),
    };
    expect(createThighClearance({ scene: model.vrm.scene, humanoid: armless })).toBeNull();
  });
});
