// Camera placement for a known box: a 0.6 m wide, 0.4 m deep, 1.6 m tall character standing at
// the origin, seen with the stage's 30° field of view.
import { Box3, Vector3 } from "three";
import { describe, expect, it } from "vitest";
import { bodyFraming, faceFraming, type ViewFacts } from "./framing";

const BOX = new Box3(new Vector3(-0.3, 0, -0.2), new Vector3(0.3, 1.6, 0.2));
const HALF_V = (15 * Math.PI) / 180;
const base: ViewFacts = { aspect: 1, fov: 30, display: "avatar", viewAngle: "front", framing: "full" };
const tall = (h: number) => h / 2 / Math.tan(HALF_V);

describe("body framing", () => {
  // Each row: the view, the expected target and the distance along the view axis.
  const rows: [string, Partial<ViewFacts>, [number, number, number], number, "z" | "x"][] = [
    ["front, full", {}, [0, 0.8, 0], tall(1.6) * 1.1, "z"],
    ["side, full", { viewAngle: "side" }, [0, 0.8, 0], tall(1.6) * 1.1, "x"],
    ["portrait: the upper 60%", { framing: "portrait" }, [0, 1.6 - 0.3 * 1.6, 0], tall(0.96) * 1.1, "z"],
    ["source display: wider margin, portrait ignored", { display: "source", framing: "portrait" }, [0, 0.8, 0], tall(1.6) * 1.3, "z"],
  ];
  it.each(rows)("%s", (_name, view, target, distance, axis) => {
    const placed = bodyFraming(BOX, { ...base, ...view })!;
    expect(placed.target.toArray().map((v) => Number(v.toFixed(6)))).toEqual(target.map((v) => Number(v.toFixed(6))));
    const offset = placed.position.clone().sub(placed.target);
    expect(offset[axis]).toBeCloseTo(distance, 6);
    expect(offset.length()).toBeCloseTo(distance, 6);
    expect(placed.near).toBeCloseTo(Math.max(distance / 100, 0.01), 9);
    expect(placed.far).toBeCloseTo(distance * 100, 6);
  });

  it("lets a narrow view be bound by the width, and gives nothing without a box", () => {
    const aspect = 0.1;
    const halfH = Math.atan(Math.tan(HALF_V) * aspect);
    const placed = bodyFraming(BOX, { ...base, aspect })!;
    expect(placed.position.z).toBeCloseTo((0.3 / Math.tan(halfH)) * 1.1, 6);
    expect(bodyFraming(null, base)).toBeNull();
    expect(bodyFraming(new Box3(), base)).toBeNull();
  });
});

describe("face framing", () => {
  it("frames the face's extent 2.2 times over, around its centre", () => {
    const center = new Vector3(0.01, 1.5, 0.05);
    const placed = faceFraming({ center, extent: 0.2 }, BOX, base)!;
    expect(placed.target.toArray()).toEqual(center.toArray());
    expect(placed.position.z - center.z).toBeCloseTo(tall(0.2) * 2.2, 6);
    expect(placed.near).toBe(0.01);
  });

  it.each([
    ["no face measure", null],
    ["a zero extent", { center: new Vector3(0, 1.5, 0), extent: 0 }],
    ["a centre that is not finite", { center: new Vector3(0, Number.NaN, 0), extent: 0.2 }],
  ])("falls back to body framing with %s", (_name, face) => {
    expect(faceFraming(face, BOX, base)).toEqual(bodyFraming(BOX, base));
  });
});
