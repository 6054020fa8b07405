// AnswerPlayback against a fake audio context (a clock the test sets, sources that record their
// start times), a manual 30 ms timer, a recording stage, a scripted pose consumer and a recording
// device lane: scheduling and the play position, the gap rule, the limits, the feed pump, the end
// of an answer with its tail, interrupts and stops, the history rule, unlock, and the refusals.
import { describe, expect, it } from "vitest";
import type { PoseBatch } from "../clients/animation/formats";
import type { DeviceAudioLane } from "../clients/device/audio-lane";
import type { LiveMotionHistory, LiveMotionStage, SourceTailRequest } from "../stage/stage-records";
import { knownBody, knownFace } from "../test-support/animation-writer";
import { deferred, type Deferred } from "../test-support/deferred";
import { FakeBuffer, FakeContext } from "../test-support/fake-audio-context";
import { plainRejectionCode as code, plainThrownCode } from "../test-support/rejection";
import {
  AnswerPlayback,
  type PlaybackTimers,
  type PoseConsumer,
  type PoseConsumerHooks,
  type TimingMark,
} from "./answer-playback";

/** Lets every settled promise run its continuations. */
const flush = () => new Promise<void>((resolve) => setImmediate(resolve));

/** Whether `promise` has settled by now, and how. */
function watch(promise: Promise<unknown>): { state: "pending" | "resolved" | "rejected" } {
  const seen: { state: "pending" | "resolved" | "rejected" } = { state: "pending" };
  promise.then(
    () => (seen.state = "resolved"),
    () => (seen.state = "rejected"),
  );
  return seen;
}

// ---- the fakes ----

/** A 30 ms timer the test fires; it keeps every callback ever set, so that a test can also fire
 *  one that was cleared (a tick already on its way). */
class ManualTimers implements PlaybackTimers {
  readonly everSet: Array<() => void> = [];
  private readonly active = new Map<number, () => void>();
  private next = 1;
  setInterval(run: () => void, ms: number): number {
    expect(ms).toBe(30);
    this.everSet.push(run);
    this.active.set(this.next, run);
    return this.next++;
  }
  clearInterval(handle: unknown): void {
    this.active.delete(handle as number);
  }
  fire(): void {
    [...this.active.values()].forEach((run) => run());
  }
  get running(): number {
    return this.active.size;
  }
}

interface StageShape {
  /** Whether the stage offers a history, and which. */
  readonly history?: LiveMotionHistory | null | "absent";
  /** Whether the stage offers tails. */
  readonly tails?: boolean;
}

const SOURCE = knownBody(5);
const TARGET = knownBody(13, 5);
const TAIL = knownBody(60, 40);
const STAGE_HISTORY = { source: knownBody(5, 7), face: knownFace(4, 3) };
const RECORDED_HISTORY = Object.freeze({
  source: Object.freeze(Array.from(knownBody(5, 2))),
  face: Object.freeze(Array.from(knownFace(4))),
});
const CONFIG = { bodySteps: 4, faceSteps: 4, bodyStyle: 8, faceStyle: 23, seed: -1 };

class RecordingStage {
  readonly frames: number[] = [];
  readonly poses: PoseBatch[] = [];
  readonly commits: Float32Array[] = [];
  beginAnswer: () => Promise<boolean> = async () => true;
  poseAnswer: () => boolean = () => true;
  frameAnswer: () => boolean = () => true;
  commitAnswer = true;
  /** Whether prepareTail answers a request (else null). */
  offerTail = true;
  readonly handle: LiveMotionStage;

  constructor(
    private readonly log: string[],
    shape: StageShape,
  ) {
    const handle: LiveMotionStage = {
      begin: () => {
        log.push("stage:begin");
        return this.beginAnswer();
      },
      pose: (batch) => {
        this.poses.push(batch);
        return this.poseAnswer();
      },
      audioFrame: (sampleOffset, sampleRate) => {
        expect(sampleRate).toBe(24000);
        this.frames.push(sampleOffset);
        return this.frameAnswer();
      },
      observeMotion: () => null,
      stop: () => {
        log.push("stage:stop");
      },
    };
    const history = shape.history === undefined ? STAGE_HISTORY : shape.history;
    if (history !== "absent") {
      handle.initialHistory = () => history;
    }
    if (shape.tails ?? true) {
      handle.prepareTail = (): SourceTailRequest | null => {
        log.push("stage:prepareTail");
        if (!this.offerTail) {
          return null;
        }
        return {
          source: SOURCE,
          target: TARGET,
          commit: (tail) => {
            log.push("stage:commit");
            this.commits.push(tail);
            return this.commitAnswer;
          },
        };
      };
    }
    this.handle = handle;
  }
}

/** Answers every call at once unless the test holds it. */
class ScriptedConsumer implements PoseConsumer {
  readonly startArgs: unknown[][] = [];
  readonly pushes: Array<{ readonly samples: Float32Array; readonly offset: number }> = [];
  readonly tailArgs: Float32Array[][] = [];
  holdPushes = false;
  /** Keep each push's samples (off: only their count). */
  keepSamples = true;
  readonly heldPushes: Deferred[] = [];
  outstanding = 0;
  maxOutstanding = 0;
  startHold: Deferred | undefined;
  drainHold: Deferred | undefined;
  cancelHold: Deferred | undefined;
  tailHold: Deferred | undefined;
  failTail = false;

  constructor(
    readonly hooks: PoseConsumerHooks,
    private readonly log: string[],
  ) {}

  async start(...args: unknown[]): Promise<void> {
    this.log.push("consumer:start");
    this.startArgs.push(args);
    await this.startHold?.promise;
  }
  async push(bytes: Uint8Array, sampleOffset: number): Promise<void> {
    const samples = this.keepSamples
      ? new Float32Array(bytes.slice().buffer)
      : new Float32Array(0);
    this.pushes.push({ samples, offset: sampleOffset });
    this.outstanding += 1;
    this.maxOutstanding = Math.max(this.maxOutstanding, this.outstanding);
    if (this.holdPushes) {
      const wait = deferred();
      this.heldPushes.push(wait);
      await wait.promise;
    }
    this.outstanding -= 1;
  }
  async drain(): Promise<void> {
    this.log.push("consumer:drain");
    await this.drainHold?.promise;
  }
  async sourceTail(source: Float32Array, target: Float32Array): Promise<Float32Array> {
    this.log.push("consumer:sourceTail");
    this.tailArgs.push([source, target]);
    await this.tailHold?.promise;
    if (this.failTail) {
      throw new Error("meeting_animation_pcm_failed");
    }
    return TAIL;
  }
  async finish(): Promise<void> {
    this.log.push("consumer:finish");
  }
  async cancel(): Promise<void> {
    this.log.push("consumer:cancel");
    await this.cancelHold?.promise;
  }
}

class RecordingLane implements DeviceAudioLane {
  readonly calls: unknown[][] = [];
  readonly failure = null;
  open(): () => void {
    return () => undefined;
  }
  begin(responseId: string): void {
    this.calls.push(["begin", responseId]);
  }
  push(responseId: string, sampleOffset: number, samples: ArrayLike<number>): void {
    this.calls.push(["push", responseId, sampleOffset, samples.length]);
  }
  end(): void {
    this.calls.push(["end"]);
  }
  cancel(): void {
    this.calls.push(["cancel"]);
  }
}

interface SetUpOptions extends StageShape {
  /** A consumer without drain and sourceTail. */
  readonly plainConsumer?: boolean;
  /** Scripts each consumer as it is made. */
  readonly consumer?: (consumer: ScriptedConsumer) => void;
  /** Scripts each context as it is made. */
  readonly context?: (context: FakeContext) => void;
}

function setUp(options: SetUpOptions = {}) {
  const log: string[] = [];
  const contexts: FakeContext[] = [];
  const consumers: ScriptedConsumer[] = [];
  const timers = new ManualTimers();
  const lane = new RecordingLane();
  const stage = new RecordingStage(log, options);
  const reads = { count: 0 };
  const playback = new AnswerPlayback(stage.handle, {
    createContext: () => {
      const context = new FakeContext();
      options.context?.(context);
      contexts.push(context);
      return context;
    },
    readHistory: async () => {
      reads.count += 1;
      return RECORDED_HISTORY;
    },
    createConsumer: (hooks) => {
      const consumer = new ScriptedConsumer(hooks, log);
      options.consumer?.(consumer);
      consumers.push(consumer);
      if (options.plainConsumer === true) {
        return {
          start: (...args) => consumer.start(...args),
          push: (bytes, offset) => consumer.push(bytes, offset),
          finish: () => consumer.finish(),
          cancel: () => consumer.cancel(),
        };
      }
      return consumer;
    },
    timers,
    lane,
  });
  const causes: string[] = [];
  const marks: TimingMark[] = [];
  playback.onFailure((cause) => causes.push(cause));
  playback.onTiming((mark) => marks.push(mark));
  const context = () => contexts.at(-1)!;
  const consumer = () => consumers.at(-1)!;
  /** Sets the context's clock, fires the timer once and lets the work it started run. */
  const tickAt = async (time: number) => {
    context().currentTime = time;
    timers.fire();
    await flush();
  };
  return { log, contexts, consumers, timers, lane, stage, reads, playback, causes, marks, context, consumer, tickAt };
}

/** A playback that began "resp_1" at context time 0 (its anchor at 0.5 s). */
async function begun(options: SetUpOptions = {}) {
  const t = setUp(options);
  await t.playback.begin("resp_1");
  return t;
}

function chunk(sampleOffset: number, count: number, responseId = "resp_1") {
  const samples = Float32Array.from({ length: count }, (_, i) => Math.sin((sampleOffset + i) / 40));
  return { responseId, sampleOffset, samples };
}

// ---- scheduling and the clock ----

describe("scheduling and the motion clock", () => {
  it("starts the first chunk 0.5 s ahead, the next back to back, and follows the play position", async () => {
    const t = await begun();
    expect(t.context().state).toBe("running");
    expect(t.timers.running).toBe(1);
    await t.playback.accept(chunk(0, 12000));
    t.context().currentTime = 0.25;
    await t.playback.accept(chunk(12000, 6000));
    expect(t.context().sources.map((s) => s.startedAt)).toEqual([0.5, 1.0]);
    expect(t.context().sources.every((s) => s.connected)).toBe(true);
    const buffer = t.context().sources[1]!.buffer as FakeBuffer;
    expect(buffer.sampleRate).toBe(24000);
    expect(Array.from(buffer.data)).toEqual(Array.from(chunk(12000, 6000).samples));

    for (const time of [0.25, 0.5, 0.75, 1.0, 1.25, 1.5]) {
      await t.tickAt(time);
    }
    // The first 0 is the motion joining the answer as its clock starts (the worker was ready).
    expect(t.stage.frames).toEqual([0, 0, 0, 6000, 12000, 18000, 18000]);
    expect(t.playback.playedMilliseconds()).toBe(750);
    expect(t.marks).toEqual(["scheduled", "playout"]);
    // The cycle's stop of the previous one cancels whatever the lane still held.
    expect(t.lane.calls).toEqual([
      ["cancel"],
      ["begin", "resp_1"],
      ["push", "resp_1", 0, 12000],
      ["push", "resp_1", 12000, 6000],
    ]);

    // A source that ended lets go of the output.
    t.context().sources[0]!.end();
    expect(t.context().sources[0]!.connected).toBe(false);
  });

  it("starts a cycle in order: the stage begun, the consumer started with the history at 24000 Hz", async () => {
    const t = await begun();
    // A stage the playback never began is not stopped.
    expect(t.log).toEqual(["stage:begin", "consumer:start"]);
    expect(t.consumer().startArgs).toEqual([
      [
        24000,
        CONFIG,
        { source: Array.from(STAGE_HISTORY.source), face: Array.from(STAGE_HISTORY.face) },
        "realtime",
      ],
    ]);
    expect(t.reads.count).toBe(0);
  });

  it("completes an answer only once it has played out and the feed is complete", async () => {
    const t = await begun();
    t.consumer().hooks.onPose({ windows: 0, frames: 0, body: knownBody(0), face: knownFace(0) });
    await t.playback.accept(chunk(0, 12000));
    t.consumer().hooks.onPose({ windows: 1, frames: 12, body: knownBody(12), face: knownFace(12) });
    expect(t.marks).toEqual(["scheduled", "pose"]);
    const draining = deferred();
    t.consumer().drainHold = draining;
    const ended = t.playback.end();
    const seen = watch(ended);
    await flush();
    expect(t.lane.calls.at(-1)).toEqual(["end"]);
    expect(t.log.at(-1)).toBe("consumer:drain");

    await t.tickAt(0.75);
    expect(t.stage.frames.at(-1)).toBe(6000);
    // Played out, but the feed is still draining.
    await t.tickAt(1.0);
    expect(t.stage.frames.at(-1)).toBe(12000);
    expect(seen.state).toBe("pending");
    draining.resolve();
    await flush();
    expect(seen.state).toBe("pending");
    await t.tickAt(1.03);
    await ended;
    expect(t.timers.running).toBe(0);
    expect(t.log.slice(-5)).toEqual([
      "consumer:drain",
      "stage:prepareTail",
      "consumer:sourceTail",
      "stage:commit",
      "consumer:finish",
    ]);
    expect(t.consumer().tailArgs).toEqual([[SOURCE, TARGET]]);
    expect(t.stage.commits).toEqual([TAIL]);
    expect(t.causes).toEqual([]);
  });

  it("prepares a warm cycle of the worker alone, which a begin takes with the stage", async () => {
    const t = setUp();
    await Promise.all([t.playback.prepare(), t.playback.prepare()]);
    await t.playback.prepare();
    await flush();
    // The worker starts; the context waits for a gesture and the stage for the answer.
    expect(t.log).toEqual(["consumer:start"]);
    expect(t.contexts).toHaveLength(0);
    expect(t.timers.running).toBe(0);
    await t.playback.unlock();
    t.context().currentTime = 2;
    await t.playback.begin("resp_1");
    expect(t.log).toEqual(["consumer:start", "stage:begin"]);
    expect(t.consumers).toHaveLength(1);
    expect(t.timers.running).toBe(1);
    expect(t.lane.calls).toEqual([["cancel"], ["begin", "resp_1"]]);
    // The motion follows the answer from its first sample.
    expect(t.stage.frames).toEqual([0]);
    await t.playback.accept(chunk(0, 240));
    await flush();
    expect(t.context().sources[0]!.startedAt).toBe(2.5);
    expect(t.consumer().pushes.map((p) => p.offset)).toEqual([0]);
    // The next answer runs a full cycle again, in the same context.
    await t.playback.begin("resp_2");
    expect(t.consumers).toHaveLength(2);
    expect(t.contexts).toHaveLength(1);
  });

  it("leaves the stage alone when a warm cycle follows an answer that settled", async () => {
    const t = await begun();
    await t.playback.accept(chunk(0, 2400));
    const ended = t.playback.end();
    await flush();
    await t.tickAt(0.75);
    await ended;
    expect(t.stage.commits).toEqual([TAIL]);
    const settled = t.log.length;
    await t.playback.prepare();
    await flush();
    // The tail settles the character on its own: no stop, no begin until the next answer.
    expect(t.log.slice(settled).filter((entry) => entry.startsWith("stage:"))).toEqual([]);
    expect(t.consumers).toHaveLength(2);
    expect(t.log.at(-1)).toBe("consumer:start");
  });
});

// ---- the gap rule ----

describe("the gap rule", () => {
  // The first chunk plays from 0.5 s to 0.75 s; the clock values keep the lateness exact.
  it.each([
    [0.87, "direct_playback_gap_ms_120"],
    [0.875 + 2 ** -12, "direct_playback_gap_ms_126"],
    [12.75, "direct_playback_gap_ms_9999"],
  ])("fails a chunk arriving at %s s, after the player ran dry, with %s", async (time, cause) => {
    const t = await begun();
    await t.playback.accept(chunk(0, 6000));
    t.context().currentTime = time;
    expect(await code(t.playback.accept(chunk(6000, 240)))).toBe(cause);
    expect(t.causes).toEqual([cause]);
    expect(t.context().sources).toHaveLength(1);
    await flush();
    expect(await code(t.playback.accept(chunk(6000, 240)))).toBe("direct_playback_failed");
  });

  it("lets a chunk after a segment end start a new anchor 0.5 s after its arrival", async () => {
    const t = await begun();
    await t.playback.accept(chunk(0, 6000));
    t.playback.segmentEnd();
    await t.tickAt(1.5);
    t.context().currentTime = 2;
    await t.playback.accept(chunk(6000, 12000));
    expect(t.context().sources.map((s) => s.startedAt)).toEqual([0.5, 2.5]);
    for (const time of [2, 2.25, 2.5, 2.75, 3.0, 3.25]) {
      await t.tickAt(time);
    }
    expect(t.stage.frames).toEqual([0, 6000, 6000, 6000, 6000, 12000, 18000, 18000]);
    // The segment end is used up: the next late chunk is a gap again.
    t.context().currentTime = 3.125;
    expect(await code(t.playback.accept(chunk(18000, 240)))).toBe("direct_playback_gap_ms_125");
  });
});

// ---- limits and refusals ----

describe("limits", () => {
  /** A playback for hours of silent audio: buffers and pushes are not kept. */
  const lean = () =>
    begun({
      context: (context) => (context.lean = true),
      consumer: (consumer) => (consumer.keepSamples = false),
    });

  /** Accepts `chunks` chunks of 48000 samples, letting the feed run after each; with `follow`
   *  each when the previous one starts playing (the clock at its start, so never a gap). */
  async function fill(t: Awaited<ReturnType<typeof lean>>, chunks: number, follow: boolean) {
    for (let i = 0; i < chunks; i += 1) {
      if (follow && i > 0) {
        t.context().currentTime = 0.5 + (i - 1) * 2;
      }
      await t.playback.accept({ responseId: "resp_1", sampleOffset: i * 48000, samples: new Float32Array(48000) });
      await flush();
    }
  }

  it("fails the 21600001st scheduled sample with direct_playback_duration_limit", async () => {
    const t = await lean();
    await fill(t, 450, true);
    expect(await code(t.playback.waitForCapacity(1))).toBe("direct_playback_duration_limit");
    expect(await code(t.playback.accept(chunk(21_600_000, 1)))).toBe(
      "direct_playback_duration_limit",
    );
    expect(t.causes).toEqual([]);
  }, 60_000);

  it("refuses more than 120 s ahead of the play position", async () => {
    const t = await lean();
    await fill(t, 60, false);
    expect(await code(t.playback.waitForCapacity(1))).toBe("direct_playback_backpressure");
    // 2^-10 s played (23 samples) makes room for 23 more.
    t.context().currentTime = 0.5 + 2 ** -10;
    await t.playback.waitForCapacity(23);
    expect(await code(t.playback.waitForCapacity(24))).toBe("direct_playback_backpressure");
    expect(await code(t.playback.accept(chunk(2_880_000, 24)))).toBe("direct_playback_backpressure");
  });

  it("refuses more than 120 s waiting for the pose feed", async () => {
    const t = await lean();
    t.consumer().holdPushes = true;
    await fill(t, 60, true);
    t.context().currentTime = 0.5 + 59 * 2;
    expect(await code(t.playback.waitForCapacity(1))).toBe("direct_playback_backpressure");
    t.consumer().holdPushes = false;
    t.consumer().heldPushes.forEach((push) => push.resolve());
    await flush();
    await t.playback.waitForCapacity(48000);
  });
});

describe("refusals", () => {
  it.each([0, 48001, 1.5, Number.NaN])("waitForCapacity(%s): direct_playback_invalid_chunk", async (count) => {
    const t = await begun();
    expect(await code(t.playback.waitForCapacity(count))).toBe("direct_playback_invalid_chunk");
  });

  it("answers direct_playback_cancelled without a context, while ending and after a failure", async () => {
    const t = setUp();
    expect(await code(t.playback.waitForCapacity(1))).toBe("direct_playback_cancelled");
    await t.playback.begin("resp_1");
    await t.playback.waitForCapacity(48000);
    void t.playback.end();
    expect(await code(t.playback.waitForCapacity(1))).toBe("direct_playback_cancelled");

    const failing = await begun();
    failing.consumer().hooks.onError("meeting_animation_pcm_gap");
    expect(await code(failing.playback.waitForCapacity(1))).toBe("direct_playback_cancelled");
  });

  it.each([
    ["another response", chunk(240, 240, "resp_2")],
    ["another offset", chunk(480, 240)],
    ["no samples", chunk(240, 0)],
    ["48001 samples", chunk(240, 48001)],
  ])("refuses a chunk of %s with direct_playback_invalid_chunk, changing nothing", async (_, bad) => {
    const t = await begun();
    await t.playback.accept(chunk(0, 240));
    await flush();
    const lane = t.lane.calls.length;
    expect(await code(t.playback.accept(bad))).toBe("direct_playback_invalid_chunk");
    await flush();
    expect(t.lane.calls).toHaveLength(lane);
    expect(t.context().sources).toHaveLength(1);
    expect(t.consumer().pushes).toHaveLength(1);
    expect(t.causes).toEqual([]);
    // The scheduled total is unchanged: the right next chunk is taken.
    await t.playback.accept(chunk(240, 240));
    await flush();
    expect(t.consumer().pushes.map((p) => p.offset)).toEqual([0, 240]);
  });

  it("refuses chunks before a response, while ending, and segment ends that do not fit", async () => {
    const t = setUp();
    expect(await code(t.playback.accept(chunk(0, 240)))).toBe("direct_playback_invalid_chunk");
    expect(plainThrownCode(() => t.playback.segmentEnd())).toBe("direct_playback_invalid_chunk");
    await t.playback.prepare();
    expect(await code(t.playback.accept(chunk(0, 240)))).toBe("direct_playback_invalid_chunk");
    await t.playback.begin("resp_1");
    await t.playback.accept(chunk(0, 240));
    void t.playback.end();
    expect(await code(t.playback.accept(chunk(240, 240)))).toBe("direct_playback_invalid_chunk");
    expect(plainThrownCode(() => t.playback.segmentEnd())).toBe("direct_playback_invalid_chunk");
  });
});

// ---- the feed ----

describe("the feed pump", () => {
  it("pushes a 48000-sample chunk as 47 awaited slices with consecutive offsets", async () => {
    const t = await begun();
    t.consumer().holdPushes = true;
    const samples = chunk(0, 48000);
    await t.playback.accept(samples);
    for (let i = 0; i < 47; i += 1) {
      await flush();
      expect(t.consumer().heldPushes).toHaveLength(i + 1);
      t.consumer().heldPushes[i]!.resolve();
    }
    await flush();
    const pushes = t.consumer().pushes;
    expect(pushes.map((p) => p.samples.length)).toEqual([...Array(46).fill(1024), 896]);
    expect(pushes.map((p) => p.offset)).toEqual(pushes.map((_, i) => i * 1024));
    const fed = new Float32Array(48000);
    pushes.forEach((p) => fed.set(p.samples, p.offset));
    expect(fed).toEqual(samples.samples);
    expect(t.consumer().maxOutstanding).toBe(1);
  });

  it("feeds the audio only once the startup finished, and ends a consumer without tails with finish", async () => {
    const starting = deferred();
    const t = setUp({ plainConsumer: true, consumer: (consumer) => (consumer.startHold = starting) });
    await t.playback.begin("resp_1");
    expect(t.log).toEqual(["stage:begin", "consumer:start"]);
    await t.playback.accept(chunk(0, 2048));
    await flush();
    expect(t.consumer().pushes).toEqual([]);
    starting.resolve();
    await flush();
    const ended = t.playback.end();
    await flush();
    expect(t.consumer().pushes.map((p) => p.offset)).toEqual([0, 1024]);
    expect(t.log.slice(-1)).toEqual(["consumer:finish"]);
    await t.tickAt(0.5 + 2048 / 24000);
    await ended;
    // Without a tail the stage ends the live motion itself.
    expect(t.log.slice(-2)).toEqual(["stage:prepareTail", "stage:stop"]);
  });

  it("takes the answer while the worker starts, and joins its motion at the play position", async () => {
    const starting = deferred();
    const t = setUp({ consumer: (consumer) => (consumer.startHold = starting) });
    await t.playback.begin("resp_1");
    // Two seconds of audio accepted and scheduled back to back while the start is held.
    for (let k = 0; k < 20; k += 1) {
      t.context().currentTime = k * 0.1;
      await t.playback.accept(chunk(k * 2400, 2400));
    }
    t.context().sources.forEach((source, k) => expect(source.startedAt).toBeCloseTo(0.5 + k * 0.1, 9));
    await t.tickAt(1.5);
    // No motion to clock yet: the stage idles.
    expect(t.stage.frames).toEqual([]);
    expect(t.consumer().pushes).toEqual([]);
    expect(t.marks).toEqual(["scheduled", "playout"]);

    // The worker is ready with one second played: the motion starts there.
    starting.resolve();
    await flush();
    expect(t.stage.frames).toEqual([0]);
    const pushes = t.consumer().pushes;
    let next = 0;
    for (const push of pushes) {
      expect(push.offset).toBe(next);
      next += push.samples.length;
    }
    const fed = new Float32Array(next);
    pushes.forEach((p) => fed.set(p.samples, p.offset));
    const rest = Float32Array.from({ length: 24000 }, (_, i) => Math.sin((24000 + i) / 40));
    expect(fed).toEqual(rest);
    await t.tickAt(1.75);
    expect(t.stage.frames).toEqual([0, 6000]);
    t.consumer().hooks.onPose({ windows: 1, frames: 12, body: knownBody(12), face: knownFace(12) });
    expect(t.marks).toEqual(["scheduled", "playout", "pose"]);

    // The answer ends normally.
    const ended = t.playback.end();
    await flush();
    await t.tickAt(2.5);
    await ended;
    expect(t.stage.commits).toEqual([TAIL]);
    expect(t.causes).toEqual([]);
  });

  it("cuts off an answer whose motion has not joined yet without a tail, and tells when the worker started", async () => {
    const starting = deferred();
    const t = setUp({ consumer: (consumer) => (consumer.startHold = starting) });
    await t.playback.begin("resp_1");
    const started = watch(t.playback.whenStarted());
    await t.playback.accept(chunk(0, 2400));
    await flush();
    expect(started.state).toBe("pending");
    await t.playback.interrupt();
    // No body to settle from: the stage is stopped and the starting consumer cancelled.
    expect(t.log.slice(-2)).toEqual(["stage:stop", "consumer:cancel"]);
    expect(t.stage.commits).toEqual([]);
    expect(t.causes).toEqual([]);
    starting.resolve();
    await flush();
    // The next cycle's worker: whenStarted follows the current cycle.
    await t.playback.prepare();
    await t.playback.whenStarted();
    expect(t.consumers).toHaveLength(2);
  });

  it("ends an answer that played out before its worker was ready", async () => {
    const starting = deferred();
    const t = setUp({ consumer: (consumer) => (consumer.startHold = starting) });
    // The stage holds no live body to make a tail from.
    t.stage.offerTail = false;
    await t.playback.begin("resp_1");
    await t.playback.accept(chunk(0, 2400));
    const ended = watch(t.playback.end());
    await t.tickAt(1);
    expect(ended.state).toBe("pending");
    starting.resolve();
    await flush();
    await t.tickAt(1.03);
    await flush();
    expect(ended.state).toBe("resolved");
    // Nothing was left to feed, and the live motion the stage never showed is stopped.
    expect(t.consumer().pushes).toEqual([]);
    expect(t.log.slice(-4)).toEqual(["consumer:drain", "stage:prepareTail", "consumer:finish", "stage:stop"]);
    expect(t.causes).toEqual([]);
  });

  // The end of an answer and the answer to its last push can reach the page together, as on a
  // busy machine; in whatever order their continuations run, the feed is drained and the answer
  // completes.
  it.each([0, 1, 2, 3, 4, 5, 6, 8, 12])(
    "drains and completes when the end comes %i microtasks after the last push is answered",
    async (hops) => {
      const t = await begun();
      t.consumer().holdPushes = true;
      await t.playback.accept(chunk(0, 1024));
      await flush();
      expect(t.consumer().heldPushes).toHaveLength(1);
      let later = Promise.resolve();
      for (let hop = 0; hop < hops; hop += 1) {
        later = later.then(() => undefined);
      }
      t.consumer().heldPushes[0]!.resolve();
      const ending = later.then(() => t.playback.end());
      const ended = watch(ending);
      await flush();
      expect(t.log).toContain("consumer:drain");
      await t.tickAt(1);
      await flush();
      expect(ended.state).toBe("resolved");
      expect(t.log.slice(-4)).toEqual([
        "stage:prepareTail",
        "consumer:sourceTail",
        "stage:commit",
        "consumer:finish",
      ]);
      expect(t.causes).toEqual([]);
    },
  );

  it("passes a pose-feed failure to the failure listener with the feed's code, once", async () => {
    const t = await begun();
    await t.playback.accept(chunk(0, 240));
    t.consumer().hooks.onError("meeting_animation_pcm_overflow");
    t.consumer().hooks.onError("meeting_animation_pcm_failed");
    expect(t.causes).toEqual(["meeting_animation_pcm_overflow"]);
    await flush();
    expect(t.context().sources[0]!.stopped).toBe(true);
    expect(t.context().closed).toBe(true);
    expect(t.log.slice(-2)).toEqual(["stage:stop", "consumer:cancel"]);
    expect(await code(t.playback.accept(chunk(240, 240)))).toBe("direct_playback_failed");
    expect(await code(t.playback.end())).toBe("direct_playback_failed");
  });
});

// ---- the stage ----

describe("the stage", () => {
  it("fails the cycle with direct_avatar_unavailable when the stage cannot begin", async () => {
    for (const answer of [async () => false, async () => Promise.reject(new Error("x"))]) {
      const t = setUp();
      t.stage.beginAnswer = answer;
      expect(await code(t.playback.begin("resp_1"))).toBe("direct_avatar_unavailable");
      expect(t.causes).toEqual(["direct_avatar_unavailable"]);
      expect(t.consumers).toHaveLength(0);
      expect(t.lane.calls).toEqual([["cancel"], ["cancel"]]);
    }
  });

  describe.each([
    ["answers false", () => false],
    [
      "throws",
      () => {
        throw new Error("no stage");
      },
    ],
  ])("when the stage %s", (_, answer) => {
    it("to audioFrame, fails with direct_avatar_unavailable and stops the clock", async () => {
      const t = await begun();
      t.stage.frameAnswer = answer;
      await t.tickAt(0.1);
      expect(t.causes).toEqual(["direct_avatar_unavailable"]);
      expect(t.timers.running).toBe(0);
    });

    it("to pose, fails with direct_avatar_unavailable", async () => {
      const t = await begun();
      t.stage.poseAnswer = answer;
      t.consumer().hooks.onPose({ windows: 1, frames: 12, body: knownBody(12), face: knownFace(12) });
      expect(t.causes).toEqual(["direct_avatar_unavailable"]);
      expect(t.marks).not.toContain("pose");
    });
  });

  it("finishes the drained consumer and stops the stage when the stage has no tail to offer", async () => {
    const t = await begun();
    t.stage.offerTail = false;
    await t.playback.accept(chunk(0, 240));
    const ended = t.playback.end();
    await flush();
    await t.tickAt(1);
    await ended;
    expect(t.log.slice(-4)).toEqual([
      "consumer:drain",
      "stage:prepareTail",
      "consumer:finish",
      "stage:stop",
    ]);
  });

  it("fails with direct_avatar_unavailable when the stage refuses the tail", async () => {
    const t = await begun();
    t.stage.commitAnswer = false;
    await t.playback.accept(chunk(0, 240));
    const ended = code(t.playback.end());
    await flush();
    await t.tickAt(1);
    expect(t.causes).toEqual(["direct_avatar_unavailable"]);
    expect(await ended).toBe("direct_playback_cancelled");
    expect(t.log).not.toContain("consumer:finish");
  });
});

// ---- interrupt and stop ----

describe("interrupt and stop", () => {
  it("interrupts mid-answer: sources stopped, lane cancelled, the tail committed, the old cycle inert", async () => {
    const t = await begun();
    t.consumer().holdPushes = true;
    await t.playback.accept(chunk(0, 12000));
    await t.playback.accept(chunk(12000, 12000));
    await t.tickAt(0.75);
    const old = t.consumer();
    const frames = t.stage.frames.length;

    await t.playback.interrupt();
    expect(t.context().sources.every((s) => s.stopped)).toBe(true);
    expect(t.lane.calls.at(-1)).toEqual(["cancel"]);
    expect(t.log.slice(-4)).toEqual([
      "stage:prepareTail",
      "consumer:sourceTail",
      "stage:commit",
      "consumer:finish",
    ]);
    expect(t.log).not.toContain("consumer:cancel");
    expect(t.stage.commits).toEqual([TAIL]);
    expect(t.context().closed).toBe(false);

    // Late pose batches, a pending push and ticks of the old cycle change nothing.
    old.heldPushes[0]!.resolve();
    old.hooks.onPose({ windows: 1, frames: 12, body: knownBody(12), face: knownFace(12) });
    old.hooks.onError("meeting_animation_pcm_failed");
    t.timers.everSet.forEach((run) => run());
    await flush();
    expect(old.pushes).toHaveLength(1);
    expect(t.stage.poses).toHaveLength(0);
    expect(t.stage.frames).toHaveLength(frames);
    expect(t.causes).toEqual([]);
    expect(await code(t.playback.accept(chunk(24000, 240)))).toBe("direct_playback_invalid_chunk");

    // The next answer plays in the same context.
    await t.playback.begin("resp_2");
    expect(t.contexts).toHaveLength(1);
  });

  it("does not commit a tail that a later stop overtook, but still finishes the consumer", async () => {
    const t = await begun();
    const tail = deferred();
    t.consumer().tailHold = tail;
    const interrupted = t.playback.interrupt();
    const stopped = t.playback.stop();
    tail.resolve();
    await interrupted;
    await stopped;
    expect(t.stage.commits).toEqual([]);
    // The second stop stops the stage at once; the tail comes after.
    expect(t.log.slice(-4)).toEqual([
      "stage:prepareTail",
      "stage:stop",
      "consumer:sourceTail",
      "consumer:finish",
    ]);
  });

  it("runs each stop after the previous one's work", async () => {
    const t = await begun();
    const cancelling = deferred();
    t.consumer().cancelHold = cancelling;
    const first = t.playback.stop();
    const second = t.playback.stop();
    const order: string[] = [];
    void first.then(() => order.push("first"));
    void second.then(() => order.push("second"));
    await flush();
    expect(order).toEqual([]);
    expect(t.context().closed).toBe(false);
    cancelling.resolve();
    await second;
    expect(order).toEqual(["first", "second"]);
    expect(t.context().closed).toBe(true);
  });

  it("fails a stop whose tail fails, and every stop after it", async () => {
    const t = await begun();
    t.consumer().failTail = true;
    expect(await code(t.playback.interrupt())).toBe("direct_playback_failed");
    expect(t.log.slice(-2)).toEqual(["consumer:cancel", "stage:stop"]);
    expect(await code(t.playback.stop())).toBe("direct_playback_failed");
  });

  it("waits for a stage begin still pending at the stop, then stops the stage", async () => {
    const t = setUp();
    const beginning = deferred<boolean>();
    t.stage.beginAnswer = () => beginning.promise;
    const begin = code(t.playback.begin("resp_1"));
    await flush();
    const stopped = watch(t.playback.stop());
    await flush();
    expect(stopped.state).toBe("pending");
    beginning.resolve(true);
    await flush();
    expect(stopped.state).toBe("resolved");
    expect(t.log).toEqual(["stage:begin", "stage:stop"]);
    expect(await begin).toBe("direct_avatar_unavailable");
    expect(t.causes).toEqual([]);
  });
});

// ---- the history ----

describe("the history", () => {
  it("fails the cycle when a stage offering a history has none", async () => {
    const t = setUp({ history: null });
    // The answer's part began; its motion's part fails, and the playback with it.
    await t.playback.begin("resp_1");
    await flush();
    expect(t.causes).toEqual(["direct_avatar_unavailable"]);
    expect(await code(t.playback.accept(chunk(0, 240)))).toBe("direct_playback_failed");
    expect(t.reads.count).toBe(0);
    expect(t.consumer().startArgs).toEqual([]);
  });

  it("reads the recorded history once for a stage without one", async () => {
    const t = setUp({ history: "absent" });
    await t.playback.prewarm();
    await t.playback.begin("resp_1");
    await t.playback.begin("resp_2");
    expect(t.reads.count).toBe(1);
    expect(t.consumers.map((c) => c.startArgs[0]?.[2])).toEqual([RECORDED_HISTORY, RECORDED_HISTORY]);
  });
});

// ---- unlock ----

describe("unlock", () => {
  it("creates and resumes the context once", async () => {
    const t = setUp();
    await t.playback.unlock();
    await t.playback.unlock();
    expect(t.contexts).toHaveLength(1);
    expect(t.context().state).toBe("running");
    await t.playback.begin("resp_1");
    expect(t.contexts).toHaveLength(1);
  });

  it("answers direct_playback_unavailable when the context will not run", async () => {
    const t = setUp({ context: (context) => (context.resumesTo = "suspended") });
    expect(await code(t.playback.unlock())).toBe("direct_playback_unavailable");
    // A cycle's startup resumes the same way, and fails the playback.
    expect(await code(t.playback.begin("resp_1"))).toBe("direct_playback_unavailable");
    expect(t.causes).toEqual(["direct_playback_unavailable"]);
    expect(t.log).not.toContain("stage:begin");
  });

  it("answers direct_playback_cancelled when a stop comes meanwhile", async () => {
    const resuming = deferred();
    const t = setUp({ context: (context) => (context.resumeHold = resuming) });
    const unlocking = t.playback.unlock();
    void t.playback.stop();
    resuming.resolve();
    expect(await code(unlocking)).toBe("direct_playback_cancelled");
  });
});
