// The recorded-audio reader over the native double: a whole clip of 36.6 s, each way an answer can
// break the format, the native codes kept or collapsed, and nothing invoked outside the shell.
import { describe, expect, it } from "vitest";
import { writeRecordedAudio } from "../../test-support/animation-writer";
import {
  RecordedAudioFile,
  bytes,
  inProcessInvoke,
  refuse,
  reject,
  useNativeDouble,
  type Answer,
} from "../../test-support/native-double";
import { plainRejectionCode as code } from "../../test-support/rejection";
import type { Invoke } from "../../clients/bridge";
import { RecordedAudioReader, readRecordedAudio } from "./reader";

/** 36.6 s of a tone at 24000 Hz, every sample different from its neighbours. */
const CLIP = Float32Array.from({ length: 878400 }, (_, i) => 0.5 * Math.sin(i / 7));
const GOOD = writeRecordedAudio(CLIP);

/** The good answer with one header word (at byte `offset`) set to `word`. */
function withWord(offset: number, word: number): Uint8Array {
  const answer = GOOD.slice();
  new DataView(answer.buffer).setUint32(offset, word, true);
  return answer;
}

/** The good answer with its last sample set to `sample`. */
function withLastSample(sample: number): Uint8Array {
  const answer = GOOD.slice();
  new DataView(answer.buffer).setFloat32(answer.length - 4, sample, true);
  return answer;
}

function setUp(answer?: Answer) {
  const double = useNativeDouble();
  new RecordedAudioFile(double, { clip: CLIP });
  if (answer !== undefined) {
    double.on("recorded_audio_read", answer);
  }
  return { double, reader: new RecordedAudioReader(inProcessInvoke(double), () => true) };
}

describe("RecordedAudioReader", () => {
  it("reads the whole clip, asking with no arguments", async () => {
    const { double, reader } = setUp();
    const clip = await reader.read();
    expect(clip).toMatchObject({ sampleRate: 24000, samples: 878400, channels: 1 });
    expect(clip.samples / clip.sampleRate).toBeCloseTo(36.6, 12);
    expect(clip.pcm).toBeInstanceOf(Float32Array);
    expect(clip.pcm.length).toBe(878400);
    expect([clip.pcm[0], clip.pcm[1], clip.pcm[878399]]).toEqual([CLIP[0], CLIP[1], CLIP[878399]]);
    expect(double.calls.map((call) => [call.command, call.args])).toEqual([["recorded_audio_read", {}]]);
  });

  // Each row: the answer, and the code the read fails with.
  const failures: ReadonlyArray<readonly [string, Answer, string]> = [
    ["a wrong magic", bytes(withWord(0, 0x31484152)), "recorded_audio_invalid"],
    ["version 2", bytes(withWord(4, 2)), "recorded_audio_invalid"],
    ["rate 48000", bytes(withWord(8, 48000)), "recorded_audio_invalid"],
    ["878401 samples", bytes(withWord(12, 878401)), "recorded_audio_invalid"],
    ["two channels", bytes(withWord(16, 2)), "recorded_audio_invalid"],
    ["reserved 1", bytes(withWord(20, 1)), "recorded_audio_invalid"],
    ["one byte more", bytes([...GOOD, 0]), "recorded_audio_invalid"],
    ["one byte less", bytes(GOOD.subarray(0, GOOD.length - 1)), "recorded_audio_invalid"],
    ["a NaN sample", bytes(withLastSample(Number.NaN)), "recorded_audio_invalid"],
    ["an infinite sample", bytes(withLastSample(Infinity)), "recorded_audio_invalid"],
    ["a header only", bytes(GOOD.subarray(0, 24)), "recorded_audio_invalid"],
    ["recorded_audio_missing", reject("recorded_audio_missing"), "recorded_audio_missing"],
    ["recorded_audio_invalid", reject("recorded_audio_invalid"), "recorded_audio_invalid"],
    ["recorded_audio_not_installed", reject("recorded_audio_not_installed"), "recorded_audio_not_installed"],
    ["recorded_audio_failed", reject("recorded_audio_failed"), "recorded_audio_failed"],
    ["recorded_history_missing", reject("recorded_history_missing"), "recorded_audio_failed"],
    ["a shell text", refuse("command recorded_audio_read not found"), "recorded_audio_failed"],
  ];
  it.each(failures)("turns %s into its code", async (_name, answer, expected) => {
    const { reader } = setUp(answer);
    expect(await code(reader.read())).toBe(expected);
  });

  it("answers the double's missing file and one-byte-short clip with their codes", async () => {
    for (const [kind, expected] of [
      ["missing", "recorded_audio_missing"],
      ["short", "recorded_audio_invalid"],
    ] as const) {
      const double = useNativeDouble();
      new RecordedAudioFile(double, { clip: CLIP, answer: kind });
      const reader = new RecordedAudioReader(inProcessInvoke(double), () => true);
      expect(await code(reader.read()), kind).toBe(expected);
    }
  });

  it("invokes nothing outside the shell", async () => {
    const calls: string[] = [];
    const invoke: Invoke = (command) => {
      calls.push(command);
      return Promise.resolve(GOOD.buffer);
    };
    expect(await code(new RecordedAudioReader(invoke, () => false).read())).toBe(
      "recorded_audio_not_installed",
    );
    expect(calls).toEqual([]);
  });

  it("reads a byte array as well as a buffer, wherever it starts", () => {
    const offset = new Uint8Array(GOOD.length + 3);
    offset.set(GOOD, 3);
    expect(readRecordedAudio(offset.subarray(3))?.pcm[5]).toBe(CLIP[5]);
    expect(readRecordedAudio(GOOD.buffer)?.samples).toBe(878400);
  });
});
