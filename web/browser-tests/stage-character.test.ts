// The character stage in Chromium on the harness page (stage presentation, controls hidden), its
// bridge routed to the native double serving the generated models and keeping the frame clock:
// the idling reference character drawn and framed, portrait framing, the two basic characters (VRM
// 1.0 and 0.x) both drawn facing the camera, the frame clock's failure and release, and the window
// clock outside the shell.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { useChromium } from "../test-support/browser";
import { useNativeDouble } from "../test-support/native-double";
import { AvatarStageModel, type StageModelId } from "../test-support/native-double/avatar-stage";
import { PATIENTLY } from "../test-support/patience";
import { readPixels, type CanvasPixels, type Rgb } from "../test-support/pixels";

const chromium = useChromium();

const FATAL_TEXT = "角色画面更新失败，请重新打开此页面。";
const STATUS = '[role="status"]';

async function openStage({ model, ...options }: { shellMarker?: boolean; model?: StageModelId } = {}) {
  const double = useNativeDouble();
  const pack = new AvatarStageModel(double);
  pack.defaultAssetId = model ?? pack.defaultAssetId;
  const { page } = await chromium.open({ double, path: "/#avatar-stage", ...options });
  await page.waitForSelector(`${STATUS}[data-state="ready"]`, { timeout: 30_000 });
  return { double, pack, page };
}

/** Waits until the stage has drawn `count` more paced frames. */
async function framesPass(page: Page, count = 5) {
  await page.evaluate(
    (count) =>
      new Promise<void>((done) => {
        const start = window.harness.avatarStage.core()!.stage.idlePlayer!.time;
        let seen = 0;
        const check = () => {
          seen += window.harness.avatarStage.core()!.stage.idlePlayer!.time !== start ? 1 : 0;
          if (seen >= count) {
            done();
          } else {
            requestAnimationFrame(check);
          }
        };
        requestAnimationFrame(check);
      }),
    count,
  );
}

interface Projected {
  readonly width: number;
  readonly height: number;
  readonly hands: { x: number; y: number }[];
  readonly tPoseHands: { x: number; y: number }[];
  readonly head: { x: number; y: number };
  readonly feet: { x: number; y: number }[];
}

/** World points of the model projected through the stage's camera into canvas pixels: the hand
 *  bones now, where they are in the T pose, the head and the feet. */
function project(page: Page): Promise<Projected> {
  return page.evaluate(() => {
    const { three: THREE, core } = window.harness.avatarStage;
    const stage = core()!.stage;
    const vrm = stage.loaded!.vrm;
    const canvas = document.querySelector("[data-stage-canvas] canvas") as HTMLCanvasElement;
    const { width, height } = canvas.getBoundingClientRect();
    const at = (bone: Parameters<typeof vrm.humanoid.getRawBoneNode>[0]) => {
      const p = vrm.humanoid.getRawBoneNode(bone)!.getWorldPosition(new THREE.Vector3()).project(stage.camera);
      return { x: ((p.x + 1) / 2) * width, y: ((1 - p.y) / 2) * height };
    };
    const hands = [at("leftHand"), at("rightHand")];
    const head = at("head");
    const feet = [at("leftFoot"), at("rightFoot")];
    // The T pose is the rig's rest: taken and given back within this task, so no frame sees it.
    const saved: [import("three").Object3D, number[]][] = [];
    vrm.scene.traverse((node) => saved.push([node, [...node.position.toArray(), ...node.quaternion.toArray(), ...node.scale.toArray()]]));
    vrm.humanoid.resetRawPose();
    vrm.scene.updateMatrixWorld(true);
    const tPoseHands = [at("leftHand"), at("rightHand")];
    for (const [node, values] of saved) {
      node.position.fromArray(values, 0);
      node.quaternion.fromArray(values, 3);
      node.scale.fromArray(values, 7);
    }
    vrm.scene.updateMatrixWorld(true);
    return { width, height, hands, tPoseHands, head, feet };
  });
}

const canvasPixels = (page: Page) => readPixels(page, page.locator("[data-stage-canvas] canvas"));

/** Whether any pixel within 2 of `point` differs from `ground`. */
function nearForeground(pixels: CanvasPixels, point: { x: number; y: number }, ground: Rgb): boolean {
  for (let dy = -2; dy <= 2; dy += 1) {
    for (let dx = -2; dx <= 2; dx += 1) {
      const x = Math.round(point.x) + dx;
      const y = Math.round(point.y) + dy;
      if (x >= 0 && y >= 0 && x < pixels.width && y < pixels.height && pixels.isForeground(x, y, ground)) {
        return true;
      }
    }
  }
  return false;
}

/** The width of the run of foreground pixels through `point`'s row that holds `point`. */
function runWidth(pixels: CanvasPixels, point: { x: number; y: number }, ground: Rgb): number {
  const y = Math.round(point.y);
  let left = Math.round(point.x);
  let right = left;
  while (left > 0 && pixels.isForeground(left - 1, y, ground)) {
    left -= 1;
  }
  while (right < pixels.width - 1 && pixels.isForeground(right + 1, y, ground)) {
    right += 1;
  }
  return right - left + 1;
}

describe("the character stage", () => {
  it("shows the idling reference character, paced by the frame clock, and frames it in portrait", async () => {
    const { page, double } = await openStage();
    await framesPass(page);
    const record = await page.evaluate(() => ({
      views: window.harness.avatarStage.views,
      ready: window.harness.avatarStage.ready,
      status: document.querySelector('[role="status"]')!.getAttribute("aria-live"),
    }));
    expect(record.views.at(-1)).toBe("ready");
    expect(record.views.lastIndexOf("loading")).toBe(record.views.length - 2);
    expect(record.ready.at(-1)).toBe(true);
    expect(record.status).toBe("polite");
    expect(double.callsOf("avatar_frame_next").length).toBeGreaterThanOrEqual(5);

    const full = await project(page);
    const pixels = await canvasPixels(page);
    const ground = pixels.at(0, 0);
    const silhouette = pixels.boundingBox(ground);
    expect(silhouette).not.toBeNull();
    const { x, y, width, height } = silhouette!;
    expect([x > 0, y > 0, x + width < pixels.width, y + height < pixels.height]).toEqual([true, true, true, true]);
    // The idle clip is on the character: its hands are where the bones put them, and the places
    // of the T pose's hands are empty.
    for (const hand of full.hands) {
      expect(nearForeground(pixels, hand, ground), `hand at ${JSON.stringify(hand)}`).toBe(true);
    }
    for (const hand of full.tPoseHands) {
      expect(pixels.isForeground(Math.round(hand.x), Math.round(hand.y), ground), `T-pose hand at ${JSON.stringify(hand)}`).toBe(false);
    }
    const fullHead = runWidth(pixels, full.head, ground);

    await page.evaluate(() => window.harness.setProps({ framing: "portrait" }));
    await framesPass(page, 2);
    const portrait = await project(page);
    const portraitPixels = await canvasPixels(page);
    for (const foot of portrait.feet) {
      expect(foot.y).toBeGreaterThan(portrait.height);
    }
    expect(runWidth(portraitPixels, portrait.head, ground)).toBeGreaterThanOrEqual(1.4 * fullHead);
  });

  // The two files carry the same triangle, the 0.x one written as a 0.x exporter writes it (facing
  // -Z) and turned by the stage to face the camera. A mesh that ends up facing away is culled and
  // leaves the canvas empty, so each must draw, and about as much as the other.
  it("draws both basic characters, the VRM 0.x one as much as the 1.0 one", async () => {
    const drawn: Partial<Record<StageModelId, number>> = {};
    for (const model of ["veltaro-basic", "veltaro-basic-v0"] as const) {
      const { page, double } = await openStage({ model });
      // A basic character has no idle clip to watch; the frame clock's ticks pace its frames.
      const ticks = double.callsOf("avatar_frame_next").length;
      await expect
        .poll(() => double.callsOf("avatar_frame_next").length, { timeout: 30_000 })
        .toBeGreaterThanOrEqual(ticks + 5);
      const pixels = await canvasPixels(page);
      drawn[model] = pixels.count(pixels.at(0, 0));
    }
    const { "veltaro-basic": basic = 0, "veltaro-basic-v0": v0 = 0 } = drawn;
    const seen = JSON.stringify(drawn);
    expect(basic, seen).toBeGreaterThan(0);
    expect(Math.abs(v0 - basic) / basic, seen).toBeLessThanOrEqual(0.1);
  });

  it("ends fatally on a skipped sequence, closing the clock's owner once", async () => {
    const { page, double, pack } = await openStage();
    pack.skipSequence = true;
    await page.waitForSelector(`${STATUS}[data-state="fatal"]`);
    expect(await page.textContent(STATUS)).toBe(FATAL_TEXT);
    await expect.poll(() => double.callsOf("avatar_frame_close").length, PATIENTLY).toBe(1);
    expect(await page.locator("[data-stage-canvas] canvas").count()).toBe(0);
    expect(await page.evaluate(() => window.harness.avatarStage.ready.at(-1))).toBe(false);
  });

  it("resolves its release only after the clock's owner is closed", async () => {
    const { page, double } = await openStage();
    const closes = double.hold("avatar_frame_close");
    await page.evaluate(() => void window.harness.avatarStage.release());
    await closes.until(1);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect(await page.evaluate(() => window.harness.avatarStage.released)).toBe(false);
    closes.release({ kind: "value", value: null });
    await page.waitForFunction(() => window.harness.avatarStage.released);
    expect(double.callsOf("avatar_frame_close")).toHaveLength(1);
  });

  it("paces by the window's frames outside the shell, sending no frame command", async () => {
    const { page, double } = await openStage({ shellMarker: false });
    await framesPass(page);
    const pixels = await canvasPixels(page);
    expect(pixels.boundingBox(pixels.at(0, 0))).not.toBeNull();
    expect(double.calls.filter((call) => call.command.startsWith("avatar_frame_"))).toEqual([]);
  });
});
