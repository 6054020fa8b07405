// The device output's frames in Chromium: the harness page mounts the character stage in the panel
// presentation over the native double. Its offscreen frame source renders the character on the
// output's ground whatever the main view shows, leaves the main render as it found it, encodes
// with Chromium's JPEG encoder pictures the device accepts, and refuses what it cannot serve; the
// stage's producer delivers the pictures, lowering the quality while a picture is too large.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { MAX_ENCODED_BYTES } from "../clients/device/output-format";
import { checkDeviceJpeg } from "../stage/output/device-jpeg";
import { useChromium } from "../test-support/browser";
import { WEB_DIR } from "../test-support/builds";
import { openPanelStage, slowPageClock } from "../test-support/panel-stage";
import { decodePicture, readPixels, type CanvasPixels, type Rgb } from "../test-support/pixels";

const chromium = useChromium();
const GROUND: Rgb = [0xf5, 0xf4, 0xef];
const OVERLAY: Rgb = [0x2a, 0x7f, 0xff];
const SIDE = 480;
const SCREENSHOTS = join(WEB_DIR, "test-results", "screenshots");
/** The producer's runs take and encode pictures at the machine's real speed, which a loaded machine
 *  can make older than the producer's staleness limit every time: its page clock runs this much
 *  slower for them. */
const PRODUCER_SLOWDOWN = 20;

const near = (a: Rgb, b: Rgb, tolerance: number) => a.every((value, i) => Math.abs(value - b[i]!) <= tolerance);

function countNear(pixels: CanvasPixels, colour: Rgb, tolerance: number): number {
  let found = 0;
  for (let y = 0; y < pixels.height; y += 1) {
    for (let x = 0; x < pixels.width; x += 1) {
      found += near(pixels.at(x, y), colour, tolerance) ? 1 : 0;
    }
  }
  return found;
}

describe("the offscreen frame source", () => {
  it("encodes the character on the output's ground without the overlays the main view shows, and gives the main render back", async ({ annotate }) => {
    const page = await openPanelStage(chromium);
    const { before, after, jpeg, wide } = await page.evaluate(async () => {
      const { core, frameSource } = window.harness.avatarStage;
      const stage = core()!.stage;
      stage.display = "source";
      stage.playback.play();
      await new Promise<void>((done) => {
        const check = () => (stage.sourceLines!.object.visible ? done() : requestAnimationFrame(check));
        check();
      });
      const canvas = document.querySelector("[data-stage-canvas] canvas") as HTMLCanvasElement;
      const gl = canvas.getContext("webgl2")!;
      const state = () => ({
        mainTarget: gl.getParameter(gl.FRAMEBUFFER_BINDING) === null,
        clear: Array.from(gl.getParameter(gl.COLOR_CLEAR_VALUE) as Float32Array),
        background: stage.scene.background,
        overlays: [stage.sourceLines!.object.visible, stage.sourceFace!.object.visible],
        model: stage.loaded!.vrm.scene.visible,
      });
      const source = frameSource()!;
      // The skeleton is drawn about the origin: for the offscreen render (which happens before the
      // read returns) it is raised and brought before the character, where the output camera
      // would see it if it were shown.
      const lines = stage.sourceLines!.object;
      lines.position.set(0, 0.9, 0.3);
      const before = state();
      const reading = source.read();
      const after = state();
      lines.position.set(0, 0, 0);
      const jpeg = await source.encode(await reading, 0.8);
      // A view twice as wide as high lands in the picture's middle half.
      source.configure!({ viewportWidth: 960, viewportHeight: 480, width: 480, height: 480, fps: 25, codec: "420", fit: "contain", maxEncodedBytes: 61440 });
      const wide = await source.encode(await source.read(), 0.8);
      return { before, after, jpeg: Array.from(jpeg), wide: Array.from(wide) };
    });
    expect(before).toMatchObject({ mainTarget: true, background: null, model: false });
    expect(before.overlays[0]).toBe(true);
    expect(after).toEqual(before);

    const bytes = Uint8Array.from(jpeg);
    mkdirSync(SCREENSHOTS, { recursive: true });
    const path = join(SCREENSHOTS, "output-frame.jpg");
    writeFileSync(path, bytes);
    await annotate(`an output frame of the character: ${path}`, "screenshot", { path, contentType: "image/jpeg" });
    expect(() => checkDeviceJpeg(bytes, SIDE, SIDE, "420")).not.toThrow();
    const picture = await decodePicture(page, bytes, "image/jpeg");
    expect([picture.width, picture.height]).toEqual([SIDE, SIDE]);
    for (const [x, y] of [[0, 0], [SIDE - 1, 0], [0, SIDE - 1], [SIDE - 1, SIDE - 1]] as const) {
      expect(near(picture.at(x, y), GROUND, 6), `corner ${x},${y}: ${picture.at(x, y).join(",")}`).toBe(true);
    }
    expect(picture.count(GROUND, 40)).toBeGreaterThan(0.1 * SIDE * SIDE);
    expect(countNear(picture, OVERLAY, 40)).toBeLessThan(10);
    const letterboxed = await decodePicture(page, Uint8Array.from(wide), "image/jpeg");
    const box = letterboxed.boundingBox(GROUND, 40)!;
    expect(box.y).toBeGreaterThanOrEqual(118);
    expect(box.y + box.height).toBeLessThanOrEqual(362);
    expect(box.height).toBeGreaterThan(120);
    // The main view meanwhile draws the overlay and not the character.
    expect(countNear(await readPixels(page, page.locator("[data-stage-canvas] canvas")), OVERLAY, 24)).toBeGreaterThan(30);
  });
  it("refuses a format over the context's render-buffer limit, reads and formats while reading, wrong pixels and a picture that is no JPEG", async () => {
    const page = await openPanelStage(chromium);
    const realClock = await slowPageClock(page, PRODUCER_SLOWDOWN);
    const outcomes = await page.evaluate(async () => {
      const { frameSource, outputPort } = window.harness.avatarStage;
      const source = frameSource()!;
      const port = outputPort()!;
      const failure = async (run: () => unknown) => {
        try {
          await run();
          return "none";
        } catch (error) {
          return (error as Error).message;
        }
      };
      const canvas = document.querySelector("[data-stage-canvas] canvas") as HTMLCanvasElement;
      const gl = canvas.getContext("webgl2")!;
      const getParameter = gl.getParameter.bind(gl);
      // Textures may be larger here, as three's capabilities would say.
      gl.getParameter = (name: number) => (name === gl.MAX_RENDERBUFFER_SIZE ? 1024 : getParameter(name));
      const wide = { viewportWidth: 2048, viewportHeight: 1024, width: 2048, height: 1024, fps: 25, codec: "420", fit: "contain", maxEncodedBytes: 61440 } as const;
      const overLimit = await failure(() => port.startFormat(wide, () => true));
      const phaseAfterRefusal = port.snapshot().phase;
      gl.getParameter = getParameter;

      const reading = source.read();
      const readWhileReading = await failure(() => source.read());
      const configureWhileReading = await failure(() => source.configure!(wide));
      const pixels = await reading;
      const shortPixels = await failure(() => source.encode(pixels.subarray(4), 0.8));

      const toBlob = HTMLCanvasElement.prototype.toBlob;
      HTMLCanvasElement.prototype.toBlob = function (done, _type, quality) {
        toBlob.call(this, done, "image/png", quality);
      };
      const png = await failure(() => source.encode(pixels, 0.8));
      port.start(25, () => true);
      const deadline = Date.now() + 30_000;
      while (port.snapshot().phase === "running" && Date.now() < deadline) {
        await new Promise((done) => setTimeout(done, 20));
      }
      HTMLCanvasElement.prototype.toBlob = toBlob;
      return { overLimit, phaseAfterRefusal, readWhileReading, configureWhileReading, shortPixels, png, producer: port.snapshot().phase };
    });
    await realClock();
    expect(outcomes).toEqual({
      overLimit: "avatar_output_gpu_limit",
      phaseAfterRefusal: "stopped",
      readWhileReading: "avatar_output_unavailable",
      configureWhileReading: "avatar_output_unavailable",
      shortPixels: "avatar_output_pixels",
      png: "avatar_output_jpeg",
      producer: "failed",
    });
    // The stage draws on.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect(await page.evaluate(() => window.harness.avatarStage.core()!.view.kind)).toBe("ready");
  });
});

describe("the stage's producer", () => {
  it("delivers device-checked pictures of the idling character at 25 fps", async () => {
    const page = await openPanelStage(chromium);
    const realClock = await slowPageClock(page, PRODUCER_SLOWDOWN);
    const frames = await page.evaluate(async () => {
      const port = window.harness.avatarStage.outputPort()!;
      const frames: { sequence: number; source: string; jpeg: number[] }[] = [];
      port.start(25, (frame) => {
        frames.push({ sequence: frame.sequence, source: frame.source, jpeg: frames.length === 0 ? Array.from(frame.jpeg) : [] });
        return true;
      });
      while (frames.length < 3) {
        await new Promise((done) => setTimeout(done, 20));
      }
      port.stop();
      return frames;
    });
    await realClock();
    expect(frames.map((frame) => frame.source)).toEqual(["embedded-idle", "embedded-idle", "embedded-idle"]);
    expect(frames[1]!.sequence).toBeGreaterThan(frames[0]!.sequence);
    expect(() => checkDeviceJpeg(Uint8Array.from(frames[0]!.jpeg), SIDE, SIDE, "420")).not.toThrow();
  });

  it("lowers the quality by 0.1 for each picture over the byte limit and delivers the first that fits", async () => {
    const page = await openPanelStage(chromium);
    const realClock = await slowPageClock(page, PRODUCER_SLOWDOWN);
    const { sizes, delivered, snapshot } = await page.evaluate(async () => {
      const { outputPort, frameSource } = window.harness.avatarStage;
      const source = frameSource()!;
      // Colours that change from pixel to pixel, so that every quality step shows in the size.
      const pattern = new Uint8Array(480 * 480 * 4);
      for (let i = 0; i < 480 * 480; i += 1) {
        const x = i % 480;
        const y = Math.floor(i / 480);
        pattern.set([(x * y) & 0xff, (x * 2) & 0xff, (y * 2) & 0xff, 255], i * 4);
      }
      const sizes: Record<string, number> = {};
      for (const quality of [0.8, 0.7, 0.6, 0.5, 0.4, 0.35]) {
        sizes[quality] = (await source.encode(pattern, quality)).length;
      }
      source.read = () => Promise.resolve(pattern.slice());
      const port = outputPort()!;
      const delivered: number[] = [];
      port.start(25, (frame) => {
        delivered.push(frame.jpeg.length);
        return true;
      });
      // A hang guard only, on the real clock: the frames come within a second or two.
      const deadline = Date.now() + 30_000;
      while (delivered.length < 1 && Date.now() < deadline) {
        await new Promise((done) => setTimeout(done, 20));
      }
      port.stop();
      return { sizes, delivered, snapshot: port.snapshot() };
    });
    await realClock();
    const steps = [0.8, 0.7, 0.6, 0.5, 0.4, 0.35];
    const fits = steps.findIndex((quality) => sizes[quality]! <= MAX_ENCODED_BYTES);
    expect(fits, JSON.stringify({ sizes, snapshot })).toBeGreaterThan(0);
    expect(snapshot).toMatchObject({ oversizedDrops: fits, quality: steps[fits] });
    expect(delivered[0]).toBe(sizes[steps[fits]!]);
  });
});
