// The answer playback in Chromium: a real AudioContext with its moving clock, the real pose feed
// and AnimationPcmClient against the native double, and a recording stage in the page. A whole
// answer plays and ends through a motion tail; an interrupted one commits a tail and refuses the
// rest of its audio.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { useChromium } from "../test-support/browser";
import { AnimationPort, useNativeDouble, type NativeDouble } from "../test-support/native-double";

const chromium = useChromium();

/** The harness page against a double with the animation port. */
async function openPage(double: NativeDouble): Promise<Page> {
  new AnimationPort(double);
  const { page } = await chromium.open({ double });
  return page;
}

describe("an answer through Web Audio", () => {
  it("plays 2 s of a 300 Hz tone in 5 chunks, moves the stage with it and ends in a tail", async () => {
    const double = useNativeDouble();
    const page = await openPage(double);
    const outcome = await page.evaluate(async () => {
      const { stage, record } = window.harness.recordingStage();
      let context: AudioContext | undefined;
      const playback = window.harness.answerPlayback(stage, {
        createContext: () => (context = new AudioContext()),
      });
      const failures: string[] = [];
      const marks: string[] = [];
      playback.onFailure((cause) => failures.push(cause));
      playback.onTiming((mark) => marks.push(mark));
      await playback.unlock();
      const times = [context!.currentTime];
      // A warm worker: the motion follows the whole answer from its first sample.
      await playback.prepare();
      await playback.whenStarted();
      await playback.begin("resp_1");
      const tone = Float32Array.from({ length: 48000 }, (_, i) => 0.3 * Math.sin((2 * Math.PI * 300 * i) / 24000));
      for (let k = 0; k < 5; k += 1) {
        await playback.waitForCapacity(9600);
        await playback.accept({ responseId: "resp_1", sampleOffset: k * 9600, samples: tone.slice(k * 9600, (k + 1) * 9600) });
      }
      await playback.end();
      times.push(context!.currentTime);
      return { record, failures, marks, rate: context!.sampleRate, state: context!.state, times, played: playback.playedMilliseconds() };
    });

    expect(outcome.failures).toEqual([]);
    // Headless Chromium's output runs at 44100 Hz; the buffers play at 24000 Hz all the same.
    expect(outcome.rate).toBe(44100);
    expect(outcome.state).toBe("running");
    expect(outcome.times[1]! - outcome.times[0]!).toBeGreaterThanOrEqual(2.5);
    expect(outcome.played).toBe(2000);
    expect(outcome.marks).toEqual(expect.arrayContaining(["scheduled", "playout", "pose"]));

    const { calls, windows, positions, commits } = outcome.record;
    // The stage is begun for the answer and settled by its tail; a stage never begun is not
    // stopped first.
    expect(calls).toEqual(["begin", "prepareTail"]);
    expect(windows.reduce((sum, w) => sum + w, 0)).toBe(5);
    expect(positions.every((p, i) => p >= 0 && (i === 0 || p >= positions[i - 1]!))).toBe(true);
    expect(positions.at(-1)).toBe(48000);
    expect(positions.some((p) => p > 0 && p < 48000)).toBe(true);
    expect(commits).toEqual([25620]);

    const [start] = double.callsOf("animation_pcm_start");
    expect(start?.args).toMatchObject({ inputRate: 24000, streamKind: "realtime" });
    expect(double.callsOf("recorded_history_read")).toHaveLength(1);
    const pushes = double.callsOf("animation_pcm_push_pose").map((call) => call.bytes?.length);
    expect(pushes).toHaveLength(50);
    expect(pushes.reduce((sum, n) => sum! + n!, 0)).toBe(48000 * 4);
    expect(pushes.every((n) => n! <= 4096)).toBe(true);
    expect(double.callsOf("animation_pcm_drain_pose")).toHaveLength(1);
    expect(double.callsOf("animation_pcm_source_tail")).toHaveLength(1);
    expect(double.callsOf("animation_pcm_cancel")).toHaveLength(0);
  });

  it("interrupted after two chunks, commits a tail and refuses the rest as another response", async () => {
    const double = useNativeDouble();
    const page = await openPage(double);
    const outcome = await page.evaluate(async () => {
      const { stage, record } = window.harness.recordingStage();
      const playback = window.harness.answerPlayback(stage);
      const failures: string[] = [];
      playback.onFailure((cause) => failures.push(cause));
      await playback.unlock();
      await playback.begin("resp_1");
      // The motion of a cut answer settles through a tail once the worker has joined it.
      await playback.whenStarted();
      const tone = Float32Array.from({ length: 48000 }, (_, i) => 0.3 * Math.sin((2 * Math.PI * 300 * i) / 24000));
      const chunk = (k: number) => ({ responseId: "resp_1", sampleOffset: k * 9600, samples: tone.slice(k * 9600, (k + 1) * 9600) });
      await playback.accept(chunk(0));
      await playback.accept(chunk(1));
      await playback.interrupt();
      const refusals: string[] = [];
      for (const k of [2, 3, 4]) {
        await playback.accept(chunk(k)).catch((error: Error) => refusals.push(error.message));
      }
      return { record, failures, refusals };
    });

    expect(outcome.failures).toEqual([]);
    expect(outcome.record.calls).toEqual(["begin", "prepareTail"]);
    expect(outcome.record.commits).toEqual([25620]);
    expect(outcome.refusals).toEqual(Array(3).fill("direct_playback_invalid_chunk"));
    expect(double.callsOf("animation_pcm_source_tail")).toHaveLength(1);
    expect(double.callsOf("animation_pcm_finish_pose")).toHaveLength(0);
  });
});
