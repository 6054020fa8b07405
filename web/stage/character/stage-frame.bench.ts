// One per-frame step of the stage core on the reference stand-in (a renderer that draws nothing)
// while a recorded replay with face frames plays on the character: what a frame costs the page
// with a motion on (the frame budget is 33 ms).
import { test } from "vitest";
import { FACE_VALUES } from "../../clients/animation/formats";
import { restProfileBody } from "../../test-support/reference-model";
import { disposeStages, openStage } from "../../test-support/stage-core";

test("stage frame step", async ({ bench }) => {
  const { core, assets } = openStage("ivra");
  await core.setAssets(assets);
  const { playback } = core.stage;
  const frames = 300;
  const face = new Float32Array(frames * FACE_VALUES).fill(0.3);
  playback.commit(playback.beginRequest(), restProfileBody(frames), "recorded-replay", face);
  playback.play();
  await bench("one frame of a replay with face frames", () => {
    if (playback.snapshot().phase !== "playing") {
      playback.play();
    }
    core.frame(1 / 30);
  }).run();
  await disposeStages();
}, 120_000);
