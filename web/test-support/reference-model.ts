// The generated reference character, loaded through the page's own loader, and the body frames the
// reference drivers' tests pose it with.
import { Object3D, Quaternion } from "three";
import { BODY_VALUES, ROTATION_START } from "../clients/animation/formats";
import { PINNED_REFERENCE_DIGEST } from "../stage/reference/pinned-digest";
import { SOURCE_JOINTS } from "../stage/skeleton/source-skeleton";
import { loadVrm, type LoadedVrm } from "../stage/vrm/load-vrm";
import { generatedFile } from "./generated-vrm";

/** A fresh copy of the reference character (or of its twin), loaded against its own digest. */
export async function loadReference(file: "ivra.vrm" | "ivra-twin.vrm" = "ivra.vrm"): Promise<LoadedVrm> {
  const bytes = generatedFile(file);
  const digest = Buffer.from(await crypto.subtle.digest("SHA-256", bytes)).toString("hex");
  return loadVrm(bytes, {
    schemaVersion: 1,
    profileId: "ivra",
    vrmHash: file === "ivra.vrm" ? PINNED_REFERENCE_DIGEST : digest,
    expectedMetaVersion: "1",
  });
}

/** The one node of `scene` named `name`. */
export function nodeNamed(scene: Object3D, name: string): Object3D {
  const found: Object3D[] = [];
  scene.traverse((node) => {
    if (node.name === name) {
      found.push(node);
    }
  });
  if (found.length !== 1) {
    throw new Error(`${name} names ${found.length} nodes`);
  }
  return found[0]!;
}

/** A small seeded generator of numbers in [0, 1) (mulberry32), so a failing case can be replayed. */
export function seededRandom(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** A uniformly drawn unit rotation. */
export function randomRotation(random: () => number): Quaternion {
  const [u1, u2, u3] = [random(), random(), random()];
  const a = Math.sqrt(1 - u1);
  const b = Math.sqrt(u1);
  return new Quaternion(
    a * Math.sin(2 * Math.PI * u2),
    a * Math.cos(2 * Math.PI * u2),
    b * Math.sin(2 * Math.PI * u3),
    b * Math.cos(2 * Math.PI * u3),
  );
}

/** Body frames of the recorded profile: every child offset the mirrored rest offset, the root at
 *  joint 0's rest position and every rotation the identity, for `frames` frames. */
export function restProfileBody(frames = 1): Float32Array {
  const body = new Float32Array(frames * BODY_VALUES);
  for (let frame = 0; frame < frames; frame += 1) {
    const base = frame * BODY_VALUES;
    for (const joint of SOURCE_JOINTS) {
      body.set(joint.parent === null ? joint.rest : joint.mirroredRest, base + 3 * joint.index);
      body[base + ROTATION_START + 4 * joint.index] = 1;
    }
  }
  return body;
}

/** Writes `rotation` as joint `joint`'s rotation (w, x, y, z) in frame `frame` of `body`. */
export function setRotation(body: Float32Array, frame: number, joint: number, rotation: Quaternion): void {
  body.set([rotation.w, rotation.x, rotation.y, rotation.z], frame * BODY_VALUES + ROTATION_START + 4 * joint);
}
