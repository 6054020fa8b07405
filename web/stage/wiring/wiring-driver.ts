// The humanoid wiring driver: puts source-skeleton body frames on any model's VRM humanoid
// through the wiring graph. The stage owns when it is created and disposed; it holds no state
// beyond its body and its graph.
import { Matrix4 } from "three";
import type { BodyDriver } from "../motion/body-driver";
import { BODY_VALUES } from "../../clients/animation/formats";
import { checkSourceBody } from "../skeleton/pose-frames";
import { prepareSourcePose } from "./source-pose";
import { DRIVE_TEXTS, SOLVER_TEXTS, refuse } from "./texts";
import { bindWiringGraph, HUMANOID_MAP, type BoneSet } from "./wiring-graph";

export interface WiringDriver extends BodyDriver {
  /** The humanoid bones driven, in map order. */
  readonly mappedBones: readonly string[];
  readonly boneSet: BoneSet;
  /** A refused frame writes nothing. */
  seek(frameIndex: number): number;
  /** Keeps a copy of `body`, checked as a worker body; a refused body leaves the driver as it was. */
  replaceBody(body: Float32Array): void;
  /** Only closes the driver: the rig keeps its last pose until `restoreBaseline`. */
  dispose(): void;
}

/** A driver for `humanoid` over `body` (whole frames), with the source skeleton shown under
 *  `anchor` (the stage passes the model scene's world matrix). */
export function createWiringDriver(humanoid: unknown, body: unknown, anchor: unknown = new Matrix4()): WiringDriver {
  if (!(body instanceof Float32Array)) {
    refuse(SOLVER_TEXTS.bodyNotFloat32);
  }
  if (body.length === 0 || body.length % BODY_VALUES !== 0) {
    refuse(SOLVER_TEXTS.bodyNotWhole);
  }
  const graph = bindWiringGraph(humanoid, HUMANOID_MAP, anchor);
  const display = (anchor as Matrix4).clone();
  let current: Float32Array = body.slice();
  let closed = false;

  const open = () => {
    if (closed) {
      refuse(DRIVE_TEXTS.driverClosed);
    }
  };

  return {
    mappedBones: Object.freeze(graph.joints.map((joint) => joint.bone)),
    boneSet: graph.boneSet,
    get frameCount() {
      return current.length / BODY_VALUES;
    },
    seek(frameIndex) {
      open();
      return graph.solve(prepareSourcePose(current, frameIndex, display));
    },
    replaceBody(next) {
      open();
      current = checkSourceBody(next);
    },
    restoreBaseline() {
      graph.restoreBaseline();
    },
    dispose() {
      if (!closed) {
        closed = true;
        graph.dispose();
      }
    },
  };
}
