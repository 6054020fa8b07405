// The two-axis retargeting solve: a source pose becomes a virtual skeleton (the pose mirrored
// across the YZ plane, each joint through its calibration), and each bound target node is turned
// so that two of its local axes point where the matching source joint's axes point.
import { Matrix4, Quaternion, Vector3, type QuaternionLike, type Vector3Like } from "three";
import { jointIndex, JOINT_COUNT, SOURCE_JOINTS } from "../skeleton/source-skeleton";
import { fromToRotationSingle } from "./from-to-rotation";
import { POSE_ROTATION_VALUES, SOURCE_POSE_STAGES, type SourcePose } from "./source-pose";
import { SOLVER_TEXTS as IMPORTED_TEXTS, refuse } from "./texts";

/** The most nodes a target graph holds, and the most ancestors a node may have in it. */
export const MAX_TARGET_NODES = 1024;
export const MAX_TARGET_DEPTH = 128;

// How far a rotation entering the solve may be from unit length, and how far a transformed one.
const ROTATION_TOLERANCE = 0.001;
const TRANSFORMED_TOLERANCE = 1e-10;
// How far the last row of an affine matrix may be from (0, 0, 0, 1).
const AFFINE_TOLERANCE = 1e-6;
const SHORTEST_AXIS = 1e-8;
const COLLINEAR = 1e-6;
const SMALLEST_SCALE = 1e-8;
const SMALLEST_DETERMINANT = 1e-10;

// The texts held in a local: the per-frame path names them for every joint and node, and a read
// of a module's export can cost more than a read of a local object (it does under the test runner).
const SOLVER_TEXTS = IMPORTED_TEXTS;

export interface LocalTransform {
  readonly position: Vector3Like;
  readonly rotation: QuaternionLike;
}

/** How one source joint's local values become the virtual skeleton's. */
export interface CalibrationEntry {
  readonly sourceLocal: LocalTransform;
  readonly virtualLocal: LocalTransform;
  readonly sourceWorldRotation: QuaternionLike;
  readonly virtualWorldRotation: QuaternionLike;
  readonly positionScale: Vector3Like;
  readonly bonesScaled100: boolean;
}

/** Two axes in the source joint's local space and the target node's local axes they drive. */
export interface BindingAxes {
  readonly axisASourceLocal: Vector3Like;
  readonly axisATargetLocal: Vector3Like;
  readonly axisBSourceLocal: Vector3Like;
  readonly axisBTargetLocal: Vector3Like;
}

export interface WiringBinding {
  readonly sourceBone: string;
  /** Index of the driven node in the target graph. */
  readonly targetNode: number;
  readonly axes: BindingAxes;
  /** Whether the node also follows the joint's position (only the root joint may). */
  readonly drivePosition: boolean;
  readonly worldPositionOffset: Vector3Like;
}

export interface TargetNode {
  /** Index of an earlier node, or null for a root. */
  readonly parent: number | null;
  readonly position: Vector3Like;
  readonly rotation: QuaternionLike;
  readonly scale: Vector3Like;
}

export interface TargetGraph {
  /** The world matrix the graph's roots hang under. */
  readonly parentWorld: Matrix4;
  readonly nodes: readonly TargetNode[];
}

export interface TargetUpdate {
  readonly targetNode: number;
  readonly position: Vector3;
  readonly rotation: Quaternion;
}

export interface VirtualLocal {
  readonly position: Vector3;
  readonly rotation: Quaternion;
}

export interface WiringSolution {
  /** Per source joint: its calibrated local position and rotation. */
  readonly virtualLocal: readonly VirtualLocal[];
  readonly virtualWorld: readonly Matrix4[];
  /** One per binding, in ascending source index. */
  readonly targetUpdates: readonly TargetUpdate[];
}

export interface WiringSolver {
  transform(pose: SourcePose, target: TargetGraph): WiringSolution;
}

// ---- value checks ----

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null;

/** A vector's components, or undefined when it has no three numbers. */
function vectorOf(value: unknown): Vector3 | undefined {
  if (!isObject(value)) {
    return undefined;
  }
  const { x, y, z } = value;
  if (typeof x !== "number" || typeof y !== "number" || typeof z !== "number") {
    return undefined;
  }
  return new Vector3(x, y, z);
}

function quaternionOf(value: unknown): Quaternion | undefined {
  if (!isObject(value) || typeof value.w !== "number") {
    return undefined;
  }
  const xyz = vectorOf(value);
  return xyz === undefined ? undefined : new Quaternion(xyz.x, xyz.y, xyz.z, value.w);
}

const finiteVector = (v: Vector3Like) => Number.isFinite(v.x) && Number.isFinite(v.y) && Number.isFinite(v.z);

const quaternionLength = (q: QuaternionLike) => Math.sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);

/** `q` divided by its length, or refused with `text` when that length is not 1 within `tolerance`. */
function unitRotation(q: Quaternion | undefined, tolerance: number, text: string): Quaternion {
  const length = q === undefined ? NaN : quaternionLength(q);
  if (!(Math.abs(length - 1) <= tolerance)) {
    refuse(text);
  }
  return q!.set(q!.x / length, q!.y / length, q!.z / length, q!.w / length);
}

/** Whether `m` is finite with a last row of (0, 0, 0, 1). */
function isAffine(m: unknown): m is Matrix4 {
  if (!(m instanceof Matrix4)) {
    return false;
  }
  const e = m.elements;
  return (
    e.every(Number.isFinite) &&
    Math.abs(e[3]!) <= AFFINE_TOLERANCE &&
    Math.abs(e[7]!) <= AFFINE_TOLERANCE &&
    Math.abs(e[11]!) <= AFFINE_TOLERANCE &&
    Math.abs(e[15]! - 1) <= AFFINE_TOLERANCE
  );
}

/** `v` turned by the 3 × 3 part of `m`, into `out`. */
function applyLinear(m: Matrix4, v: Vector3Like, out: Vector3): Vector3 {
  const e = m.elements;
  return out.set(
    e[0]! * v.x + e[4]! * v.y + e[8]! * v.z,
    e[1]! * v.x + e[5]! * v.y + e[9]! * v.z,
    e[2]! * v.x + e[6]! * v.y + e[10]! * v.z,
  );
}

/** Whether `a` and `b` point along one line: their directions' cross product is 1e-6 long or shorter. */
const collinear = (a: Vector3, b: Vector3) =>
  !(new Vector3().crossVectors(a.clone().normalize(), b.clone().normalize()).length() > COLLINEAR);

const aboveSmallestScale = (scale: Vector3Like) =>
  scale.x > SMALLEST_SCALE && scale.y > SMALLEST_SCALE && scale.z > SMALLEST_SCALE;

const longEnough = (v: Vector3 | undefined): v is Vector3 =>
  v !== undefined && finiteVector(v) && v.length() > SHORTEST_AXIS;

interface AxisVectors {
  readonly axisASourceLocal: Vector3;
  readonly axisATargetLocal: Vector3;
  readonly axisBSourceLocal: Vector3;
  readonly axisBTargetLocal: Vector3;
}

/** Binding axes as vectors: four finite axes longer than 1e-8 (else `shortText`), A and B not
 *  parallel on either side (else `collinearText`). */
function readAxes(value: unknown, shortText: string, collinearText: string): AxisVectors {
  const axes = isObject(value) ? value : {};
  const aSource = vectorOf(axes.axisASourceLocal);
  const aTarget = vectorOf(axes.axisATargetLocal);
  const bSource = vectorOf(axes.axisBSourceLocal);
  const bTarget = vectorOf(axes.axisBTargetLocal);
  if (!longEnough(aSource) || !longEnough(aTarget) || !longEnough(bSource) || !longEnough(bTarget)) {
    refuse(shortText);
  }
  if (collinear(aSource, bSource) || collinear(aTarget, bTarget)) {
    refuse(collinearText);
  }
  return { axisASourceLocal: aSource, axisATargetLocal: aTarget, axisBSourceLocal: bSource, axisBTargetLocal: bTarget };
}

// ---- the calibration ----

/** One entry's calibration transform, prepared: a source (p, q) becomes position
 *  ((p − t) turned by i·o·n, scaled by s, plus l) / c and rotation i·o·n · q · a. */
interface Calibration {
  readonly t: Vector3;
  readonly turn: Quaternion;
  readonly a: Quaternion;
  readonly s: Vector3;
  readonly c: number;
  readonly l: Vector3;
}

function prepareCalibration(entry: unknown): Calibration {
  const local = (value: unknown) => (isObject(value) ? value : {});
  const sourceLocal = local(isObject(entry) ? entry.sourceLocal : undefined);
  const virtualLocal = local(isObject(entry) ? entry.virtualLocal : undefined);
  const t = vectorOf(sourceLocal.position);
  const virtualPosition = vectorOf(virtualLocal.position);
  const s = vectorOf(isObject(entry) ? entry.positionScale : undefined);
  if (
    !isObject(entry) ||
    typeof entry.bonesScaled100 !== "boolean" ||
    t === undefined ||
    virtualPosition === undefined ||
    s === undefined
  ) {
    refuse(SOLVER_TEXTS.countInvalid);
  }
  if (!finiteVector(t) || !finiteVector(virtualPosition)) {
    refuse(SOLVER_TEXTS.positionNonFinite);
  }
  if (!finiteVector(s) || s.x < 0 || s.y < 0 || s.z < 0) {
    refuse(SOLVER_TEXTS.calibrationScale);
  }
  const rotation = (value: unknown) =>
    unitRotation(quaternionOf(value), ROTATION_TOLERANCE, SOLVER_TEXTS.rotationInvalid);
  const n = rotation(sourceLocal.rotation).invert();
  const i = rotation(virtualLocal.rotation);
  const a = rotation(entry.sourceWorldRotation).invert().multiply(rotation(entry.virtualWorldRotation));
  const o = a.clone().invert();
  const c = entry.bonesScaled100 ? 100 : 1;
  return { t, turn: i.multiply(o).multiply(n), a, s, c, l: virtualPosition.multiplyScalar(c) };
}

/** The calibration transform of one joint's local position `p` and rotation `q` (x, y, z, w). */
function calibrate(calibration: Calibration, p: Vector3, q: Quaternion): VirtualLocal {
  if (!finiteVector(p)) {
    refuse(SOLVER_TEXTS.positionNonFinite);
  }
  unitRotation(q, ROTATION_TOLERANCE, SOLVER_TEXTS.rotationInvalid);
  const { t, turn, a, s, c, l } = calibration;
  const position = p.sub(t).applyQuaternion(turn).multiply(s).add(l).divideScalar(c);
  const rotation = turn.clone().multiply(q).multiply(a);
  if (!(Math.abs(quaternionLength(rotation) - 1) <= TRANSFORMED_TOLERANCE)) {
    refuse(SOLVER_TEXTS.transformedNonFinite);
  }
  return { position, rotation };
}

// ---- the bindings ----

interface PreparedBinding {
  readonly source: number;
  readonly node: number;
  readonly drivePosition: boolean;
  readonly offset: Vector3;
  readonly axes: AxisVectors;
}

function prepareBindings(bindings: readonly unknown[]): PreparedBinding[] {
  const withIndex = bindings.map((binding) => {
    const source = isObject(binding) ? jointIndex(binding.sourceBone) : undefined;
    if (source === undefined) {
      refuse(SOLVER_TEXTS.bindingInvalid);
    }
    return { binding: binding as Record<string, unknown>, source };
  });
  withIndex.sort((x, y) => x.source - y.source);
  const sources = new Set<number>();
  const nodes = new Set<number>();
  return withIndex.map(({ binding, source }) => {
    const node = binding.targetNode;
    const offset = vectorOf(binding.worldPositionOffset);
    if (
      sources.has(source) ||
      typeof node !== "number" ||
      !Number.isInteger(node) ||
      node < 0 ||
      node >= MAX_TARGET_NODES ||
      nodes.has(node) ||
      typeof binding.drivePosition !== "boolean" ||
      (binding.drivePosition && source !== 0) ||
      offset === undefined ||
      !finiteVector(offset)
    ) {
      refuse(SOLVER_TEXTS.bindingInvalid);
    }
    sources.add(source);
    nodes.add(node);
    const axes = readAxes(binding.axes, SOLVER_TEXTS.bindingAxis, SOLVER_TEXTS.bindingCollinear);
    return { source, node, drivePosition: binding.drivePosition, offset, axes };
  });
}

// ---- the axis solve ----

/** The determinant of an affine matrix's 3 × 3 part, or NaN when `m` is not affine. */
const affineDeterminant = (m: Matrix4) => (isAffine(m) ? m.determinant() : NaN);

function checkSolveMatrix(m: Matrix4): void {
  if (!(Math.abs(affineDeterminant(m)) > SMALLEST_DETERMINANT)) {
    refuse(SOLVER_TEXTS.matrixInvalid);
  }
}

/** `v` normalised, or refused when it is too short to have a direction. */
function direction(v: Vector3): Vector3 {
  if (!(v.length() > SHORTEST_AXIS)) {
    refuse(SOLVER_TEXTS.degenerateDirection);
  }
  return v.normalize();
}

/**
 * The local rotation that turns a node (local `position`, `rotation`, `scale` under `parentWorld`)
 * so that its target axes A, then B, point where the source joint's axes point under
 * `sourceWorld`. Each axis turns the rotation by the single-precision from-to rotation of the
 * target axis onto the wanted direction, taken into the node's current local space.
 */
export function axisSolve(
  sourceWorld: Matrix4,
  parentWorld: Matrix4,
  position: Vector3Like,
  rotation: QuaternionLike,
  scale: Vector3Like,
  axes: BindingAxes,
): Quaternion {
  checkSolveMatrix(sourceWorld);
  checkSolveMatrix(parentWorld);
  if (!finiteVector(position) || !finiteVector(scale)) {
    refuse(SOLVER_TEXTS.vectorNonFinite);
  }
  if (!aboveSmallestScale(scale)) {
    refuse(SOLVER_TEXTS.localScale);
  }
  const r = unitRotation(quaternionOf(rotation), ROTATION_TOLERANCE, SOLVER_TEXTS.rotationInvalid);
  const { axisASourceLocal, axisATargetLocal, axisBSourceLocal, axisBTargetLocal } = readAxes(
    axes,
    SOLVER_TEXTS.bindAxis,
    SOLVER_TEXTS.bindAxesCollinear,
  );
  const at = new Vector3().copy(position);
  const size = new Vector3().copy(scale);
  const world = new Matrix4();
  const inverse = new Matrix4();
  const wanted = new Vector3();
  for (const [source, target] of [
    [axisASourceLocal, axisATargetLocal],
    [axisBSourceLocal, axisBTargetLocal],
  ] as const) {
    world.compose(at, r, size).premultiply(parentWorld);
    checkSolveMatrix(world);
    direction(applyLinear(sourceWorld, source, wanted));
    direction(applyLinear(inverse.copy(world).invert(), wanted, wanted));
    r.multiply(fromToRotationSingle(target, wanted)).normalize();
  }
  return r;
}

// ---- the solver ----

/** A target node as the solve works on it: its own copies, which the updates change. */
interface WorkingNode {
  readonly parent: number | null;
  readonly position: Vector3;
  readonly rotation: Quaternion;
  readonly scale: Vector3;
}

const UNIT_SCALE = new Vector3(1, 1, 1);

/** Checks a target graph; answers each node's values as vectors and quaternions. */
function readTargetGraph(target: unknown): { parentWorld: Matrix4; nodes: WorkingNode[] } {
  const count = isObject(target) && Array.isArray(target.nodes) ? target.nodes.length : 0;
  if (!isObject(target) || count < 1 || count > MAX_TARGET_NODES) {
    refuse(SOLVER_TEXTS.graphSize);
  }
  const depths: number[] = [];
  const nodes = (target.nodes as unknown[]).map((node, index) => {
    const parent = isObject(node) ? node.parent : undefined;
    const earlier = typeof parent === "number" && Number.isInteger(parent) && parent >= 0 && parent < index;
    if (parent !== null && !earlier) {
      refuse(SOLVER_TEXTS.graphNotTopological);
    }
    const depth = parent === null ? 0 : depths[parent]! + 1;
    if (depth > MAX_TARGET_DEPTH) {
      refuse(SOLVER_TEXTS.graphTooDeep);
    }
    depths.push(depth);
    const record = node as Record<string, unknown>;
    const scale = vectorOf(record.scale);
    if (scale === undefined || !finiteVector(scale) || !aboveSmallestScale(scale)) {
      refuse(SOLVER_TEXTS.targetScale);
    }
    const position = vectorOf(record.position);
    if (position === undefined || !finiteVector(position)) {
      refuse(SOLVER_TEXTS.positionNonFinite);
    }
    const rotation = unitRotation(quaternionOf(record.rotation), ROTATION_TOLERANCE, SOLVER_TEXTS.localRotation);
    return { parent, position, rotation, scale };
  });
  return { parentWorld: target.parentWorld as Matrix4, nodes };
}

/**
 * A solver over 61 calibration entries (one per source joint, in joint order) and 1 to 61
 * bindings of source joints to target nodes. Everything the entries and bindings could fail is
 * checked here, so that a solver that exists can only refuse a pose or a target graph.
 */
export function createWiringSolver(
  calibration: readonly CalibrationEntry[],
  bindings: readonly WiringBinding[],
): WiringSolver {
  if (
    !Array.isArray(calibration) ||
    calibration.length !== JOINT_COUNT ||
    !Array.isArray(bindings) ||
    bindings.length < 1 ||
    bindings.length > JOINT_COUNT
  ) {
    refuse(SOLVER_TEXTS.countInvalid);
  }
  const prepared = prepareBindings(bindings);
  const calibrations = calibration.map(prepareCalibration);
  const boundSource = new Map(prepared.map((binding) => [binding.node, binding.source]));

  function transform(pose: SourcePose, target: TargetGraph): WiringSolution {
    if (
      !isObject(pose) ||
      !SOURCE_POSE_STAGES.includes(pose.stage) ||
      !(pose.rotations instanceof Float32Array) ||
      pose.rotations.length !== POSE_ROTATION_VALUES ||
      !pose.rotations.every(Number.isFinite)
    ) {
      refuse(SOLVER_TEXTS.poseUnsupported);
    }
    const root = vectorOf(pose.rootPosition);
    if (!isAffine(pose.virtualParentWorld) || !isObject(target) || !isAffine(target.parentWorld)) {
      refuse(SOLVER_TEXTS.worldNotAffine);
    }
    const graph = readTargetGraph(target);
    for (const binding of prepared) {
      if (binding.node >= graph.nodes.length) {
        refuse(SOLVER_TEXTS.bindingOutside);
      }
      for (let up = graph.nodes[binding.node]!.parent; up !== null; up = graph.nodes[up]!.parent) {
        if ((boundSource.get(up) ?? -1) >= binding.source) {
          refuse(SOLVER_TEXTS.invertedHierarchy);
        }
      }
    }

    // The virtual skeleton: the pose mirrored across the YZ plane, through the calibration.
    const virtualLocal: VirtualLocal[] = [];
    const virtualWorld: Matrix4[] = [];
    const r = pose.rotations;
    for (const joint of SOURCE_JOINTS) {
      const j = joint.index;
      const position =
        j === 0 ? new Vector3(-(root?.x ?? NaN), root?.y ?? NaN, root?.z ?? NaN) : calibrations[j]!.t.clone();
      const rotation = new Quaternion(r[4 * j]!, -r[4 * j + 1]!, -r[4 * j + 2]!, r[4 * j + 3]!);
      const local = calibrate(calibrations[j]!, position, rotation);
      virtualLocal.push(local);
      const parentWorld = joint.parent === null ? pose.virtualParentWorld : virtualWorld[joint.parent]!;
      const world = new Matrix4().compose(local.position, local.rotation, UNIT_SCALE);
      virtualWorld.push(world.premultiply(parentWorld));
    }

    // Target world matrices, computed when first needed; a node's update forgets its own and
    // every later node's (its descendants all come later).
    const worlds: (Matrix4 | undefined)[] = new Array(graph.nodes.length);
    const worldOf = (k: number | null): Matrix4 => {
      if (k === null) {
        return graph.parentWorld;
      }
      let world = worlds[k];
      if (world === undefined) {
        const node = graph.nodes[k]!;
        world = new Matrix4().compose(node.position, node.rotation, node.scale).premultiply(worldOf(node.parent));
        worlds[k] = world;
      }
      return world;
    };
    const targetUpdates: TargetUpdate[] = [];
    for (const binding of prepared) {
      const node = graph.nodes[binding.node]!;
      const parentWorld = worldOf(node.parent);
      if (binding.drivePosition) {
        checkSolveMatrix(parentWorld);
        node.position
          .setFromMatrixPosition(virtualWorld[binding.source]!)
          .add(binding.offset)
          .applyMatrix4(new Matrix4().copy(parentWorld).invert());
      }
      const source = virtualWorld[binding.source]!;
      node.rotation.copy(axisSolve(source, parentWorld, node.position, node.rotation, node.scale, binding.axes));
      worlds.fill(undefined, binding.node);
      const update = { targetNode: binding.node, position: node.position.clone(), rotation: node.rotation.clone() };
      targetUpdates.push(update);
    }
    return { virtualLocal, virtualWorld, targetUpdates };
  }

  return { transform };
}
