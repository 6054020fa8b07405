// The value checks every page validator builds on.
import { describe, expect, it } from "vitest";
import {
  CANONICAL_ID_PATTERN,
  UUID_ANY_CASE_PATTERN,
  UUID_PATTERN,
  UUID_V4_PATTERN,
  hasExactKeys,
  hasLoneSurrogate,
  hasNul,
  isSafeIntegerIn,
  isShortText,
  utf8Length,
} from "./validate";

describe("record shapes", () => {
  // Each row: a value, and whether it has exactly the required keys a and b with c optional.
  const cases: ReadonlyArray<readonly [string, unknown, boolean]> = [
    ["the required keys", { a: 1, b: null }, true],
    ["with the optional key", { a: 1, b: 2, c: 3 }, true],
    ["a required key missing", { a: 1, c: 3 }, false],
    ["a key outside both sets", { a: 1, b: 2, d: 4 }, false],
    ["a required key whose value is undefined", { a: 1, b: undefined }, true],
    ["an inherited key in place of an own one", Object.assign(Object.create({ a: 1 }) as object, { b: 2 }), false],
    ["a symbol key", { a: 1, b: 2, [Symbol("c")]: 3 }, false],
    ["an array", [1, 2], false],
    ["null", null, false],
    ["a string", "ab", false],
  ];
  it.each(cases)("%s", (_name, value, expected) => {
    expect(hasExactKeys(value, ["a", "b"], ["c"])).toBe(expected);
  });
});

describe("numbers and texts", () => {
  it("takes safe integers within both bounds only", () => {
    expect([0, 1, 5, 4294967295].map((v) => isSafeIntegerIn(v, 1, 4294967295))).toEqual([false, true, true, true]);
    expect([1.5, "3", null, NaN, Infinity, 2 ** 53].map((v) => isSafeIntegerIn(v, 0, 2 ** 60))).toEqual(
      Array(6).fill(false),
    );
  });

  it("counts characters in UTF-16 units and bytes in UTF-8", () => {
    const text = "a你😀";
    expect(text.length).toBe(4);
    expect(utf8Length(text)).toBe(1 + 3 + 4);
    expect(isShortText("😀".repeat(40))).toBe(true);
    expect(isShortText("a".repeat(81))).toBe(false);
    expect(isShortText("")).toBe(false);
    expect(isShortText("a".repeat(120), 120)).toBe(true);
  });

  it("finds NUL and lone surrogates, not surrogate pairs", () => {
    expect(hasNul("a\u0000b")).toBe(true);
    expect(hasNul("a0b")).toBe(false);
    expect(["\uD83D", "a\uDE00", "\uDE00\uD83D", "x\uD83Dy"].map(hasLoneSurrogate)).toEqual([true, true, true, true]);
    expect(["😀", "a😀b", ""].map(hasLoneSurrogate)).toEqual([false, false, false]);
  });
});

describe("UUID patterns", () => {
  // Each row: a text, and whether the lower-case, either-case, version-4 and canonical patterns
  // take it.
  const cases: ReadonlyArray<readonly [string, boolean, boolean, boolean, boolean]> = [
    ["0f8fad5b-d9cb-469f-a165-70867728950e", true, true, true, true],
    ["0f8fad5b-d9cb-169f-8165-70867728950e", true, true, false, true],
    ["0f8fad5b-d9cb-869f-b165-70867728950e", true, true, false, true],
    ["0F8FAD5B-D9CB-469F-A165-70867728950E", false, true, false, false],
    ["0f8fad5b-d9cb-069f-a165-70867728950e", false, false, false, true],
    ["0f8fad5b-d9cb-969f-a165-70867728950e", false, false, false, true],
    ["0f8fad5b-d9cb-469f-c165-70867728950e", false, false, false, true],
    ["0f8fad5b-d9cb-469f-a165-70867728950E", false, true, false, false],
    ["0f8fad5bd9cb469fa16570867728950e", false, false, false, false],
    ["0f8fad5b-d9cb-469f-a165-70867728950e\n", false, false, false, false],
  ];
  it.each(cases)("%s", (text, lower, anyCase, v4, canonical) => {
    expect([
      UUID_PATTERN.test(text),
      UUID_ANY_CASE_PATTERN.test(text),
      UUID_V4_PATTERN.test(text),
      CANONICAL_ID_PATTERN.test(text),
    ]).toEqual([lower, anyCase, v4, canonical]);
  });
});
