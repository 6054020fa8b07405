// RecordedAudioPlayback against a fake audio context whose clock, resume and sources the test
// drives: requests superseded while the context resumes, the position and the frame index, seeking,
// a source that ends by itself, the failures and their codes, and the listeners.
import { describe, expect, it } from "vitest";
import { deferred, settle } from "../../test-support/deferred";
import { FakeBuffer, FakeContext } from "../../test-support/fake-audio-context";
import { plainRejectionCode as code } from "../../test-support/rejection";
import {
  PLAYBACK_INPUT_INVALID,
  RecordedAudioPlayback,
  type RecordedAudioPlaybackStatus,
} from "./playback";

const RATE = 24000;
/** 10 s of audio. */
const SAMPLES = Float32Array.from({ length: 10 * RATE }, (_, i) => Math.sin(i / 9) / 3);

function setUp(script: (context: FakeContext) => void = () => undefined) {
  const contexts: FakeContext[] = [];
  const statuses: RecordedAudioPlaybackStatus[] = [];
  const playback = new RecordedAudioPlayback(() => {
    const context = new FakeContext();
    script(context);
    contexts.push(context);
    return context;
  });
  playback.subscribe((status) => statuses.push(status));
  const context = () => contexts[contexts.length - 1]!;
  const source = () => context().sources[context().sources.length - 1]!;
  return { playback, contexts, statuses, context, source };
}

/** A playback of the 10 s clip, playing from `at` seconds on the context's clock. */
async function playing(at = 0) {
  const t = setUp();
  t.playback.prepare(SAMPLES, RATE);
  await t.playback.play();
  t.context().currentTime = at;
  return t;
}

describe("prepare", () => {
  it("takes a copy of the clip and is ready, with its rate and duration", async () => {
    const { playback, statuses, source } = setUp();
    const samples = SAMPLES.slice();
    playback.prepare(samples, RATE);
    samples.fill(0);
    expect([playback.status, playback.sampleRate, playback.durationSeconds]).toEqual(["ready", RATE, 10]);
    await playback.play();
    expect((source().buffer as FakeBuffer).data).toEqual(SAMPLES);
    expect((source().buffer as FakeBuffer).sampleRate).toBe(RATE);
    expect(statuses).toEqual(["ready", "playing"]);
  });

  it.each([
    ["no samples", new Float32Array(0), RATE],
    ["a rate of 0", SAMPLES, 0],
    ["a negative rate", SAMPLES, -24000],
    ["a rate that is not a number", SAMPLES, Number.NaN],
    ["an infinite rate", SAMPLES, Infinity],
    ["a plain array", [0.1, 0.2] as unknown as Float32Array, RATE],
  ])("refuses %s with a range error and changes nothing", (_name, samples, rate) => {
    const { playback, statuses } = setUp();
    expect(() => playback.prepare(samples, rate)).toThrow(new RangeError(PLAYBACK_INPUT_INVALID));
    expect(playback.status).toBe("idle");
    expect(statuses).toEqual([]);
  });

  it("again lets the playing source and the old context go", async () => {
    const { playback, contexts, source } = await playing(2);
    const first = source();
    playback.prepare(SAMPLES.subarray(0, RATE), RATE);
    expect(first.stopped).toBe(true);
    expect(contexts[0]!.closed).toBe(true);
    expect([playback.status, playback.durationSeconds, playback.elapsedSeconds()]).toEqual(["ready", 1, 0]);
    await playback.play();
    expect(contexts).toHaveLength(2);
  });
});

describe("play and the position", () => {
  it("makes the context on first use, resumes it and starts the source at the stored position", async () => {
    const { playback, contexts, source } = setUp();
    playback.prepare(SAMPLES, RATE);
    playback.seek(4);
    expect(playback.status).toBe("paused");
    // Preparing and seeking only store: no context yet.
    expect(contexts).toEqual([]);
    await playback.play();
    expect(contexts).toHaveLength(1);
    expect(contexts[0]!.state).toBe("running");
    expect([source().startedAt, source().offset, source().connected]).toEqual([0, 4, true]);
    // Playing again while playing changes nothing.
    await playback.play();
    expect(contexts[0]!.sources).toHaveLength(1);
  });

  it("reads the position from the context's clock while playing, within the clip", async () => {
    const { playback, context } = await playing(0);
    context().currentTime = 2.5;
    expect(playback.elapsedSeconds()).toBe(2.5);
    context().currentTime = 12;
    expect(playback.elapsedSeconds()).toBe(10);
  });

  it("keeps the position through a pause and continues from it", async () => {
    const { playback, context, source } = await playing(0);
    context().currentTime = 3;
    playback.pause();
    expect([playback.status, source().stopped]).toEqual(["paused", true]);
    context().currentTime = 7;
    expect(playback.elapsedSeconds()).toBe(3);
    await playback.play();
    expect([source().startedAt, source().offset]).toEqual([7, 3]);
    // One buffer holds the clip for every source of the context.
    expect(context().sources[1]!.buffer).toBe(context().sources[0]!.buffer);
    context().currentTime = 8;
    expect(playback.elapsedSeconds()).toBe(4);
  });

  it("ends at the duration when the source ends by itself, and plays again from 0", async () => {
    const { playback, context, source, statuses } = await playing(0);
    context().currentTime = 10.02;
    source().end();
    expect([playback.status, playback.ended(), playback.elapsedSeconds()]).toEqual(["ended", true, 10]);
    expect(statuses).toEqual(["ready", "playing", "ended"]);
    await playback.play();
    expect([source().offset, playback.status]).toEqual([0, "playing"]);
  });

  it("plays from 0 when the position is at the end", async () => {
    const { playback, source } = setUp();
    playback.prepare(SAMPLES, RATE);
    playback.seek(99);
    expect(playback.status).toBe("ended");
    await playback.play();
    expect(source().offset).toBe(0);
  });

  it("ignores the end of a source it stopped", async () => {
    const { playback, source } = await playing(1);
    const first = source();
    playback.seek(5);
    first.end();
    expect(playback.status).toBe("playing");
  });

  it.each([
    [0, 5, 0],
    [-3, 2, 0],
    [100, 2.5, 75],
    [100, 9.99, 99],
    [1092, 9.99, 299],
    [1, 4, 0],
  ])("frameIndex(%i) at %f s is %i", async (frames, seconds, expected) => {
    const { playback } = await playing(seconds);
    expect(playback.frameIndex(frames)).toBe(expected);
  });
});

describe("requests superseded while the context resumes", () => {
  it("a pause leaves the playback paused, and the late resume starts no source", async () => {
    const hold = deferred();
    const { playback, context, statuses } = setUp((c) => (c.resumeHold = hold));
    playback.prepare(SAMPLES, RATE);
    playback.seek(2);
    const play = playback.play();
    await settle();
    playback.pause();
    expect(playback.status).toBe("paused");
    hold.resolve();
    await play;
    expect(context().sources).toEqual([]);
    expect([playback.status, playback.elapsedSeconds()]).toEqual(["paused", 2]);
    expect(statuses).toEqual(["ready", "paused"]);
  });

  it("a pause at the end leaves it ended", async () => {
    const hold = deferred();
    const { playback } = setUp((c) => (c.resumeHold = hold));
    playback.prepare(SAMPLES, RATE);
    const play = playback.play();
    await settle();
    playback.seek(10);
    expect(playback.status).toBe("ended");
    hold.resolve();
    await play;
    expect(playback.status).toBe("ended");
  });

  it("a resume that fails after a stop is no failure; one that fails for the current play is", async () => {
    const hold = deferred();
    const { playback, context, statuses } = setUp((c) => (c.resumeHold = hold));
    playback.prepare(SAMPLES, RATE);
    const play = playback.play();
    await settle();
    playback.stop();
    hold.reject(new Error("not allowed"));
    await play;
    expect([playback.status, playback.error]).toEqual(["stopped", null]);
    expect(context().sources).toEqual([]);

    const refused = deferred();
    context().resumeHold = refused;
    const replay = playback.play();
    refused.reject(new Error("not allowed"));
    expect(await code(replay)).toBe("recorded_audio_resume_failed");
    expect([playback.status, playback.error]).toEqual(["failed", "recorded_audio_resume_failed"]);
    expect(statuses).toEqual(["ready", "stopped", "failed"]);
  });

  it("a prime does not cancel a play that waits", async () => {
    const hold = deferred();
    const { playback, context } = setUp((c) => (c.resumeHold = hold));
    playback.prepare(SAMPLES, RATE);
    const play = playback.play();
    const prime = playback.prime();
    hold.resolve();
    await Promise.all([play, prime]);
    expect(context().sources).toHaveLength(1);
    expect(playback.status).toBe("playing");
  });
});

describe("seek", () => {
  it("while playing restarts the source at the new position", async () => {
    const { playback, context, source } = await playing(3);
    const first = source();
    playback.seek(6.5);
    expect(first.stopped).toBe(true);
    expect([source().startedAt, source().offset, playback.status]).toEqual([3, 6.5, "playing"]);
    context().currentTime = 4;
    expect(playback.elapsedSeconds()).toBe(7.5);
  });

  it.each([
    [0, "ready"],
    [-1, "ready"],
    [0.5, "paused"],
    [10, "ended"],
    [42, "ended"],
  ])("to %f while not playing leaves it %s", (seconds, status) => {
    const { playback } = setUp();
    playback.prepare(SAMPLES, RATE);
    playback.seek(seconds);
    expect(playback.status).toBe(status);
    expect(playback.elapsedSeconds()).toBe(Math.min(Math.max(seconds, 0), 10));
  });

  it("does nothing without a clip", () => {
    const { playback, statuses } = setUp();
    playback.seek(3);
    expect([playback.status, playback.elapsedSeconds()]).toEqual(["idle", 0]);
    expect(statuses).toEqual([]);
  });
});

describe("stop and dispose", () => {
  it("stop goes back to 0 and keeps the context; dispose closes it and forgets the clip", async () => {
    const { playback, context, source } = await playing(4);
    playback.stop();
    expect([playback.status, playback.elapsedSeconds(), source().stopped]).toEqual(["stopped", 0, true]);
    expect(context().closed).toBe(false);
    playback.dispose();
    expect([playback.status, context().closed]).toEqual(["idle", true]);
    expect(await code(playback.play())).toBe("recorded_audio_playback_not_ready");
  });

  it("stop without a clip leaves it idle", () => {
    const { playback } = setUp();
    playback.stop();
    expect(playback.status).toBe("idle");
  });
});

describe("failures", () => {
  it("without a clip: not ready", async () => {
    const { playback, contexts } = setUp();
    expect(await code(playback.prime())).toBe("recorded_audio_playback_not_ready");
    expect([playback.status, playback.error]).toEqual(["failed", "recorded_audio_playback_not_ready"]);
    expect(contexts).toEqual([]);
  });

  it("a factory that throws: no audio output", async () => {
    const playback = new RecordedAudioPlayback(() => {
      throw new Error("no Web Audio here");
    });
    playback.prepare(SAMPLES, RATE);
    expect(await code(playback.play())).toBe("recorded_audio_audio_unavailable");
    expect([playback.status, playback.error]).toEqual(["failed", "recorded_audio_audio_unavailable"]);
  });

  it("a source that cannot be made: the source failed", async () => {
    const { playback } = setUp((c) => {
      c.createBufferSource = () => {
        throw new Error("out of resources");
      };
    });
    playback.prepare(SAMPLES, RATE);
    expect(await code(playback.play())).toBe("recorded_audio_source_failed");
    expect([playback.status, playback.error]).toEqual(["failed", "recorded_audio_source_failed"]);
  });

  it("a listener that throws does not stop the others or the playback", async () => {
    const { playback, statuses } = setUp();
    playback.subscribe(() => {
      throw new Error("listener fault");
    });
    const late: RecordedAudioPlaybackStatus[] = [];
    const unsubscribe = playback.subscribe((status) => late.push(status));
    playback.prepare(SAMPLES, RATE);
    await playback.play();
    unsubscribe();
    playback.pause();
    expect(statuses).toEqual(["ready", "playing", "paused"]);
    expect(late).toEqual(["ready", "playing"]);
  });
});
