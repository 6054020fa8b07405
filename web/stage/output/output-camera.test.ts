// The output camera's framing of a model's box, for the default and other formats, following its
// anchor, and refusing boxes it cannot frame.
import { Box3, Vector3 } from "three";
import { describe, expect, it } from "vitest";
import { previewFormat, validateOutputFormat } from "../../clients/device/output-format";
import { createOutputCamera } from "./output-camera";

const TAN_15 = Math.tan(Math.PI / 12);
const box = (min: [number, number, number], max: [number, number, number]) =>
  new Box3(new Vector3(...min), new Vector3(...max));
const format = (viewportWidth: number, viewportHeight: number, fit: "contain" | "cover" = "contain") =>
  validateOutputFormat({ ...previewFormat(25), viewportWidth, viewportHeight, fit });

/** Where the camera looks: the point `distance` in front of it along its view direction. */
function lookedAt(camera: ReturnType<typeof createOutputCamera>["camera"], distance: number): Vector3 {
  return camera.getWorldDirection(new Vector3()).multiplyScalar(distance).add(camera.position);
}

describe("output camera", () => {
  const cases: {
    name: string;
    bounds: Box3;
    viewport?: [number, number];
    aspect: number;
    target: [number, number, number];
    distance: number;
  }[] = [
    {
      name: "a standing model, square view: the width decides",
      bounds: box([-0.5, 0, -0.2], [0.5, 1.6, 0.2]),
      aspect: 1,
      target: [0, 1.12, 0],
      distance: (1.0 * 0.55) / TAN_15,
    },
    {
      name: "the same model, view twice as wide: the framed height decides",
      bounds: box([-0.5, 0, -0.2], [0.5, 1.6, 0.2]),
      viewport: [960, 480],
      aspect: 2,
      target: [0, 1.12, 0],
      distance: (0.96 * 0.55) / TAN_15,
    },
    {
      name: "an offset narrow model",
      bounds: box([1, 2, 3], [1.2, 4, 3.4]),
      aspect: 1,
      target: [1.1, 3.4, 3.2],
      distance: (1.2 * 0.55) / TAN_15,
    },
  ];

  it.each(cases)("$name", ({ bounds, viewport, aspect, target, distance }) => {
    const output = createOutputCamera(bounds, new Vector3(0, 1, 0));
    if (viewport !== undefined) output.configure(format(...viewport));
    const { camera } = output;
    expect(camera.fov).toBe(30);
    expect(camera.aspect).toBe(aspect);
    const expected = new Vector3(...target);
    expect(camera.position.distanceTo(expected.clone().add(new Vector3(0, 0, distance)))).toBeLessThan(1e-9);
    expect(lookedAt(camera, distance).distanceTo(expected)).toBeLessThan(1e-9);
    expect(camera.near).toBeCloseTo(Math.max(0.01, distance / 100), 12);
    expect(camera.far).toBeCloseTo(distance * 100, 9);
  });

  it("follows the anchor's displacement and returns to the creation anchor when configured", () => {
    const output = createOutputCamera(box([-0.5, 0, -0.2], [0.5, 1.6, 0.2]), new Vector3(0, 1, 0));
    const distance = (1.0 * 0.55) / TAN_15;
    output.follow(new Vector3(0.3, 0.9, -0.5));
    expect(output.camera.position.distanceTo(new Vector3(0.3, 1.02, -0.5 + distance))).toBeLessThan(1e-9);
    output.configure(previewFormat(30));
    expect(output.camera.position.distanceTo(new Vector3(0, 1.12, distance))).toBeLessThan(1e-9);
  });

  it("takes the view window of a cover format and drops it again for contain", () => {
    const output = createOutputCamera(box([-0.5, 0, -0.2], [0.5, 1.6, 0.2]), new Vector3());
    output.configure(validateOutputFormat({ ...previewFormat(25), width: 960, height: 480, fit: "cover" }));
    expect(output.camera.view).toMatchObject({ enabled: true, fullWidth: 480, fullHeight: 480, offsetX: 0, offsetY: 120, width: 480, height: 240 });
    output.configure(previewFormat(25));
    expect(output.camera.view?.enabled ?? false).toBe(false);
  });

  it.each([
    ["an empty box", new Box3(), new Vector3()],
    ["a box of no height", box([0, 1, 0], [1, 1, 1]), new Vector3()],
    ["an unbounded box", box([0, 0, 0], [Infinity, 1, 1]), new Vector3()],
    ["a box with NaN", box([0, 0, 0], [NaN, 1, 1]), new Vector3()],
    ["an anchor that is not finite", box([0, 0, 0], [1, 1, 1]), new Vector3(0, NaN, 0)],
  ])("refuses %s", (_, bounds, anchor) => {
    expect(() => createOutputCamera(bounds, anchor)).toThrow(new Error("avatar_output_bounds"));
  });
});
