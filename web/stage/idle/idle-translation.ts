// The idle translation: puts back onto the model the authored values that source frames cannot
// carry (see LocalTransformRecord), after the replay driver has written a frame. Moving such a
// node would carry the rig nodes below it along, so every rig node's world rotation is kept.
import { Object3D, Quaternion, Vector3 } from "three";
import { codeError } from "../../clients/errors";
import { nodesByName } from "../reference/replay-driver";
import { RIG_NODE_NAMES, ROOT_NODE, type LocalTransformRecord } from "./idle-source";

export interface IdleTranslation {
  /** Moves each record's node from its value at creation towards the record by `weight` (0 to 1). */
  apply(weight: number): void;
}

const UNIT_TOLERANCE = 0.01;

function target(): never {
  throw codeError("avatar_idle_translation_target");
}

interface Move {
  readonly node: Object3D;
  readonly from: Vector3 | Quaternion;
  readonly to: Vector3 | Quaternion;
}

function depthOf(node: Object3D): number {
  let depth = 0;
  for (let at = node.parent; at !== null; at = at.parent) {
    depth += 1;
  }
  return depth;
}

export function createIdleTranslation(
  modelScene: Object3D,
  records: readonly LocalTransformRecord[],
): IdleTranslation {
  const byName = nodesByName(modelScene);
  const seen = new Set<string>();
  const moves: Move[] = records.map(({ name, property, values }) => {
    const found = byName.get(name) ?? [];
    const node = found[0];
    const key = `${name}.${property}`;
    if (found.length !== 1 || node === undefined || name === ROOT_NODE || seen.has(key)) {
      target();
    }
    seen.add(key);
    if (!Array.isArray(values) || !values.every(Number.isFinite)) {
      target();
    }
    if (property === "position" && values.length === 3) {
      return { node, from: node.position.clone(), to: new Vector3(...values) };
    }
    if (
      property === "quaternion" &&
      values.length === 4 &&
      !RIG_NODE_NAMES.has(name) &&
      Math.abs(Math.hypot(...values) - 1) <= UNIT_TOLERANCE
    ) {
      const [x, y, z, w] = values as [number, number, number, number];
      return { node, from: node.quaternion.clone(), to: new Quaternion(x, y, z, w).normalize() };
    }
    return target();
  });

  // The rig nodes the model has, parents before children, so that each is rewritten under a
  // parent already back in place.
  const rigNodes = [...RIG_NODE_NAMES]
    .flatMap((name) => {
      const found = byName.get(name) ?? [];
      return found.length === 1 ? found : [];
    })
    .sort((a, b) => depthOf(a) - depthOf(b));
  const parentRotation = new Quaternion();

  return {
    apply(weight: number) {
      if (!(Number.isFinite(weight) && weight >= 0 && weight <= 1)) {
        throw codeError("avatar_idle_translation_weight");
      }
      const kept = rigNodes.map((node) => node.getWorldQuaternion(new Quaternion()));
      for (const { node, from, to } of moves) {
        if (from instanceof Vector3) {
          node.position.lerpVectors(from, to as Vector3, weight);
        } else {
          node.quaternion.slerpQuaternions(from, to as Quaternion, weight);
        }
      }
      rigNodes.forEach((node, i) => {
        const parent = node.parent;
        if (parent === null) {
          node.quaternion.copy(kept[i]!);
        } else {
          parent.getWorldQuaternion(parentRotation);
          node.quaternion.copy(parentRotation.invert().multiply(kept[i]!));
        }
      });
    },
  };
}
