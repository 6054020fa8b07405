// The recorded-audio source's words: the local profile's parsing and its refusals, the reference
// comparison, the error texts, and the progress report while streaming and at the end.
import { describe, expect, it } from "vitest";
import {
  LocalProfileError,
  isReferenceConfig,
  parseLocalProfile,
  profileGenerationConfig,
  validateLocalProfile,
  type LocalProfileFields,
} from "./profile";
import { describeRecordedAudioError, formatRecordedAudioReport } from "./texts";

const FIELDS: LocalProfileFields = { prompt: "她说话很慢。", bodyStyle: "8", faceStyle: "23", seed: "-1" };
const EMPTY = "身体风格、面部风格和随机种子不能为空，请输入整数。";
const TOO_LONG = "角色文案过长，最多 4000 个字符。";
const INVALID = "身体风格需为 0–82 的整数，面部风格需为 0–96 的整数，随机种子需为 32 位有符号整数。";

/** The error a parse throws: its code and text. */
function refusal(parse: () => unknown): [string, string] {
  try {
    parse();
  } catch (failure) {
    expect(failure).toBeInstanceOf(LocalProfileError);
    return [(failure as LocalProfileError).code, (failure as LocalProfileError).message];
  }
  throw new Error("the profile was accepted");
}

describe("parseLocalProfile", () => {
  it("gives the profile with 4 and 4 steps, styles and seed as numbers (trimmed)", () => {
    const profile = parseLocalProfile({ ...FIELDS, bodyStyle: " 82 ", faceStyle: "0", seed: "2147483647" });
    expect(profile).toEqual({
      prompt: "她说话很慢。",
      bodySteps: 4,
      faceSteps: 4,
      bodyStyle: 82,
      faceStyle: 0,
      seed: 2147483647,
    });
    expect(Object.isFrozen(profile)).toBe(true);
    expect(profileGenerationConfig(profile)).toEqual({
      bodySteps: 4,
      faceSteps: 4,
      bodyStyle: 82,
      faceStyle: 0,
      seed: 2147483647,
    });
    expect(parseLocalProfile({ ...FIELDS, prompt: "", seed: "-2147483648" }).seed).toBe(-2147483648);
    expect(parseLocalProfile({ ...FIELDS, prompt: "字".repeat(4000) }).prompt).toHaveLength(4000);
  });

  // Each row: the fields changed, and the code and text of the refusal.
  const refused: ReadonlyArray<readonly [string, Partial<LocalProfileFields>, string, string]> = [
    ["an empty body style", { bodyStyle: "" }, "ivra_local_profile_invalid", EMPTY],
    ["a blank face style", { faceStyle: "  " }, "ivra_local_profile_invalid", EMPTY],
    ["an empty seed", { seed: "" }, "ivra_local_profile_invalid", EMPTY],
    ["a 4001-character prompt", { prompt: "字".repeat(4001) }, "ivra_local_profile_invalid", TOO_LONG],
    ["a NUL in the prompt", { prompt: "a\u0000b" }, "ivra_local_profile_invalid", INVALID],
    ["body style 83", { bodyStyle: "83" }, "animation_pcm_invalid_config", INVALID],
    ["face style 97", { faceStyle: "97" }, "animation_pcm_invalid_config", INVALID],
    ["a negative body style", { bodyStyle: "-1" }, "animation_pcm_invalid_config", INVALID],
    ["seed 2147483648", { seed: "2147483648" }, "animation_pcm_invalid_config", INVALID],
    ["seed -2147483649", { seed: "-2147483649" }, "animation_pcm_invalid_config", INVALID],
    ["a fractional style", { bodyStyle: "8.5" }, "animation_pcm_invalid_config", INVALID],
    ["an exponent", { faceStyle: "2e1" }, "animation_pcm_invalid_config", INVALID],
    ["a word", { seed: "random" }, "animation_pcm_invalid_config", INVALID],
  ];
  it.each(refused)("refuses %s", (_name, change, expectedCode, text) => {
    expect(refusal(() => parseLocalProfile({ ...FIELDS, ...change }))).toEqual([expectedCode, text]);
  });
});

describe("validateLocalProfile", () => {
  const good = () => ({ prompt: "", bodySteps: 4, faceSteps: 4, bodyStyle: 8, faceStyle: 23, seed: -1 });
  const withGetter = () => {
    const record: Record<string, unknown> = good();
    Object.defineProperty(record, "seed", { get: () => -1, enumerable: true });
    return record;
  };
  const hidden = () => {
    const record: Record<string, unknown> = good();
    Object.defineProperty(record, "prompt", { value: "", enumerable: false });
    return record;
  };
  // Each row: a record the rules refuse, and the code.
  const refused: ReadonlyArray<readonly [string, () => unknown, string]> = [
    ["a seventh key", () => ({ ...good(), extra: 1 }), "ivra_local_profile_invalid"],
    ["no prompt", () => ({ ...good(), prompt: undefined }), "ivra_local_profile_invalid"],
    ["a symbol key", () => ({ ...good(), [Symbol("x")]: 1 }), "ivra_local_profile_invalid"],
    ["a getter", withGetter, "ivra_local_profile_invalid"],
    ["a prompt that is not enumerable", hidden, "ivra_local_profile_invalid"],
    ["a class instance", () => Object.assign(new (class Profile {})(), good()), "ivra_local_profile_invalid"],
    ["a prompt that is no text", () => ({ ...good(), prompt: 7 }), "ivra_local_profile_invalid"],
    ["5 body steps", () => ({ ...good(), bodySteps: 5 }), "animation_pcm_invalid_config"],
    ["an array", () => [good()], "ivra_local_profile_invalid"],
  ];
  it.each(refused)("refuses %s", (_name, record, expectedCode) => {
    expect(refusal(() => validateLocalProfile(record()))).toEqual([expectedCode, INVALID]);
  });

  it("takes a record without a prototype", () => {
    expect(validateLocalProfile(Object.assign(Object.create(null), good())).faceStyle).toBe(23);
  });
});

describe("isReferenceConfig", () => {
  it("holds only for 4/4 steps, body style 8, face style 23 and seed -1", () => {
    const reference = { bodySteps: 4, faceSteps: 4, bodyStyle: 8, faceStyle: 23, seed: -1 };
    expect(isReferenceConfig(reference)).toBe(true);
    for (const change of [{ bodyStyle: 9 }, { faceStyle: 22 }, { seed: 0 }, { bodySteps: 5 }, { faceSteps: 3 }]) {
      expect(isReferenceConfig({ ...reference, ...change }), JSON.stringify(change)).toBe(false);
    }
  });
});

describe("describeRecordedAudioError", () => {
  // A row of each family it names; every other code, however close, is "unavailable".
  it.each([
    ["recorded_audio_stream_warmup_timeout", "首窗推理超时（1 秒内未产生窗口）。"],
    ["recorded_audio_stream_cleanup_failed", "本地动作会话释放失败，已阻止后续起始。"],
    ["recorded_audio_resume_failed", "音频输出恢复失败。"],
    ["recorded_audio_invalid", "录制音频资源无效。"],
    ["recorded_audio_stream_invalid_audio", "录制音频资源无效。"],
    ["meeting_animation_pcm_overflow", "本地动作队列溢出。"],
    ["recorded_audio_stream_failed", "录制音频推理不可用。"],
    ["recorded_audio_failed", "录制音频推理不可用。"],
    ["meeting_animation_pcm_cancelled", "录制音频推理不可用。"],
    ["toString", "录制音频推理不可用。"],
  ])("says what %s means", (message, text) => {
    expect(describeRecordedAudioError(new Error(message))).toBe(text);
  });

  it("reads a bare code, and says nothing of what has no message", () => {
    expect(describeRecordedAudioError("recorded_audio_missing")).toBe("录制音频资源缺失。");
    expect(describeRecordedAudioError({ message: "recorded_audio_missing" })).toBe("录制音频推理不可用。");
    expect(describeRecordedAudioError(undefined)).toBe("录制音频推理不可用。");
  });
});

describe("formatRecordedAudioReport", () => {
  const reference = { bodySteps: 4, faceSteps: 4, bodyStyle: 8, faceStyle: 23, seed: -1 };
  const middle =
    " · 产出 91 窗 / 1092 帧 · 输入 878400 个样本 · 音频主时钟 每秒 30 帧索引";
  const end =
    " · 连续生成（source-427-continuous；非原版逐帧一致、非正式在线对话、未完成全部模型输入对齐）";
  const state = { config: reference, audioSeconds: 36.6, windows: 91, frames: 1092, samples: 878400 };

  it("ends the final report of 36.6 s and 1092 frames with 0.20 s of audio held on the last frame", () => {
    expect(formatRecordedAudioReport(state, true)).toBe(
      "配置 身体步数 4 / 面部步数 4 / 身体风格 8 / 面部风格 23 / 随机种子 -1（录制参考值） · 录音 36.6s" +
        middle +
        "；音频比动作长 0.20s，尾部保持最后一帧（不补动作、不裁音频）" +
        end,
    );
  });

  it.each([
    ["of equal length", 36.4, "；音频与动作等长"],
    ["within a millisecond", 36.4009, "；音频与动作等长"],
    ["just beyond a millisecond", 36.4011, "；音频比动作长 0.00s，尾部保持最后一帧（不补动作、不裁音频）"],
    ["shorter than the motion", 30, "；音频与动作等长"],
  ])("ends the final report of audio %s with its tail", (_name, audioSeconds, tail) => {
    const report = formatRecordedAudioReport({ ...state, audioSeconds }, true);
    expect(report.slice(report.indexOf("帧索引") + 3, report.indexOf(" · 连续生成"))).toBe(tail);
  });

  it("says it is still generating while streaming, with one decimal of seconds", () => {
    const report = formatRecordedAudioReport({ ...state, audioSeconds: 36.66, windows: 3, frames: 36, samples: 24576 }, false);
    expect(report).toBe(
      "配置 身体步数 4 / 面部步数 4 / 身体风格 8 / 面部风格 23 / 随机种子 -1（录制参考值） · 录音 36.7s" +
        " · 产出 3 窗 / 36 帧 · 输入 24576 个样本 · 音频主时钟 每秒 30 帧索引" +
        "；生成中…（音频主时钟播放中，窗口/帧/输入随流式推理增长）" +
        end,
    );
  });

  it("names an experimental config, and the reference defaults without a stored one", () => {
    const experiment = formatRecordedAudioReport({ ...state, config: { ...reference, seed: 7 } }, true);
    expect(experiment.startsWith("配置 身体步数 4 / 面部步数 4 / 身体风格 8 / 面部风格 23 / 随机种子 7（实验配置） · ")).toBe(true);
    const none = formatRecordedAudioReport({ ...state, config: null }, true);
    expect(none.startsWith("配置 默认 8/23/4/4/-1（录制参考值） · 录音 36.6s · ")).toBe(true);
  });
});
