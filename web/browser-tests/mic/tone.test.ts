// The capture in Chromium under the release policy, from a fake device that loops a 440 Hz tone:
// frames of the right shape and numbering, the tone kept, a flushed turn with its silence.
import { describe, expect, it } from "vitest";
import { useChromium } from "../../test-support/browser";
import { fakeMicrophoneFlags } from "../../test-support/fake-microphone";
import { useNativeDouble } from "../../test-support/native-double";
import { longestZeroRun, zeroCrossings } from "../../test-support/pcm16";
import { captureTurn } from "./capture-run";

const chromium = useChromium(fakeMicrophoneFlags());

describe("a turn from the fake microphone", () => {
  it("sends consecutive 100 ms frames of the tone, then eight frames of silence", async () => {
    const { page } = await chromium.open({ double: useNativeDouble() });
    const outcome = await captureTurn(page, 2000);
    expect(outcome.error).toBeNull();
    expect(outcome.failures).toEqual([]);

    const { frames, diagnostics, silence } = outcome;
    const audio = frames.slice(0, -8);
    expect(audio.length).toBeGreaterThanOrEqual(10);
    expect(frames.map((frame) => frame.sequence)).toEqual(frames.map((_, i) => i));
    expect(frames.slice(-8).every((frame) => frame.text === silence)).toBe(true);
    const decoded = frames.map((frame) => Buffer.from(frame.text, "base64"));
    expect(frames.every((frame) => frame.text.length === 6400)).toBe(true);
    expect(decoded.every((bytes) => bytes.length === 4800)).toBe(true);

    expect(diagnostics.startupStage).toBe("recording");
    expect(diagnostics.received).toBe(audio.length);
    expect(diagnostics.submitted).toBe(frames.length);
    // The device runs at 44100 Hz here: the tone crosses the non-integer resampling. On a loaded
    // machine Chromium's audio path drops out and fills 10 to 50 ms with zeros, and a frame with
    // such a gap holds no whole tone; the tone itself never has more than two zeros in a row.
    const full = decoded
      .slice(1, audio.length - 1)
      .map((bytes) => new Int16Array(Uint8Array.from(bytes).buffer));
    const whole = full.filter((samples) => longestZeroRun(samples) < 24);
    expect(whole.length).toBeGreaterThanOrEqual(5);
    for (const samples of whole) {
      expect(Math.abs(zeroCrossings(samples) / 2 - 44)).toBeLessThanOrEqual(1);
    }
    // Echo cancellation, noise suppression and gain control are on: only a floor is asserted.
    expect(diagnostics.framesAboveMinus60Dbfs).toBeGreaterThan(0);
    expect(diagnostics.loudestRmsDbfs).toBeGreaterThan(-30);
  });
});
