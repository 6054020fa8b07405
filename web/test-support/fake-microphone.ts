// Chromium's fake microphone for the browser tests: a 3 s, 440 Hz tone at 48000 Hz written by sox,
// which the fake capture device loops, and the flags that make Chromium use it without asking.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll } from "vitest";

/** Writes the tone for the test file (removed after its tests) and answers Chromium's flags. */
export function fakeMicrophoneFlags(): string[] {
  const folder = mkdtempSync(join(tmpdir(), "veltaro-mic-"));
  const toneFile = join(folder, "tone.wav");
  execFileSync("sox", ["-n", "-r", "48000", "-c", "1", "-b", "16", toneFile, "synth", "3", "sine", "440", "vol", "0.5"]);
  afterAll(() => rmSync(folder, { recursive: true, force: true }));
  return [
    "--use-fake-device-for-media-stream",
    "--use-fake-ui-for-media-stream",
    `--use-file-for-fake-audio-capture=${toneFile}`,
  ];
}
