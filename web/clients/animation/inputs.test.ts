// The generation config and initial history checks: what passes, the frozen copies they keep, and
// a table of refusals each.
import { describe, expect, it } from "vitest";
import { knownBody, knownFace } from "../../test-support/animation-writer";
import { plainThrownCode } from "../../test-support/rejection";
import { DEFAULT_CHARACTER } from "../shared-data";
import { ROTATION_START } from "./formats";
import { validateGenerationConfig, validateInitialHistory } from "./inputs";

const config = { bodySteps: 4, faceSteps: 4, bodyStyle: 8, faceStyle: 23, seed: -1 };

describe("generation config", () => {
  it("passes the built-in character's config as a frozen copy", () => {
    const given = { ...DEFAULT_CHARACTER.onnxDemo.generationConfig };
    const copy = validateGenerationConfig(given);
    expect(copy).toEqual(config);
    expect(copy).not.toBe(given);
    expect(Object.isFrozen(copy)).toBe(true);
  });

  it("passes the bounds of every range, and a record without a prototype", () => {
    for (const change of [
      { seed: -2147483648 },
      { seed: 2147483647 },
      { bodyStyle: 0, faceStyle: 0 },
      { bodyStyle: 82, faceStyle: 96 },
    ]) {
      expect(validateGenerationConfig({ ...config, ...change })).toEqual({ ...config, ...change });
    }
    expect(validateGenerationConfig(Object.assign(Object.create(null) as object, config))).toEqual(config);
  });

  const getter = Object.defineProperty({ ...config }, "seed", { get: () => 1, enumerable: true });
  const hidden = Object.defineProperty({ ...config }, "seed", { value: 1, enumerable: false });
  const { seed: _seed, ...withoutSeed } = config;
  // Each row: a config that is refused.
  const refused: ReadonlyArray<readonly [string, unknown]> = [
    ["an extra key", { ...config, prompt: "x" }],
    ["a missing key", withoutSeed],
    ["a getter", getter],
    ["a key that is not enumerable", hidden],
    ["a symbol key", { ...config, [Symbol("x")]: 1 }],
    ["an instance of a class", Object.assign(new (class Config {})(), config)],
    ["an inherited key", Object.assign(Object.create({ seed: 1 }) as object, withoutSeed)],
    ["bodySteps 5", { ...config, bodySteps: 5 }],
    ["faceSteps 3", { ...config, faceSteps: 3 }],
    ["bodyStyle 83", { ...config, bodyStyle: 83 }],
    ["faceStyle 97", { ...config, faceStyle: 97 }],
    ["bodyStyle -1", { ...config, bodyStyle: -1 }],
    ["faceStyle 2.5", { ...config, faceStyle: 2.5 }],
    ["seed 2147483648", { ...config, seed: 2147483648 }],
    ["seed -2147483649", { ...config, seed: -2147483649 }],
    ["seed 1.5", { ...config, seed: 1.5 }],
    ["seed as text", { ...config, seed: "1" }],
    ["an array", Object.values(config)],
    ["a string", JSON.stringify(config)],
  ];
  it.each(refused)("refuses %s", (_name, value) => {
    expect(plainThrownCode(() => validateGenerationConfig(value))).toBe("animation_pcm_invalid_config");
  });
});

describe("initial history", () => {
  const source = knownBody(5);
  const face = knownFace(4);

  it("passes arrays, 32-bit and 64-bit float arrays, and keeps frozen plain copies", () => {
    const forms = [
      { source: Array.from(source), face: Array.from(face) },
      { source, face },
      { source: Float64Array.from(source), face: Float64Array.from(face) },
    ];
    for (const given of forms) {
      const copy = validateInitialHistory(given);
      expect(copy).toEqual({ source: Array.from(source), face: Array.from(face) });
      expect(Array.isArray(copy.source) && Array.isArray(copy.face)).toBe(true);
      expect(Object.isFrozen(copy) && Object.isFrozen(copy.source) && Object.isFrozen(copy.face)).toBe(true);
      expect(copy.source).not.toBe(given.source);
    }
  });

  const withValue = (index: number, value: unknown) => {
    const copy: unknown[] = Array.from(source);
    copy[index] = value;
    return { source: copy, face };
  };
  /** The source with rotation 0 of frame 2 scaled to norm `norm`. */
  const rotationOfNorm = (norm: number) => {
    const copy = Array.from(source);
    const at = 2 * 427 + ROTATION_START;
    const length = Math.hypot(copy[at]!, copy[at + 1]!, copy[at + 2]!, copy[at + 3]!);
    for (let k = 0; k < 4; k += 1) {
      copy[at + k] = (copy[at + k]! / length) * norm;
    }
    return { source: copy, face };
  };

  it("passes a rotation of norm 1.0009", () => {
    expect(() => validateInitialHistory(rotationOfNorm(1.0009))).not.toThrow();
  });

  // Each row: a history that is refused.
  const refused: ReadonlyArray<readonly [string, unknown]> = [
    ["2134 source values", { source: source.subarray(1), face }],
    ["2136 source values", { source: knownBody(6).subarray(0, 2136), face }],
    ["207 face values", { source, face: face.subarray(1) }],
    ["a NaN", withValue(3, NaN)],
    ["an infinity", withValue(3, Infinity)],
    ["3.5e38, finite as a double, infinite as a float", withValue(3, 3.5e38)],
    ["a value that is text", withValue(3, "1")],
    ["a hole", withValue(3, undefined)],
    ["a rotation of norm 1.002", rotationOfNorm(1.002)],
    ["a rotation of norm 0.998", rotationOfNorm(0.998)],
    ["an Int32Array source", { source: Int32Array.from(source), face }],
    ["an extra key", { source, face, streamKind: "realtime" }],
    ["a missing face", { source }],
    ["a getter", Object.defineProperty({ face }, "source", { get: () => source, enumerable: true })],
    ["null", null],
  ];
  it.each(refused)("refuses %s", (_name, value) => {
    expect(plainThrownCode(() => validateInitialHistory(value))).toBe("animation_pcm_invalid_history");
  });
});
