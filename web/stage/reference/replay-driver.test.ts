// The replay driver on the generated reference character: its solve against the source skeleton's
// forward kinematics, its finger calibration, the bindings and seeks it refuses (leaving the model
// as it was), and how it takes the raw bones from the humanoid and gives them back.
import { Object3D, Quaternion, Vector3 } from "three";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { BODY_VALUES, ROTATION_START } from "../../clients/animation/formats";
import {
  loadReference,
  nodeNamed,
  randomRotation,
  restProfileBody,
  seededRandom,
  setRotation,
} from "../../test-support/reference-model";
import { sourceForwardKinematics, syntheticBody } from "../skeleton/pose-frames";
import { FINGER_JOINTS, SOURCE_JOINTS } from "../skeleton/source-skeleton";
import type { LoadedVrm } from "../vrm/load-vrm";
import { PINNED_REFERENCE_DIGEST } from "./pinned-digest";
import { createReplayDriver, type ReplayDriver } from "./replay-driver";
import { IvraReplayError } from "./replay-error";

let model: LoadedVrm;

beforeEach(async () => {
  model = await loadReference();
});
afterEach(() => model.dispose());

const scene = () => model.vrm.scene;
const humanoid = () => model.vrm.humanoid;
const node = (name: string) => nodeNamed(scene(), name);
const rigged = SOURCE_JOINTS.filter((joint) => joint.rigNode !== null);

function bind(body: Float32Array = syntheticBody(), vrmHash = PINNED_REFERENCE_DIGEST): ReplayDriver {
  return createReplayDriver({ rig: { scene: scene(), humanoid: humanoid() }, vrmHash, body });
}

/** What a call threw, as code and message. */
function refusal(call: () => unknown): { code: string; message: string } {
  try {
    call();
  } catch (error) {
    expect(error).toBeInstanceOf(IvraReplayError);
    const replayError = error as IvraReplayError;
    expect(replayError.name).toBe("IvraReplayError");
    return { code: replayError.code, message: replayError.message };
  }
  throw new Error("nothing was refused");
}

/** Every node's local transform and parent, and the humanoid's flag. */
function modelState(): unknown[] {
  const state: unknown[] = [humanoid().autoUpdateHumanBones];
  scene().traverse((at) => {
    state.push([at.name, at.parent?.uuid, at.matrixAutoUpdate, ...at.position.toArray(), ...at.quaternion.toArray(), ...at.scale.toArray()]);
  });
  return state;
}

const worldPosition = (name: string) => node(name).getWorldPosition(new Vector3());
const worldRotation = (name: string) => node(name).getWorldQuaternion(new Quaternion());

/** 20 frames of unit rotations on every joint with a rig node (the two without stay the identity),
 *  child offsets of the recorded profile and a random root position. */
function randomBody(seed: number): Float32Array {
  const random = seededRandom(seed);
  const body = restProfileBody(20);
  for (let frame = 0; frame < 20; frame += 1) {
    body.set([random() - 0.5, 0.5 + random(), random() - 0.5], frame * BODY_VALUES);
    for (const joint of rigged) {
      setRotation(body, frame, joint.index, randomRotation(random));
    }
  }
  return body;
}

describe("the solve", () => {
  it("puts every mapped node where forward kinematics puts its joint", () => {
    const driver = bind();
    const body = randomBody(88);
    driver.replaceBody(body);
    driver.activate();
    for (let frame = 0; frame < 20; frame += 1) {
      expect(driver.seek(frame)).toBe(rigged.length);
      scene().updateMatrixWorld(true);
      const expected = sourceForwardKinematics(body, frame, "frame-local");
      for (const joint of rigged) {
        const at = worldPosition(joint.rigNode!).toArray();
        const want = Array.from(expected.subarray(3 * joint.index, 3 * joint.index + 3));
        at.forEach((value, axis) =>
          expect(Math.abs(value - want[axis]!), `frame ${frame} ${joint.rigNode} axis ${axis}`).toBeLessThan(1e-5),
        );
      }
    }
  });

  it("keeps the bind rotations on a rest frame and straightens the bent fingers onto the profile", () => {
    const bindRotations = new Map(rigged.map((joint) => [joint.rigNode!, worldRotation(joint.rigNode!)]));
    const driver = bind(restProfileBody());
    driver.activate();
    driver.seek(0);
    scene().updateMatrixWorld(true);
    for (const joint of rigged) {
      if (driver.fingerCalibration.has(joint.index)) {
        continue;
      }
      expect(worldRotation(joint.rigNode!).angleTo(bindRotations.get(joint.rigNode!)!), joint.rigNode!).toBeLessThan(1e-6);
    }
    const bent = rigged.filter((joint) => FINGER_JOINTS.has(joint.index) && FINGER_JOINTS.has(joint.parent!));
    expect(bent).toHaveLength(26);
    for (const joint of bent) {
      const bone = worldPosition(joint.rigNode!).sub(worldPosition(SOURCE_JOINTS[joint.parent!]!.rigNode!));
      expect(bone.angleTo(new Vector3(...joint.mirroredRest)), joint.rigNode!).toBeLessThan(1e-5);
    }
  });

  it("gives each finger joint its own calibration and each fingertip its parent's", () => {
    const calibration = bind().fingerCalibration;
    expect([...calibration.keys()].sort((a, b) => a - b)).toEqual([...FINGER_JOINTS].sort((a, b) => a - b));
    for (const index of FINGER_JOINTS) {
      const joint = SOURCE_JOINTS[index]!;
      const children = SOURCE_JOINTS.filter((child) => child.parent === index);
      if (children.length === 0) {
        expect(calibration.get(index)!.equals(calibration.get(joint.parent!)!), joint.name).toBe(true);
        continue;
      }
      // Its own: it turns its own bind bone onto its own child's profile direction.
      const child = children[0]!;
      const bindBone = worldPosition(child.rigNode!).sub(worldPosition(joint.rigNode!)).normalize();
      const turned = bindBone.applyQuaternion(calibration.get(index)!);
      expect(turned.angleTo(new Vector3(...child.mirroredRest)), joint.name).toBeLessThan(1e-6);
    }
  });
});

describe("binding", () => {
  /** A chain of `count` unnamed nodes under `parent`; answers the lowest. */
  const chainUnder = (parent: Object3D, count: number): Object3D => {
    let at = parent;
    for (let k = 0; k < count; k += 1) {
      const next = new Object3D();
      at.add(next);
      at = next;
    }
    return at;
  };
  const rows: {
    readonly name: string;
    readonly change: () => void;
    readonly vrmHash?: string;
    readonly body?: Float32Array;
    readonly code: string;
    readonly message: string;
  }[] = [
    {
      name: "a digest off by one character",
      change: () => {},
      vrmHash: PINNED_REFERENCE_DIGEST.slice(0, -1) + (PINNED_REFERENCE_DIGEST.endsWith("0") ? "1" : "0"),
      code: "ivra_replay_asset_mismatch",
      message: "asset hash is not the pinned Ivra VRM",
    },
    {
      name: "a missing Toes_L",
      change: () => (node("Toes_L").name = "Toes_L_renamed"),
      code: "ivra_replay_missing_target",
      message: "Toes_L is missing from the rig",
    },
    {
      name: "a second Head_M in the scene graph",
      change: () => scene().add(Object.assign(new Object3D(), { name: "Head_M" })),
      code: "ivra_replay_duplicate_target",
      message: "Head_M resolves to 2 nodes",
    },
    {
      name: "a non-uniform scale on Chest_M",
      change: () => node("Chest_M").scale.set(1, 1.2, 1),
      code: "ivra_replay_nonrigid_ancestor",
      message: 'path node "Chest_M" has a non-uniform local scale',
    },
    {
      name: "a negative scale",
      change: () => node("Elbow_L").scale.set(-1, -1, -1),
      code: "ivra_replay_nonrigid_ancestor",
      message: 'path node "Elbow_L" has a reflected local matrix',
    },
    {
      name: "matrix auto-update off on a path node",
      change: () => (node("Spine1_M").matrixAutoUpdate = false),
      code: "ivra_replay_topology",
      message: 'path node "Spine1_M" has matrixAutoUpdate off',
    },
    {
      name: "a mapped node under a chain of 129 empty nodes",
      change: () => {
        const wrist = node("Wrist_L");
        chainUnder(wrist.parent!, 129).add(wrist);
      },
      code: "ivra_replay_topology",
      message: "Wrist_L path exceeds the depth limit",
    },
    {
      name: "a non-uniform scale on Armature, above Root_M",
      change: () => node("Armature").scale.set(1, 1, 2),
      code: "ivra_replay_nonrigid_ancestor",
      message: 'ancestor "Armature" has a non-uniform local scale',
    },
    {
      name: "a humanoid flag that is not a boolean",
      change: () => ((humanoid() as { autoUpdateHumanBones: unknown }).autoUpdateHumanBones = 1),
      code: "ivra_replay_ownership",
      message: "humanoid flag is not a boolean",
    },
    {
      name: "a body of part of a frame",
      change: () => {},
      body: new Float32Array(BODY_VALUES - 1),
      code: "ivra_replay_invalid_body",
      message: "body does not hold whole source frames",
    },
  ];

  it.each(rows)("refuses $name and leaves the model as it was", (row) => {
    row.change();
    const before = modelState();
    expect(refusal(() => bind(row.body, row.vrmHash))).toEqual({ code: row.code, message: row.message });
    expect(modelState()).toEqual(before);
  });

  it("refuses a rig without a scene graph", () => {
    expect(
      refusal(() =>
        createReplayDriver({
          rig: { scene: {} as Object3D, humanoid: humanoid() },
          vrmHash: PINNED_REFERENCE_DIGEST,
          body: syntheticBody(),
        }),
      ),
    ).toEqual({ code: "ivra_replay_topology", message: "replay rig port is not usable" });
  });
});

describe("seeking", () => {
  let driver: ReplayDriver;
  const posed = () => [
    ...rigged.flatMap((joint) => node(joint.rigNode!).quaternion.toArray()),
    ...node("Root_M").position.toArray(),
  ];

  /** A body whose frame 1 breaks `change`, bound and posed with its good frame 0. */
  const bindPosed = (change: (body: Float32Array) => void = () => {}) => {
    const body = randomBody(7).slice(0, 2 * BODY_VALUES);
    change(body);
    driver = createReplayDriver({ rig: { scene: scene(), humanoid: humanoid() }, vrmHash: PINNED_REFERENCE_DIGEST, body });
    driver.activate();
    driver.seek(0);
  };

  const rows: {
    readonly name: string;
    readonly body?: (body: Float32Array) => void;
    readonly change?: () => void;
    readonly code: string;
    readonly message: string;
  }[] = [
    {
      name: "a humanoid flag turned back on while active",
      change: () => (humanoid().autoUpdateHumanBones = true),
      code: "ivra_replay_ownership",
      message: "a normalized writer took the raw humanoid",
    },
    {
      name: "a frame that fails the forward-kinematics checks",
      body: (body) => (body[BODY_VALUES + ROTATION_START + 4 * 3] = 1.01),
      code: "ivra_replay_invalid_frame",
      message: "source rotation is not unit length",
    },
    {
      name: "an unmirrored child offset",
      body: (body) => (body[BODY_VALUES + 3 * 10] = -0.15286094),
      code: "ivra_replay_profile_mismatch",
      message: "frame 1 bone 10 child offset is not the pinned recorded profile",
    },
    {
      name: "a moved Armature",
      change: () => (node("Armature").position.x += 0.01),
      code: "ivra_replay_topology",
      message: "the display anchor moved since bind",
    },
    {
      name: "a non-uniform scale above Root_M after binding",
      change: () => node("Armature").scale.set(1, 2, 1),
      code: "ivra_replay_nonrigid_ancestor",
      message: 'ancestor "Armature" has a non-uniform local scale',
    },
    {
      name: "a reparented path node",
      change: () => node("Root_M").add(node("Elbow_L")),
      code: "ivra_replay_topology",
      message: 'path node "Elbow_L" is no longer writable',
    },
    {
      name: "matrix auto-update turned off on a path node",
      change: () => (node("Neck_M").matrixAutoUpdate = false),
      code: "ivra_replay_topology",
      message: 'path node "Neck_M" is no longer writable',
    },
  ];

  it.each(rows)("refuses $name and keeps the last pose written", (row) => {
    bindPosed(row.body);
    const pose = posed();
    row.change?.();
    expect(refusal(() => driver.seek(1))).toEqual({ code: row.code, message: row.message });
    expect(posed()).toEqual(pose);
  });

  it("refuses frames outside the body and any seek once closed", () => {
    bindPosed();
    expect(refusal(() => driver.seek(2)).code).toBe("ivra_replay_invalid_frame");
    driver.dispose();
    expect(refusal(() => driver.seek(0))).toEqual({ code: "ivra_replay_closed", message: "replay driver is closed" });
    expect(refusal(() => driver.activate()).code).toBe("ivra_replay_closed");
    expect(refusal(() => driver.replaceBody(restProfileBody())).code).toBe("ivra_replay_closed");
  });

  it("takes a new body only when it holds whole frames of the recorded profile", () => {
    bindPosed();
    const unmirrored = restProfileBody(3);
    unmirrored[2 * BODY_VALUES + 3 * 10] = -0.15286094;
    expect(refusal(() => driver.replaceBody(unmirrored))).toEqual({
      code: "ivra_replay_profile_mismatch",
      message: "frame 2 bone 10 child offset is not the pinned recorded profile",
    });
    expect(refusal(() => driver.replaceBody(syntheticBody()))).toEqual({
      code: "ivra_replay_profile_mismatch",
      message: "frame 0 bone 1 child offset is not the pinned recorded profile",
    });
    expect(refusal(() => driver.replaceBody(new Float32Array(0))).code).toBe("ivra_replay_invalid_body");
    expect(driver.frameCount).toBe(2);
    driver.replaceBody(restProfileBody(3));
    expect(driver.frameCount).toBe(3);
  });
});

describe("owning the raw bones", () => {
  it("turns the humanoid's update off while active and gives it and the baseline back", () => {
    const baseline = modelState();
    expect(humanoid().autoUpdateHumanBones).toBe(true);
    const driver = bind(randomBody(3));
    expect(driver.mappedTargets).toBe(rigged.length);
    expect(driver.active).toBe(false);

    driver.activate();
    expect([driver.active, humanoid().autoUpdateHumanBones]).toEqual([true, false]);
    driver.seek(4);
    expect(modelState()).not.toEqual(baseline);
    driver.restoreBaseline();
    expect(modelState().slice(1)).toEqual(baseline.slice(1));

    driver.seek(5);
    driver.deactivate();
    expect(driver.active).toBe(false);
    expect(modelState()).toEqual(baseline);

    driver.activate();
    driver.seek(6);
    driver.dispose();
    expect(modelState()).toEqual(baseline);
    driver.dispose();
    expect(modelState()).toEqual(baseline);
  });

  it("gives back a flag that was off before it took the bones", () => {
    humanoid().autoUpdateHumanBones = false;
    const driver = bind(randomBody(4));
    driver.activate();
    driver.seek(0);
    driver.deactivate();
    expect(humanoid().autoUpdateHumanBones).toBe(false);
  });
});
