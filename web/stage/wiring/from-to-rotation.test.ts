// The single-precision from-to rotation: what it does in each branch, and agreement bit for bit
// with an independent float32 computation of the same steps (from-to-reference.json, the committed
// output of from-to-reference.py; regenerate it with /usr/bin/python3 from-to-reference.py).
import { Vector3 } from "three";
import { describe, expect, it } from "vitest";
import { fromToRotationSingle } from "./from-to-rotation";
import reference from "./from-to-reference.json";
import { SOLVER_TEXTS } from "./texts";

type Triple = [number, number, number];

const turned = (q: ReturnType<typeof fromToRotationSingle>, v: Triple) =>
  new Vector3(...v).normalize().applyQuaternion(q);

function expectNear(actual: Vector3, expected: Vector3, tolerance: number) {
  expect(actual.distanceTo(expected), `${actual.toArray()} vs ${expected.toArray()}`).toBeLessThan(tolerance);
}

describe("fromToRotationSingle", () => {
  it.each<[string, Triple, Triple]>([
    ["parallel vectors of different lengths", [0.3, -1.2, 0.7], [0.6, -2.4, 1.4]],
    ["a vector and itself", [1, 0, 0], [1, 0, 0]],
    ["a tiny from vector", [4e-6, 0, 0], [0, 1, 0]],
    ["a tiny to vector", [0, 1, 0], [0, 0, -9e-6]],
  ])("gives the identity for %s", (_, a, b) => {
    const q = fromToRotationSingle(new Vector3(...a), new Vector3(...b));
    expect(q.toArray()).toEqual([0, 0, 0, 1]);
  });

  it.each<[string, Triple]>([
    ["a generic direction", [0.3, -1.2, 0.7]],
    ["the x axis (the second helper axis)", [1.5, 0, 0]],
    ["the z axis", [0, 0, 1]],
  ])("turns %s onto its opposite by a half turn about a perpendicular axis", (_, a) => {
    const q = fromToRotationSingle(new Vector3(...a), new Vector3(...a).negate());
    expect(Math.abs(q.w)).toBeLessThan(1e-7);
    const axis = new Vector3(q.x, q.y, q.z);
    expect(Math.abs(axis.length() - 1)).toBeLessThan(1e-6);
    expect(Math.abs(axis.dot(new Vector3(...a).normalize()))).toBeLessThan(1e-6);
    expectNear(turned(q, a), new Vector3(...a).normalize().negate(), 1e-6);
  });

  it.each(reference.seeded.map((row, i) => [i, row] as const))(
    "turns seeded pair %i onto its target and equals the float32 reference bit for bit",
    (_, { a, b, q }) => {
      const got = fromToRotationSingle(new Vector3(...a), new Vector3(...b));
      expectNear(turned(got, a as Triple), new Vector3(...b).normalize(), 1e-6);
      expect(got.toArray().map((v) => Object.is(v, Math.fround(v)))).toEqual([true, true, true, true]);
      expect(got.toArray()).toStrictEqual(q);
    },
  );

  it.each(reference.built.map((row) => [row.a, row.b, row] as const))(
    "agrees with the float32 reference bit for bit on the built pair %j → %j",
    (_, __, { a, b, q }) => {
      const got = fromToRotationSingle(new Vector3(...a), new Vector3(...b));
      // toStrictEqual tells -0 from 0: the sign of a zero is part of the value.
      expect(got.toArray()).toStrictEqual(q);
    },
  );

  it.each<[string, Triple, Triple, string]>([
    ["a NaN component", [NaN, 0, 0], [0, 1, 0], SOLVER_TEXTS.fromToNonFinite],
    ["an infinite component", [0, 1, 0], [0, -Infinity, 0], SOLVER_TEXTS.fromToNonFinite],
    ["a component beyond float32", [1e39, 0, 0], [0, 1, 0], SOLVER_TEXTS.fromToOverflow],
    ["a square beyond float32", [3e19, 0, 0], [0, 1, 0], SOLVER_TEXTS.fromToOverflow],
  ])("refuses %s", (_, a, b, text) => {
    expect(() => fromToRotationSingle(new Vector3(...a), new Vector3(...b))).toThrow(new RangeError(text));
  });
});
