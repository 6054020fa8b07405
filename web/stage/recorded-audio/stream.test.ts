// RecordedAudioStream against a scripted consumer (one window back for every 9600 samples pushed,
// as the worker answers, unless the test scripts otherwise) and the real history and config
// validators: the warm-up, how far each advance feeds, the batch rules and the frame cap, the
// consumer's failures, cancelling (also during a push and with a consumer that cannot be let go),
// the call order, and the refusals that leave the stream as it was.
import { describe, expect, it } from "vitest";
import type { PoseBatch } from "../../clients/animation/formats";
import { AnimationPcmClient } from "../../clients/animation/pcm-client";
import { createRecordedHistoryReader } from "../../clients/animation/recorded-history";
import { PoseFeed } from "../../clients/animation/pose-feed";
import { knownBody, knownFace } from "../../test-support/animation-writer";
import { deferred, settle, type Deferred } from "../../test-support/deferred";
import {
  AnimationPort,
  RecordedAudioFile,
  inProcessInvoke,
  useNativeDouble,
} from "../../test-support/native-double";
import { plainRejectionCode as code } from "../../test-support/rejection";
import { RecordedAudioReader, type RecordedAudio } from "./reader";
import {
  RecordedAudioStream,
  type RecordedAudioBatch,
  type RecordedAudioConsumer,
  type RecordedAudioConsumerHooks,
  type RecordedAudioStreamOptions,
} from "./stream";

const CLIP_SAMPLES = 878400;
const SAMPLES_PER_WINDOW = 9600;
const HISTORY = { source: Array.from(knownBody(5, 3)), face: Array.from(knownFace(4, 1)) };
const REFERENCE = { bodySteps: 4, faceSteps: 4, bodyStyle: 8, faceStyle: 23, seed: -1 };

function clipOf(samples: number): RecordedAudio {
  const pcm = Float32Array.from({ length: samples }, (_, i) => Math.sin(i / 5) / 2);
  return { sampleRate: 24000, samples, channels: 1, pcm };
}
const CLIP = clipOf(CLIP_SAMPLES);

/** A batch of `windows` whole windows, frames numbered from `first`. */
function batchOf(windows: number, first = 0): PoseBatch {
  const frames = windows * 12;
  return { windows, frames, body: knownBody(frames, first), face: knownFace(frames, first) };
}

interface Push {
  readonly offset: number;
  readonly samples: Float32Array;
}

/** A consumer that answers at once: each push hands back the windows its audio completed. */
class ScriptedConsumer implements RecordedAudioConsumer {
  readonly startArgs: unknown[][] = [];
  readonly pushes: Push[] = [];
  finished = 0;
  cancels = 0;
  /** Samples per window the worker would answer; Infinity: no window at all. */
  samplesPerWindow = SAMPLES_PER_WINDOW;
  /** Held pushes wait for the test. */
  holdPushes = false;
  readonly held: Deferred[] = [];
  /** What a cancel throws, if anything. */
  cancelFailure: Error | undefined;
  private windowsDelivered = 0;

  constructor(readonly hooks: RecordedAudioConsumerHooks) {}

  async start(...args: unknown[]): Promise<void> {
    this.startArgs.push(args);
  }

  async push(bytes: Uint8Array, sampleOffset: number): Promise<void> {
    const samples = new Float32Array(bytes.slice().buffer);
    this.pushes.push({ offset: sampleOffset, samples });
    if (this.holdPushes) {
      const wait = deferred();
      this.held.push(wait);
      await wait.promise;
    }
    const due = Math.floor((sampleOffset + samples.length) / this.samplesPerWindow);
    if (due > this.windowsDelivered) {
      const batch = batchOf(due - this.windowsDelivered, this.windowsDelivered * 12);
      this.windowsDelivered = due;
      this.hooks.onPose(batch);
    }
  }

  get pushed(): number {
    return this.pushes.reduce((sum, push) => sum + push.samples.length, 0);
  }

  async finish(): Promise<void> {
    this.finished += 1;
  }

  async cancel(): Promise<void> {
    this.cancels += 1;
    for (const wait of this.held.splice(0)) {
      wait.reject(new Error("meeting_animation_pcm_cancelled"));
    }
    if (this.cancelFailure !== undefined) {
      throw this.cancelFailure;
    }
  }
}

interface SetUpOptions extends RecordedAudioStreamOptions {
  /** What the clip read answers (default: the 36.6 s clip). */
  readonly clip?: unknown;
  /** Scripts each consumer as it is made. */
  readonly script?: (consumer: ScriptedConsumer) => void;
}

function setUp(options: SetUpOptions = {}) {
  const consumers: ScriptedConsumer[] = [];
  const batches: RecordedAudioBatch[] = [];
  const errors: string[] = [];
  const stream = new RecordedAudioStream({
    read: async () => ("clip" in options ? options.clip : CLIP),
    readHistory: async () => HISTORY,
    createConsumer: (hooks) => {
      const consumer = new ScriptedConsumer(hooks);
      options.script?.(consumer);
      consumers.push(consumer);
      return consumer;
    },
    onBatch: (batch) => batches.push(batch),
    onError: (error) => errors.push(error),
    ...options,
  });
  return {
    stream,
    batches,
    errors,
    consumer: () => consumers[consumers.length - 1]!,
    consumers,
  };
}

/** Every push is at most 1024 samples, follows the one before, and carries the clip's samples. */
function expectContiguous(pushes: readonly Push[], clip: RecordedAudio = CLIP): void {
  let next = 0;
  for (const push of pushes) {
    expect(push.offset).toBe(next);
    expect(push.samples.length).toBeGreaterThan(0);
    expect(push.samples.length).toBeLessThanOrEqual(1024);
    expect(push.samples).toEqual(clip.pcm.subarray(next, next + push.samples.length));
    next += push.samples.length;
  }
}

describe("prepare", () => {
  it("starts the consumer with rate, config and history, and warms up to the first window", async () => {
    const { stream, consumer, batches } = setUp();
    const prepared = await stream.prepare();
    expect(consumer().startArgs).toEqual([[24000, REFERENCE, HISTORY]]);
    // The first window comes back with the push that completes 9600 samples: the tenth.
    expect(consumer().pushes.map((push) => push.samples.length)).toEqual(Array(10).fill(1024));
    expectContiguous(consumer().pushes);
    expect(batches.map((batch) => [batch.firstWindow, batch.windows])).toEqual([[0, 1]]);
    expect(prepared.config).toEqual(REFERENCE);
    expect(prepared.initialHistory).toEqual(HISTORY);
    expect(prepared.audio).toMatchObject({ sampleRate: 24000, samples: CLIP_SAMPLES, channels: 1 });
    expect(prepared.snapshot).toEqual({
      phase: "streaming",
      inputRate: 24000,
      samples: 10240,
      inputTotal: CLIP_SAMPLES,
      windows: 1,
      frames: 12,
      error: null,
    });
    expect(stream.prepared()).toBe(true);
  });

  it("times out when no window comes within the first second, having pushed just that", async () => {
    const { stream, consumer, errors } = setUp({ script: (c) => (c.samplesPerWindow = 24001) });
    expect(await code(stream.prepare())).toBe("recorded_audio_stream_warmup_timeout");
    const sizes = consumer().pushes.map((push) => push.samples.length);
    expect(sizes).toEqual([...Array(23).fill(1024), 448]);
    expect(consumer().cancels).toBe(1);
    expect(errors).toEqual(["recorded_audio_stream_warmup_timeout"]);
    expect(stream.snapshot()).toMatchObject({ phase: "failed", error: "recorded_audio_stream_warmup_timeout" });
  });

  const badClips: ReadonlyArray<readonly [string, unknown]> = [
    ["no samples", { ...clipOf(1), samples: 0, pcm: new Float32Array(0) }],
    ["3276801 samples", clipOf(3276801)],
    ["rate 48000", { ...clipOf(100), sampleRate: 48000 }],
    ["two channels", { ...clipOf(100), channels: 2 }],
    ["a non-finite sample", { ...clipOf(100), pcm: clipOf(100).pcm.fill(Infinity, 50, 51) }],
    ["a count that is not the array's", { ...clipOf(100), samples: 99 }],
    ["a plain array", { ...clipOf(3), pcm: [0, 0, 0] }],
    ["a fractional count", { ...clipOf(3), samples: 2.5 }],
    ["no object", null],
  ];
  it.each(badClips)("refuses a clip with %s before starting anything", async (_name, clip) => {
    const { stream, consumers, errors } = setUp({ clip });
    expect(await code(stream.prepare())).toBe("recorded_audio_stream_invalid_audio");
    expect(consumers).toEqual([]);
    expect(errors).toEqual(["recorded_audio_stream_invalid_audio"]);
    expect(stream.snapshot().phase).toBe("failed");
  });

  it("takes the longest clip it allows", async () => {
    const pcm = new Float32Array(3276800);
    const { stream } = setUp({ clip: { sampleRate: 24000, samples: pcm.length, channels: 1, pcm } });
    expect((await stream.prepare()).snapshot.inputTotal).toBe(3276800);
  });

  it("fails the stream on a history the validator refuses, rethrowing the validator's error", async () => {
    const { stream, consumers, errors } = setUp({
      readHistory: async () => ({ ...HISTORY, source: HISTORY.source.slice(1) }),
    });
    expect(await code(stream.prepare())).toBe("animation_pcm_invalid_history");
    expect(consumers).toEqual([]);
    expect(errors).toEqual(["recorded_audio_stream_failed"]);
    expect(stream.snapshot()).toMatchObject({ phase: "failed", error: "recorded_audio_stream_failed" });
  });

  it("refuses a second prepare while streaming and stays as it was", async () => {
    const { stream, consumers, errors } = setUp();
    await stream.prepare();
    const before = stream.snapshot();
    expect(await code(stream.prepare())).toBe("recorded_audio_stream_busy");
    expect(stream.snapshot()).toEqual(before);
    expect(consumers).toHaveLength(1);
    expect(errors).toEqual([]);
    await stream.advance(0);
    expect(stream.snapshot().samples).toBe(24576);
  });

  it("is cancelled when a cancel comes during the clip read", async () => {
    const reading = deferred<RecordedAudio>();
    const { stream, consumers, errors } = setUp({ read: () => reading.promise });
    const preparing = stream.prepare();
    await settle();
    const cancelling = stream.cancel();
    reading.resolve(CLIP);
    expect(await code(preparing)).toBe("recorded_audio_stream_cancelled");
    await cancelling;
    expect(consumers).toEqual([]);
    expect(errors).toEqual(["recorded_audio_stream_cancelled"]);
    expect(stream.snapshot()).toMatchObject({ phase: "failed", error: "recorded_audio_stream_cancelled" });
  });

  it("starts again after closing, with fresh counters and consumer", async () => {
    const { stream, consumers } = setUp({ clip: clipOf(20000) });
    await stream.prepare();
    await stream.finishAtEnd();
    const again = await stream.prepare();
    expect(consumers).toHaveLength(2);
    expect(again.snapshot).toMatchObject({ phase: "streaming", samples: 10240, windows: 1, error: null });
  });
});

describe("advance", () => {
  it("feeds one second ahead, rounded up to whole pushes, and never beyond the clip", async () => {
    const { stream, consumer } = setUp();
    await stream.prepare();
    expect((await stream.advance(0)).samples).toBe(24576);
    expect(consumer().pushed).toBe(24576);
    expect((await stream.advance(2.3)).samples).toBe(79872);
    // Behind the fed position nothing is pushed again.
    expect((await stream.advance(1)).samples).toBe(79872);
    expect((await stream.advance(1000)).samples).toBe(CLIP_SAMPLES);
    expectContiguous(consumer().pushes);
    expect(consumer().pushed).toBe(CLIP_SAMPLES);
  });

  it("hands on copies of each batch with the counts before it", async () => {
    const { stream, consumer, batches } = setUp();
    await stream.prepare();
    await stream.advance(2.3);
    expect(batches.map((b) => [b.firstWindow, b.firstFrame, b.windows, b.frames])).toEqual(
      Array.from({ length: 8 }, (_, i) => [i, 12 * i, 1, 12]),
    );
    expect(batches[3]!.body).toEqual(knownBody(12, 36));
    expect(batches[3]!.face).toEqual(knownFace(12, 36));
    // The copies are the stream's own: what the consumer does with its arrays later changes nothing.
    const delivered = batchOf(1, 96);
    consumer().hooks.onPose(delivered);
    delivered.body.fill(0);
    expect(batches[8]!.body).toEqual(knownBody(12, 96));
    expect(stream.snapshot()).toMatchObject({ windows: 9, frames: 108 });
  });

  it.each([
    ["-1", -1],
    ["NaN", Number.NaN],
    ["Infinity", Infinity],
    ["a text", "1" as unknown as number],
  ])("refuses %s at once, even behind a preparation still running", async (_name, seconds) => {
    const reading = deferred<RecordedAudio>();
    const { stream, errors } = setUp({ read: () => reading.promise });
    const preparing = stream.prepare();
    expect(await code(stream.advance(seconds))).toBe("recorded_audio_stream_invalid_argument");
    reading.resolve(CLIP);
    await preparing;
    expect(errors).toEqual([]);
  });

  it("is refused before a preparation, and after the stream closed, without failing it", async () => {
    const { stream, errors } = setUp({ clip: clipOf(20000) });
    expect(await code(stream.advance(0))).toBe("recorded_audio_stream_not_prepared");
    expect(stream.snapshot().phase).toBe("idle");
    await stream.prepare();
    await stream.finishAtEnd();
    expect(await code(stream.advance(0))).toBe("recorded_audio_stream_not_prepared");
    expect(stream.snapshot().phase).toBe("closed");
    expect(errors).toEqual([]);
  });
});

describe("batches", () => {
  /** A prepared stream; `deliver` hands the stream a batch outside any push. */
  async function prepared() {
    const t = setUp();
    await t.stream.prepare();
    return { ...t, deliver: (batch: PoseBatch) => t.consumer().hooks.onPose(batch) };
  }

  // Each row: a batch the rules refuse and the code the next push fails the stream with.
  const INVALID = "recorded_audio_stream_invalid_batch";
  const one = batchOf(1);
  const bad: ReadonlyArray<readonly [string, () => PoseBatch, string]> = [
    ["13 frames in one window", () => ({ ...one, frames: 13, body: knownBody(13), face: knownFace(13) }), INVALID],
    ["a body one value short", () => ({ ...one, body: knownBody(12).subarray(1) }), INVALID],
    ["a NaN body value", () => ({ ...one, body: knownBody(12).fill(Number.NaN, 7, 8) }), INVALID],
    ["a face weight above 1", () => ({ ...one, face: knownFace(12).fill(1.5, 3, 4) }), INVALID],
    ["a negative window count", () => ({ ...batchOf(0), windows: -1, frames: -12 }), INVALID],
    ["frames past 4096 in all", () => batchOf(341, 12), "recorded_audio_stream_frame_cap"],
  ];
  it.each(bad)("refuse %s, and the next push fails the stream", async (_name, batch, expected) => {
    const { stream, consumer, batches, errors, deliver } = await prepared();
    deliver(batch());
    expect(batches).toHaveLength(1);
    expect(errors).toEqual([]);
    const pushed = consumer().pushed;
    expect(await code(stream.advance(0))).toBe(expected);
    // The push that found the error is not counted, and nothing more is pushed.
    expect(stream.snapshot()).toMatchObject({ phase: "failed", error: expected, samples: pushed });
    expect(consumer().pushed).toBe(pushed + 1024);
    expect(consumer().cancels).toBe(1);
    expect(errors).toEqual([expected]);
    expect(await code(stream.advance(1))).toBe("recorded_audio_stream_not_prepared");
    expect(errors).toEqual([expected]);
  });

  it("take frames up to 4096 in all, and drop batches without windows", async () => {
    const { stream, batches, deliver } = await prepared();
    deliver(batchOf(0));
    deliver(batchOf(340, 12));
    expect(batches.map((b) => b.windows)).toEqual([1, 340]);
    expect(stream.snapshot().frames).toBe(4092);
  });

  it("keep the first error when more come before the next push", async () => {
    const { stream, deliver, consumer } = await prepared();
    deliver({ ...batchOf(1), frames: 13 });
    consumer().hooks.onError("meeting_animation_pcm_failed");
    expect(await code(stream.advance(0))).toBe("recorded_audio_stream_invalid_batch");
  });

  it("turn a batch callback that throws into a failure at the next push", async () => {
    let calls = 0;
    const { stream } = setUp({
      onBatch: () => {
        calls += 1;
        if (calls === 2) {
          throw new Error("the stage could not take it");
        }
      },
    });
    await stream.prepare();
    expect(await code(stream.advance(0))).toBe("recorded_audio_stream_failed");
  });
});

describe("the consumer's errors", () => {
  it.each([
    ["meeting_animation_pcm_cancelled", "recorded_audio_stream_cancelled"],
    ["meeting_animation_pcm_overflow", "recorded_audio_stream_failed"],
    ["anything", "recorded_audio_stream_failed"],
  ])("%s fails the stream at the next push as %s", async (reported, expected) => {
    const { stream, consumer, errors } = setUp();
    await stream.prepare();
    consumer().hooks.onError(reported);
    expect(await code(stream.advance(0))).toBe(expected);
    expect(errors).toEqual([expected]);
  });

  it("a push that fails is the stream's failure, with the consumer's own code rethrown", async () => {
    const { stream, consumer, errors } = setUp();
    await stream.prepare();
    consumer().push = () => {
      consumer().hooks.onError("meeting_animation_pcm_too_long");
      return Promise.reject(new Error("meeting_animation_pcm_too_long"));
    };
    expect(await code(stream.advance(0))).toBe("meeting_animation_pcm_too_long");
    expect(stream.snapshot()).toMatchObject({ phase: "failed", error: "recorded_audio_stream_failed" });
    expect(errors).toEqual(["recorded_audio_stream_failed"]);
  });

  it("is not heard once the stream closed", async () => {
    const { stream, consumer, batches, errors } = setUp({ clip: clipOf(20000) });
    await stream.prepare();
    await stream.finishAtEnd();
    consumer().hooks.onError("meeting_animation_pcm_failed");
    consumer().hooks.onPose(batchOf(1, 24));
    expect(batches).toHaveLength(2);
    expect(errors).toEqual([]);
    expect(stream.snapshot()).toMatchObject({ phase: "closed", error: null });
  });
});

describe("finishAtEnd", () => {
  it("pushes the rest of the clip, finishes the consumer and answers the closed snapshot", async () => {
    const clip = clipOf(50000);
    const { stream, consumer } = setUp({ clip });
    await stream.prepare();
    await stream.advance(0);
    const last = await stream.finishAtEnd();
    expectContiguous(consumer().pushes, clip);
    expect(consumer().pushes.at(-1)!.samples.length).toBe(50000 - 48 * 1024);
    expect(consumer().finished).toBe(1);
    expect(consumer().cancels).toBe(0);
    expect(last).toEqual({
      phase: "closed",
      inputRate: 24000,
      samples: 50000,
      inputTotal: 50000,
      windows: 5,
      frames: 60,
      error: null,
    });
  });

  it("throws an error the consumer reported while finishing", async () => {
    const { stream, consumer, errors } = setUp({ clip: clipOf(20000) });
    await stream.prepare();
    consumer().finish = async () => consumer().hooks.onPose({ ...batchOf(1), frames: 11 });
    expect(await code(stream.finishAtEnd())).toBe("recorded_audio_stream_invalid_batch");
    expect(errors).toEqual(["recorded_audio_stream_invalid_batch"]);
  });
});

describe("cancel", () => {
  it("during a push ends the stream failed as cancelled, reported once", async () => {
    const { stream, consumer, errors } = setUp();
    await stream.prepare();
    consumer().holdPushes = true;
    const advancing = stream.advance(5);
    await settle();
    expect(consumer().held).toHaveLength(1);
    await stream.cancel();
    expect(await code(advancing)).toBe("recorded_audio_stream_cancelled");
    expect(stream.snapshot()).toMatchObject({
      phase: "failed",
      error: "recorded_audio_stream_cancelled",
      samples: 10240,
    });
    expect(errors).toEqual(["recorded_audio_stream_cancelled"]);
    expect(await code(stream.advance(6))).toBe("recorded_audio_stream_not_prepared");
  });

  it("fails an idle streaming stream as cancelled, and leaves a closed one closed", async () => {
    const first = setUp();
    await first.stream.prepare();
    await first.stream.cancel();
    expect(first.consumer().cancels).toBe(1);
    expect(first.stream.snapshot()).toMatchObject({ phase: "failed", error: "recorded_audio_stream_cancelled" });
    expect(first.errors).toEqual(["recorded_audio_stream_cancelled"]);

    const second = setUp({ clip: clipOf(20000) });
    await second.stream.prepare();
    await second.stream.finishAtEnd();
    await second.stream.cancel();
    expect(second.stream.snapshot()).toMatchObject({ phase: "closed", error: null });
    expect(second.errors).toEqual([]);
  });

  it("that cannot let the consumer go fails, and so does every later prepare", async () => {
    const { stream, consumer, errors, consumers } = setUp();
    await stream.prepare();
    consumer().cancelFailure = new Error("meeting_animation_pcm_cleanup_failed");
    expect(await code(stream.cancel())).toBe("recorded_audio_stream_cleanup_failed");
    expect(errors).toEqual(["recorded_audio_stream_cancelled"]);
    for (let attempt = 0; attempt < 2; attempt += 1) {
      expect(await code(stream.prepare())).toBe("recorded_audio_stream_cleanup_failed");
    }
    expect(consumers).toHaveLength(1);
    expect(errors).toEqual(["recorded_audio_stream_cancelled"]);
  });

  it("a failure whose consumer cannot be let go reports the cleanup failure and carries it", async () => {
    const { stream, errors } = setUp({
      script: (c) => {
        c.samplesPerWindow = Infinity;
        c.cancelFailure = new Error("meeting_animation_pcm_cleanup_failed");
      },
    });
    const failure = (await stream.prepare().then(
      () => undefined,
      (error: unknown) => error,
    )) as Error & { cleanupError?: Error };
    expect(failure.message).toBe("recorded_audio_stream_warmup_timeout");
    expect(failure.cleanupError?.message).toBe("recorded_audio_stream_cleanup_failed");
    expect(failure.cause).toBe(failure.cleanupError);
    expect((failure.cleanupError?.cause as Error).message).toBe("meeting_animation_pcm_cleanup_failed");
    expect(errors).toEqual(["recorded_audio_stream_cleanup_failed"]);
    expect(stream.snapshot()).toMatchObject({ phase: "failed", error: "recorded_audio_stream_cleanup_failed" });
    expect(await code(stream.cancel())).toBe("recorded_audio_stream_cleanup_failed");
    expect(await code(stream.prepare())).toBe("recorded_audio_stream_cleanup_failed");
  });
});

describe("order", () => {
  it("runs prepare, advance and finishAtEnd in call order, one at a time", async () => {
    const reading = deferred<RecordedAudio>();
    const clip = clipOf(60000);
    const { stream, consumer } = setUp({ read: () => reading.promise });
    const settledOrder: string[] = [];
    const track = <T>(name: string, promise: Promise<T>) =>
      promise.then((value) => {
        settledOrder.push(name);
        return value;
      });
    const ops = [
      track("prepare", stream.prepare()),
      track("advance 0", stream.advance(0)),
      track("advance 1", stream.advance(1)),
      track("finish", stream.finishAtEnd()),
    ];
    await settle();
    expect(settledOrder).toEqual([]);
    reading.resolve(clip);
    const [, zero, one, last] = await Promise.all(ops);
    expect(settledOrder).toEqual(["prepare", "advance 0", "advance 1", "finish"]);
    expect([zero, one, last].map((s) => (s as { samples: number }).samples)).toEqual([24576, 48128, 60000]);
    expectContiguous(consumer().pushes, clip);
  });
});

describe("over the native double", () => {
  it("streams the whole clip through the reader, the history reader and a pose feed", async () => {
    const double = useNativeDouble();
    new AnimationPort(double);
    new RecordedAudioFile(double, { clip: CLIP.pcm });
    const invoke = inProcessInvoke(double);
    const inShell = () => true;
    const batches: RecordedAudioBatch[] = [];
    const stream = new RecordedAudioStream({
      read: () => new RecordedAudioReader(invoke, inShell).read(),
      readHistory: () => createRecordedHistoryReader(invoke, inShell).read(),
      createConsumer: (hooks) => new PoseFeed(new AnimationPcmClient(invoke, inShell), hooks),
      onBatch: (batch) => batches.push(batch),
    });
    const prepared = await stream.prepare();
    expect(prepared.snapshot).toMatchObject({ samples: 10240, windows: 1 });
    expect(prepared.audio.pcm).toEqual(CLIP.pcm);
    const [start] = double.callsOf("animation_pcm_start");
    expect(start?.args).toMatchObject({ inputRate: 24000, generationConfig: REFERENCE });
    await stream.advance(2.3);
    const last = await stream.finishAtEnd();
    expect(last).toMatchObject({ phase: "closed", samples: CLIP_SAMPLES });
    // The double answers a window per 0.4 s of audio, and the part-window left at the end.
    expect(last.windows).toBe(92);
    expect(batches.map((batch) => batch.firstFrame)).toEqual(
      batches.map((_, i) => batches.slice(0, i).reduce((sum, b) => sum + b.frames, 0)),
    );
    const pushed = double.callsOf("animation_pcm_push_pose").map((call) => call.bytes!);
    expect(pushed.reduce((sum, body) => sum + body.length, 0)).toBe(4 * CLIP_SAMPLES);
    expect(new Float32Array(pushed[3]!.slice().buffer)).toEqual(CLIP.pcm.subarray(3072, 4096));
  }, 60_000);
});
