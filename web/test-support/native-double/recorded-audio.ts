// The recorded clip of the double: `recorded_audio_read` answers the clip wrapped in "RAU1" as the
// client does, by default the very clip the native build generated (fixtures/recorded-audio), or
// the answers of a missing file and of a damaged one when a test asks.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { writeRecordedAudio } from "../animation-writer";
import type { NativeDouble } from "./double";
import { bytes, reject, type Answer } from "./wire";

/** The build's fixture folder, as ctest names it to the web tests. */
const buildFixtures = () => process.env.VELTARO_CLIENT_FIXTURES ?? "";

/** The samples of the clip the native build generated, or undefined without a build. */
export function buildClip(): Float32Array | undefined {
  const path = join(buildFixtures(), "recorded-audio", "original-audio.f32le");
  if (buildFixtures() === "" || !existsSync(path)) {
    return undefined;
  }
  const file = readFileSync(path);
  const samples = new Float32Array(file.length / 4);
  new Uint8Array(samples.buffer).set(file);
  return samples;
}

export interface RecordedAudioFileOptions {
  /** The clip's samples (default: the build's clip; without a build the file counts as missing). */
  readonly clip?: Float32Array;
  /** "missing": the file is not there; "short": the answer lacks its last byte. */
  readonly answer?: "clip" | "missing" | "short";
}

/** The recorded-audio command of `double`. */
export class RecordedAudioFile {
  constructor(double: NativeDouble, options: RecordedAudioFileOptions = {}) {
    const clip = options.clip ?? buildClip();
    const kind = options.answer ?? "clip";
    double.on("recorded_audio_read", (): Answer => {
      if (kind === "missing" || clip === undefined) {
        return reject("recorded_audio_missing");
      }
      const answer = writeRecordedAudio(clip);
      return bytes(kind === "short" ? answer.subarray(0, answer.length - 1) : answer);
    });
  }
}
