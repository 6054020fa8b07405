// The recorded-audio source on the character stage in Chromium (harness page, panel presentation,
// the native double's scripted poses and a loud clip of the recorded length): choosing it reaches
// the first window with nothing playing; play, clicked on the page so that its audio may start,
// raises the left hand and the motion's frame follows the audio's position until stop tears the
// stream down; a worker that stops answering lets the audio run ahead of the motion into the
// underrun.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { useChromium } from "../test-support/browser";
import { RecordedAudioFile, type AnimationPort } from "../test-support/native-double";
import { openPanelStage } from "../test-support/panel-stage";
import { PATIENTLY } from "../test-support/patience";
import { leftHand } from "../test-support/stage-page";
import { RECORDED_AUDIO_SAMPLES } from "../stage/recorded-audio/reader";
import { RECORDED_AUDIO_STAGE_TEXTS } from "../stage/recorded-audio/texts";

const chromium = useChromium();
// 36.6 s, the only length the reader takes, at an RMS of about 0.35: well past the level at which
// the scripted arm is fully raised.
const CLIP = Float32Array.from({ length: RECORDED_AUDIO_SAMPLES }, (_, i) => 0.5 * Math.sin(i / 7));
const REFERENCE_FIELDS = { prompt: "", bodyStyle: "8", faceStyle: "23", seed: "-1" };
const PLAY = '[data-harness="avatar-stage-play"]';

/** Two animation frames, so that the canvas shows what the stage holds now. */
const presented = (page: Page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));

/** The panel stage with the recorded audio chosen and its first window in. */
async function recordedAudioStage(): Promise<{ page: Page; port: AnimationPort }> {
  let port!: AnimationPort;
  const page = await openPanelStage(chromium, 30_000, (double, animation) => {
    new RecordedAudioFile(double, { clip: CLIP });
    port = animation;
  });
  await page.waitForFunction(() => {
    const store = window.harness.avatarStage.core()!.stage.playback.snapshot();
    return store.source === "local-inference" && store.loaded && !store.loading;
  });
  await page.evaluate((fields) => {
    void window.harness.avatarStage.core()!.operations.selectRecordedAudio(fields);
  }, REFERENCE_FIELDS);
  await page.waitForFunction(
    () => {
      const { audioStatus, audioLive } = window.harness.avatarStage.core()!.motionState;
      return audioStatus === "inferencing" && audioLive;
    },
    undefined,
    { timeout: 20_000 },
  );
  return { page, port };
}

describe("the recorded-audio source on the stage", () => {
  it("waits for play after its first window, then moves the character with the audio as its clock", async () => {
    const { page } = await recordedAudioStage();
    const first = await page.evaluate(() => {
      const { motionState } = window.harness.avatarStage.core()!;
      return { ...motionState, audioReport: String(motionState.audioReport) };
    });
    expect(first).toMatchObject({ source: "recorded-audio-onnx", playing: false, problem: null });
    expect(first.frameCount).toBeGreaterThanOrEqual(12);
    expect(first.audioReport).toContain("生成中");
    // Each push crosses the page's routing to the double, which takes nearly as long as the 43 ms
    // of audio it carries, and on a loaded machine two or three times as long: the worker is let
    // run five seconds further ahead before play, more than the audio this test plays while the
    // worker falls behind it, so that the underrun (the next test's subject) cannot end this one.
    await page.evaluate(() => window.harness.avatarStage.core()!.stage.recordedStream!.advance(5));
    await presented(page);
    const idleHand = await leftHand(page);

    await page.click(PLAY);
    await page.waitForFunction(
      () => {
        const { stage } = window.harness.avatarStage.core()!;
        return stage.audioPlayback?.status === "playing" && stage.motionTransition === null;
      },
      undefined,
      PATIENTLY,
    );
    // The store's frame against the audio's, read on the first animation frame after the stage
    // moved the motion on: the stage takes the audio's frame on each of its frames, so it may
    // trail by what played since, but never by more than two frames.
    const gaps: number[] = [];
    for (let sample = 0; sample < 8; sample += 1) {
      gaps.push(
        await page.evaluate(async () => {
          const { stage } = window.harness.avatarStage.core()!;
          const before = stage.playback.snapshot().frameIndex;
          while (stage.playback.snapshot().frameIndex === before) {
            await new Promise(requestAnimationFrame);
          }
          return Math.floor(stage.audioPlayback!.elapsedSeconds() * 30) - stage.playback.snapshot().frameIndex;
        }),
      );
      await page.waitForTimeout(100);
    }
    expect(gaps.every((gap) => Math.abs(gap) <= 2), `audio frame minus motion frame: ${gaps.join(", ")}`).toBe(true);
    await presented(page);
    const hand = await leftHand(page);
    expect(hand.y, `raised ${JSON.stringify(hand)}, idle ${JSON.stringify(idleHand)}`).toBeLessThan(idleHand.y - 10);

    expect(await page.evaluate(() => window.harness.avatarStage.core()!.motionState)).toMatchObject({ problem: null, audioUnderrun: false, playing: true });

    await page.evaluate(() => window.harness.avatarStage.core()!.operations.stop());
    const stopped = await page.evaluate(() => {
      const { motionState, stage } = window.harness.avatarStage.core()!;
      return { ...motionState, audioPlayback: stage.audioPlayback, recordedStream: stage.recordedStream };
    });
    expect(stopped).toMatchObject({ playing: false, audioStatus: "idle", audioReport: null, audioPlayback: null, recordedStream: null });
  });

  it("ends in the underrun when the worker stops answering while the audio plays", async () => {
    const { page, port } = await recordedAudioStage();
    port.holdPoses();
    await page.click(PLAY);
    await page.waitForFunction(() => window.harness.avatarStage.core()!.motionState.audioUnderrun, undefined, PATIENTLY);
    const text = RECORDED_AUDIO_STAGE_TEXTS.underrun;
    const state = await page.evaluate(() => {
      const { motionState, stage } = window.harness.avatarStage.core()!;
      return { ...motionState, audioPlayback: stage.audioPlayback, recordedStream: stage.recordedStream };
    });
    expect(state).toMatchObject({ problem: text, audioProblem: text, audioStatus: "failed", phase: "stopped", audioPlayback: null, recordedStream: null });
    // The stream's cancel reached the worker, which answered the push it held.
    await expect.poll(() => port.heldPoseCount, PATIENTLY).toBe(0);
  });
});
