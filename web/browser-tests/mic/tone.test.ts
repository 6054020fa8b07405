// The capture in Chromium under the release policy, from a fake device that loops a 440 Hz tone:
// frames of the right shape and numbering, the tone kept, a flushed turn with its silence.
import { describe, expect, it } from "vitest";
import { useChromium } from "../../test-support/browser";
import { fakeMicrophoneFlags } from "../../test-support/fake-microphone";
import { useNativeDouble } from "../../test-support/native-double";
import { longestZeroRun, medianPeriod } from "../../test-support/pcm16";
import { captureTurn } from "./capture-run";

const chromium = useChromium(fakeMicrophoneFlags());

describe("a turn from the fake microphone", () => {
  it("sends consecutive 100 ms frames of the tone, then eight frames of silence", async () => {
    const { page } = await chromium.open({ double: useNativeDouble() });
    // Two seconds of the tone.
    const outcome = await captureTurn(page, 20);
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
    // machine Chromium's audio path drops out: mostly it fills 10 to 50 ms with zeros (the tone
    // itself never has more than two zeros in a row), and a frame with such a gap holds no whole
    // tone; now and then it leaves a few milliseconds out, which shortens one period of the tone
    // and no other. So every frame without a run of zeros must repeat the 440 Hz tone's period of
    // 24000 / 440 = 54.5 samples, as its median: a capture that resampled it wrongly (at 48000
    // Hz, 50 samples) misses it in every frame.
    const full = decoded
      .slice(1, audio.length - 1)
      .map((bytes) => new Int16Array(Uint8Array.from(bytes).buffer));
    const whole = full.filter((samples) => longestZeroRun(samples) < 24);
    expect(whole.length).toBeGreaterThanOrEqual(5);
    const periods = whole.map(medianPeriod);
    for (const period of periods) {
      expect(Math.abs(period - 24000 / 440), `median periods: ${periods.join(", ")}`).toBeLessThanOrEqual(1);
    }
    // Echo cancellation, noise suppression and gain control are on: only a floor is asserted.
    expect(diagnostics.framesAboveMinus60Dbfs).toBeGreaterThan(0);
    expect(diagnostics.loudestRmsDbfs).toBeGreaterThan(-30);
  });
});
