// What the browser tests read of the harness page's character stage ("#avatar-stage"): its canvas's
// pixels, and where a bone of the model is drawn on it.
import type { Page } from "playwright-core";
import { readPixels } from "./pixels";

const CANVAS = "[data-stage-canvas] canvas";

/** The stage canvas's pixels now. */
export const canvasPixels = (page: Page) => readPixels(page, page.locator(CANVAS));

/** Where the model's raw left hand bone is drawn now, in canvas pixels. */
export function leftHand(page: Page): Promise<{ x: number; y: number }> {
  return page.evaluate((selector) => {
    const { three: THREE, core } = window.harness.avatarStage;
    const stage = core()!.stage;
    const canvas = document.querySelector(selector) as HTMLCanvasElement;
    const { width, height } = canvas.getBoundingClientRect();
    const p = stage.loaded!.vrm.humanoid.getRawBoneNode("leftHand")!.getWorldPosition(new THREE.Vector3()).project(stage.camera);
    return { x: ((p.x + 1) / 2) * width, y: ((1 - p.y) / 2) * height };
  }, CANVAS);
}
