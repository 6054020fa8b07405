// The idle source and the idle translation on the generated reference character: idle frames
// sought by the replay driver and completed by the translation give the model the pose the idle
// clip gives it, and the inputs either refuses.
import { Object3D, Quaternion, Vector3, VectorKeyframeTrack } from "three";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { BODY_VALUES } from "../../clients/animation/formats";
import { loadReference, nodeNamed } from "../../test-support/reference-model";
import { PINNED_REFERENCE_DIGEST } from "../reference/pinned-digest";
import { createReplayDriver } from "../reference/replay-driver";
import { SOURCE_JOINTS } from "../skeleton/source-skeleton";
import type { LoadedVrm } from "../vrm/load-vrm";
import { createIdlePlayer, IDLE_CLIP, type IdlePlayer } from "./idle-player";
import { createIdleSource, RIG_NODE_NAMES, type LocalTransformRecord } from "./idle-source";
import { createIdleTranslation } from "./idle-translation";

let model: LoadedVrm;

beforeEach(async () => {
  model = await loadReference();
});
afterEach(() => model.dispose());

const scene = () => model.vrm.scene;
const node = (name: string) => nodeNamed(scene(), name);
// Normalised: a world rotation decomposed from a matrix is a hair off unit length, and the angle
// between two such rotations would read that as a turn.
const worldRotation = (name: string) => node(name).getWorldQuaternion(new Quaternion()).normalize();
const checked = [...RIG_NODE_NAMES, "Chest_Upper"];

/** Every node's local transform. */
function modelState(): number[][] {
  const state: number[][] = [];
  scene().traverse((at) => state.push([...at.position.toArray(), ...at.quaternion.toArray(), ...at.scale.toArray()]));
  return state;
}

describe("a round trip through the replay driver", () => {
  it.each([0, 0.7, 2.9])("at idle time %s s gives every rig node the clip's world rotation", (time) => {
    // The stage's order: the source and the driver bind to the model at rest, then the player.
    const source = createIdleSource(scene(), PINNED_REFERENCE_DIGEST);
    const player = createIdlePlayer(model.vrm, model.animations)!;
    player.update(time);
    scene().updateMatrixWorld(true);
    const expected = new Map(checked.map((name) => [name, worldRotation(name)]));
    const expectedRoot = node("Root_M").getWorldPosition(new Vector3());
    const sample = source.sample(player, time, 3);
    player.dispose();

    expect(sample.body).toHaveLength(3 * BODY_VALUES);
    for (let frame = 0; frame < 3; frame += 1) {
      for (const joint of SOURCE_JOINTS.slice(1)) {
        const offset = frame * BODY_VALUES + 3 * joint.index;
        expect(Array.from(sample.body.subarray(offset, offset + 3))).toEqual([...joint.mirroredRest]);
      }
      const [record, ...others] = sample.localTransforms[frame]!;
      expect(others).toEqual([]);
      expect(record).toMatchObject({ name: "Chest_Upper", property: "quaternion" });
    }

    const driver = createReplayDriver({ rig: model.vrm, vrmHash: PINNED_REFERENCE_DIGEST, body: sample.body });
    const translation = createIdleTranslation(scene(), sample.localTransforms[0]!);
    driver.activate();
    driver.seek(0);
    translation.apply(1);
    scene().updateMatrixWorld(true);
    for (const name of checked) {
      expect(worldRotation(name).angleTo(expected.get(name)!), name).toBeLessThan(1e-5);
    }
    expect(node("Root_M").getWorldPosition(new Vector3()).distanceTo(expectedRoot)).toBeLessThan(1e-5);
    driver.dispose();
  });

  it("samples frames 1/30 s apart", () => {
    const source = createIdleSource(scene(), PINNED_REFERENCE_DIGEST);
    const player = createIdlePlayer(model.vrm, model.animations)!;
    const run = source.sample(player, 1, 13).body;
    const single = source.sample(player, 1 + 12 / 30, 1).body;
    expect(Array.from(run.subarray(12 * BODY_VALUES))).toEqual(Array.from(single));
    player.dispose();
  });
});

describe("what the idle source refuses", () => {
  let player: IdlePlayer;
  afterEach(() => player?.dispose());

  it("another model's digest, or a rig name on two nodes", () => {
    expect(() => createIdleSource(scene(), "0".repeat(64))).toThrow(/^avatar_idle_source_asset$/);
    const twin = new Object3D();
    twin.name = "Neck_M";
    scene().add(twin);
    expect(() => createIdleSource(scene(), PINNED_REFERENCE_DIGEST)).toThrow(/^avatar_idle_source_topology$/);
  });

  it.each([
    ["a count of 0", 0, 0],
    ["a count of 14", 0, 14],
    ["a count of 1.5", 0, 1.5],
    ["a negative time", -0.1, 1],
    ["a time of NaN", NaN, 1],
  ])("%s: avatar_idle_source_range", (_, time, count) => {
    const source = createIdleSource(scene(), PINNED_REFERENCE_DIGEST);
    player = createIdlePlayer(model.vrm, model.animations)!;
    expect(() => source.sample(player, time, count)).toThrow(/^avatar_idle_source_range$/);
  });

  it("a clip that scales a bone", () => {
    const source = createIdleSource(scene(), PINNED_REFERENCE_DIGEST);
    const idle = model.animations.find((clip) => clip.name === IDLE_CLIP)!.clone();
    idle.tracks.push(new VectorKeyframeTrack("Head_M.scale", [0, 4], [1, 1, 1, 1.1, 1.1, 1.1]));
    player = createIdlePlayer(model.vrm, [idle])!;
    expect(() => source.sample(player, 0, 1)).not.toThrow();
    expect(() => source.sample(player, 1, 1)).toThrow(/^avatar_idle_source_nonrigid_track$/);
  });
});

describe("the idle translation", () => {
  const record = (name: string, property: "position" | "quaternion", values: number[]): LocalTransformRecord => ({
    name,
    property,
    values,
  });
  const turn = new Quaternion().setFromAxisAngle(new Vector3(1, 0, 0), 0.4).toArray();

  it.each([
    ["a name no node has", [record("Tail_M", "quaternion", turn)]],
    ["Root_M", [record("Root_M", "position", [0, 1, 0])]],
    ["a rotation of a rig node", [record("Neck_M", "quaternion", turn)]],
    ["a rotation that is not unit", [record("Chest_Upper", "quaternion", turn.map((value) => value * 1.02))]],
    ["a position of two values", [record("Chest_Upper", "position", [0, 1])]],
    ["a non-finite value", [record("Chest_Upper", "position", [0, NaN, 0])]],
    ["a node property twice", [record("Chest_Upper", "quaternion", turn), record("Chest_Upper", "quaternion", turn)]],
  ])("refuses %s", (_, records) => {
    expect(() => createIdleTranslation(scene(), records)).toThrow(/^avatar_idle_translation_target$/);
  });

  it("moves by the weight and keeps the rig nodes' world rotations", () => {
    const target = new Quaternion(...turn);
    const start = node("Chest_Upper").quaternion.clone();
    const translation = createIdleTranslation(scene(), [
      record("Chest_Upper", "quaternion", turn),
      record("Neck_M", "position", [0, 0.2, 0]),
    ]);
    const neckFrom = node("Neck_M").position.clone();
    scene().updateMatrixWorld(true);
    const kept = new Map([...RIG_NODE_NAMES].map((name) => [name, worldRotation(name)]));
    for (const bad of [-0.1, 1.1, NaN]) {
      expect(() => translation.apply(bad)).toThrow(/^avatar_idle_translation_weight$/);
    }
    translation.apply(0);
    expect(node("Chest_Upper").quaternion.angleTo(start)).toBeLessThan(1e-7);
    translation.apply(0.5);
    const halfway = start.clone().slerp(target, 0.5);
    expect(node("Chest_Upper").quaternion.angleTo(halfway)).toBeLessThan(1e-6);
    expect(node("Neck_M").position.distanceTo(neckFrom.clone().lerp(new Vector3(0, 0.2, 0), 0.5))).toBeLessThan(1e-7);
    scene().updateMatrixWorld(true);
    for (const [name, rotation] of kept) {
      expect(worldRotation(name).angleTo(rotation), name).toBeLessThan(1e-6);
    }
  });
});
