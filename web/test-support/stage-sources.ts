// The stage core in Node with fakes behind its panel sources: a fixture client whose answers the
// test chooses, a speech-animation port whose pushes wait for the test, and the test tone on a
// timer the test ticks.
import { vi } from "vitest";
import { FACE_VALUES, FRAMES_PER_WINDOW, type AnimationResult, type Replay } from "../clients/animation/formats";
import type { StageCoreOptions } from "../stage/character/stage-core";
import { pcmToneSource } from "../stage/motion/pcm-tone";
import { settle } from "./deferred";
import { FakePcmPort, ManualTimer } from "./pcm-bridge-fakes";
import { restProfileBody } from "./reference-model";
import { openStage } from "./stage-core";

/** A body the drivers take: `windows` windows of the recorded profile. */
export function profileResult(windows: number): AnimationResult {
  const frames = windows * FRAMES_PER_WINDOW;
  return { windows, frames, sourceKind: "playback-pcm", body: restProfileBody(frames) };
}

/** A recorded replay of `frames` frames of the recorded profile with a half-open face. */
export function profileReplay(frames: number): Extract<Replay, { form: "body-face" }> {
  return {
    form: "body-face",
    windows: Math.ceil(frames / FRAMES_PER_WINDOW),
    frames,
    sourceKind: "recorded-replay",
    body: restProfileBody(frames),
    face: new Float32Array(frames * FACE_VALUES).fill(0.5),
  };
}

/** The reference stand-in loaded on a stage whose sources run on fakes (and on any the options'
 *  `sources` add); the load's own local ONNX read (panel presentation) has settled. */
export async function sourceStage({ sources, ...options }: Partial<StageCoreOptions> = {}) {
  const fixtures = {
    runFixture: vi.fn(async () => profileResult(2)),
    runReplay: vi.fn(async () => profileReplay(30)),
  };
  const port = new FakePcmPort();
  const timer = new ManualTimer();
  const opened = openStage("ivra", {
    sources: { fixtures, pcmPort: port, pcmAudio: (onChunk) => pcmToneSource(onChunk, timer), ...sources },
    ...options,
  });
  await opened.core.setAssets(opened.assets);
  await settle();
  return { ...opened, fixtures, port, timer, operations: opened.core.operations };
}
