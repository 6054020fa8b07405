// The source pose of a frame, the solver's construction and transform checks, the calibration of
// a fresh binding (which carries every joint through unchanged), and the axis solve.
import { Matrix4, Quaternion, Vector3 } from "three";
import { describe, expect, it } from "vitest";
import { BODY_VALUES, ROTATION_START } from "../../clients/animation/formats";
import { SOURCE_JOINTS } from "../skeleton/source-skeleton";
import { prepareSourcePose, type SourcePose } from "./source-pose";
import { restBody } from "./test-rigs";
import { SOLVER_TEXTS } from "./texts";
import { restCalibration } from "./wiring-graph";
import {
  axisSolve,
  createWiringSolver,
  type BindingAxes,
  type CalibrationEntry,
  type TargetGraph,
  type TargetNode,
  type WiringBinding,
} from "./wiring-solver";

/** A generator of the same numbers on every run (a 32-bit linear congruential one). */
function seeded(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
}

const randomRotation = (random: () => number) =>
  new Quaternion(random() - 0.5, random() - 0.5, random() - 0.5, random() - 0.5).normalize();

/** Body frames with random unit rotations and root positions. */
function randomBody(frames: number, random: () => number): Float32Array {
  const body = new Float32Array(frames * BODY_VALUES);
  for (let frame = 0; frame < frames; frame += 1) {
    const at = frame * BODY_VALUES;
    body.set([random() - 0.5, 1 + random() * 0.1, random() - 0.5], at);
    for (let joint = 0; joint < SOURCE_JOINTS.length; joint += 1) {
      const q = randomRotation(random);
      body.set([q.w, q.x, q.y, q.z], at + ROTATION_START + 4 * joint);
    }
  }
  return body;
}

const IDENTITY_AXES: BindingAxes = {
  axisASourceLocal: new Vector3(1, 0, 0),
  axisATargetLocal: new Vector3(1, 0, 0),
  axisBSourceLocal: new Vector3(0, 1, 0),
  axisBTargetLocal: new Vector3(0, 1, 0),
};

const binding = (sourceBone: string, targetNode: number, changes: Partial<WiringBinding> = {}): WiringBinding => ({
  sourceBone,
  targetNode,
  axes: IDENTITY_AXES,
  drivePosition: sourceBone === "pelvis",
  worldPositionOffset: new Vector3(),
  ...changes,
});

const node = (parent: number | null, changes: Partial<TargetNode> = {}): TargetNode => ({
  parent,
  position: new Vector3(0, 0.1, 0),
  rotation: new Quaternion(),
  scale: new Vector3(1, 1, 1),
  ...changes,
});

const entries = () => restCalibration(new Quaternion()).entries;
const pelvisAndSpine = () => [binding("pelvis", 0), binding("spine_01", 1)];
const twoNodes = (): TargetGraph => ({ parentWorld: new Matrix4(), nodes: [node(null), node(0)] });
const restPose = () => prepareSourcePose(restBody(), 0, new Matrix4());

describe("prepareSourcePose", () => {
  it("reads each rotation w, x, y, z and stores it normalised x, y, z, w", () => {
    const body = new Float32Array(2 * BODY_VALUES);
    body.set([0.5, 1.25, -0.5], BODY_VALUES);
    for (let joint = 0; joint < SOURCE_JOINTS.length; joint += 1) {
      body.set([0, 0, 0, 1.0005], BODY_VALUES + ROTATION_START + 4 * joint);
    }
    const anchor = new Matrix4().makeTranslation(1, 2, 3);
    const pose = prepareSourcePose(body, 1, anchor);
    expect(pose.stage).toBe("p0-l-wiring-check");
    expect(pose.rootPosition.toArray()).toEqual([0.5, 1.25, -0.5]);
    expect(pose.rotations).toHaveLength(244);
    expect([...pose.rotations.subarray(240)]).toEqual([0, 0, 1, 0]);
    expect(pose.virtualParentWorld.equals(anchor)).toBe(true);
  });

  const frameWith = (at: number, value: number) => {
    const body = restBody();
    body[at] = value;
    return body;
  };
  it.each<[string, unknown, number, unknown, string]>([
    ["a plain array", Array.from(restBody()), 0, new Matrix4(), SOLVER_TEXTS.bodyNotFloat32],
    ["a body of 426 values", new Float32Array(426), 0, new Matrix4(), SOLVER_TEXTS.bodyNotWhole],
    ["an empty body", new Float32Array(0), 0, new Matrix4(), SOLVER_TEXTS.bodyNotWhole],
    ["frame 1 of one", restBody(), 1, new Matrix4(), SOLVER_TEXTS.frameOutside],
    ["frame -1", restBody(), -1, new Matrix4(), SOLVER_TEXTS.frameOutside],
    ["frame 0.5", restBody(), 0.5, new Matrix4(), SOLVER_TEXTS.frameOutside],
    ["a parent world that is not a Matrix4", restBody(), 0, new Matrix4().elements, SOLVER_TEXTS.parentWorldNotMatrix],
    ["a NaN child offset", frameWith(50, NaN), 0, new Matrix4(), SOLVER_TEXTS.frameNonFinite],
    ["a rotation of length 1.0011", frameWith(ROTATION_START + 8, 1.0011), 0, new Matrix4(), SOLVER_TEXTS.rotationNotUnit],
  ])("refuses %s", (_, body, frame, world, text) => {
    expect(() => prepareSourcePose(body, frame, world)).toThrow(new RangeError(text));
  });
});

describe("the calibration of a fresh binding", () => {
  it("carries random poses through unchanged, mirrored across the YZ plane", () => {
    const random = seeded(89);
    const { entries: fresh } = restCalibration(randomRotation(random));
    const solver = createWiringSolver(fresh, pelvisAndSpine());
    const body = randomBody(6, random);
    for (let frame = 0; frame < 6; frame += 1) {
      const world = new Matrix4().compose(new Vector3(0.3, -1, 2), randomRotation(random), new Vector3(1, 1, 1));
      const pose = prepareSourcePose(body, frame, world);
      const { virtualLocal, virtualWorld } = solver.transform(pose, twoNodes());
      for (const joint of SOURCE_JOINTS) {
        const j = joint.index;
        const r = pose.rotations.subarray(4 * j, 4 * j + 4);
        const root = pose.rootPosition;
        const position = j === 0 ? [-root.x, root.y, root.z] : [...joint.mirroredRest];
        const got = virtualLocal[j]!;
        got.position.toArray().forEach((v, axis) => expect(v).toBeCloseTo(position[axis]!, 12));
        // The rotation as it enters the transform: mirrored, and divided by its length.
        const mirrored = new Quaternion(r[0]!, -r[1]!, -r[2]!, r[3]!).normalize();
        mirrored.toArray().forEach((v, k) => expect(got.rotation.toArray()[k]).toBeCloseTo(v, 12));
        const parentWorld = joint.parent === null ? world : virtualWorld[joint.parent]!;
        const expected = new Matrix4().compose(got.position, got.rotation, new Vector3(1, 1, 1)).premultiply(parentWorld);
        virtualWorld[j]!.elements.forEach((v, k) => expect(v).toBeCloseTo(expected.elements[k]!, 12));
      }
    }
  });
});

describe("createWiringSolver", () => {
  const withEntry = (j: number, change: (entry: CalibrationEntry) => CalibrationEntry) =>
    entries().map((entry, k) => (k === j ? change(entry) : entry));
  const unitAxes = (changes: Partial<BindingAxes>) => ({ axes: { ...IDENTITY_AXES, ...changes } });
  it.each<[string, () => unknown, () => unknown, string]>([
    ["60 calibration entries", () => entries().slice(1), pelvisAndSpine, SOLVER_TEXTS.countInvalid],
    ["no binding", entries, () => [], SOLVER_TEXTS.countInvalid],
    ["62 bindings", entries, () => Array.from({ length: 62 }, (_, k) => binding("pelvis", k)), SOLVER_TEXTS.countInvalid],
    ["an unknown source joint", entries, () => [binding("spine_06", 0)], SOLVER_TEXTS.bindingInvalid],
    ["a joint bound twice", entries, () => [binding("head", 0), binding("head", 1)], SOLVER_TEXTS.bindingInvalid],
    ["a node bound twice", entries, () => [binding("head", 1), binding("neck_01", 1)], SOLVER_TEXTS.bindingInvalid],
    ["node 1024", entries, () => [binding("head", 1024)], SOLVER_TEXTS.bindingInvalid],
    ["node -1", entries, () => [binding("head", -1)], SOLVER_TEXTS.bindingInvalid],
    ["a position drive on another joint", entries, () => [binding("spine_01", 0, { drivePosition: true })], SOLVER_TEXTS.bindingInvalid],
    ["a position drive that is not a boolean", entries, () => [binding("pelvis", 0, { drivePosition: 1 as never })], SOLVER_TEXTS.bindingInvalid],
    ["a NaN offset", entries, () => [binding("pelvis", 0, { worldPositionOffset: new Vector3(NaN, 0, 0) })], SOLVER_TEXTS.bindingInvalid],
    ["a zero axis", entries, () => [binding("head", 0, unitAxes({ axisBTargetLocal: new Vector3() }))], SOLVER_TEXTS.bindingAxis],
    ["an infinite axis", entries, () => [binding("head", 0, unitAxes({ axisASourceLocal: new Vector3(Infinity, 0, 0) }))], SOLVER_TEXTS.bindingAxis],
    ["parallel source axes", entries, () => [binding("head", 0, unitAxes({ axisBSourceLocal: new Vector3(-3, 0, 0) }))], SOLVER_TEXTS.bindingCollinear],
    ["parallel target axes", entries, () => [binding("head", 0, unitAxes({ axisBTargetLocal: new Vector3(2, 1e-7, 0) }))], SOLVER_TEXTS.bindingCollinear],
    ["a negative calibration scale", () => withEntry(5, (e) => ({ ...e, positionScale: new Vector3(1, -0.5, 1) })), pelvisAndSpine, SOLVER_TEXTS.calibrationScale],
    ["a non-unit calibration rotation", () => withEntry(3, (e) => ({ ...e, virtualWorldRotation: new Quaternion(0, 0, 0, 1.01) })), pelvisAndSpine, SOLVER_TEXTS.rotationInvalid],
    ["a NaN calibration position", () => withEntry(7, (e) => ({ ...e, virtualLocal: { ...e.virtualLocal, position: new Vector3(0, NaN, 0) } })), pelvisAndSpine, SOLVER_TEXTS.positionNonFinite],
  ])("refuses %s", (_, calibration, bindings, text) => {
    expect(() => createWiringSolver(calibration() as never, bindings() as never)).toThrow(new RangeError(text));
  });
});

describe("a transform", () => {
  const chain = (length: number) => Array.from({ length }, (_, k) => node(k === 0 ? null : k - 1));
  const withRotations = (rotations: Float32Array): SourcePose => ({ ...restPose(), rotations });
  it.each<[string, () => SourcePose, () => TargetGraph, string]>([
    ["an unknown stage", () => ({ ...restPose(), stage: "post-rbf" as never }), twoNodes, SOLVER_TEXTS.poseUnsupported],
    ["243 rotations", () => withRotations(restPose().rotations.slice(1)), twoNodes, SOLVER_TEXTS.poseUnsupported],
    ["rotations in a plain array", () => withRotations([...restPose().rotations] as never), twoNodes, SOLVER_TEXTS.poseUnsupported],
    ["a NaN rotation value", () => withRotations(restPose().rotations.fill(NaN, 8, 9)), twoNodes, SOLVER_TEXTS.poseUnsupported],
    ["a non-unit rotation", () => withRotations(restPose().rotations.fill(0.9, 3, 4)), twoNodes, SOLVER_TEXTS.rotationInvalid],
    ["a NaN root position", () => ({ ...restPose(), rootPosition: new Vector3(0, NaN, 0) }), twoNodes, SOLVER_TEXTS.positionNonFinite],
    ["a projective parent world", () => ({ ...restPose(), virtualParentWorld: new Matrix4().makePerspective(-1, 1, 1, -1, 1, 10) }), twoNodes, SOLVER_TEXTS.worldNotAffine],
    ["a target parent world with NaN", restPose, () => ({ ...twoNodes(), parentWorld: new Matrix4().makeTranslation(NaN, 0, 0) }), SOLVER_TEXTS.worldNotAffine],
    ["an empty target graph", restPose, () => ({ parentWorld: new Matrix4(), nodes: [] }), SOLVER_TEXTS.graphSize],
    ["1025 target nodes", restPose, () => ({ parentWorld: new Matrix4(), nodes: chain(1025) }), SOLVER_TEXTS.graphSize],
    ["a parent listed after its child", restPose, () => ({ parentWorld: new Matrix4(), nodes: [node(null), node(2), node(0)] }), SOLVER_TEXTS.graphNotTopological],
    ["a node its own parent", restPose, () => ({ parentWorld: new Matrix4(), nodes: [node(null), node(1)] }), SOLVER_TEXTS.graphNotTopological],
    ["depth 129", restPose, () => ({ parentWorld: new Matrix4(), nodes: chain(130) }), SOLVER_TEXTS.graphTooDeep],
    ["a scale of 1e-9", restPose, () => ({ parentWorld: new Matrix4(), nodes: [node(null), node(0, { scale: new Vector3(1, 1e-9, 1) })] }), SOLVER_TEXTS.targetScale],
    ["a NaN node position", restPose, () => ({ parentWorld: new Matrix4(), nodes: [node(null, { position: new Vector3(NaN, 0, 0) }), node(0)] }), SOLVER_TEXTS.positionNonFinite],
    ["a non-unit node rotation", restPose, () => ({ parentWorld: new Matrix4(), nodes: [node(null), node(0, { rotation: new Quaternion(0, 0, 0, 1.002) })] }), SOLVER_TEXTS.localRotation],
    ["a binding outside the graph", restPose, () => ({ parentWorld: new Matrix4(), nodes: [node(null)] }), SOLVER_TEXTS.bindingOutside],
    ["a parent of 1e-4 scale", restPose, () => ({ parentWorld: new Matrix4(), nodes: [node(null, { scale: new Vector3(1e-4, 1e-4, 1e-4) }), node(0)] }), SOLVER_TEXTS.matrixInvalid],
  ])("refuses %s", (_, pose, target, text) => {
    const solver = createWiringSolver(entries(), pelvisAndSpine());
    expect(() => solver.transform(pose(), target())).toThrow(new RangeError(text));
  });

  it("refuses a source-target hierarchy upside down: a joint's node under a later joint's", () => {
    const solver = createWiringSolver(entries(), [binding("pelvis", 1), binding("spine_01", 0)]);
    expect(() => solver.transform(restPose(), twoNodes())).toThrow(new RangeError(SOLVER_TEXTS.invertedHierarchy));
  });

  it("takes the root joint's world position, plus the offset, into the parent's space", () => {
    const offset = new Vector3(0.01, 0.02, 0.03);
    const solver = createWiringSolver(entries(), [binding("pelvis", 0, { worldPositionOffset: offset }), binding("spine_01", 1)]);
    const body = restBody();
    body.set([0.1, 1, 0.2]);
    const pose = prepareSourcePose(body, 0, new Matrix4().makeTranslation(0, 0, 1));
    const target = { ...twoNodes(), parentWorld: new Matrix4().makeTranslation(0, 0.5, 0) };
    const [root, spine] = solver.transform(pose, target).targetUpdates;
    expect(root!.targetNode).toBe(0);
    [-0.1 + 0.01, 0.5 + 0.02, 1.2 + 0.03].forEach((v, axis) => expect(root!.position.getComponent(axis)).toBeCloseTo(v, 6));
    expect(spine!.position.toArray()).toEqual([0, 0.1, 0]);
  });
});

describe("axisSolve", () => {
  it("turns a node under any parent to the source joint's world rotation", () => {
    const random = seeded(134);
    for (let round = 0; round < 8; round += 1) {
      const source = randomRotation(random);
      const parent = randomRotation(random);
      const sourceWorld = new Matrix4().compose(new Vector3(1, 2, 3), source, new Vector3(1, 1, 1));
      const parentWorld = new Matrix4().compose(new Vector3(-1, 0, 2), parent, new Vector3(1, 1, 1));
      const solved = axisSolve(sourceWorld, parentWorld, new Vector3(0, 1, 0), randomRotation(random), new Vector3(1, 1, 1), IDENTITY_AXES);
      const expected = parent.clone().invert().multiply(source);
      expect(Math.abs(Math.abs(solved.dot(expected)) - 1)).toBeLessThan(1e-6);
    }
  });

  const I = new Matrix4();
  const solve = (changes: Partial<{ source: Matrix4; parent: Matrix4; position: Vector3; rotation: Quaternion; scale: Vector3; axes: BindingAxes }>) => {
    const { source = I, parent = I, position = new Vector3(), rotation = new Quaternion(), scale = new Vector3(1, 1, 1), axes = IDENTITY_AXES } = changes;
    return () => axisSolve(source, parent, position, rotation, scale, axes);
  };
  it.each<[string, () => unknown, string]>([
    ["a singular source world", solve({ source: new Matrix4().makeScale(1, 0, 1) }), SOLVER_TEXTS.matrixInvalid],
    ["a projective parent world", solve({ parent: new Matrix4().makePerspective(-1, 1, 1, -1, 1, 10) }), SOLVER_TEXTS.matrixInvalid],
    ["a NaN position", solve({ position: new Vector3(NaN, 0, 0) }), SOLVER_TEXTS.vectorNonFinite],
    ["an infinite scale", solve({ scale: new Vector3(1, Infinity, 1) }), SOLVER_TEXTS.vectorNonFinite],
    ["a scale of 1e-9", solve({ scale: new Vector3(1, 1, 1e-9) }), SOLVER_TEXTS.localScale],
    ["a rotation of length 1.01", solve({ rotation: new Quaternion(0, 0, 0, 1.01) }), SOLVER_TEXTS.rotationInvalid],
    ["a zero axis", solve({ axes: { ...IDENTITY_AXES, axisATargetLocal: new Vector3() } }), SOLVER_TEXTS.bindAxis],
    ["parallel axes", solve({ axes: { ...IDENTITY_AXES, axisBSourceLocal: new Vector3(1, 0, 0) } }), SOLVER_TEXTS.bindAxesCollinear],
    ["a source world that crushes the axis", solve({ source: new Matrix4().makeScale(1e-9, 1e5, 1e5) }), SOLVER_TEXTS.degenerateDirection],
  ])("refuses %s", (_, call, text) => {
    expect(call).toThrow(new RangeError(text));
  });
});
