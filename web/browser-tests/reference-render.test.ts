// The reference character in Chromium on the harness page's stage mount, read over the bridge
// against the pinned digest and drawn with the stage's lights and body framing after one VRM
// update: it stands centred, in its T pose, arms out to both hands. The screenshot is attached for
// a person to look at.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { catalogEntry } from "../test-support/avatar-catalog";
import { useChromium } from "../test-support/browser";
import { WEB_DIR } from "../test-support/builds";
import { generatedFile } from "../test-support/generated-vrm";
import { bytes, useNativeDouble } from "../test-support/native-double";
import { readPixels } from "../test-support/pixels";
import { PINNED_REFERENCE_DIGEST } from "../stage/reference/pinned-digest";

const chromium = useChromium();

const SCREENSHOTS = join(WEB_DIR, "test-results", "screenshots");
const BLACK = [0, 0, 0] as const;

describe("the reference character on the stage", () => {
  it("stands centred with its arms out to both hands", async ({ annotate }) => {
    const file = generatedFile("ivra.vrm");
    const double = useNativeDouble().on("avatar_read", bytes(file));
    const { page } = await chromium.open({ double, path: "/#stage" });
    await page.evaluate(() => window.harness.setProps({ width: 400, height: 400 }));

    const view = await page.evaluate(async (entry) => {
      const { three: THREE, createView, loadVrm, readModel, kept } = window.harness.stage;
      const { renderer, scene, camera } = createView();
      const { x: width, y: height } = renderer.getSize(new THREE.Vector2());
      const { bytes, profile } = await readModel(entry);
      const model = await loadVrm(bytes, profile);
      scene.add(model.vrm.scene);
      model.vrm.scene.updateMatrixWorld(true);
      model.vrm.update(1 / 30);

      // The stage's body framing: the whole box in view, from the front, with a tenth to spare.
      const box = new THREE.Box3().setFromObject(model.vrm.scene);
      const size = box.getSize(new THREE.Vector3());
      const target = box.getCenter(new THREE.Vector3());
      const vertical = THREE.MathUtils.degToRad(camera.fov);
      const horizontal = 2 * Math.atan(Math.tan(vertical / 2) * camera.aspect);
      const distance =
        Math.max(size.y / 2 / Math.tan(vertical / 2), Math.max(size.x, size.z) / 2 / Math.tan(horizontal / 2)) * 1.1;
      camera.position.copy(target).add(new THREE.Vector3(0, 0, distance));
      camera.lookAt(target);
      camera.near = Math.max(distance / 100, 0.01);
      camera.far = distance * 100;
      camera.updateProjectionMatrix();
      renderer.render(scene, camera);
      Object.assign(kept, { model });

      const onCanvas = (name: string) => {
        const p = model.vrm.scene.getObjectByName(name)!.getWorldPosition(new THREE.Vector3()).project(camera);
        return { x: ((p.x + 1) / 2) * width, y: ((1 - p.y) / 2) * height };
      };
      return {
        width,
        metaVersion: model.vrm.meta.metaVersion,
        shoulders: [onCanvas("Shoulder_L"), onCanvas("Shoulder_R")],
        wrists: [onCanvas("Wrist_L"), onCanvas("Wrist_R")],
      };
    }, catalogEntry("ivra", 1, file.byteLength, PINNED_REFERENCE_DIGEST));
    expect(view.metaVersion).toBe("1");

    const pixels = await readPixels(page, page.locator("[data-stage-viewport] canvas"));
    mkdirSync(SCREENSHOTS, { recursive: true });
    const path = join(SCREENSHOTS, "reference-character.png");
    writeFileSync(path, pixels.png);
    await annotate(`the reference character on the stage: ${path}`, "screenshot", { path, contentType: "image/png" });

    const silhouette = pixels.boundingBox(BLACK);
    expect(silhouette).not.toBeNull();
    // The whole model in view: nothing touches the picture's edges.
    const { x, y, width, height } = silhouette!;
    expect([x > 0, y > 0, x + width < pixels.width, y + height < pixels.height]).toEqual([true, true, true, true]);
    expect(Math.abs(x + width / 2 - view.width / 2)).toBeLessThanOrEqual(2);

    // In the T pose the arms run level with the shoulders: the row through them reaches past both
    // wrists (the model's left hand is on the right of the picture).
    const [left, right] = view.shoulders;
    expect(Math.abs(left!.y - right!.y)).toBeLessThan(1);
    const row = Math.round(left!.y);
    const span = pixels.boundingBox(BLACK, 8, { x: 0, y: row - 1, width: pixels.width, height: 3 });
    const wristXs = view.wrists.map((wrist) => wrist.x);
    expect(span).not.toBeNull();
    expect(span!.x).toBeLessThanOrEqual(Math.min(...wristXs));
    expect(span!.x + span!.width).toBeGreaterThanOrEqual(Math.max(...wristXs));
    expect(Math.max(...wristXs) - Math.min(...wristXs)).toBeGreaterThan(view.width / 3);
  });
});
