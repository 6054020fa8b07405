// Live speech motion on the character stage in Chromium (harness page, stage presentation, the
// native double with its scripted poses): a tone fed through the pose feed raises the character's
// left hand through the stage's live motion handle and the character walks back into idle through
// the tail; the real answer playback drives the same handle with its audio clock; a model without
// the replay driver refuses live motion; and the wiring report's toggle plays the synthetic motion.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { useChromium } from "../test-support/browser";
import { AnimationPort, useNativeDouble } from "../test-support/native-double";
import { AvatarStageModel, type StageModelId } from "../test-support/native-double/avatar-stage";
import { PATIENTLY } from "../test-support/patience";
import type { CanvasPixels } from "../test-support/pixels";
import { canvasPixels, leftHand as drawnLeftHand } from "../test-support/stage-page";

// A fresh AudioContext would start suspended without a user gesture.
const chromium = useChromium(["--autoplay-policy=no-user-gesture-required"]);
const STATUS = '[role="status"]';

async function openStage(model: StageModelId) {
  const double = useNativeDouble();
  const pack = new AvatarStageModel(double);
  pack.defaultAssetId = model;
  new AnimationPort(double, { poses: "scripted" });
  const { page } = await chromium.open({ double, path: "/#avatar-stage" });
  await page.waitForSelector(`${STATUS}[data-state="ready"]`, { timeout: 30_000 });
  await page.waitForFunction(() => window.harness.avatarStage.liveStage !== null);
  return { page, double };
}

/** Where the left hand is drawn now, on whole canvas pixels. */
async function leftHand(page: Page): Promise<{ x: number; y: number }> {
  const { x, y } = await drawnLeftHand(page);
  return { x: Math.round(x), y: Math.round(y) };
}

/** Two animation frames, so that the canvas shows what the stage holds now. */
const presented = (page: Page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));

/** Waits until the tail and the blend-out after it are over and the character idles again. */
function backInIdle(page: Page) {
  return page.waitForFunction(
    () => {
      const stage = window.harness.avatarStage.core()!.stage;
      return stage.sourceTail === null && stage.motionTransition === null && !stage.replayDriver!.active;
    },
    undefined,
    { timeout: 20_000 },
  );
}

describe("live speech motion on the stage", () => {
  it("raises the left hand while a tone plays through the pose feed, then walks back into idle through the tail", async () => {
    const { page, double } = await openStage("ivra");
    const idleHand = await leftHand(page);
    const started = await page.evaluate(async () => {
      const { avatarStage, animation, stage: kept } = window.harness;
      const live = avatarStage.liveStage!;
      if (!(await live.begin())) {
        return { begun: false, history: false };
      }
      const history = live.initialHistory!();
      const failures: string[] = [];
      const feed = new animation.PoseFeed(animation.pcmClient(), {
        onPose: (batch) => void (live.pose(batch) || failures.push("pose")),
        onError: (code) => failures.push(code),
      });
      await feed.start(24000, animation.generationConfig, history, "realtime");
      const total = 72000;
      const tone = Float32Array.from({ length: total }, (_, i) => 0.3 * Math.sin((2 * Math.PI * 220 * i) / 24000));
      // The play position follows the clock from now; the feed stays half a second ahead of it.
      const progress = { played: 0, failures };
      kept.kept.progress = progress;
      kept.kept.run = (async () => {
        const from = performance.now();
        let fed = 0;
        for (;;) {
          const played = Math.min(total, Math.floor((performance.now() - from) * 24));
          while (fed < Math.min(total, played + 12000)) {
            await feed.push(tone.subarray(fed, fed + 1024), fed);
            fed += 1024;
          }
          if (!live.audioFrame(played, 24000)) {
            failures.push("audioFrame");
          }
          progress.played = played;
          if (played >= total) {
            break;
          }
          await new Promise((done) => setTimeout(done, 30));
        }
        await feed.drain();
        const request = live.prepareTail!();
        if (request === null) {
          failures.push("no tail");
          return;
        }
        if (!request.commit(await feed.sourceTail(request.source, request.target))) {
          failures.push("tail refused");
        } else if (avatarStage.core()!.stage.sourceTail === null) {
          failures.push("no tail running");
        }
        await feed.finish();
      })();
      return { begun: true, history: history !== null };
    });
    expect(started).toEqual({ begun: true, history: true });

    await page.waitForFunction(() => {
      const progress = window.harness.stage.kept.progress as { played: number };
      const stage = window.harness.avatarStage.core()!.stage;
      return progress.played >= 36000 && stage.motionTransition === null && stage.replayDriver!.active;
    }, undefined, { timeout: 20_000 });
    await presented(page);
    const raisedHand = await leftHand(page);
    const raised = await canvasPixels(page);
    const ground = raised.at(0, 0);
    expect(raisedHand.y, `raised ${JSON.stringify(raisedHand)}, idle ${JSON.stringify(idleHand)}`).toBeLessThan(idleHand.y - 10);
    expect(raised.isForeground(raisedHand.x, raisedHand.y, ground)).toBe(true);

    await page.evaluate(() => window.harness.stage.kept.run);
    expect(await page.evaluate(() => (window.harness.stage.kept.progress as { failures: string[] }).failures)).toEqual([]);
    await backInIdle(page);
    await presented(page);
    const idle = await canvasPixels(page);
    expect(idle.isForeground(raisedHand.x, raisedHand.y, ground), "the raised hand's place once idle again").toBe(false);
    expect(double.callsOf("animation_pcm_source_tail")).toHaveLength(1);
    const [start] = double.callsOf("animation_pcm_start");
    expect((start?.args as { initialHistory: { source: number[] } }).initialHistory.source).toHaveLength(2135);
  });

  it("follows the answer playback's clock and ends the answer with the tail committed", async () => {
    const { page, double } = await openStage("ivra");
    const outcome = await page.evaluate(async () => {
      const { avatarStage, answerPlayback } = window.harness;
      const live = avatarStage.liveStage!;
      const stage = avatarStage.core()!.stage;
      // At each play position the playback reports, the frame the stage's clock puts the motion on
      // against the frame of the audio played; and each animation frame, whether the motion ran
      // ahead of the stage's clock.
      const clockGaps: number[] = [];
      let ahead = 0;
      const clockFrame = () => Math.floor(stage.liveMotionAudioSeconds * 30) + stage.liveMotionFrameBase;
      const playback = answerPlayback({
        ...live,
        audioFrame(sampleOffset, sampleRate) {
          const taken = live.audioFrame(sampleOffset, sampleRate);
          const played = playback.playedMilliseconds();
          if (taken && played > 0) {
            clockGaps.push(clockFrame() - Math.floor(played * 0.03));
          }
          return taken;
        },
      });
      const failures: string[] = [];
      playback.onFailure((cause) => failures.push(cause));
      let watching = true;
      const watch = () => {
        const store = stage.playback.snapshot();
        if (store.phase === "playing" && store.frameIndex + stage.liveMotionFrameBase > clockFrame()) {
          ahead += 1;
        }
        if (watching) {
          requestAnimationFrame(watch);
        }
      };
      requestAnimationFrame(watch);
      await playback.unlock();
      // A warm worker: the motion follows the whole answer from its first sample. A worker that
      // starts late joins at the play position of that moment, and the stage's clock counts from
      // there, which these gaps against the whole answer's play position would not allow for.
      await playback.prepare();
      await playback.whenStarted();
      await playback.begin("resp_1");
      const tone = Float32Array.from({ length: 72000 }, (_, i) => 0.3 * Math.sin((2 * Math.PI * 220 * i) / 24000));
      for (let k = 0; k < 6; k += 1) {
        await playback.waitForCapacity(12000);
        await playback.accept({ responseId: "resp_1", sampleOffset: k * 12000, samples: tone.slice(k * 12000, (k + 1) * 12000) });
      }
      await playback.end();
      watching = false;
      return {
        failures,
        clockGaps,
        ahead,
        tail: stage.sourceTail !== null,
        lastFrame: stage.playback.snapshot().frameIndex,
        played: playback.playedMilliseconds(),
      };
    });
    expect(outcome.failures).toEqual([]);
    expect(outcome.played).toBe(3000);
    // The stage places the motion at the end of the 1024-sample block being played: one or two
    // frames past the audio.
    expect(outcome.clockGaps.length).toBeGreaterThan(20);
    expect(outcome.clockGaps.filter((gap) => gap < 0 || gap > 2), JSON.stringify(outcome.clockGaps)).toEqual([]);
    expect(outcome.ahead).toBe(0);
    // The motion went through the answer's 90 frames before the tail took over (the last frame
    // step before it may lag the audio on a loaded machine).
    expect(outcome.lastFrame).toBeGreaterThanOrEqual(60);
    expect(outcome.tail).toBe(true);
    expect(double.callsOf("animation_pcm_source_tail")).toHaveLength(1);
    expect(double.callsOf("recorded_history_read")).toHaveLength(0);
    await backInIdle(page);
  });

  it("refuses live motion on a model without the replay driver: the playback fails with direct_avatar_unavailable", async () => {
    const { page } = await openStage("ivra-twin");
    const outcome = await page.evaluate(async () => {
      const live = window.harness.avatarStage.liveStage!;
      const begun = await live.begin();
      const playback = window.harness.answerPlayback(live);
      const failures: string[] = [];
      playback.onFailure((cause) => failures.push(cause));
      await playback.unlock();
      const refusal = await playback.begin("resp_1").then(
        () => null,
        (error: Error) => error.message,
      );
      return { begun, refusal, failures };
    });
    expect(outcome).toEqual({ begun: false, refusal: "direct_avatar_unavailable", failures: ["direct_avatar_unavailable"] });
  });

  // The basic humanoid's only mesh is a triangle bound to no bone: its bones move with the motion
  // but nothing drawn of the model does, so the pixels are watched in the source display, where
  // the skeleton overlay draws the same frames.
  it("plays the synthetic motion on the basic humanoid through the wiring toggle, and stops it", async () => {
    const { page, double } = await openStage("veltaro-basic");
    const toggle = () => page.evaluate(() => window.harness.avatarStage.wiring.at(-1)!.toggle());
    const spine = () =>
      page.evaluate(() => window.harness.avatarStage.core()!.stage.loaded!.vrm.humanoid.getRawBoneNode("spine")!.quaternion.toArray());
    /** Waits until the stage's frame clock has ticked ten more times (a third of a second of its
     *  frames), however slowly a loaded machine draws them. */
    const tenTicks = async () => {
      const ticks = () => double.callsOf("avatar_frame_next").length;
      const from = ticks();
      await expect.poll(ticks, PATIENTLY).toBeGreaterThanOrEqual(from + 10);
      await presented(page);
    };
    const twoShots = async (): Promise<[CanvasPixels, CanvasPixels]> => {
      const first = await canvasPixels(page);
      await tenTicks();
      return [first, await canvasPixels(page)];
    };
    const differing = ([a, b]: [CanvasPixels, CanvasPixels]) => {
      let count = 0;
      for (let y = 0; y < a.height; y += 1) {
        for (let x = 0; x < a.width; x += 1) {
          count += a.at(x, y).some((value, i) => Math.abs(value - b.at(x, y)[i]!) > 8) ? 1 : 0;
        }
      }
      return count;
    };

    await toggle();
    await page.waitForFunction(() => window.harness.avatarStage.wiring.at(-1)?.playing === true);
    const before = await spine();
    // The motion moves the spine on the stage's next frame, which a loaded machine may draw late.
    await expect.poll(spine, PATIENTLY).not.toEqual(before);
    await page.evaluate(() => {
      window.harness.avatarStage.core()!.stage.display = "source";
    });
    await page.waitForFunction(() => window.harness.avatarStage.core()!.stage.sourceLines!.object.visible);
    expect(differing(await twoShots())).toBeGreaterThan(20);

    await toggle();
    await page.waitForFunction(() => window.harness.avatarStage.wiring.at(-1)?.playing === false);
    await presented(page);
    expect(differing(await twoShots())).toBe(0);
    const stopped = await spine();
    await tenTicks();
    expect(await spine()).toEqual(stopped);
    expect(await page.evaluate(() => window.harness.avatarStage.wiring.map((report) => report?.playing))).toEqual([false, true, false]);
  });
});
