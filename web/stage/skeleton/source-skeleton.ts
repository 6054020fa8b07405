// The one source skeleton all body motion of the page is expressed on (61 joints) and the 52 face
// channels all face motion is expressed on, read from the two data files beside this module.
import { FACE_VALUES, ROTATIONS } from "../../clients/animation/formats";
import faceChannels from "./face-channels.json";
import jointTable from "./joint-table.json";
import { SKELETON_TEXTS, refuse } from "./texts";

/** x, y, z in metres, as single-precision values. */
export type Vec3 = readonly [number, number, number];

export interface SourceJoint {
  readonly index: number;
  readonly name: string;
  /** The parent's index; null for the root (`pelvis`). */
  readonly parent: number | null;
  /** The translation from the parent in the rest pose (the root: its rest position). Every rest
   *  rotation is the identity. */
  readonly rest: Vec3;
  /** The rest offset with x negated: the child offset that body frames of the worker, the recorded
   *  replays and the idle source carry (their recorded profile). */
  readonly mirroredRest: Vec3;
  /** The node of the matching bone on the reference character's rig, if it has one. */
  readonly rigNode: string | null;
  /** The VRM humanoid bone the humanoid wiring binds to this joint, if any. */
  readonly humanoidBone: string | null;
  /** Whether a model must have that bone for the humanoid wiring. */
  readonly required: boolean;
}

/** Joints of the source skeleton: one rotation of a body frame each. */
export const JOINT_COUNT = ROTATIONS;

const single = (x: number, y: number, z: number): Vec3 =>
  Object.freeze([Math.fround(x), Math.fround(y), Math.fround(z)] as const);

const indexByName = new Map<string, number>(jointTable.map((row, index) => [row.name, index]));

/** The joint of a name, or undefined for anything else (a non-string included). */
export function jointIndex(name: unknown): number | undefined {
  return typeof name === "string" ? indexByName.get(name) : undefined;
}

export const SOURCE_JOINTS: readonly SourceJoint[] = Object.freeze(
  jointTable.map((row, index): SourceJoint => {
    const [x = NaN, y = NaN, z = NaN] = row.restOffset;
    return Object.freeze({
      index,
      name: row.name,
      parent: row.parent === null ? null : (jointIndex(row.parent) ?? null),
      rest: single(x, y, z),
      mirroredRest: single(-x, y, z),
      rigNode: row.rigNode,
      humanoidBone: row.humanoidBone,
      required: row.required,
    });
  }),
);

/** The finger joints: 13 to 30 (left hand) and 35 to 52 (right hand). */
export const FINGER_JOINTS: ReadonlySet<number> = new Set(
  Array.from({ length: 18 }, (_, k) => [13 + k, 35 + k]).flat(),
);

/** The face channels in the order of a face frame's weights. A face mesh's morph targets carry
 *  them with the prefix "Face."; a VRM model's expressions carry them bare. */
export const FACE_CHANNELS: readonly string[] = Object.freeze([...faceChannels]);

/** The channel at a weight's index within a face frame. */
export function faceChannelName(index: number): string {
  if (!Number.isInteger(index) || index < 0 || index >= FACE_VALUES) {
    refuse(SKELETON_TEXTS.faceChannelOutside);
  }
  return FACE_CHANNELS[index]!;
}
