// The joint and face channel tables: their shape against the worker's hierarchy, spot checks that
// show a transcription slip, and field-by-field agreement with the reference character generator's
// own copy (tools/avatar_pack/reference_rig.json). On a mismatch, find the slip against the joint
// table's source before changing either file.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { SKELETON_TEXTS } from "./texts";
import {
  FACE_CHANNELS,
  FINGER_JOINTS,
  JOINT_COUNT,
  SOURCE_JOINTS,
  faceChannelName,
  jointIndex,
} from "./source-skeleton";

// The worker's joint hierarchy: the parent of joints 1 to 60, in order.
const WORKER_PARENTS = [
  0, 1, 2, 3, 4, 5, 6, 7, 5, 9, 10, 11, 12, 13, 14, 12, 16, 17, 12, 19, 20, 21, 12, 23, 24, 25, 12, 27,
  28, 29, 5, 31, 32, 33, 34, 35, 36, 34, 38, 39, 34, 41, 42, 43, 34, 45, 46, 47, 34, 49, 50, 51, 0, 53,
  54, 55, 0, 57, 58, 59,
];

const f = Math.fround;

describe("the joint table", () => {
  it("has 61 joints whose parents match the worker's hierarchy and come before them", () => {
    expect(SOURCE_JOINTS).toHaveLength(61);
    expect(JOINT_COUNT).toBe(61);
    expect(SOURCE_JOINTS.map((joint) => joint.index)).toEqual([...Array(61).keys()]);
    expect(SOURCE_JOINTS[0]!.parent).toBeNull();
    expect(SOURCE_JOINTS.slice(1).map((joint) => joint.parent)).toEqual(WORKER_PARENTS);
    for (const joint of SOURCE_JOINTS.slice(1)) {
      expect(joint.parent).toBeLessThan(joint.index);
    }
  });

  it("looks joints up by name, and nothing else", () => {
    expect(new Set(SOURCE_JOINTS.map((joint) => joint.name)).size).toBe(61);
    for (const joint of SOURCE_JOINTS) {
      expect(jointIndex(joint.name)).toBe(joint.index);
    }
    const head = jointIndex("head")!;
    expect(head).toBe(8);
    const chain: number[] = [];
    for (let at: number | null = head; at !== null; at = SOURCE_JOINTS[at]!.parent) {
      chain.unshift(at);
    }
    expect(chain).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8]);
    for (const other of ["Head", "head ", "", "constructor", "__proto__", 8, null, undefined, { name: "head" }]) {
      expect(jointIndex(other)).toBeUndefined();
    }
  });

  it("names 59 distinct rig nodes and 22 humanoid bones, 15 of them required", () => {
    const rigNodes = SOURCE_JOINTS.flatMap((joint) => (joint.rigNode === null ? [] : [joint.rigNode]));
    expect(rigNodes).toHaveLength(59);
    expect(new Set(rigNodes).size).toBe(59);
    expect(SOURCE_JOINTS.filter((joint) => joint.rigNode === null).map((joint) => joint.name)).toEqual([
      "spine_05",
      "neck_02",
    ]);
    const bones = SOURCE_JOINTS.filter((joint) => joint.humanoidBone !== null);
    expect(bones).toHaveLength(22);
    expect(new Set(bones.map((joint) => joint.humanoidBone)).size).toBe(22);
    expect(bones.filter((joint) => joint.required).map((joint) => joint.humanoidBone).sort()).toEqual(
      [
        "head", "hips", "spine",
        "leftUpperArm", "leftLowerArm", "leftHand", "rightUpperArm", "rightLowerArm", "rightHand",
        "leftUpperLeg", "leftLowerLeg", "leftFoot", "rightUpperLeg", "rightLowerLeg", "rightFoot",
      ].sort(),
    );
    expect(SOURCE_JOINTS.filter((joint) => joint.required && joint.humanoidBone === null)).toEqual([]);
  });

  it("has the finger joints 13 to 30 and 35 to 52", () => {
    const expected = [...Array(18).keys()].flatMap((k) => [13 + k, 35 + k]).sort((a, b) => a - b);
    expect([...FINGER_JOINTS].sort((a, b) => a - b)).toEqual(expected);
    expect(SOURCE_JOINTS[13]!.name).toBe("thumb_01_l");
    expect(SOURCE_JOINTS[52]!.name).toBe("pinky_03_r");
  });

  it.each([
    ["pelvis", [0, 0.986932218, 0]],
    ["upperarm_r", [0.152859882, 0.00000412, -5e-8]],
    ["index_02_r", [0.045645673, 0.000001068, 2.69e-7]],
    ["ring_metacarpal_l", [-0.031086044, 0, -0.008013589]],
    ["ball_r", [-0.000438986, -0.065367624, 0.136292294]],
  ])("holds the rest offset of %s as single-precision values, and its mirror", (name, [x, y, z]) => {
    const joint = SOURCE_JOINTS[jointIndex(name)!]!;
    expect(joint.rest).toEqual([f(x!), f(y!), f(z!)]);
    expect(joint.mirroredRest).toEqual([f(-x!), f(y!), f(z!)]);
  });
});

describe("the face channel table", () => {
  it("has 52 distinct channels, eyeBlinkLeft first and tongueOut last", () => {
    expect(FACE_CHANNELS).toHaveLength(52);
    expect(new Set(FACE_CHANNELS).size).toBe(52);
    expect(FACE_CHANNELS[0]).toBe("eyeBlinkLeft");
    expect(FACE_CHANNELS[27]).toBe("jawOpen");
    expect(FACE_CHANNELS[51]).toBe("tongueOut");
  });

  it("names a channel by its index within the 52, and refuses any other index", () => {
    expect(faceChannelName(0)).toBe("eyeBlinkLeft");
    expect(faceChannelName(51)).toBe("tongueOut");
    for (const index of [-1, 52, 1.5, NaN]) {
      expect(() => faceChannelName(index)).toThrow(new RangeError(SKELETON_TEXTS.faceChannelOutside));
    }
  });
});

interface GeneratorJoint {
  index: number;
  name: string;
  parent: string | null;
  restOffset: number[];
  node: string | null;
  humanoidBone: string | null;
}

describe("agreement with the reference character generator's copy", () => {
  const rig = JSON.parse(
    readFileSync(new URL("../../../tools/avatar_pack/reference_rig.json", import.meta.url), "utf8"),
  ) as { joints: GeneratorJoint[]; faceChannels: string[] };

  it("has the same joints, field by field", () => {
    expect(rig.joints).toHaveLength(SOURCE_JOINTS.length);
    for (const joint of SOURCE_JOINTS) {
      const theirs = rig.joints[joint.index]!;
      const parentName = joint.parent === null ? null : SOURCE_JOINTS[joint.parent]!.name;
      expect({
        index: theirs.index,
        name: theirs.name,
        parent: theirs.parent,
        rest: theirs.restOffset.map(f),
        rigNode: theirs.node,
        humanoidBone: theirs.humanoidBone,
      }).toEqual({
        index: joint.index,
        name: joint.name,
        parent: parentName,
        rest: [...joint.rest],
        rigNode: joint.rigNode,
        humanoidBone: joint.humanoidBone,
      });
    }
  });

  it("has the same 52 face channels in the same order", () => {
    expect(rig.faceChannels).toEqual(FACE_CHANNELS);
  });
});
