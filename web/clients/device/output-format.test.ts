// Output formats: which the producer may use, the preview and live formats, and the layout of the
// character's view in the picture.
import { describe, expect, it } from "vitest";
import { localStatus } from "../../test-support/device";
import { liveFormat, outputLayout, previewFormat, validateOutputFormat, type OutputFormat } from "./output-format";
import { validateLocalStatus } from "./snapshots";

const format = (changes: Record<string, unknown> = {}): Record<string, unknown> => ({
  viewportWidth: 480,
  viewportHeight: 480,
  width: 480,
  height: 480,
  fps: 25,
  codec: "420",
  fit: "contain",
  maxEncodedBytes: 61_440,
  ...changes,
});

describe("validation", () => {
  const accepted: ReadonlyArray<readonly [string, Record<string, unknown>]> = [
    ["2048 x 1024", format({ width: 2048, height: 1024 })],
    ["1920 x 1080", format({ width: 1920, height: 1080 })],
    ["1 x 1 of the widest view", format({ width: 1, height: 1, viewportWidth: 65_535, viewportHeight: 1 })],
    ["1 fps", format({ fps: 1 })],
    ["30 fps, cover, one byte", format({ fps: 30, fit: "cover", maxEncodedBytes: 1 })],
  ];
  it.each(accepted)("takes %s", (_name, value) => {
    const taken = validateOutputFormat(value);
    expect(taken).toEqual(value);
    expect(Object.isFrozen(taken)).toBe(true);
  });

  const refused: ReadonlyArray<readonly [string, unknown]> = [
    ["2048 x 2048", format({ width: 2048, height: 2048 })],
    ["2048 x 1025", format({ width: 2048, height: 1025 })],
    ["a width of 2049", format({ width: 2049, height: 1 })],
    ["maxEncodedBytes 61441", format({ maxEncodedBytes: 61_441 })],
    ["maxEncodedBytes 0", format({ maxEncodedBytes: 0 })],
    ["0 fps", format({ fps: 0 })],
    ["31 fps", format({ fps: 31 })],
    ["24.5 fps", format({ fps: 24.5 })],
    ["a viewport of 65536", format({ viewportWidth: 65_536 })],
    ["an empty viewport", format({ viewportHeight: 0 })],
    ["a width as text", format({ width: "480" })],
    ["codec 444", format({ codec: "444" })],
    ["fit fill", format({ fit: "fill" })],
    ["a ninth key", format({ quality: 0.8 })],
    ["a missing key", Object.fromEntries(Object.entries(format()).filter(([key]) => key !== "fit"))],
    ["null", null],
  ];
  it.each(refused)("refuses %s with avatar_output_format", (_name, value) => {
    expect(() => validateOutputFormat(value)).toThrow(new Error("avatar_output_format"));
  });
});

describe("preview and live formats", () => {
  it("previews 480 x 480 at the chosen rate", () => {
    expect(previewFormat(20)).toEqual(format({ fps: 20 }));
    expect(() => previewFormat(31)).toThrow(new Error("avatar_output_format"));
  });

  it("takes the picture, rate and byte limit the live stream reported", () => {
    const status = validateLocalStatus(localStatus({ width: 640, height: 360, fps: 30, maxEncodedBytes: 50_000 }));
    expect(liveFormat(status)).toEqual(
      format({ viewportWidth: 640, viewportHeight: 360, width: 640, height: 360, fps: 30, maxEncodedBytes: 50_000 }),
    );
  });

  it("is not ready before the stream is live, and refuses a picture no format can hold", () => {
    const opening = validateLocalStatus(localStatus({ phase: "opening", ticket: 0 }));
    expect(() => liveFormat(opening)).toThrow(new Error("tessary_local_not_ready"));
    const huge = validateLocalStatus(localStatus({ width: 4096, height: 4096 }));
    expect(() => liveFormat(huge)).toThrow(new Error("avatar_output_format"));
  });
});

describe("layout", () => {
  const layoutOf = (changes: Record<string, unknown>) => outputLayout(format(changes) as unknown as OutputFormat);

  // Each row: viewport and picture size, and the contained rectangle [x, y, width, height].
  it.each([
    ["a square view in a wide picture", [480, 480, 640, 480], [80, 0, 480, 480]],
    ["a square view in a tall picture", [480, 480, 480, 640], [0, 80, 480, 480]],
    ["a wide view in a square picture", [1920, 1080, 480, 480], [0, 105, 480, 270]],
    ["an odd margin, origin floored", [480, 480, 640, 481], [79, 0, 481, 481]],
    ["a third of a pixel, rounded", [3, 1, 10, 10], [0, 3, 10, 3]],
    ["a rectangle of at least 1", [65_535, 1, 2, 2], [0, 0, 2, 1]],
  ] as const)("contains %s", (_name, [viewportWidth, viewportHeight, width, height], [x, y, w, h]) => {
    const layout = layoutOf({ viewportWidth, viewportHeight, width, height });
    expect(layout).toEqual({ aspect: viewportWidth / viewportHeight, rect: { x, y, width: w, height: h }, view: null });
  });

  it("covers a wide picture with a view window narrowed in height", () => {
    expect(layoutOf({ fit: "cover", width: 640, height: 480 })).toEqual({
      aspect: 1,
      rect: { x: 0, y: 0, width: 640, height: 480 },
      view: { fullWidth: 480, fullHeight: 480, x: 0, y: 60, width: 480, height: 360 },
    });
  });

  it("covers a tall picture with a view window narrowed in width, left unrounded", () => {
    expect(layoutOf({ fit: "cover", width: 480, height: 640 }).view).toEqual({
      fullWidth: 480,
      fullHeight: 480,
      x: 60,
      y: 0,
      width: 360,
      height: 480,
    });
    const view = layoutOf({ fit: "cover", width: 480, height: 700 }).view!;
    expect(view.width).toBeCloseTo(329.142857, 5);
    expect(view.x).toBeCloseTo(75.428571, 5);
    expect([view.y, view.height]).toEqual([0, 480]);
  });
});
