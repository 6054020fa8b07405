// The idle player on the generated reference character: the clip rules it refuses (leaving the
// model and the humanoid flag as they were), its sampling between and at the keys, the wrap of
// its time and what dispose gives back.
import { AnimationClip, InterpolateDiscrete, Quaternion, VectorKeyframeTrack } from "three";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { loadReference, nodeNamed } from "../../test-support/reference-model";
import type { LoadedVrm } from "../vrm/load-vrm";
import { createIdlePlayer, IDLE_CLIP, LISTENING_CLIP, type IdlePlayer } from "./idle-player";

let model: LoadedVrm;
let players: IdlePlayer[];

beforeEach(async () => {
  model = await loadReference();
  players = [];
});
afterEach(() => {
  players.forEach((player) => player.dispose());
  model.dispose();
});

const node = (name: string) => nodeNamed(model.vrm.scene, name);

/** Fresh copies of the model's two clips, so that a case can edit them. */
function clips(): { idle: AnimationClip; listening: AnimationClip } {
  const copy = (name: string) => model.animations.find((clip) => clip.name === name)!.clone();
  return { idle: copy(IDLE_CLIP), listening: copy(LISTENING_CLIP) };
}

function play(animations: readonly AnimationClip[]): IdlePlayer | null {
  const player = createIdlePlayer(model.vrm, animations);
  if (player !== null) {
    players.push(player);
  }
  return player;
}

const trackOf = (clip: AnimationClip, name: string) => clip.tracks.find((track) => track.name === name)!;

/** Every node's local transform, and the humanoid's flag. */
function modelState(): unknown[] {
  const state: unknown[] = [model.vrm.humanoid.autoUpdateHumanBones];
  model.vrm.scene.traverse((at) => state.push([at.name, ...at.position.toArray(), ...at.quaternion.toArray(), ...at.scale.toArray()]));
  return state;
}

describe("the clips it refuses", () => {
  const neck = "Neck_M.quaternion";
  const cases: [string, (idle: AnimationClip, listening: AnimationClip) => AnimationClip[]][] = [
    ["two idle clips", (idle, listening) => [idle, listening, idle.clone()]],
    ["a duration of 0", (idle, listening) => ((idle.duration = 0), [idle, listening])],
    ["a duration of 301 s", (idle, listening) => ((idle.duration = 301), [idle, listening])],
    [
      "257 tracks",
      (idle, listening) => {
        while (idle.tracks.length < 257) {
          idle.tracks.push(idle.tracks[0]!.clone());
        }
        return [idle, listening];
      },
    ],
    ['a track name with "[0]"', (idle, listening) => ((trackOf(idle, neck).name = "Neck_M[0].quaternion"), [idle, listening])],
    ['a track name with "/"', (idle, listening) => ((trackOf(idle, neck).name = "Armature/Neck_M.quaternion"), [idle, listening])],
    ["a track on a node that is not a bone", (idle, listening) => ((trackOf(idle, neck).name = "Armature.quaternion"), [idle, listening])],
    ["a track on a spring-bone joint", (idle, listening) => ((trackOf(idle, neck).name = "Hair_1.quaternion"), [idle, listening])],
    ["a track on a name no node has", (idle, listening) => ((trackOf(idle, neck).name = "Tail_M.quaternion"), [idle, listening])],
    ["the same node property twice", (idle, listening) => (idle.tracks.push(trackOf(idle, neck).clone()), [idle, listening])],
    ["discrete interpolation", (idle, listening) => (trackOf(idle, neck).setInterpolation(InterpolateDiscrete), [idle, listening])],
    [
      "one key",
      (idle, listening) => {
        const track = trackOf(idle, neck);
        track.times = track.times.slice(0, 1);
        track.values = track.values.slice(0, 4);
        return [idle, listening];
      },
    ],
    [
      "a value count off by one",
      (idle, listening) => {
        const track = trackOf(idle, neck);
        track.values = track.values.slice(0, -1);
        return [idle, listening];
      },
    ],
    ["a key time beyond the duration", (idle, listening) => ((trackOf(idle, neck).times[8] = 4.5), [idle, listening])],
    ["a key time before 0", (idle, listening) => ((trackOf(idle, neck).times[0] = -0.1), [idle, listening])],
    ["key times not increasing", (idle, listening) => ((trackOf(idle, neck).times[2] = trackOf(idle, neck).times[1]!), [idle, listening])],
    ["a NaN value", (idle, listening) => ((trackOf(idle, "Root_M.position").values[4] = NaN), [idle, listening])],
    [
      "a quaternion of length 1.02",
      (idle, listening) => {
        const values = trackOf(idle, neck).values;
        values.set(values.subarray(0, 4).map((value) => value * 1.02), 0);
        return [idle, listening];
      },
    ],
    [
      "a scale key of 0 in the listening clip",
      (idle, listening) => {
        listening.tracks.push(new VectorKeyframeTrack("Head_M.scale", [0, 1], [1, 1, 1, 1, 0, 1]));
        return [idle, listening];
      },
    ],
  ];
  it.each(cases)("%s: avatar_idle_invalid, nothing of the model touched", (_, edit) => {
    const { idle, listening } = clips();
    const animations = edit(idle, listening);
    const before = modelState();
    expect(() => play(animations)).toThrow(/^avatar_idle_invalid$/);
    expect(modelState()).toEqual(before);
  });

  it("accepts the clips as they are, and a model without the idle clip has no player", () => {
    const { idle, listening } = clips();
    expect(play([listening])).toBeNull();
    expect(model.vrm.humanoid.autoUpdateHumanBones).toBe(true);
    expect(play([idle, listening])).not.toBeNull();
    expect(model.vrm.humanoid.autoUpdateHumanBones).toBe(false);
  });
});

describe("sampling", () => {
  const valueOf = (player: IdlePlayer, time: number, name: string, property = "quaternion") =>
    player.sampleAuthored(time, "idle").find((value) => value.name === name && value.property === property)!.value;

  it("gives the key values at key times, the slerp halfway and the first key before it", () => {
    const { idle, listening } = clips();
    // The neck's keys start a quarter second in, so that there is a time before the first.
    const track = trackOf(idle, "Neck_M.quaternion");
    track.times = track.times.map((time, key) => (key === 0 ? 0.25 : time));
    const player = play([idle, listening])!;
    const key = (index: number) => Array.from(track.values.subarray(4 * index, 4 * index + 4));
    expect(valueOf(player, 0.5, "Neck_M")).toEqual(key(1));
    expect(valueOf(player, 1.5, "Neck_M")).toEqual(key(3));
    expect(valueOf(player, 0.1, "Neck_M")).toEqual(key(0));
    // Halfway between two unit keys the slerp is their normalised sum.
    const [a, b] = [new Quaternion(...key(1)), new Quaternion(...key(2))];
    const halfway = new Quaternion(a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w).normalize();
    const sampled = valueOf(player, 0.75, "Neck_M");
    halfway.toArray().forEach((value, i) => expect(sampled[i]).toBeCloseTo(value, 6));
    // Positions interpolate linearly.
    const root = trackOf(idle, "Root_M.position").values;
    const rootHalfway = valueOf(player, 0.25, "Root_M", "position");
    [0, 1, 2].forEach((i) => expect(rootHalfway[i]).toBeCloseTo((root[i]! + root[3 + i]!) / 2, 6));
  });

  it("gives untracked properties their value at creation", () => {
    const { idle, listening } = clips();
    const initial = node("Neck_M").quaternion.toArray();
    // Only the listening clip moves the neck now.
    idle.tracks = idle.tracks.filter((track) => track.name !== "Neck_M.quaternion");
    const player = play([idle, listening])!;
    expect(valueOf(player, 1.3, "Neck_M")).toEqual(initial);
    player.update(1.3);
    expect(node("Neck_M").quaternion.toArray()).toEqual(initial);
  });

  it("wraps the time by the duration and poses the bones", () => {
    const player = play(model.animations)!;
    expect(node("Neck_M").quaternion.toArray()).toEqual(valueOf(player, 0, "Neck_M"));
    player.update(2.5);
    player.update(2.25);
    expect(player.time).toBeCloseTo(0.75, 9);
    expect(node("Neck_M").quaternion.toArray()).toEqual(valueOf(player, 0.75, "Neck_M"));
    player.update(9);
    expect(player.time).toBeCloseTo(1.75, 9);
    expect(valueOf(player, 5.75, "Neck_M")).toEqual(valueOf(player, 1.75, "Neck_M"));
  });

  it("refuses a negative or non-finite step or time, and ignores updates after dispose", () => {
    const player = play(model.animations)!;
    for (const bad of [-0.1, NaN, Infinity]) {
      expect(() => player.update(bad)).toThrow(/^avatar_idle_invalid$/);
      expect(() => player.sampleAuthored(bad, "idle")).toThrow(/^avatar_idle_invalid$/);
    }
    player.dispose();
    const after = modelState();
    player.update(1);
    expect(modelState()).toEqual(after);
    expect(() => player.sampleAuthored(0, "idle")).toThrow(/^avatar_idle_invalid$/);
  });

  it("gives every animated node its value from creation back on dispose, with the humanoid flag", () => {
    const before = modelState();
    const player = play(model.animations)!;
    player.update(1.3);
    expect(modelState()).not.toEqual(before);
    player.dispose();
    expect(modelState()).toEqual(before);
  });
});
