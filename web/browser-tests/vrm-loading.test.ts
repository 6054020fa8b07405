// The model loader in Chromium under the release policy, on the harness page's stage mount: the
// textured generated model is read over the bridge, rendered, and disposed, and nothing of it (GPU
// objects, its image bitmap, its blob URLs) is left afterwards; a load cancelled while its image
// is being made leaves nothing either.
import { createHash } from "node:crypto";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { catalogEntry } from "../test-support/avatar-catalog";
import { useChromium } from "../test-support/browser";
import { generatedFile } from "../test-support/generated-vrm";
import { bytes, useNativeDouble } from "../test-support/native-double";
import { readPixels } from "../test-support/pixels";

const chromium = useChromium();

const BLACK = [0, 0, 0] as const;

/** The stage page with the textured model behind `avatar_read`; answers the page and the entry. */
async function openStage() {
  const file = generatedFile("veltaro-textured.vrm");
  const sha256 = createHash("sha256").update(new Uint8Array(file)).digest("hex");
  const double = useNativeDouble().on("avatar_read", bytes(file));
  const { page } = await chromium.open({ double, path: "/#stage" });
  return { page, entry: catalogEntry("veltaro-textured", 1, file.byteLength, sha256) };
}

/** The stage's view with its camera on the model's triangle. Answers the renderer's memory counts
 *  before any model: after a frame with a lit standard material, since the renderer keeps a
 *  lookup texture of its own for such materials from their first draw. */
function buildView(page: Page) {
  return page.evaluate(() => {
    const { three: THREE, createView, kept } = window.harness.stage;
    const { renderer, scene, camera } = createView();
    camera.position.set(0, 1.1, 0.8);
    camera.lookAt(0, 1.1, 0);
    const warmUp = new THREE.Mesh(new THREE.PlaneGeometry(), new THREE.MeshStandardMaterial());
    warmUp.position.set(0, 1.1, 0);
    scene.add(warmUp);
    renderer.render(scene, camera);
    scene.remove(warmUp);
    warmUp.geometry.dispose();
    warmUp.material.dispose();
    renderer.render(scene, camera);
    Object.assign(kept, { renderer, scene, camera });
    return { ...renderer.info.memory };
  });
}

describe("loading a textured model", () => {
  it("renders it, and its disposal brings back the memory counts and leaves no bitmap or URL", async () => {
    const { page, entry } = await openStage();
    const baseline = await buildView(page);

    const loaded = await page.evaluate(async (entry) => {
      const { loadVrm, readModel, kept } = window.harness.stage;
      const { renderer, scene, camera } = kept as any;
      const { bytes, profile } = await readModel(entry);
      const model = await loadVrm(bytes, profile);
      scene.add(model.vrm.scene);
      renderer.render(scene, camera);
      let bitmap: ImageBitmap | undefined;
      model.vrm.scene.traverse((node: any) => {
        bitmap ??= node.material?.map?.image;
      });
      Object.assign(kept, { model, bitmap });
      return {
        metaVersion: model.vrm.meta.metaVersion,
        isBitmap: bitmap instanceof ImageBitmap,
        bitmapWidth: bitmap?.width,
        memory: { ...renderer.info.memory },
      };
    }, entry);
    expect(loaded).toMatchObject({ metaVersion: "1", isBitmap: true, bitmapWidth: 4 });
    expect(loaded.memory.geometries).toBeGreaterThan(baseline.geometries);
    expect(loaded.memory.textures).toBeGreaterThan(baseline.textures);

    // The frame shows the triangle in the texture's warm colours.
    const pixels = await readPixels(page, page.locator("[data-stage-viewport] canvas"));
    const box = pixels.boundingBox(BLACK);
    expect(box).not.toBeNull();
    const [red, , blue] = pixels.meanColour(box!, BLACK);
    expect(red).toBeGreaterThan(blue + 60);

    const after = await page.evaluate(() => {
      const { urls, kept } = window.harness.stage;
      const { renderer, scene, camera, model, bitmap } = kept as any;
      scene.remove(model.vrm.scene);
      model.dispose();
      renderer.render(scene, camera);
      return {
        memory: { ...renderer.info.memory },
        bitmapWidth: (bitmap as ImageBitmap).width,
        created: [...urls.created],
        revoked: [...urls.revoked],
      };
    });
    expect(after.memory).toEqual(baseline);
    expect(after.bitmapWidth).toBe(0);
    expect(after.created).toHaveLength(1);
    expect(after.revoked).toEqual(expect.arrayContaining(after.created));
  });

  it("cancelled at its first blob URL, fails with vrm_cancelled and leaves nothing behind", async () => {
    const { page, entry } = await openStage();
    const baseline = await buildView(page);

    const failure = await page.evaluate(async (entry) => {
      const { loadVrm, readModel, urls, describeLoadError } = window.harness.stage;
      const { bytes, profile } = await readModel(entry);
      const controller = new AbortController();
      urls.onCreate = () => controller.abort();
      try {
        await loadVrm(bytes, profile, controller.signal);
        return null;
      } catch (error) {
        return { name: (error as Error).name, code: (error as { code?: string }).code, text: describeLoadError(error) };
      }
    }, entry);
    expect(failure).toEqual({ name: "VrmLoadError", code: "vrm_cancelled", text: "加载已取消。" });

    // The parse runs on after the load settled; whatever it still makes is released on sight.
    const urlsLeft = () =>
      page.evaluate(() => {
        const { created, revoked } = window.harness.stage.urls;
        return { created: created.length, unrevoked: created.filter((url) => !revoked.includes(url)) };
      });
    await expect.poll(urlsLeft, { timeout: 20_000 }).toEqual({ created: 1, unrevoked: [] });
    const memory = await page.evaluate(() => {
      const { renderer, scene, camera } = window.harness.stage.kept as any;
      renderer.render(scene, camera);
      return { ...renderer.info.memory };
    });
    expect(memory).toEqual(baseline);
  });
});
