// The finger calibration of the reference rig: its bind fingers are bent where the recorded profile's
// are straight, so each finger joint carries the turn from one to the other. The replay driver
// applies it when it writes frames and the idle source takes it out when it reads the idle clip
// back into frames; both compute it here so that the two stay each other's inverse.
import { Quaternion, Vector3 } from "three";
import { FINGER_JOINTS, SOURCE_JOINTS } from "../skeleton/source-skeleton";
import { refuseReplay } from "./replay-error";

const DEGENERATE_DIRECTION = 1e-12;

/** The calibration of every finger joint that has one, by joint index, from the bind world
 *  positions of the rig's mapped joints. A joint with one finger child turns its bind direction
 *  towards that child's mirrored rest offset; a fingertip takes its parent's turn. Joints are
 *  visited in index order, so a fingertip finds its parent's already made. */
export function fingerCalibration(bindPositions: ReadonlyMap<number, Vector3>): Map<number, Quaternion> {
  const childrenOf = (index: number) => SOURCE_JOINTS.filter((joint) => joint.parent === index);
  const calibration = new Map<number, Quaternion>();
  for (const joint of SOURCE_JOINTS) {
    if (!FINGER_JOINTS.has(joint.index)) {
      continue;
    }
    const children = childrenOf(joint.index);
    if (children.length === 0) {
      const inherited = joint.parent === null ? undefined : calibration.get(joint.parent);
      if (inherited !== undefined) {
        calibration.set(joint.index, inherited.clone());
      }
      continue;
    }
    const child = children[0]!;
    if (children.length !== 1 || !FINGER_JOINTS.has(child.index)) {
      continue;
    }
    const from = bindPositions.get(joint.index);
    const to = bindPositions.get(child.index);
    if (from === undefined || to === undefined) {
      refuseReplay(
        "ivra_replay_missing_target",
        `finger ${joint.index} has no bound target for its calibration`,
      );
    }
    const direction = to.clone().sub(from);
    if (!(direction.lengthSq() > DEGENERATE_DIRECTION)) {
      refuseReplay(
        "ivra_replay_degenerate_direction",
        `finger ${joint.index} target bind child direction is degenerate`,
      );
    }
    const profile = new Vector3(...child.mirroredRest);
    if (!(profile.lengthSq() > DEGENERATE_DIRECTION)) {
      refuseReplay(
        "ivra_replay_degenerate_direction",
        `finger child ${child.index} recorded profile direction is degenerate`,
      );
    }
    calibration.set(
      joint.index,
      new Quaternion().setFromUnitVectors(direction.normalize(), profile.normalize()),
    );
  }
  return calibration;
}
