// The answer playback: plays the checked answer audio through Web Audio, 0.5 s ahead of the play
// position, drives the character stage's live motion from the audio clock every 30 ms, feeds the
// same audio to the pose feed and hands its pose batches to the stage, mirrors the audio to the
// device lane, and at the end of an answer (or on an interrupt) asks the stage for a motion tail so
// the character settles into idle.
//
// Every asynchronous continuation compares the generation it was started under with the current
// one: a stop advances it, which makes everything of the older cycle inert. Stops run one after
// another, each after the previous one's work.
//
// A cycle starts in two parts. The answer's part (the audio context running, the stage begun, the
// clock ticking) is quick, and `begin` waits for it. The motion's part (the pose consumer started,
// which starts the animation worker and may take seconds) runs behind it: audio is accepted and
// scheduled meanwhile, and only the feed waits for it, so that the page never stops taking the
// answer's events while the worker starts. When the worker is ready, the motion joins at the play
// position of that moment: the audio already played is not fed, and the stage's motion clock
// counts from there, so the motion follows the audio clock from its first frame; until then the
// stage shows its idle motion. A warm cycle (`prepare`) starts only the motion's part, so that the
// worker is ready before the next answer and that answer's motion starts with its first audio.
import { float32Bytes, type PoseBatch } from "../clients/animation/formats";
import { validateInitialHistory, type InitialHistory } from "../clients/animation/inputs";
import { AnimationPcmClient } from "../clients/animation/pcm-client";
import { PoseFeed } from "../clients/animation/pose-feed";
import { createRecordedHistoryReader } from "../clients/animation/recorded-history";
import { invoke, isDesktopShell } from "../clients/bridge";
import { pageDeviceAudioLane, type DeviceAudioLane } from "../clients/device/audio-lane";
import { codeError, failureText } from "../clients/errors";
import { DEFAULT_CHARACTER } from "../clients/shared-data";
import type { PlaybackContext, PlaybackSource } from "../clients/web-audio";
import type { LiveMotionStage, SourceTailRequest } from "../stage/stage-records";
import type { DecodedChunk } from "./answer-audio/decoder";

const PLAYBACK_RATE = 24_000;
const MAX_CHUNK_SAMPLES = 48_000;
const FEED_SLICE_SAMPLES = 1024;
/** How far ahead of the context's clock the first chunk (and one after an allowed gap) starts. */
const LEAD_SECONDS = 0.5;
const TICK_MS = 30;
/** 15 minutes of scheduled audio. */
const DURATION_LIMIT_SAMPLES = 21_600_000;
/** 120 s: both ahead of the play position and waiting for the pose feed. */
const BACKLOG_LIMIT_SAMPLES = 2_880_000;
const MAX_GAP_MS = 9999;

export type TimingMark = "scheduled" | "playout" | "pose";

// ---- the pose consumer ----

export interface PoseConsumerHooks {
  readonly onPose: (batch: PoseBatch) => void;
  readonly onError: (code: string) => void;
}

/** What the playback uses of the pose feed; a consumer without `drain` or `sourceTail` cannot make
 *  a motion tail, and each answer's motion then ends with the stage's `stop`. */
export interface PoseConsumer {
  start(
    inputRate: number,
    generationConfig: unknown,
    initialHistory: unknown,
    streamKind: "realtime",
  ): Promise<void>;
  /** Float32 little-endian samples whose first one is `sampleOffset`; resolves once taken. */
  push(bytes: Uint8Array, sampleOffset: number): Promise<void>;
  drain?(): Promise<void>;
  sourceTail?(source: Float32Array, target: Float32Array): Promise<Float32Array>;
  finish(): Promise<void>;
  cancel(): Promise<void>;
}

export interface PlaybackTimers {
  setInterval(run: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export interface AnswerPlaybackOptions {
  /** A new audio context at the platform's output rate (default: `new AudioContext()`). */
  readonly createContext?: () => PlaybackContext;
  /** The recorded motion history (default: the recorded-history client over the page bridge). */
  readonly readHistory?: () => Promise<unknown>;
  /** A pose consumer with the playback's hooks (default: a pose feed over a new
   *  `AnimationPcmClient` on the page bridge). */
  readonly createConsumer?: (hooks: PoseConsumerHooks) => PoseConsumer;
  readonly timers?: PlaybackTimers;
  /** The device audio lane the audio is mirrored to (default: the page's one lane). */
  readonly lane?: DeviceAudioLane;
}

/** The chunk fields the playback reads. */
export type PlaybackChunk = Pick<DecodedChunk, "responseId" | "sampleOffset" | "samples">;

export interface StopOptions {
  /** Keep the audio context for the next answer. */
  readonly keepContext?: boolean;
  /** End the motion through a source tail instead of stopping it. */
  readonly tail?: boolean;
}

const PAGE_TIMERS: PlaybackTimers = {
  setInterval: (run, ms) => setInterval(run, ms),
  clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
};

interface Completion {
  readonly promise: Promise<void>;
  readonly resolve: () => void;
}

function completion(): Completion {
  let resolve!: () => void;
  const promise = new Promise<void>((done) => {
    resolve = done;
  });
  return { promise, resolve };
}

/** A listener slot that holds one listener; its remover only removes the listener it added. */
class ListenerSlot<T> {
  private listener: ((value: T) => void) | null = null;

  set(listener: (value: T) => void): () => void {
    this.listener = listener;
    return () => {
      if (this.listener === listener) {
        this.listener = null;
      }
    };
  }

  call(value: T): void {
    try {
      this.listener?.(value);
    } catch {
      // A listener's fault is its own; the playback goes on.
    }
  }
}

export class AnswerPlayback {
  private readonly createContext: () => PlaybackContext;
  private readonly readHistory: () => Promise<unknown>;
  private readonly createConsumer: (hooks: PoseConsumerHooks) => PoseConsumer;
  private readonly timers: PlaybackTimers;
  private readonly lane: DeviceAudioLane;
  private readonly timing = new ListenerSlot<TimingMark>();
  private readonly failure = new ListenerSlot<string>();

  private generation = 0;
  private context: PlaybackContext | null = null;
  private consumer: PoseConsumer | null = null;
  private response: string | null = null;
  /** The cycle was started without a response: its motion part starts (or started) ahead. */
  private warm = false;
  /** The warm cycle being started, which `prepare` and `begin` wait for. */
  private preparing: Promise<void> | null = null;
  /** The cycle's motion part: the consumer started, the feed waits on it. */
  private startup: Promise<void> | null = null;
  /** The consumer of this cycle has started. */
  private motionReady = false;
  /** The sample of the answer the motion starts at (its audio is fed from there and the stage's
   *  clock counts from there); null until the motion joined the answer. */
  private motionFrom: number | null = null;
  /** This playback began the stage's live motion and has not ended it yet. */
  private stageLive = false;
  private pendingBegin: Promise<boolean> | null = null;
  private failed = false;
  private ending = false;
  /** The cycle's answer has played out and its motion ended. */
  private completed = false;
  private segmentEnded = false;
  private marks = new Set<TimingMark>();
  private done: Completion | null = null;
  private tick: unknown = null;

  // The audio clock: `played` counts from `anchorSample` at `anchorTime`.
  private scheduled = 0;
  private anchorSample = 0;
  private anchorTime = 0;
  private nextStart = 0;
  private readonly sources = new Set<PlaybackSource>();

  // The feed: arrays not yet pushed, the answer's sample the first of them starts at, their
  // sample count, the offset of the next push.
  private feedQueue: Float32Array[] = [];
  private feedStart = 0;
  private waiting = 0;
  private fedOffset = 0;
  private pump: Promise<void> | null = null;
  /** The pump drained the consumer at the end of the answer (it still needs finishing). */
  private drained = false;
  private feedComplete = false;

  /** The recorded history, read once; a failed read is read again next time. */
  private recordedHistory: Promise<unknown> | null = null;
  private stopWork: Promise<void> = Promise.resolve();

  constructor(
    private readonly stage: LiveMotionStage,
    options: AnswerPlaybackOptions = {},
  ) {
    this.createContext =
      options.createContext ?? ((): PlaybackContext => new AudioContext());
    this.readHistory =
      options.readHistory ?? (() => createRecordedHistoryReader(invoke, isDesktopShell).read());
    this.createConsumer =
      options.createConsumer ??
      ((hooks) => new PoseFeed(new AnimationPcmClient(invoke, isDesktopShell), hooks));
    this.timers = options.timers ?? PAGE_TIMERS;
    this.lane = options.lane ?? pageDeviceAudioLane;
  }

  /** Creates the audio context if needed and lets it run (call it from a user gesture). */
  async unlock(): Promise<void> {
    const generation = this.generation;
    const context = this.ensureContext();
    if (context.state !== "running") {
      await context.resume().catch(() => undefined);
    }
    this.checkRunning(context, generation);
  }

  /** Starts a cycle without a response, so that the next answer begins at once with its motion:
   *  resolves once the worker's start is under way, not when it is done (a failure of that start
   *  reaches the failure listener). Nothing to do while a cycle is warm or being warmed, or while
   *  an answer plays. */
  async prepare(): Promise<void> {
    if (this.preparing !== null) {
      return this.preparing;
    }
    if (this.warm || (this.response !== null && !this.completed)) {
      return;
    }
    const preparing = this.cycle(null).finally(() => {
      if (this.preparing === preparing) {
        this.preparing = null;
      }
    });
    this.preparing = preparing;
    return preparing;
  }

  /** Resolves once the worker behind the current cycle's motion has started (at once when it has,
   *  or when there is no cycle); rejects with the cause of its failure. For a caller that can
   *  wait for the character before it lets the user speak; an answer never waits for it. */
  async whenStarted(): Promise<void> {
    await this.preparing;
    try {
      await this.startup;
    } catch (failure) {
      throw codeError(failureText(failure) ?? "direct_playback_failed");
    }
  }

  /** Reads the recorded history ahead of the first answer. */
  async prewarm(): Promise<void> {
    await this.recordedHistoryOnce();
  }

  /** Starts playing answer `responseId`: resolves once its audio can be accepted, whether or not
   *  the worker behind its motion is ready yet. */
  async begin(responseId: string): Promise<void> {
    await this.preparing?.catch(() => undefined);
    if (this.warm && this.startup !== null && this.response === null && !this.failed) {
      // The warm cycle takes the answer; its worker is started or starting.
      const generation = this.generation;
      this.response = responseId;
      this.warm = false;
      await this.startAnswer(generation);
      this.runClock(generation);
    } else {
      await this.cycle(responseId);
    }
    this.lane.begin(responseId);
  }

  /** Checks that `count` more samples fit; refuses a count that is no chunk's. */
  async waitForCapacity(count: number): Promise<void> {
    if (!Number.isSafeInteger(count) || count < 1 || count > MAX_CHUNK_SAMPLES) {
      throw codeError("direct_playback_invalid_chunk");
    }
    if (this.failed || this.ending || this.context === null) {
      throw codeError("direct_playback_cancelled");
    }
    this.checkLimits(count);
  }

  /** Schedules the next chunk of the current answer and queues it for the pose feed. A refused
   *  chunk changes nothing. */
  async accept(chunk: PlaybackChunk): Promise<void> {
    if (this.failed) {
      throw codeError("direct_playback_failed");
    }
    const context = this.context;
    const count = chunk.samples.length;
    if (
      context === null ||
      this.response === null ||
      chunk.responseId !== this.response ||
      this.ending ||
      chunk.sampleOffset !== this.scheduled ||
      count < 1 ||
      count > MAX_CHUNK_SAMPLES
    ) {
      throw codeError("direct_playback_invalid_chunk");
    }
    this.checkLimits(count);
    const generation = this.generation;
    const now = context.currentTime;
    const first = this.scheduled === 0;
    // The player ran dry: only a segment end makes that a pause rather than late audio.
    const gap = !first && this.nextStart < now;
    if (gap && !this.segmentEnded) {
      const late = Math.min(MAX_GAP_MS, Math.ceil((now - this.nextStart) * 1000));
      const cause = `direct_playback_gap_ms_${late}`;
      this.fail(generation, cause);
      throw codeError(cause);
    }

    const samples = Float32Array.from(chunk.samples);
    const start = first || gap ? now + LEAD_SECONDS : this.nextStart;
    let source: PlaybackSource;
    try {
      const buffer = context.createBuffer(1, count, PLAYBACK_RATE);
      buffer.getChannelData(0).set(samples);
      source = context.createBufferSource();
      source.buffer = buffer;
      source.connect(context.destination);
      source.start(start);
    } catch {
      this.fail(generation, "direct_playback_failed");
      throw codeError("direct_playback_failed");
    }
    this.lane.push(chunk.responseId, chunk.sampleOffset, samples);
    if (first) {
      this.anchorTime = start;
      this.mark("scheduled");
    } else if (gap) {
      this.anchorTime = start;
      this.anchorSample = this.scheduled;
    }
    this.segmentEnded = false;
    this.sources.add(source);
    source.onended = () => {
      this.sources.delete(source);
      source.disconnect();
    };
    this.nextStart = start + count / PLAYBACK_RATE;
    this.scheduled += count;
    this.feedQueue.push(samples);
    this.waiting += count;
    void this.runPump();
  }

  /** The answer paused on purpose: the next chunk may come after the player ran dry. */
  segmentEnd(): void {
    if (this.response === null || this.ending || this.failed) {
      throw codeError("direct_playback_invalid_chunk");
    }
    this.segmentEnded = true;
  }

  /** The answer's audio is complete: resolves once it has played out and its motion ended. */
  async end(): Promise<void> {
    this.lane.end();
    if (this.failed) {
      throw codeError("direct_playback_failed");
    }
    if (this.response === null) {
      return;
    }
    const generation = this.generation;
    const done = this.done;
    this.ending = true;
    await this.runPump();
    // A pump that had already looked for the end when it came (its last push answered in the same
    // turn as the answer's end, as on a busy machine) finished without draining; the pump after it
    // sees the end.
    if (!this.feedComplete && !this.failed && generation === this.generation) {
      await this.runPump();
    }
    if (this.failed) {
      throw codeError("direct_playback_failed");
    }
    await done?.promise;
    if (generation !== this.generation) {
      throw codeError("direct_playback_cancelled");
    }
  }

  /** Cuts the answer off and lets the character settle through a motion tail; keeps the audio
   *  context for the next answer. */
  interrupt(): Promise<void> {
    return this.stop({ keepContext: true, tail: true });
  }

  /** Stops everything of the current cycle. Resolves once this stop's work (after every earlier
   *  stop's) is done; rejects with `direct_playback_failed` when any of it failed. */
  stop(options: StopOptions = {}): Promise<void> {
    let failed = false;
    const consumer = this.consumer;
    let request: SourceTailRequest | null = null;
    const stageLive = this.stageLive;
    // Only a motion that joined the answer has a body to settle from.
    if (
      options.tail === true &&
      stageLive &&
      this.motionFrom !== null &&
      consumer?.sourceTail !== undefined &&
      this.stage.prepareTail
    ) {
      try {
        request = this.stage.prepareTail() ?? null;
      } catch {
        failed = true;
      }
    }
    this.lane.cancel();

    const pendingBegin = this.pendingBegin;
    this.pendingBegin = null;
    this.generation += 1;
    const generation = this.generation;
    this.response = null;
    this.warm = false;
    this.startup = null;
    this.motionReady = false;
    this.motionFrom = null;
    this.ending = true;
    this.stopTick();
    this.done?.resolve();
    this.done = null;

    for (const source of this.sources) {
      try {
        source.stop();
      } catch {
        // A source that never started or already ended has nothing to stop.
      }
    }
    this.sources.clear();
    this.feedQueue = [];
    this.feedStart = 0;
    this.waiting = 0;
    this.pump = null;

    this.consumer = null;
    const context = options.keepContext === true ? null : this.context;
    if (context !== null) {
      this.context = null;
    }
    // A stage whose motion this playback has not begun, or has ended already (its tail may
    // still be settling the character), is left alone.
    // With a tail request the stage stays this playback's to end until the tail is committed.
    if (request === null) {
      this.stageLive = false;
      if (stageLive) {
        try {
          this.stage.stop();
        } catch {
          failed = true;
        }
      }
    }

    const previous = this.stopWork;
    const work = (async () => {
      try {
        await previous;
      } catch {
        failed = true;
      }
      if (consumer !== null) {
        try {
          if (request !== null && consumer.sourceTail !== undefined) {
            const tail = await consumer.sourceTail(request.source, request.target);
            if (generation === this.generation) {
              if (request.commit(tail)) {
                this.stageLive = false;
              } else {
                failed = true;
              }
            }
            await consumer.finish();
          } else {
            await consumer.cancel();
          }
        } catch {
          try {
            await consumer.cancel();
          } catch {
            failed = true;
          }
          if (generation === this.generation) {
            this.stageLive = false;
            this.stopStage();
          }
          failed = true;
        }
      }
      await context?.close().catch(() => undefined);
      if (pendingBegin !== null) {
        await pendingBegin.catch(() => false);
        this.stopStage();
      }
      if (failed) {
        this.failed = true;
        throw codeError("direct_playback_failed");
      }
    })();
    this.stopWork = work;
    // The next stop learns of this one's failure by awaiting it; until then it is not unhandled.
    work.catch(() => undefined);
    return work;
  }

  /** Milliseconds of the answer played so far; 0 until the audio has started playing out. */
  playedMilliseconds(): number {
    return this.marks.has("playout") ? (this.played() / PLAYBACK_RATE) * 1000 : 0;
  }

  /** The one timing listener ("scheduled", "playout", "pose"); answers its remover. */
  onTiming(listener: (mark: TimingMark) => void): () => void {
    return this.timing.set(listener);
  }

  /** The one failure listener, told the cause of the first failure of a cycle. */
  onFailure(listener: (cause: string) => void): () => void {
    return this.failure.set(listener);
  }

  // ---- the cycle ----

  private async cycle(responseId: string | null): Promise<void> {
    const history = this.stageHistory();

    const stopping = this.stop({ keepContext: true });
    const generation = this.generation;
    await stopping;
    if (generation !== this.generation) {
      throw codeError("direct_playback_cancelled");
    }

    this.failed = false;
    this.response = responseId;
    this.warm = responseId === null;
    this.ending = false;
    this.completed = false;
    this.fedOffset = 0;
    this.drained = false;
    this.feedComplete = false;
    this.scheduled = 0;
    this.anchorSample = 0;
    this.anchorTime = 0;
    this.nextStart = 0;
    this.segmentEnded = false;
    this.marks = new Set();
    this.done = completion();

    // An answer's cycle runs its context and stage first, and the consumer starts after the stage
    // began: the stage lets go of the animation port first. A warm cycle leaves the stage alone
    // (the last answer's tail may still be settling the character); its answer begins the stage
    // when it comes.
    const answer = responseId === null ? null : this.startAnswer(generation);
    answer?.catch(() => undefined);
    const startup = this.startMotion(generation, answer, history);
    this.startup = startup;
    startup.then(
      () => this.joinMotion(generation),
      (failure: unknown) => this.fail(generation, failureText(failure) ?? "direct_playback_failed"),
    );
    if (answer !== null) {
      await answer;
      this.runClock(generation);
    }
  }

  /** The answer's part of a cycle: the context running and the stage begun (for a warm cycle's
   *  answer too: whatever happened on the stage while the cycle waited, it is live again). A
   *  failure is the cycle's. */
  private async startAnswer(generation: number): Promise<void> {
    try {
      const context = this.ensureContext();
      if (context.state !== "running") {
        await context.resume().catch(() => undefined);
      }
      this.checkRunning(context, generation);
      await this.beginStageFor(generation);
    } catch (failure) {
      const cause = failureText(failure) ?? "direct_playback_failed";
      this.fail(generation, cause);
      throw codeError(cause);
    }
  }

  /** The answer's clock starts; the motion joins at once when the worker is ready already. */
  private runClock(generation: number): void {
    if (generation !== this.generation) {
      return;
    }
    this.startTick(generation);
    if (this.motionReady) {
      this.followFrom(generation);
    }
  }

  /** The stage's history when it offers one (null when it has none or answered one that is no
   *  history); undefined when the stage leaves the history to the playback. */
  private stageHistory(): InitialHistory | null | undefined {
    if (typeof this.stage.initialHistory !== "function") {
      return undefined;
    }
    try {
      const offered = this.stage.initialHistory();
      return offered === null || offered === undefined ? null : validateInitialHistory(offered);
    } catch {
      return null;
    }
  }

  /** Begins the stage's live motion for this cycle; rejects with `direct_avatar_unavailable` when
   *  the stage cannot, or when the cycle moved on meanwhile. */
  private async beginStageFor(generation: number): Promise<void> {
    const begun = this.beginStage();
    this.pendingBegin = begun;
    const ready = await begun;
    if (this.pendingBegin === begun) {
      this.pendingBegin = null;
    }
    if (!ready || generation !== this.generation) {
      throw codeError("direct_avatar_unavailable");
    }
    this.stageLive = true;
  }

  /** The motion's part of a cycle: the consumer started over the history (after the answer's
   *  part, when there is an answer). */
  private async startMotion(
    generation: number,
    answer: Promise<void> | null,
    stageHistory: InitialHistory | null | undefined,
  ): Promise<void> {
    if (answer !== null) {
      await answer;
    }
    if (generation !== this.generation) {
      throw codeError("direct_playback_cancelled");
    }
    const consumer = this.createConsumer({
      onPose: (batch) => this.takePose(generation, batch),
      onError: (code) => this.fail(generation, code),
    });
    this.consumer = consumer;
    let history: unknown = stageHistory;
    if (history === undefined) {
      history = await this.recordedHistoryOnce().catch(() => null);
    }
    if (history === null || history === undefined) {
      throw codeError("direct_avatar_unavailable");
    }
    if (generation !== this.generation) {
      throw codeError("direct_playback_cancelled");
    }
    const config = DEFAULT_CHARACTER.onnxDemo.generationConfig;
    await consumer.start(PLAYBACK_RATE, config, history, "realtime");
    if (generation !== this.generation) {
      throw codeError("direct_playback_cancelled");
    }
  }

  /** The worker is ready: an answer under way takes its motion from now on. */
  private joinMotion(generation: number): void {
    if (generation !== this.generation) {
      return;
    }
    this.motionReady = true;
    if (this.response !== null && this.tick !== null) {
      this.followFrom(generation);
    }
  }

  /** The motion joins the answer at its play position: the feed skips what has played, and the
   *  stage's clock is told that position as its start. */
  private followFrom(generation: number): void {
    if (this.motionFrom !== null) {
      return;
    }
    this.motionFrom = this.played();
    this.follow(generation, this.motionFrom);
    if (this.feedQueue.length > 0) {
      void this.runPump();
    }
  }

  /** Tells the stage the play position; false or a throw fails the playback. */
  private follow(generation: number, played: number): boolean {
    let followed = false;
    try {
      followed = this.stage.audioFrame(played - (this.motionFrom ?? 0), PLAYBACK_RATE) === true;
    } catch {
      followed = false;
    }
    if (!followed) {
      this.fail(generation, "direct_avatar_unavailable");
    }
    return followed;
  }

  /** The stage's begin as a promise that answers false for a throw. */
  private async beginStage(): Promise<boolean> {
    try {
      return (await this.stage.begin()) === true;
    } catch {
      return false;
    }
  }

  private recordedHistoryOnce(): Promise<unknown> {
    if (this.recordedHistory === null) {
      const reading = this.readHistory();
      this.recordedHistory = reading;
      reading.catch(() => {
        if (this.recordedHistory === reading) {
          this.recordedHistory = null;
        }
      });
    }
    return this.recordedHistory;
  }

  private ensureContext(): PlaybackContext {
    if (this.context === null) {
      try {
        this.context = this.createContext();
      } catch {
        throw codeError("direct_playback_unavailable");
      }
    }
    return this.context;
  }

  /** After a resume: the same context, still this generation's, and running. */
  private checkRunning(context: PlaybackContext, generation: number): void {
    if (this.context !== context || this.generation !== generation) {
      throw codeError("direct_playback_cancelled");
    }
    if (context.state !== "running") {
      throw codeError("direct_playback_unavailable");
    }
  }

  // ---- the clock ----

  /** Samples of the answer played: counted from the anchor, never past what is scheduled. */
  private played(): number {
    const context = this.context;
    if (context === null) {
      return 0;
    }
    const elapsed = Math.max(0, context.currentTime - this.anchorTime);
    return Math.min(this.scheduled, this.anchorSample + Math.floor(elapsed * PLAYBACK_RATE));
  }

  private startTick(generation: number): void {
    this.stopTick();
    const now = this.context?.currentTime ?? 0;
    this.anchorTime = now + LEAD_SECONDS;
    this.nextStart = now + LEAD_SECONDS;
    this.tick = this.timers.setInterval(() => this.onTick(generation), TICK_MS);
  }

  private stopTick(): void {
    if (this.tick !== null) {
      this.timers.clearInterval(this.tick);
      this.tick = null;
    }
  }

  private onTick(generation: number): void {
    const context = this.context;
    if (generation !== this.generation || context === null) {
      return;
    }
    const played = this.played();
    if (this.scheduled > 0 && context.currentTime >= this.anchorTime) {
      this.mark("playout");
    }
    // Until the motion joined there is no live motion to clock: the stage idles.
    if (this.motionFrom !== null && !this.follow(generation, played)) {
      return;
    }
    if (this.ending && this.feedComplete && played >= this.scheduled) {
      this.stopTick();
      void this.settle(generation);
    }
  }

  /** The answer has played out: the motion ends through a tail when one can be made, else the
   *  stage stops it; then the answer is complete. */
  private async settle(generation: number): Promise<void> {
    const done = this.done;
    const consumer = this.consumer;
    try {
      const request = this.stage.prepareTail ? this.stage.prepareTail() : null;
      if (request && consumer?.sourceTail !== undefined) {
        const tail = await consumer.sourceTail(request.source, request.target);
        if (generation !== this.generation) {
          return;
        }
        if (!request.commit(tail)) {
          throw codeError("direct_avatar_unavailable");
        }
        // The stage runs the tail into idle on its own from here.
        this.stageLive = false;
        await consumer.finish();
      } else {
        if (this.drained) {
          await consumer?.finish();
        }
        if (generation === this.generation) {
          this.stageLive = false;
          this.stage.stop();
        }
      }
      if (generation === this.generation) {
        this.completed = true;
      }
      done?.resolve();
    } catch {
      this.fail(generation, "direct_avatar_unavailable");
    }
  }

  // ---- the feed ----

  private runPump(): Promise<void> {
    if (this.pump === null) {
      const generation = this.generation;
      const pump: Promise<void> = this.pumpFeed(generation).finally(() => {
        if (this.pump !== pump) {
          return;
        }
        this.pump = null;
        if (generation === this.generation && this.feedQueue.length > 0) {
          void this.runPump();
        }
      });
      this.pump = pump;
    }
    return this.pump;
  }

  /** Pushes the queued audio in slices, each push awaited before the next: one chunk of 48000
   *  samples is 47 slices, more than the 8 pushes the feed lets be outstanding. At the end of the
   *  answer, drains the consumer (when a tail will follow) or finishes it. */
  private async pumpFeed(generation: number): Promise<void> {
    try {
      await this.startup;
      const consumer = this.consumer;
      const from = this.motionFrom;
      // Without a joined motion there is nothing to feed yet; the join runs the pump again.
      if (consumer === null || from === null || generation !== this.generation) {
        return;
      }
      this.skipFeedBefore(from);
      while (this.feedQueue.length > 0 && generation === this.generation) {
        const samples = this.feedQueue[0]!;
        for (let at = 0; at < samples.length; at += FEED_SLICE_SAMPLES) {
          const slice = samples.subarray(at, at + FEED_SLICE_SAMPLES);
          const offset = this.fedOffset;
          this.fedOffset += slice.length;
          await consumer.push(float32Bytes(slice), offset);
          if (generation !== this.generation) {
            return;
          }
        }
        this.feedQueue.shift();
        this.feedStart += samples.length;
        this.waiting -= samples.length;
      }
      if (generation === this.generation && this.ending && !this.feedComplete) {
        const tails =
          typeof this.stage.prepareTail === "function" &&
          consumer.drain !== undefined &&
          consumer.sourceTail !== undefined;
        if (tails) {
          await consumer.drain!();
          this.drained = true;
        } else {
          await consumer.finish();
        }
        if (generation === this.generation) {
          this.feedComplete = true;
        }
      }
    } catch (failure) {
      this.fail(generation, failureText(failure) ?? "direct_playback_failed");
    }
  }

  /** Drops the queued audio before answer sample `from`: it played before the motion joined. */
  private skipFeedBefore(from: number): void {
    while (this.feedQueue.length > 0 && this.feedStart + this.feedQueue[0]!.length <= from) {
      const played = this.feedQueue.shift()!;
      this.feedStart += played.length;
      this.waiting -= played.length;
    }
    const first = this.feedQueue[0];
    if (first !== undefined && this.feedStart < from) {
      const cut = from - this.feedStart;
      this.feedQueue[0] = first.subarray(cut);
      this.feedStart = from;
      this.waiting -= cut;
    }
  }

  // ---- limits, poses, marks, failure ----

  private checkLimits(count: number): void {
    if (this.scheduled + count > DURATION_LIMIT_SAMPLES) {
      throw codeError("direct_playback_duration_limit");
    }
    const ahead = this.scheduled - this.played();
    if (ahead + count > BACKLOG_LIMIT_SAMPLES || this.waiting + count > BACKLOG_LIMIT_SAMPLES) {
      throw codeError("direct_playback_backpressure");
    }
  }

  private takePose(generation: number, batch: PoseBatch): void {
    if (generation !== this.generation) {
      return;
    }
    let taken = false;
    try {
      taken = this.stage.pose(batch) === true;
    } catch {
      taken = false;
    }
    if (!taken) {
      this.fail(generation, "direct_avatar_unavailable");
      return;
    }
    if (batch.frames > 0) {
      this.mark("pose");
    }
  }

  private mark(name: TimingMark): void {
    if (!this.marks.has(name)) {
      this.marks.add(name);
      this.timing.call(name);
    }
  }

  private stopStage(): void {
    try {
      this.stage.stop();
    } catch {
      // The stop that asked for this one reports the failure.
    }
  }

  /** The first failure of a cycle: recorded, its cause told, the playback stopped behind it. */
  private fail(generation: number, cause: string): void {
    if (generation !== this.generation || this.failed) {
      return;
    }
    this.failed = true;
    this.failure.call(cause);
    this.stop().catch(() => undefined);
  }
}
