// The panel's motion sources on the character stage in Chromium (harness page, panel presentation,
// the native double's speech-animation port with its scripted poses): the controlled PCM tone
// raises the left hand through the double's pushes and a second press halts it; the recorded
// replay enters through its transition, plays and returns to idle at its end.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { useChromium } from "../test-support/browser";
import { openPanelStage } from "../test-support/panel-stage";
import { PATIENTLY } from "../test-support/patience";
import type { CanvasPixels } from "../test-support/pixels";
import { canvasPixels, leftHand } from "../test-support/stage-page";

const chromium = useChromium();

/** Two animation frames, so that the canvas shows what the stage holds now. */
const presented = (page: Page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));

/** How many pixels differ between two pictures of the canvas. */
function changed(a: CanvasPixels, b: CanvasPixels): number {
  let differing = 0;
  for (let y = 0; y < a.height; y += 1) {
    for (let x = 0; x < a.width; x += 1) {
      differing += a.at(x, y).some((value, i) => Math.abs(value - b.at(x, y)[i]!) > 8) ? 1 : 0;
    }
  }
  return differing;
}

/** The controlled PCM tone hands out a chunk every 68 ms, as fast as it plays, and its bridge
 *  fails once eight wait for the worker; each push crosses the page's routing to the double, which
 *  on a loaded machine takes longer than that. The tone here comes four times slower, so that the
 *  bridge's backlog (not these tests' subject) stays far from its limit. */
const TONE_INTERVAL_MS = 4 * 68;

/** The stage in the panel presentation once the load's own local ONNX run has landed. */
async function panelStage() {
  const page = await openPanelStage(chromium, 30_000, undefined, { toneIntervalMs: TONE_INTERVAL_MS });
  await page.waitForFunction(() => {
    const store = window.harness.avatarStage.core()!.stage.playback.snapshot();
    return store.source === "local-inference" && store.loaded && !store.loading;
  });
  expect(await page.evaluate(() => window.harness.avatarStage.core()!.motionState.playing)).toBe(false);
  return page;
}

describe("the panel's motion sources", () => {
  it("plays the controlled PCM tone through the double and halts it on the second press", async () => {
    const page = await panelStage();
    await presented(page);
    const idleHand = await leftHand(page);

    await page.evaluate(() => window.harness.avatarStage.core()!.operations.toggleControlledPcm());
    await page.waitForFunction(
      () => {
        const core = window.harness.avatarStage.core()!;
        const bridge = core.stage.pcmBridge as { snapshot(): { frames: number } } | null;
        return core.motionState.source === "playback-pcm" && core.motionState.playing && (bridge?.snapshot().frames ?? 0) >= 12;
      },
      undefined,
      { timeout: 20_000 },
    );
    await presented(page);
    const raisedHand = await leftHand(page);
    expect(raisedHand.y, `raised ${JSON.stringify(raisedHand)}, idle ${JSON.stringify(idleHand)}`).toBeLessThan(idleHand.y - 10);
    expect(await page.evaluate(() => window.harness.avatarStage.core()!.motionState.problem)).toBeNull();

    await page.evaluate(() => window.harness.avatarStage.core()!.operations.toggleControlledPcm());
    const halted = await page.evaluate(() => {
      const { motionState, stage } = window.harness.avatarStage.core()!;
      return { pcmActive: motionState.pcmActive, phase: motionState.phase, bridge: stage.pcmBridge };
    });
    expect(halted).toEqual({ pcmActive: false, phase: "stopped", bridge: null });
    // The hand comes down over the stage's next frames, which a loaded machine draws slowly.
    await expect.poll(async () => (await leftHand(page)).y, PATIENTLY).toBeGreaterThan(raisedHand.y + 10);
  });

  it("plays the recorded replay through the entry transition and returns to idle at its end", async () => {
    const page = await panelStage();
    await page.evaluate(() => window.harness.avatarStage.core()!.operations.selectRecordedReplay());
    await page.waitForFunction(() => window.harness.avatarStage.core()!.stage.motionTransition?.phase === "preroll");
    await presented(page);
    const before = await canvasPixels(page);

    await page.waitForFunction(() => {
      const { stage } = window.harness.avatarStage.core()!;
      return stage.motionTransition === null && stage.replayDriver!.active && stage.playback.snapshot().phase === "playing";
    });
    await presented(page);
    const during = await canvasPixels(page);
    const hand = await leftHand(page);
    const spot = [Math.round(hand.x), Math.round(hand.y)] as const;
    const ground = before.at(0, 0);
    expect(changed(before, during)).toBeGreaterThan(50);
    expect(during.isForeground(...spot, ground), `raised hand at ${JSON.stringify(hand)}`).toBe(true);
    expect(before.isForeground(...spot, ground), "the raised hand's place in the preroll").toBe(false);

    await page.waitForFunction(
      () => {
        const { stage, motionState } = window.harness.avatarStage.core()!;
        return motionState.phase === "stopped" && stage.motionTransition === null && !stage.replayDriver!.active;
      },
      undefined,
      PATIENTLY,
    );
    await presented(page);
    expect((await canvasPixels(page)).isForeground(...spot, ground), "the raised hand's place back in idle").toBe(false);
    expect(await page.evaluate(() => window.harness.avatarStage.core()!.motionState.source)).toBe("recorded-replay");
  });
});
