import { describe, expect, it } from "vitest";
import { BUILT_IN_OC, builtInOcOf } from "./built-in-oc";
import { isOcText } from "./config-records";

const HEADINGS = [
  "## 身份与经历",
  "## 性格与价值",
  "## 语言与聊天",
  "## 兴趣与日常",
  "## 情绪与多面性",
  "## 关系与边界",
  "## 语气、表现与外观",
];

describe("the built-in OC", () => {
  it("is the reference character's record, found by its id only", () => {
    const { instructions, ...record } = BUILT_IN_OC;
    expect(record).toEqual({
      schemaVersion: 1,
      version: "2026-10-14.1",
      characterId: "ivra",
      ocId: "nira",
      displayName: "Nira",
    });
    expect(builtInOcOf("ivra")).toBe(BUILT_IN_OC);
    for (const other of ["Ivra", "nira", ""]) {
      expect(() => builtInOcOf(other)).toThrow(/^character_oc_unknown$/);
    }
    expect(isOcText(instructions)).toBe(true);
  });

  it("opens with its line and has the seven sections in order, blocks one blank line apart", () => {
    const blocks = BUILT_IN_OC.instructions.split("\n\n");
    expect(blocks[0]).toBe("你是Nira。");
    expect(blocks.filter((block) => block.startsWith("#"))).toEqual(HEADINGS);
    // No line break inside a block, no empty block, nothing before or after the text: the form
    // the editor writes back.
    for (const block of blocks) {
      expect(block).not.toMatch(/\n/);
      expect(block.trim()).toBe(block);
      expect(block).not.toBe("");
    }
    // Every section has prose under its heading.
    HEADINGS.forEach((heading) => {
      const at = blocks.indexOf(heading);
      expect(blocks[at + 1]).not.toMatch(/^#/);
    });
    expect(blocks.at(-1)).not.toMatch(/^#/);
  });
});
