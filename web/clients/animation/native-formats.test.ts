// The page readers against what the native build writes, so that the two cannot drift apart: the
// recorded replays and the golden results the build lays out, and the recorded history as the
// client itself answers it. Run by ctest (web_native_formats), which names the build's paths.
import { execFileSync } from "node:child_process";
import { copyFileSync, linkSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { describe, expect, it } from "vitest";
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

/** A file's bytes as the page receives a binary answer. */
function answerOf(path: string): ArrayBuffer {
  const bytes = readFileSync(path);
  return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length);
}

const floatsOf = (path: string) => new Float32Array(answerOf(path));

/** What `recorded_history_read` answers: the harness in a resource directory of its own (a hard
 *  link, as the client looks up its own program's folder) holding the build's history file. */
function recordedHistoryAnswer(): ArrayBuffer {
  const dir = mkdtempSync(join(dirname(dravikInvoke), "web-formats-"));
  try {
    const program = join(dir, "dravik_invoke");
    try {
      linkSync(dravikInvoke, program);
    } catch {
      copyFileSync(dravikInvoke, program);
    }
    mkdirSync(join(dir, "fixtures", "recorded-audio"), { recursive: true });
    copyFileSync(
      join(fixtures, "recorded-audio", "initial-history.f32le"),
      join(dir, "fixtures", "recorded-audio", "initial-history.f32le"),
    );
    const out = join(dir, "answer");
    const line = execFileSync(program, ["--window", "main", "--out", out, "recorded_history_read"], {
      encoding: "utf8",
      env: { ...process.env, XDG_DATA_HOME: join(dir, "data") },
      timeout: 120_000,
    });
    expect(line.trim()).toBe("resolved bytes: 9396");
    return answerOf(out);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

describe.runIf(configured)("the native build's files", () => {
  it("reads both recorded replays, which hold the same body frames", () => {
    const irf1 = readReplay(answerOf(join(fixtures, "recorded-replay", "body-face-v1.bin")));
    const bodyOnly = readReplay(answerOf(join(fixtures, "recorded-replay", "body-427.f32le")));
    expect(irf1?.form).toBe("body-face");
    expect(bodyOnly?.form).toBe("body-only");
    expect(irf1!.frames).toBeGreaterThan(0);
    expect(bodyOnly?.body).toEqual(irf1?.body);
  });

  it("reads the recorded history the client answers", () => {
    const history = readRecordedHistory(recordedHistoryAnswer());
    const file = floatsOf(join(fixtures, "recorded-audio", "initial-history.f32le"));
    expect(history?.source).toEqual(file.subarray(0, 2135));
    expect(history?.face).toEqual(file.subarray(2135));
  });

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
