import { describe, expect, it } from "vitest";
import { plainThrownCode as failure } from "../../test-support/rejection";
import {
  isOcText,
  validateCharacterConfiguration,
  validateRevisionHistory,
  validateSaveRequest,
} from "./config-records";

// 15,360 UTF-8 bytes in three- and four-byte characters.
const FULL_CJK = "中".repeat(5_120);
const FULL_EMOJI = "😀".repeat(3_840);


describe("the OC text rule", () => {
  it.each<readonly [string, unknown, boolean]>([
    ["15,360 bytes of three-byte characters", FULL_CJK, true],
    ["15,360 bytes of surrogate pairs", FULL_EMOJI, true],
    ["15,361 bytes", FULL_CJK + "a", false],
    ["15,361 bytes ending in a pair", FULL_CJK.slice(1) + "😀", false],
    ["one character", "x", true],
    ["a lone high surrogate", "你好\uD800", false],
    ["a lone low surrogate", "\uDC00你好", false],
    ["a pair the wrong way round", "\uDE00\uD83D", false],
    ["a NUL", "你好\u0000", false],
    ["only white space", " \n\t\u3000", false],
    ["an empty text", "", false],
    ["no text", 42, false],
  ])("%s: %s", (_name, text, valid) => {
    expect(isOcText(text)).toBe(valid);
  });
});

const CONFIG = {
  schemaVersion: 1,
  characterId: "ivra",
  modelId: "doubao-realtime",
  revision: 3,
  instructions: "你是Nira。",
  voiceId: "zh_female_vv_jupiter_bigtts",
  updatedAt: 1_765_000_000_000,
};

describe("the stored configuration", () => {
  it("is copied and frozen; revision 0 goes with updatedAt 0", () => {
    const read = validateCharacterConfiguration({ ...CONFIG });
    expect(read).toEqual(CONFIG);
    expect(Object.isFrozen(read)).toBe(true);
    expect(validateCharacterConfiguration({ ...CONFIG, revision: 0, updatedAt: 0 })).toMatchObject({ revision: 0 });
    expect(validateCharacterConfiguration({ ...CONFIG, modelId: "gpt-realtime-2.1-mini", voiceId: "cedar" }).voiceId).toBe("cedar");
  });

  const { voiceId: _voice, ...withoutVoice } = CONFIG;
  it.each<readonly [string, unknown, string]>([
    ["revision 0 with updatedAt 5", { ...CONFIG, revision: 0, updatedAt: 5 }, "character_config_invalid"],
    ["revision 2 with updatedAt 0", { ...CONFIG, revision: 2, updatedAt: 0 }, "character_config_invalid"],
    ["an extra key", { ...CONFIG, note: "x" }, "character_config_invalid"],
    ["a missing key", withoutVoice, "character_config_invalid"],
    ["schema version 2", { ...CONFIG, schemaVersion: 2 }, "character_config_invalid"],
    ["an unknown character", { ...CONFIG, characterId: "nira" }, "character_config_invalid"],
    ["a model outside the three", { ...CONFIG, modelId: "gpt-realtime-2" }, "character_config_invalid"],
    ["a voice of another model", { ...CONFIG, voiceId: "alloy" }, "character_config_invalid"],
    ["a voice of no model", { ...CONFIG, voiceId: "zh-female" }, "character_config_invalid"],
    ["a negative revision", { ...CONFIG, revision: -1 }, "character_config_invalid"],
    ["a fractional revision", { ...CONFIG, revision: 1.5 }, "character_config_invalid"],
    ["an unsafe updatedAt", { ...CONFIG, updatedAt: 2 ** 53 }, "character_config_invalid"],
    ["a revision as text", { ...CONFIG, revision: "3" }, "character_config_invalid"],
    ["a blank text", { ...CONFIG, instructions: "  " }, "character_config_invalid"],
    ["a text with a lone surrogate", { ...CONFIG, instructions: "a\uD800" }, "character_config_invalid"],
    ["a text of 15,361 bytes", { ...CONFIG, instructions: FULL_CJK + "a" }, "character_config_invalid"],
    // Each quote is written as two bytes: a text within its limit, in a record beyond 16 KiB.
    ["a record of more than 16,384 bytes", { ...CONFIG, instructions: '"'.repeat(9_000) }, "character_config_too_large"],
    ["an array", [CONFIG], "character_config_invalid"],
  ])("refuses %s", (_name, value, code) => {
    expect(failure(() => validateCharacterConfiguration(value))).toBe(code);
  });

  it("takes a full 15,360-byte text", () => {
    expect(validateCharacterConfiguration({ ...CONFIG, instructions: FULL_EMOJI }).instructions).toBe(FULL_EMOJI);
  });
});

const SAVE = {
  schemaVersion: 1,
  requestId: "9b2f6c1e-3a4d-4e5f-8a6b-7c8d9e0f1a2b",
  expectedRevision: 0,
  instructions: "你是Nira。",
  voiceId: "alloy",
};

describe("the save request", () => {
  it("is copied and frozen", () => {
    const request = validateSaveRequest({ ...SAVE, instructions: FULL_CJK }, "gpt-realtime-2.1");
    expect(request).toEqual({ ...SAVE, instructions: FULL_CJK });
    expect(Object.isFrozen(request)).toBe(true);
  });

  it.each<readonly [string, unknown]>([
    ["an upper-case request id", { ...SAVE, requestId: SAVE.requestId.toUpperCase() }],
    ["a request id of version 1", { ...SAVE, requestId: "9b2f6c1e-3a4d-1e5f-8a6b-7c8d9e0f1a2b" }],
    ["a negative expected revision", { ...SAVE, expectedRevision: -1 }],
    ["an unsafe expected revision", { ...SAVE, expectedRevision: 2 ** 53 }],
    ["an extra key", { ...SAVE, modelId: "doubao-realtime" }],
    ["schema version 0", { ...SAVE, schemaVersion: 0 }],
    ["a voice with a hyphen", { ...SAVE, voiceId: "zh-female" }],
    ["a voice of 97 characters", { ...SAVE, voiceId: "a".repeat(97) }],
    ["a voice of another model", { ...SAVE, voiceId: "zh_female_vv_jupiter_bigtts" }],
    ["a text with a NUL", { ...SAVE, instructions: "a\u0000b" }],
    ["a text of 15,361 bytes", { ...SAVE, instructions: FULL_EMOJI + "a" }],
    ["a request of more than 16,384 bytes", { ...SAVE, instructions: "\\".repeat(9_000) }],
  ])("refuses %s", (_name, value) => {
    expect(failure(() => validateSaveRequest(value, "gpt-realtime-2.1"))).toBe("character_config_invalid");
  });
});

const entries = (...revisions: number[]) => revisions.map((revision) => ({ revision, updatedAt: 1_000 + revision }));
const HISTORY = { schemaVersion: 1, characterId: "ivra", modelId: "gpt-realtime-2.1", revisions: entries(5, 3, 1) };

describe("the revision history", () => {
  it("takes up to 64 revisions, newest first, and an empty list", () => {
    expect(validateRevisionHistory(HISTORY)).toEqual(HISTORY);
    const full = entries(...Array.from({ length: 64 }, (_, i) => 64 - i));
    expect(validateRevisionHistory({ ...HISTORY, revisions: full }).revisions).toHaveLength(64);
    expect(validateRevisionHistory({ ...HISTORY, revisions: [] }).revisions).toEqual([]);
  });

  it.each<readonly [string, unknown]>([
    ["65 revisions", { ...HISTORY, revisions: entries(...Array.from({ length: 65 }, (_, i) => 65 - i)) }],
    ["oldest first", { ...HISTORY, revisions: entries(1, 3, 5) }],
    ["a revision twice", { ...HISTORY, revisions: entries(5, 3, 3) }],
    ["revision 0", { ...HISTORY, revisions: entries(2, 0) }],
    ["an entry without a date", { ...HISTORY, revisions: [{ revision: 2, updatedAt: 0 }] }],
    ["an entry with an extra key", { ...HISTORY, revisions: [{ revision: 2, updatedAt: 9, voiceId: "alloy" }] }],
    ["a model without voices", { ...HISTORY, modelId: "gpt-4o" }],
    ["an unknown character", { ...HISTORY, characterId: "someone" }],
    ["an extra key", { ...HISTORY, next: null }],
    ["revisions that are no list", { ...HISTORY, revisions: { 0: { revision: 1, updatedAt: 1 } } }],
  ])("refuses %s", (_name, value) => {
    expect(failure(() => validateRevisionHistory(value))).toBe("character_config_invalid");
  });
});
