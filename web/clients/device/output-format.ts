// The picture the output producer renders for the preview or the device: its format, and where
// the character's view lands in the picture.
import { hasExactKeys, isSafeIntegerIn } from "../validate";
import { ensureDevice } from "./codes";
import type { TessaryLocalStatus } from "./snapshots";

export interface OutputFormat {
  /** The view the camera is set up for. */
  readonly viewportWidth: number;
  readonly viewportHeight: number;
  /** The encoded picture. */
  readonly width: number;
  readonly height: number;
  readonly fps: number;
  readonly codec: "420";
  readonly fit: "contain" | "cover";
  readonly maxEncodedBytes: number;
}

export const OUTPUT_FORMAT_INVALID = "avatar_output_format";

const FORMAT_KEYS = [
  "viewportWidth",
  "viewportHeight",
  "width",
  "height",
  "fps",
  "codec",
  "fit",
  "maxEncodedBytes",
] as const;

const MAX_SIDE = 2048;
// At most 2048 x 1024 pixels: the widest picture the producer must render is 2048 x 1024, and a
// 1920 x 1080 device screen fits (a limit of 1024 x 1024 would refuse both).
const MAX_PIXELS = 2048 * 1024;
const MAX_FPS = 30;
/** The largest JPEG the device link takes. */
export const MAX_ENCODED_BYTES = 61_440;

/** A format as the producer may use it; anything else throws "avatar_output_format". */
export function validateOutputFormat(value: unknown): OutputFormat {
  if (!hasExactKeys(value, FORMAT_KEYS)) {
    throw new Error(OUTPUT_FORMAT_INVALID);
  }
  const { viewportWidth, viewportHeight, width, height, fps, codec, fit, maxEncodedBytes } = value;
  if (
    !isSafeIntegerIn(viewportWidth, 1, 65_535) ||
    !isSafeIntegerIn(viewportHeight, 1, 65_535) ||
    !isSafeIntegerIn(width, 1, MAX_SIDE) ||
    !isSafeIntegerIn(height, 1, MAX_SIDE) ||
    width * height > MAX_PIXELS ||
    !isSafeIntegerIn(fps, 1, MAX_FPS) ||
    codec !== "420" ||
    (fit !== "contain" && fit !== "cover") ||
    !isSafeIntegerIn(maxEncodedBytes, 1, MAX_ENCODED_BYTES)
  ) {
    throw new Error(OUTPUT_FORMAT_INVALID);
  }
  return Object.freeze({
    viewportWidth,
    viewportHeight,
    width,
    height,
    fps,
    codec,
    fit,
    maxEncodedBytes,
  });
}

const PREVIEW_SIDE = 480;

/** The local preview at `fps`: a 480 x 480 picture of a 480 x 480 view. */
export function previewFormat(fps: number): OutputFormat {
  return validateOutputFormat({
    viewportWidth: PREVIEW_SIDE,
    viewportHeight: PREVIEW_SIDE,
    width: PREVIEW_SIDE,
    height: PREVIEW_SIDE,
    fps,
    codec: "420",
    fit: "contain",
    maxEncodedBytes: MAX_ENCODED_BYTES,
  });
}

/** The format a live stream asks for: the device's picture size, rate and byte limit. A status
 *  that is not live with a ticket is "tessary_local_not_ready"; a device asking for more than a
 *  format can hold is "avatar_output_format". */
export function liveFormat(status: TessaryLocalStatus): OutputFormat {
  ensureDevice(status.phase === "live" && status.ticket !== 0, "tessary_local_not_ready");
  return validateOutputFormat({
    viewportWidth: status.width,
    viewportHeight: status.height,
    width: status.width,
    height: status.height,
    fps: status.fps,
    codec: "420",
    fit: "contain",
    maxEncodedBytes: status.maxEncodedBytes,
  });
}

export interface Rectangle {
  readonly x: number;
  readonly y: number;
  readonly width: number;
  readonly height: number;
}

/** The part of the full viewport the camera shows for `cover`, in the viewport's units. */
export interface ViewWindow extends Rectangle {
  readonly fullWidth: number;
  readonly fullHeight: number;
}

export interface OutputLayout {
  /** Viewport width / height. */
  readonly aspect: number;
  /** Where the rendered view lands in the picture, in whole pixels. */
  readonly rect: Rectangle;
  /** For `cover` only: the centred part of the viewport that fills the whole picture. */
  readonly view: ViewWindow | null;
}

/** The layout of a valid format. `contain` fits the view's aspect inside the picture (rounded to
 *  whole pixels, origin floored); `cover` fills the picture and narrows the view window instead,
 *  which stays unrounded: the camera takes fractional offsets. */
export function outputLayout(format: OutputFormat): OutputLayout {
  const { viewportWidth, viewportHeight, width, height } = format;
  const aspect = viewportWidth / viewportHeight;
  const wider = width / height > aspect;
  if (format.fit === "cover") {
    const viewWidth = wider ? viewportWidth : (viewportHeight * width) / height;
    const viewHeight = wider ? (viewportWidth * height) / width : viewportHeight;
    return Object.freeze({
      aspect,
      rect: Object.freeze({ x: 0, y: 0, width, height }),
      view: Object.freeze({
        fullWidth: viewportWidth,
        fullHeight: viewportHeight,
        x: (viewportWidth - viewWidth) / 2,
        y: (viewportHeight - viewHeight) / 2,
        width: viewWidth,
        height: viewHeight,
      }),
    });
  }
  const rectWidth = wider ? Math.max(1, Math.round(height * aspect)) : width;
  const rectHeight = wider ? height : Math.max(1, Math.round(width / aspect));
  return Object.freeze({
    aspect,
    rect: Object.freeze({
      x: Math.floor((width - rectWidth) / 2),
      y: Math.floor((height - rectHeight) / 2),
      width: rectWidth,
      height: rectHeight,
    }),
    view: null,
  });
}
