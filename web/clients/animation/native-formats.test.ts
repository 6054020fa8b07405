// The page readers against what the native build writes, so that the two cannot drift apart: the
// recorded replays and the golden results the build lays out, and the recorded history as the
// client itself answers it, as does the recorded clip, which the native double must answer byte for
// byte as the client does. Run by ctest (web_native_formats), which names the build's paths.
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { answerOf, nativeAnswer } from "../../test-support/native-build";
import {
  RecordedAudioFile,
  inProcessInvoke,
  useNativeDouble,
} from "../../test-support/native-double";
import { readRecordedAudio } from "../../stage/recorded-audio/reader";
import {
  readAnimationResult,
  readPoseBatch,
  readRecordedHistory,
  readReplay,
  readTailResult,
} from "./formats";

const fixtures = process.env.VELTARO_CLIENT_FIXTURES ?? "";
const goldens = process.env.VELTARO_RESULT_GOLDENS ?? "";
const dravikInvoke = process.env.VELTARO_DRAVIK_INVOKE ?? "";
const configured = fixtures !== "" && goldens !== "" && dravikInvoke !== "";
if (!configured) {
  console.info(
    "skipped: ctest web_native_formats runs this file with the build's paths " +
      "(VELTARO_CLIENT_FIXTURES, VELTARO_RESULT_GOLDENS, VELTARO_DRAVIK_INVOKE)",
  );
}

const floatsOf = (path: string) => new Float32Array(answerOf(path));

const bytesOf = (data: ArrayBuffer | Float32Array) =>
  data instanceof ArrayBuffer
    ? Buffer.from(data)
    : Buffer.from(data.buffer, data.byteOffset, data.byteLength);
const sameBytes = (a: ArrayBuffer | Float32Array, b: ArrayBuffer | Float32Array) =>
  bytesOf(a).equals(bytesOf(b));

const HISTORY_FILE = join("recorded-audio", "initial-history.f32le");
const CLIP_FILE = join("recorded-audio", "original-audio.f32le");

/** What `recorded_history_read` answers over the build's history file. */
const recordedHistoryAnswer = () =>
  nativeAnswer(dravikInvoke, fixtures, "recorded_history_read", [HISTORY_FILE]);

describe.runIf(configured)("the native build's files", () => {
  it("reads both recorded replays, which hold the same body frames", () => {
    const irf1 = readReplay(answerOf(join(fixtures, "recorded-replay", "body-face-v1.bin")));
    const bodyOnly = readReplay(answerOf(join(fixtures, "recorded-replay", "body-427.f32le")));
    expect(irf1?.form).toBe("body-face");
    expect(bodyOnly?.form).toBe("body-only");
    expect(irf1!.frames).toBeGreaterThan(0);
    expect(bodyOnly?.body).toEqual(irf1?.body);
  });

  // The harness's own time limit bounds it: a sanitizer build of the harness on a busy machine
  // takes longer than a unit test's usual 5 s.
  it("reads the recorded history the client answers", { timeout: 130_000 }, () => {
    const answer = recordedHistoryAnswer();
    expect(answer.byteLength).toBe(9396);
    const history = readRecordedHistory(answer);
    const file = floatsOf(join(fixtures, HISTORY_FILE));
    expect(history?.source).toEqual(file.subarray(0, 2135));
    expect(history?.face).toEqual(file.subarray(2135));
  });

  // Three and a half megabytes each: compared as bytes, which the matchers would take long over.
  it("reads the recorded clip the client answers, which the double answers alike", async () => {
    const answer = nativeAnswer(dravikInvoke, fixtures, "recorded_audio_read", [CLIP_FILE]);
    const clip = readRecordedAudio(answer);
    expect(clip).toMatchObject({ sampleRate: 24000, samples: 878400, channels: 1 });
    expect(sameBytes(clip!.pcm, answerOf(join(fixtures, CLIP_FILE)))).toBe(true);

    const double = useNativeDouble();
    new RecordedAudioFile(double);
    const doubled = await inProcessInvoke(double)("recorded_audio_read", {});
    expect(sameBytes(doubled as ArrayBuffer, answer)).toBe(true);
  }, 60_000);

  it("reads the golden animation results, pose batches and tail", () => {
    const golden = (name: string) => answerOf(join(goldens, name));
    expect(
      ["animation-result-0.bin", "animation-result-1.bin", "animation-result-341.bin"].map((name) => {
        const result = readAnimationResult(golden(name));
        return [result?.frames, result?.sourceKind];
      }),
    ).toEqual([
      [0, "builtin-tone"],
      [12, "shipped-mock"],
      [4092, "playback-pcm"],
    ]);
    expect(
      ["pose-batch-0.bin", "pose-batch-1.bin", "pose-batch-341.bin"].map((name) => readPoseBatch(golden(name))?.frames),
    ).toEqual([0, 12, 4092]);
    expect(readTailResult(golden("tail-result.bin"))).toEqual(floatsOf(join(goldens, "tail-frames.f32le")));
  });
});
