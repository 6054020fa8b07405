// What the wiring's tests and benchmark share: rest bodies with chosen rotations, and the
// generated models loaded as the stage loads them.
import { createHash } from "node:crypto";
import { BODY_VALUES, ROTATION_START } from "../../clients/animation/formats";
import { generatedFile } from "../../test-support/generated-vrm";
import { jointIndex, SOURCE_JOINTS } from "../skeleton/source-skeleton";
import { loadVrm, type LoadedVrm } from "../vrm/load-vrm";

/** Body frames at rest: the root at its rest position, every rotation the identity. */
export function restBody(frames = 1): Float32Array {
  const body = new Float32Array(frames * BODY_VALUES);
  for (let frame = 0; frame < frames; frame += 1) {
    body.set(SOURCE_JOINTS[0]!.rest, frame * BODY_VALUES);
    for (let joint = 0; joint < SOURCE_JOINTS.length; joint += 1) {
      body[frame * BODY_VALUES + ROTATION_START + 4 * joint] = 1;
    }
  }
  return body;
}

/** Writes the rotation of `joint` (w, x, y, z, as stored) into frame `frame` of `body`. */
export function setRotation(body: Float32Array, frame: number, joint: string, wxyz: readonly number[]): Float32Array {
  body.set(wxyz, frame * BODY_VALUES + ROTATION_START + 4 * jointIndex(joint)!);
  return body;
}

/** The stored rotation (w, x, y, z) of `degrees` about the z axis. */
export function aboutZ(degrees: number): number[] {
  const half = (degrees * Math.PI) / 360;
  return [Math.cos(half), 0, 0, Math.sin(half)];
}

/** A generated VRM 1.0 model, loaded with its own digest, its world matrices up to date. */
export async function loadGenerated(file: string): Promise<LoadedVrm> {
  const bytes = generatedFile(file);
  const vrmHash = createHash("sha256").update(new Uint8Array(bytes)).digest("hex");
  const loaded = await loadVrm(bytes, { schemaVersion: 1, profileId: "wiring", vrmHash, expectedMetaVersion: "1" });
  loaded.vrm.scene.updateMatrixWorld(true);
  return loaded;
}
