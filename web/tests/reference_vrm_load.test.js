// The reference character Ivra, generated as the build generates it, loads as the page loads it
// and offers what the replay and face drivers, the idle player and the spring bones bind.
import { readFileSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { generate, parseVrm, readBytes, removeGenerated } from "./generated_vrm.js";

const rig = JSON.parse(
  readFileSync(new URL("../../tools/avatar_pack/reference_rig.json", import.meta.url), "utf8"),
);
const rigNames = rig.joints.map((joint) => joint.node).filter((name) => name !== null);
const faceNames = rig.faceChannels.map((channel) => `Face.${channel}`);

let gltf;
let vrm;

// Running the generator is a child process: a loaded machine may take a while.
beforeAll(async () => {
  gltf = await parseVrm(readBytes(generate("make_reference_vrm.py"), "ivra.vrm"));
  vrm = gltf.userData.vrm;
}, 60_000);
afterAll(removeGenerated);

function nodesNamed(name) {
  const found = [];
  vrm.scene.traverse((object) => {
    if (object.name === name) {
      found.push(object);
    }
  });
  return found;
}

describe("the reference character", () => {
  it("is a VRM 1.0 model", () => {
    expect(vrm.meta.metaVersion).toBe("1");
  });

  it("has each of the 59 rig names on exactly one bone", () => {
    expect(rigNames).toHaveLength(59);
    for (const name of rigNames) {
      const nodes = nodesNamed(name);
      expect(nodes, name).toHaveLength(1);
      expect(nodes[0].isBone, name).toBe(true);
    }
  });

  it("maps the raw humanoid bones the drivers use", () => {
    const raw = (bone) => vrm.humanoid.getRawBoneNode(bone)?.name;
    expect(raw("hips")).toBe("Root_M");
    expect(raw("head")).toBe("Head_M");
    expect(raw("leftEye")).toBe("Eye_L");
    expect(raw("upperChest")).toBe("Chest_Upper");
  });

  it("has three face meshes carrying the 52 face targets, one per face material", () => {
    const faces = [];
    vrm.scene.traverse((object) => {
      const dictionary = object.morphTargetDictionary;
      if (dictionary && faceNames.every((name) => name in dictionary)) {
        faces.push(object);
      }
    });
    expect(faces.map((mesh) => mesh.material.name).sort()).toEqual([
      "Ivra_Eyes",
      "Ivra_EyesShadow",
      "Ivra_Head",
    ]);
    for (const mesh of faces) {
      const indices = faceNames.map((name) => mesh.morphTargetDictionary[name]);
      expect(new Set(indices).size).toBe(52);
      for (const index of indices) {
        expect(index).toBeLessThan(mesh.morphTargetInfluences.length);
      }
    }
  });

  it("has the 52 face expressions and the preset happy", () => {
    const names = Object.keys(vrm.expressionManager.expressionMap);
    for (const channel of rig.faceChannels) {
      expect(names).toContain(channel);
    }
    expect(names).toContain("happy");
  });

  it("has a spring over the hair chain and one collider", () => {
    const joints = [...vrm.springBoneManager.joints];
    expect(joints.map((joint) => [joint.bone.name, joint.child?.name])).toEqual([
      ["Hair_1", "Hair_2"],
    ]);
    expect(vrm.springBoneManager.colliders).toHaveLength(1);
  });

  it("carries the idle and listening clips on node rotations and positions", () => {
    const clips = Object.fromEntries(gltf.animations.map((clip) => [clip.name, clip]));
    expect(Object.keys(clips).sort()).toEqual(["Veltaro/idle/v1", "Veltaro/listening/v1"]);
    expect(clips["Veltaro/idle/v1"].duration).toBe(4);
    expect(clips["Veltaro/listening/v1"].duration).toBe(2);
    for (const clip of gltf.animations) {
      for (const track of clip.tracks) {
        const [node, property] = track.name.split(".");
        expect(["quaternion", "position"], track.name).toContain(property);
        expect(nodesNamed(node), track.name).toHaveLength(1);
      }
    }
  });
});
