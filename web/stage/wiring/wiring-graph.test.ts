// Binding the wiring graph and the refusals of a bound graph, on small hand-built rigs: every
// binding refusal with its text and no driver made, the display anchor's rules, a rig turned
// under its anchor, and the seeks refused (writing nothing) once the rig changed under the driver.
import { Matrix4, Object3D, Quaternion, Vector3 } from "three";
import { describe, expect, it } from "vitest";
import { prepareSourcePose } from "./source-pose";
import { aboutZ, loadGenerated, restBody, setRotation } from "./test-rigs";
import { DRIVE_TEXTS } from "./texts";
import { createWiringDriver } from "./wiring-driver";
import { bindWiringGraph, HUMANOID_MAP, type HumanoidPort } from "./wiring-graph";

// A small humanoid in a T pose facing +Z, its left side at +X: bone, parent, local position.
const SKELETON: readonly (readonly [string, string | null, readonly [number, number, number]])[] = [
  ["hips", null, [0, 1, 0]],
  ["spine", "hips", [0, 0.1, 0]],
  ["chest", "spine", [0, 0.15, 0]],
  ["neck", "chest", [0, 0.2, 0]],
  ["head", "neck", [0, 0.1, 0]],
  ["leftUpperArm", "chest", [0.18, 0.15, 0]],
  ["leftLowerArm", "leftUpperArm", [0.28, 0, 0]],
  ["leftHand", "leftLowerArm", [0.25, 0, 0]],
  ["rightUpperArm", "chest", [-0.18, 0.15, 0]],
  ["rightLowerArm", "rightUpperArm", [-0.28, 0, 0]],
  ["rightHand", "rightLowerArm", [-0.25, 0, 0]],
  ["leftUpperLeg", "hips", [0.1, -0.05, 0]],
  ["leftLowerLeg", "leftUpperLeg", [0, -0.42, 0]],
  ["leftFoot", "leftLowerLeg", [0, -0.4, 0]],
  ["rightUpperLeg", "hips", [-0.1, -0.05, 0]],
  ["rightLowerLeg", "rightUpperLeg", [0, -0.42, 0]],
  ["rightFoot", "rightLowerLeg", [0, -0.4, 0]],
];

interface Rig {
  readonly root: Object3D;
  readonly nodes: Map<string, Object3D>;
  /** A raw-bone port over `nodes`; replace `nodes` entries to change what it answers. */
  readonly port: { autoUpdateHumanBones: unknown; getNormalizedBoneNode: unknown; getRawBoneNode: unknown };
}

function rig(): Rig {
  const root = new Object3D();
  root.name = "Root";
  const nodes = new Map<string, Object3D>();
  for (const [bone, parent, position] of SKELETON) {
    const node = new Object3D();
    node.name = bone;
    node.position.set(...position);
    (parent === null ? root : nodes.get(parent)!).add(node);
    nodes.set(bone, node);
  }
  root.updateMatrixWorld(true);
  const port = {
    autoUpdateHumanBones: false,
    getNormalizedBoneNode: () => null,
    getRawBoneNode: (bone: string) => nodes.get(bone) ?? null,
  };
  return { root, nodes, port };
}

/** A chain of `length` unnamed nodes under `top`; answers its last node. */
function chain(top: Object3D, length: number): Object3D {
  let at = top;
  for (let i = 0; i < length; i += 1) {
    const next = new Object3D();
    at.add(next);
    at = next;
  }
  return at;
}

/** A rest body with the source left upper arm turned down by 60° (about +z). */
const armDownBody = () => setRotation(restBody(), 0, "upperarm_l", aboutZ(60));

const wiring = (text: string) => new RangeError(`wiring graph: ${text}`);

describe("binding the wiring graph", () => {
  it.each<[string, (rig: Rig) => unknown, string]>([
    ["no port", () => null, "humanoid port is not usable"],
    ["a flag that is not a boolean", (r) => ({ ...r.port, autoUpdateHumanBones: 1 }), "humanoid port is not usable"],
    ["no raw bone lookup", (r) => ({ ...r.port, getRawBoneNode: undefined }), "humanoid port is not usable"],
    [
      "a missing required bone",
      (r) => (r.nodes.delete("leftLowerArm"), r.port),
      "missing required joint leftLowerArm",
    ],
    [
      "a bone whose node is already used",
      (r) => (r.nodes.set("rightHand", r.nodes.get("leftHand")!), r.port),
      "duplicate target rightHand",
    ],
    [
      "a bone that is not in the scene graph",
      (r) => (r.nodes.set("leftHand", {} as Object3D), r.port),
      "a path node is not an Object3D",
    ],
    [
      "a bone outside the hips",
      (r) => (r.nodes.set("leftHand", new Object3D()), r.port),
      "leftHand does not descend from hips",
    ],
    [
      "a bone above an ancestor cycle",
      (r) => {
        const [a, b] = [new Object3D(), new Object3D()];
        a.parent = b;
        b.parent = a;
        r.nodes.set("leftHand", a);
        return r.port;
      },
      "ancestor cycle above leftHand",
    ],
    [
      "a bone 129 nodes below the hips",
      (r) => (r.nodes.set("leftHand", chain(r.nodes.get("hips")!, 129)), r.port),
      "path to leftHand exceeds the depth limit",
    ],
    [
      "a path node with matrix auto-update off",
      (r) => ((r.nodes.get("spine")!.matrixAutoUpdate = false), r.port),
      'path node "spine" has matrixAutoUpdate off',
    ],
    [
      "an unnamed path node with matrix auto-update off",
      (r) => {
        const between = chain(r.nodes.get("leftLowerArm")!, 1);
        between.add(r.nodes.get("leftHand")!);
        between.matrixAutoUpdate = false;
        return r.port;
      },
      'path node "Object3D" has matrixAutoUpdate off',
    ],
    [
      "a needed path set of more than 1024 nodes",
      (r) => {
        // Nine bones, each at the end of a chain of its own 120 nodes long.
        const far = ["head", "leftLowerArm", "leftHand", "rightLowerArm", "rightHand"];
        for (const bone of [...far, "leftLowerLeg", "leftFoot", "rightLowerLeg", "rightFoot"]) {
          r.nodes.set(bone, chain(r.nodes.get("hips")!, 120));
        }
        return r.port;
      },
      "the needed path set exceeds the node limit",
    ],
    [
      "a bone sheared at bind by a parent stretched along y",
      (r) => {
        r.root.scale.set(1, 2, 1);
        r.nodes.get("leftUpperArm")!.rotateZ(Math.PI / 4);
        return r.port;
      },
      "axis calibration: target bind world is not unit length",
    ],
  ])("refuses %s", (_, portOf, text) => {
    const r = rig();
    expect(() => createWiringDriver(portOf(r), restBody())).toThrow(wiring(text));
  });

  it("binds a bone 128 nodes below the hips, and every path node between", () => {
    const r = rig();
    r.nodes.set("leftHand", chain(r.nodes.get("hips")!, 128));
    expect(createWiringDriver(r.port, restBody()).seek(0)).toBe(17);
  });

  it.each<[string, readonly { joint: string; bone: string; required: boolean }[], string]>([
    ["a single joint", HUMANOID_MAP.slice(0, 1), "too few usable joints"],
    [
      "only optional joints the rig lacks",
      HUMANOID_MAP.filter((entry) => !entry.required && entry.bone !== "chest" && entry.bone !== "neck"),
      "too few usable joints",
    ],
    ["a map that does not start at the hips", [HUMANOID_MAP[1]!, HUMANOID_MAP[0]!], "hips must be the first mapped joint"],
    ["a joint the source skeleton lacks", [HUMANOID_MAP[0]!, { joint: "spine_06", bone: "spine", required: true }], "spine_06 has no source index"],
  ])("refuses %s", (_, map, text) => {
    expect(() => bindWiringGraph(rig().port, map, new Matrix4())).toThrow(wiring(text));
  });

  const shear = (angle: number) => new Matrix4().set(1, Math.sin(angle), 0, 0, 0, Math.cos(angle), 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
  it.each<[string, unknown, string]>([
    ["an array", new Matrix4().toArray(), "bind display anchor must be a Matrix4"],
    ["a NaN element", new Matrix4().setPosition(NaN, 0, 0), "axis calibration: display anchor is not finite"],
    ["a perspective row", new Matrix4().set(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0.5, 1), "axis calibration: display anchor is not affine (perspective unsupported)"],
    ["a reflection", new Matrix4().makeScale(-1, 1, 1), "axis calibration: display anchor is degenerate or a reflection"],
    ["a flattening", new Matrix4().makeScale(1, 1, 0), "axis calibration: display anchor is degenerate or a reflection"],
    ["a scale of 2", new Matrix4().makeScale(2, 2, 2), "axis calibration: display anchor must be a pure rotation with unit scale"],
    ["a strong shear of unit columns", shear(0.5), "axis calibration: display anchor rotation is not unit length"],
    ["a slight shear of unit columns", shear(0.01), "axis calibration: display anchor carries shear (unsupported)"],
  ])("refuses a display anchor with %s", (_, anchor, text) => {
    expect(() => createWiringDriver(rig().port, restBody(), anchor)).toThrow(wiring(text));
  });

  it("takes an anchor with a translation and a rotation, and turns the arm in the anchor's space", () => {
    const r = rig();
    r.root.position.set(3, 0, -2);
    r.root.quaternion.setFromAxisAngle(new Vector3(0, 1, 0), Math.PI / 2);
    r.root.updateMatrixWorld(true);
    const hand = r.nodes.get("leftHand")!;
    const before = hand.getWorldPosition(new Vector3());
    const driver = createWiringDriver(r.port, armDownBody(), r.root.matrixWorld);
    driver.seek(0);
    r.root.updateMatrixWorld(true);
    const after = hand.getWorldPosition(new Vector3());
    // The arm turns down in its own vertical plane: the hand drops and comes closer to the body.
    expect(after.y).toBeLessThan(before.y - 0.3);
    expect(Math.abs(after.x - before.x)).toBeLessThan(1e-6);
  });

  it("binds the basic humanoid without its missing optional bones, and without a neck when the port has none", async () => {
    const loaded = await loadGenerated("veltaro-basic.vrm");
    const humanoid = loaded.vrm.humanoid;
    const port: HumanoidPort = {
      autoUpdateHumanBones: humanoid.autoUpdateHumanBones,
      getNormalizedBoneNode: (bone) => (bone === "neck" ? null : humanoid.getNormalizedBoneNode(bone as never)),
      getRawBoneNode: (bone) => humanoid.getRawBoneNode(bone as never),
    };
    const driver = createWiringDriver(port, restBody(), loaded.vrm.scene.matrixWorld);
    expect(driver.mappedBones).toEqual(
      HUMANOID_MAP.map((entry) => entry.bone).filter(
        (bone) => !["upperChest", "neck", "leftShoulder", "rightShoulder", "leftToes", "rightToes"].includes(bone),
      ),
    );
    expect(driver.seek(0)).toBe(16);
    loaded.dispose();
  });
});

describe("a seek on a rig that changed after binding", () => {
  it.each<[string, (rig: Rig) => void, string]>([
    ["the automatic update turned on", (r) => (r.port.autoUpdateHumanBones = true), DRIVE_TEXTS.boneSetChanged],
    ["the hips moved under another parent", (r) => new Object3D().add(r.nodes.get("hips")!), DRIVE_TEXTS.reparented],
    ["the hips taken out of the scene", (r) => r.nodes.get("hips")!.removeFromParent(), DRIVE_TEXTS.reparented],
    ["a path node's matrix auto-update turned off", (r) => (r.nodes.get("chest")!.matrixAutoUpdate = false), 'path node "chest" is no longer writable'],
    ["a path node moved under another parent", (r) => r.nodes.get("spine")!.add(r.nodes.get("leftUpperArm")!), 'path node "leftUpperArm" is no longer writable'],
    ["the parent of the hips moved", (r) => (r.root.position.x += 0.01), DRIVE_TEXTS.anchorMoved],
    ["the parent of the hips turned", (r) => r.root.rotateY(0.001), DRIVE_TEXTS.anchorMoved],
  ])("is refused with %s, and writes nothing", (_, change, text) => {
    const r = rig();
    const driver = createWiringDriver(r.port, armDownBody());
    change(r);
    const rotations = () => [...r.nodes.values()].map((node) => node.quaternion.toArray());
    const before = rotations();
    expect(() => driver.seek(0)).toThrow(new RangeError(text));
    expect(rotations()).toEqual(before);
  });

  it("is refused once the graph is closed, which also ends its baseline restore", () => {
    const r = rig();
    const graph = bindWiringGraph(r.port, HUMANOID_MAP, new Matrix4());
    graph.solve(prepareSourcePose(armDownBody(), 0, new Matrix4()));
    const arm = r.nodes.get("leftUpperArm")!.quaternion.clone();
    expect(arm.equals(new Quaternion())).toBe(false);
    graph.dispose();
    graph.restoreBaseline();
    expect(r.nodes.get("leftUpperArm")!.quaternion.equals(arm)).toBe(true);
    expect(() => graph.solve(prepareSourcePose(restBody(), 0, new Matrix4()))).toThrow(
      new RangeError(DRIVE_TEXTS.graphClosed),
    );
  });

  it("goes on with a parent of the hips that moved by 1e-6 or less", () => {
    const r = rig();
    const driver = createWiringDriver(r.port, armDownBody());
    r.root.position.x += 5e-7;
    expect(driver.seek(0)).toBe(17);
    expect(r.nodes.get("leftUpperArm")!.quaternion.equals(new Quaternion())).toBe(false);
  });
});
