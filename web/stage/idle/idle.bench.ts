// The per-frame cost of the idle pieces on the reference stand-in: one idle update, one idle-source
// sample of 13 frames (a tail target or an initial history), one attention update and one
// thigh-clearance update. Their sum is what a frame pays between motions.
import { Object3D } from "three";
import { test } from "vitest";
import { loadReference } from "../../test-support/reference-model";
import { PINNED_REFERENCE_DIGEST } from "../reference/pinned-digest";
import { createCameraAttention } from "./camera-attention";
import { createIdlePlayer } from "./idle-player";
import { createIdleSource } from "./idle-source";
import { createThighClearance } from "./thigh-clearance";

test("idle pieces per frame", async ({ bench }) => {
  const model = await loadReference();
  const source = createIdleSource(model.vrm.scene, PINNED_REFERENCE_DIGEST);
  const attention = createCameraAttention(model.vrm)!;
  const thighs = createThighClearance(model.vrm)!;
  const player = createIdlePlayer(model.vrm, model.animations)!;
  const camera = new Object3D();
  camera.position.set(0.8, 1.4, 2);
  camera.updateMatrixWorld();
  await bench.compare(
    bench("idle update", () => player.update(1 / 60)),
    bench("idle-source sample of 13 frames", () => source.sample(player, player.time, 13)),
    bench("camera attention update", () => attention.update(camera, 1 / 60, true)),
    bench("thigh clearance update", () => thighs.update(1 / 60, true)),
  );
  player.dispose();
  model.dispose();
}, 120_000);
