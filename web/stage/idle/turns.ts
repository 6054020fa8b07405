// Angles of rotations and turns held to a largest angle, as the head and eye aim and the arm
// solve need them.
import { Quaternion } from "three";

/** The angle of a unit rotation, in radians. */
export function rotationAngle(rotation: Quaternion): number {
  return 2 * Math.acos(Math.min(1, Math.abs(rotation.w)));
}

/** `to`, or, when it lies more than `limit` radians from `from`, the rotation that far along the
 *  way from `from` to it. Both unit rotations; `to` is not changed. */
export function limitedFrom(from: Quaternion, to: Quaternion, limit: number): Quaternion {
  const angle = rotationAngle(from.clone().invert().multiply(to));
  return angle > limit ? from.clone().slerp(to, limit / angle) : to.clone();
}
