// What the panel's motion sources show when they cannot start or their motion cannot be read.
import { failureText } from "../../clients/errors";
import { describeRecordedAudioError } from "../recorded-audio/texts";

/** A teardown of an earlier source failed: what it held may still be held, so nothing else starts. */
export const TEARDOWN_FAILED_TEXT = describeRecordedAudioError("recorded_audio_stream_cleanup_failed");

const FIXTURE_TEXTS: Readonly<Record<string, string>> = {
  animation_not_installed: "本地动作组件未安装。",
  animation_cancelled: "本地动作读取已取消。",
};
const OUTPUT_UNAVAILABLE_TEXT = "本地动作输出不可用。";

/** Which fixture a source reads: the local ONNX run or the recorded replay. */
export type FixtureKind = "local-inference" | "recorded-replay";

// Without the shell there is no fixture to run: the local run says nothing, the replay says so.
const NO_SHELL_TEXTS: Readonly<Record<FixtureKind, string | null>> = {
  "local-inference": null,
  "recorded-replay": "无法读取录制动作数据。",
};

/** The problem a failed fixture read shows, by its code; null shows nothing. */
export function fixtureFailureText(kind: FixtureKind, failure: unknown): string | null {
  const code = failureText(failure);
  if (code === "animation_unavailable") {
    return NO_SHELL_TEXTS[kind];
  }
  return code !== undefined && Object.hasOwn(FIXTURE_TEXTS, code) ? FIXTURE_TEXTS[code]! : OUTPUT_UNAVAILABLE_TEXT;
}
