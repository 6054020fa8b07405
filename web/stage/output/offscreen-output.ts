// The output producer's frame source on the page: the stage's scene rendered a second time, through
// the output camera, into a fixed-size multisampled target off screen; its pixels read back
// without stalling the main render; and a canvas that encodes them as JPEG.
//
// The offscreen render borrows the stage's renderer and scene between two main renders, so it
// puts back everything it changes (target, clear colour, background, what is shown) before the
// read-back is awaited: the main view never sees the output's settings.
import { Color, SRGBColorSpace, WebGLRenderTarget, type Object3D, type PerspectiveCamera, type Scene, type WebGLRenderer } from "three";
import { outputLayout, previewFormat, validateOutputFormat, type OutputFormat } from "../../clients/device/output-format";
import { OUTPUT_UNAVAILABLE, type OutputFrameSource } from "./output-producer";
import type { TimingProfile } from "./timing-profile";

export const OUTPUT_GPU_LIMIT = "avatar_output_gpu_limit";
export const OUTPUT_CANVAS_UNAVAILABLE = "avatar_output_canvas";
export const OUTPUT_PIXELS_INVALID = "avatar_output_pixels";
export const OUTPUT_JPEG_INVALID = "avatar_output_jpeg";

/** The output's ground: an opaque warm white behind the character. */
export const OUTPUT_BACKGROUND = "#f5f4ef";
const SAMPLES = 4;

/** What the frame source asks of the stage's renderer. */
export type OffscreenRenderer = Pick<
  WebGLRenderer,
  | "getContext"
  | "getRenderTarget"
  | "setRenderTarget"
  | "getActiveCubeFace"
  | "getActiveMipmapLevel"
  | "getClearColor"
  | "getClearAlpha"
  | "setClearColor"
  | "autoClear"
  | "render"
  | "readRenderTargetPixelsAsync"
>;

const fail = (code: string): never => {
  throw new Error(code);
};

const now = () => performance.now();

/** The largest picture side the context can render into and read back. */
function gpuSideLimit(renderer: OffscreenRenderer): number {
  // three's capabilities carry only the texture limit; the multisampled target is a render
  // buffer, which has its own.
  const gl = renderer.getContext();
  return Math.min(gl.getParameter(gl.MAX_TEXTURE_SIZE) as number, gl.getParameter(gl.MAX_RENDERBUFFER_SIZE) as number);
}

/** The canvas's encoding as a promise of its blob (null when the canvas could not encode). */
const canvasBlob = (canvas: HTMLCanvasElement, quality: number) =>
  new Promise<Blob | null>((done) => canvas.toBlob(done, "image/jpeg", quality));

/**
 * A frame source that renders `scene` through `camera` (the output camera) with `modelRoot` shown
 * and `overlays` hidden on an opaque ground, whatever the main view shows. `configureCamera` sets
 * the camera up for a format; each step's time goes to `profile`. Serves the 480 × 480 preview
 * format until configured.
 */
export function createOffscreenOutput(
  renderer: OffscreenRenderer,
  scene: Scene,
  camera: PerspectiveCamera,
  modelRoot: Object3D,
  overlays: readonly Object3D[],
  configureCamera: (format: OutputFormat) => void,
  profile: TimingProfile,
): OutputFrameSource {
  let format = previewFormat(25);
  let target: WebGLRenderTarget | null = null;
  let buffer: Uint8Array | null = null;
  let canvas: { element: HTMLCanvasElement; context: CanvasRenderingContext2D } | null = null;
  let reading = false;
  const background = new Color(OUTPUT_BACKGROUND);

  const drop = () => {
    target?.dispose();
    target = null;
    buffer = null;
    if (canvas !== null) {
      // A zero-sized canvas gives its backing store back at once.
      canvas.element.width = 0;
      canvas.element.height = 0;
      canvas = null;
    }
  };

  const targetOf = (): { target: WebGLRenderTarget; buffer: Uint8Array } => {
    if (target === null || buffer === null) {
      const { width, height } = format;
      target = new WebGLRenderTarget(width, height, { samples: SAMPLES, colorSpace: SRGBColorSpace });
      // The view lands in the picture's image rectangle (the rectangle counts rows from the top,
      // the target from the bottom).
      const { rect } = outputLayout(format);
      target.viewport.set(rect.x, height - rect.y - rect.height, rect.width, rect.height);
      buffer = new Uint8Array(width * height * 4);
    }
    return { target, buffer };
  };

  /** Renders the output view into the target and starts reading it back (answering when the read
   *  began); everything the render changed is put back before this returns. */
  const renderAndStartRead = (into: WebGLRenderTarget, pixels: Uint8Array): { done: Promise<unknown>; began: number } => {
    const saved = {
      target: renderer.getRenderTarget(),
      cubeFace: renderer.getActiveCubeFace(),
      mipLevel: renderer.getActiveMipmapLevel(),
      autoClear: renderer.autoClear,
      clearColor: renderer.getClearColor(new Color()),
      clearAlpha: renderer.getClearAlpha(),
      background: scene.background,
      modelVisible: modelRoot.visible,
      overlaysVisible: overlays.map((overlay) => overlay.visible),
    };
    try {
      modelRoot.visible = true;
      for (const overlay of overlays) {
        overlay.visible = false;
      }
      scene.background = background;
      renderer.setClearColor(background, 1);
      renderer.autoClear = true;
      renderer.setRenderTarget(into);
      const began = now();
      renderer.render(scene, camera);
      const readBegan = now();
      profile.add("offscreenRender", readBegan - began);
      return { done: renderer.readRenderTargetPixelsAsync(into, 0, 0, format.width, format.height, pixels), began: readBegan };
    } finally {
      renderer.setRenderTarget(saved.target, saved.cubeFace, saved.mipLevel);
      renderer.setClearColor(saved.clearColor, saved.clearAlpha);
      renderer.autoClear = saved.autoClear;
      scene.background = saved.background;
      modelRoot.visible = saved.modelVisible;
      overlays.forEach((overlay, i) => (overlay.visible = saved.overlaysVisible[i]!));
    }
  };

  const canvasOf = () => {
    if (canvas === null) {
      const element = document.createElement("canvas");
      element.width = format.width;
      element.height = format.height;
      const context = element.getContext("2d", { colorSpace: "srgb" });
      if (context === null) {
        fail(OUTPUT_CANVAS_UNAVAILABLE);
      }
      canvas = { element, context: context! };
    }
    return canvas;
  };

  return {
    configure(next) {
      if (reading) {
        fail(OUTPUT_UNAVAILABLE);
      }
      const valid = validateOutputFormat(next);
      const limit = gpuSideLimit(renderer);
      if (valid.width > limit || valid.height > limit) {
        fail(OUTPUT_GPU_LIMIT);
      }
      drop();
      format = valid;
      configureCamera(valid);
    },

    async read() {
      if (reading) {
        fail(OUTPUT_UNAVAILABLE);
      }
      reading = true;
      try {
        const { width, height } = format;
        const { target: into, buffer: pixels } = targetOf();
        const read = renderAndStartRead(into, pixels);
        await read.done;
        const readAt = now();
        profile.add("gpuRead", readAt - read.began);

        // GL rows run bottom to top; the picture's run top to bottom.
        const row = width * 4;
        const flipped = new Uint8Array(pixels.length);
        for (let y = 0; y < height; y += 1) {
          flipped.set(pixels.subarray((height - 1 - y) * row, (height - y) * row), y * row);
        }
        profile.add("flip", now() - readAt);
        return flipped;
      } finally {
        reading = false;
      }
    },

    async encode(pixels, quality) {
      const { width, height } = format;
      const { element, context } = canvasOf();
      if (!(pixels instanceof Uint8Array) || pixels.length !== width * height * 4) {
        fail(OUTPUT_PIXELS_INVALID);
      }
      let began = now();
      const image = new ImageData(new Uint8ClampedArray(pixels.buffer as ArrayBuffer, pixels.byteOffset, pixels.length), width, height, { colorSpace: "srgb" });
      context.putImageData(image, 0, 0);
      profile.add("canvasUpload", now() - began);

      began = now();
      const blob = await canvasBlob(element, quality);
      profile.add("jpegBlob", now() - began);
      if (blob === null || blob.type !== "image/jpeg") {
        fail(OUTPUT_JPEG_INVALID);
      }

      began = now();
      const bytes = new Uint8Array(await blob!.arrayBuffer());
      profile.add("blobRead", now() - began);
      return bytes;
    },

    dispose: drop,
  };
}
