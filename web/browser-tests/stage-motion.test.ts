// Motions on the character stage in Chromium (harness page, stage presentation): a recorded replay
// started through the entry transition shows on the canvas, its face frames move the face, and
// the source display draws the skeleton overlay instead of the model.
import type { Page } from "playwright-core";
import { Quaternion } from "three";
import { describe, expect, it } from "vitest";
import { FACE_VALUES } from "../clients/animation/formats";
import { useChromium } from "../test-support/browser";
import { useNativeDouble } from "../test-support/native-double";
import { AvatarStageModel } from "../test-support/native-double/avatar-stage";
import type { CanvasPixels, Rgb } from "../test-support/pixels";
import { restProfileBody, setRotation } from "../test-support/reference-model";
import { canvasPixels, leftHand } from "../test-support/stage-page";
import { FACE_CHANNELS } from "../stage/skeleton/source-skeleton";

const chromium = useChromium();
const STATUS = '[role="status"]';
const LEFT_UPPER_ARM = 11;
const JAW_OPEN = FACE_CHANNELS.indexOf("jawOpen");
const FRAMES = 900;
const OVERLAY: Rgb = [0x2a, 0x7f, 0xff];

async function openStage() {
  const double = useNativeDouble();
  new AvatarStageModel(double);
  const { page } = await chromium.open({ double, path: "/#avatar-stage" });
  await page.waitForSelector(`${STATUS}[data-state="ready"]`, { timeout: 30_000 });
  return page;
}

function replay(page: Page, body: Float32Array, jaw: number | null) {
  const face = jaw === null ? null : Array.from({ length: FRAMES * FACE_VALUES }, (_, i) => (i % FACE_VALUES === JAW_OPEN ? jaw : 0));
  return page.evaluate(([body, face]) => window.harness.avatarStage.playReplay(body, face), [Array.from(body), face] as const);
}

/** Waits until the entry transition is over and the replay plays. */
function settled(page: Page) {
  return page.waitForFunction(() => {
    const stage = window.harness.avatarStage.core()!.stage;
    return stage.motionTransition === null && stage.playback.snapshot().phase === "playing" && stage.playback.snapshot().elapsed > 0.3;
  });
}

const near = (a: Rgb, b: Rgb, tolerance: number) => a.every((value, i) => Math.abs(value - b[i]!) <= tolerance);

/** Counts the foreground pixels of the overlay's colour, and those of a colour that is no blend
 *  of the overlay's with the background (antialiased edges are such blends). */
function colours(pixels: CanvasPixels, ground: Rgb) {
  const towards = OVERLAY.map((value, i) => value - ground[i]!);
  const length2 = towards.reduce((sum, d) => sum + d * d, 0);
  let overlay = 0;
  let other = 0;
  for (let y = 0; y < pixels.height; y += 1) {
    for (let x = 0; x < pixels.width; x += 1) {
      if (!pixels.isForeground(x, y, ground)) {
        continue;
      }
      const pixel = pixels.at(x, y);
      const k = pixel.reduce((sum, value, i) => sum + (value - ground[i]!) * towards[i]!, 0) / length2;
      const blend = ground.map((value, i) => value + k * towards[i]!) as unknown as Rgb;
      if (near(pixel, OVERLAY, 24)) {
        overlay += 1;
      } else if (!near(pixel, blend, 24)) {
        other += 1;
      }
    }
  }
  return { overlay, other };
}

describe("motions on the character stage", () => {
  it("shows a raised-left-arm replay on the canvas after the entry transition", async () => {
    const page = await openStage();
    const body = restProfileBody(FRAMES);
    const raised = new Quaternion().setFromAxisAngle({ x: 0, y: 0, z: 1 } as never, -Math.PI / 2);
    for (let frame = 0; frame < FRAMES; frame += 1) {
      setRotation(body, frame, LEFT_UPPER_ARM, raised);
    }
    await replay(page, body, null);
    await settled(page);
    const hand = await leftHand(page);
    const before = await canvasPixels(page);
    const ground = before.at(0, 0);
    expect(before.isForeground(Math.round(hand.x), Math.round(hand.y), ground), `hand at ${JSON.stringify(hand)}`).toBe(true);
    await page.evaluate(() => window.harness.avatarStage.core()!.halt());
    await page.waitForFunction(() => window.harness.avatarStage.core()!.stage.idlePlayer!.time > 0 && !window.harness.avatarStage.core()!.stage.replayDriver!.active);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    const idle = await canvasPixels(page);
    expect(idle.isForeground(Math.round(hand.x), Math.round(hand.y), ground), "the raised hand's place while idling").toBe(false);
  });

  it("opens the jaw with a face frame of jawOpen 1 under face focus", async () => {
    const page = await openStage();
    await page.evaluate(() => {
      window.harness.avatarStage.core()!.stage.faceFocus = true;
    });
    const shots: CanvasPixels[] = [];
    for (const jaw of [0, 1]) {
      await replay(page, restProfileBody(FRAMES), jaw);
      await settled(page);
      shots.push(await canvasPixels(page));
    }
    const [closed, open] = shots as [CanvasPixels, CanvasPixels];
    let differing = 0;
    for (let y = 0; y < closed.height; y += 1) {
      for (let x = 0; x < closed.width; x += 1) {
        differing += near(closed.at(x, y), open.at(x, y), 8) ? 0 : 1;
      }
    }
    expect(differing).toBeGreaterThan(50);
  });

  it("draws the skeleton overlay and no model in the source display", async () => {
    const page = await openStage();
    const ground = (await canvasPixels(page)).at(0, 0);
    await page.evaluate(() => {
      const core = window.harness.avatarStage.core()!;
      core.stage.display = "source";
      core.stage.playback.play();
    });
    await page.waitForFunction(() => window.harness.avatarStage.core()!.stage.sourceLines!.object.visible);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    const { overlay, other } = colours(await canvasPixels(page), ground);
    expect(overlay).toBeGreaterThan(30);
    expect(other, `${other} pixels of another colour`).toBeLessThan(10);
  });
});
