// The recorded-audio stream: feeds the recorded clip to the speech-animation worker through a pose
// feed, one second (rounded up to a whole push) ahead of the playback position, so that the audio
// stays the master clock as it is for a live answer. `prepare`, `advance` and `finishAtEnd` run one
// at a time in call order; any of them failing for a reason other than a refused call fails the
// stream once, cancels its consumer and reports the code once.
//
// A consumer whose cancel failed may still hold the native stream: from then on the stream refuses
// every new start rather than risk a second stream beside it.
import {
  BODY_VALUES,
  FACE_VALUES,
  FRAMES_PER_WINDOW,
  MAX_FRAMES,
  allFinite,
  allWeights,
  float32Bytes,
  type PoseBatch,
} from "../../clients/animation/formats";
import {
  validateGenerationConfig,
  validateInitialHistory,
  type GenerationConfig,
  type InitialHistory,
} from "../../clients/animation/inputs";
import { AnimationPcmClient } from "../../clients/animation/pcm-client";
import { PoseFeed } from "../../clients/animation/pose-feed";
import { createRecordedHistoryReader } from "../../clients/animation/recorded-history";
import { invoke, isDesktopShell } from "../../clients/bridge";
import { codeError, failureText } from "../../clients/errors";
import { DEFAULT_CHARACTER } from "../../clients/shared-data";
import { RecordedAudioReader, type RecordedAudio } from "./reader";

export const RECORDED_AUDIO_STREAM_CODES = [
  "recorded_audio_stream_not_prepared",
  "recorded_audio_stream_busy",
  "recorded_audio_stream_invalid_argument",
  "recorded_audio_stream_invalid_audio",
  "recorded_audio_stream_warmup_timeout",
  "recorded_audio_stream_invalid_batch",
  "recorded_audio_stream_frame_cap",
  "recorded_audio_stream_cancelled",
  "recorded_audio_stream_failed",
  "recorded_audio_stream_cleanup_failed",
] as const;
export type RecordedAudioStreamCode = (typeof RECORDED_AUDIO_STREAM_CODES)[number];

const isStreamCode = (text: string | undefined): text is RecordedAudioStreamCode =>
  (RECORDED_AUDIO_STREAM_CODES as readonly (string | undefined)[]).includes(text);

// Refusals of a call that leave the stream as it was.
const REFUSALS: ReadonlySet<string | undefined> = new Set([
  "recorded_audio_stream_not_prepared",
  "recorded_audio_stream_busy",
  "recorded_audio_stream_invalid_argument",
]);

const streamError = (code: RecordedAudioStreamCode) => codeError(code);

export const STREAM_RATE = 24000;
/** The longest clip the stream takes: 136.5 s at 24000 Hz. */
export const MAX_CLIP_SAMPLES = 3276800;
/** Samples per push. */
export const PUSH_SAMPLES = 1024;
/** How far the feed runs ahead of the playback position, and how long the warm-up may take. */
const LEAD_SECONDS = 1;

/** What the stream uses of the pose feed. */
export interface RecordedAudioConsumer {
  start(
    inputRate: number,
    generationConfig: GenerationConfig,
    initialHistory: InitialHistory,
  ): Promise<void>;
  /** Float32 little-endian samples whose first one is `sampleOffset`; resolves once answered. */
  push(bytes: Uint8Array, sampleOffset: number): Promise<void>;
  finish(): Promise<void>;
  cancel(): Promise<void>;
}

export interface RecordedAudioConsumerHooks {
  readonly onPose: (batch: PoseBatch) => void;
  readonly onError: (code: string) => void;
}

/** A checked batch as the stream hands it on: copies, with the counts before it. */
export interface RecordedAudioBatch {
  readonly body: Float32Array;
  readonly face: Float32Array;
  readonly windows: number;
  readonly frames: number;
  readonly firstFrame: number;
  readonly firstWindow: number;
}

export interface RecordedAudioStreamOptions {
  /** The clip (default: the recorded-audio reader on the page bridge). */
  readonly read?: () => Promise<unknown>;
  /** The motion history the stream starts from (default: the recorded-history reader). */
  readonly readHistory?: () => Promise<unknown>;
  /** A consumer with the stream's hooks (default: a pose feed over a new `AnimationPcmClient`). */
  readonly createConsumer?: (hooks: RecordedAudioConsumerHooks) => RecordedAudioConsumer;
  readonly onBatch?: (batch: RecordedAudioBatch) => void;
  readonly onError?: (code: RecordedAudioStreamCode) => void;
  /** The generation config (default: the built-in character's). */
  readonly config?: unknown;
}

export type RecordedAudioStreamPhase =
  | "idle"
  | "preparing"
  | "streaming"
  | "finishing"
  | "closed"
  | "failed";

export interface RecordedAudioStreamSnapshot {
  readonly phase: RecordedAudioStreamPhase;
  /** 24000 once a preparation began; null before. */
  readonly inputRate: number | null;
  /** Samples pushed so far, and the clip's length. */
  readonly samples: number;
  readonly inputTotal: number;
  /** Windows and frames handed on so far. */
  readonly windows: number;
  readonly frames: number;
  readonly error: RecordedAudioStreamCode | null;
}

export interface PreparedRecordedAudio {
  readonly audio: RecordedAudio;
  readonly config: GenerationConfig;
  readonly initialHistory: InitialHistory;
  readonly snapshot: RecordedAudioStreamSnapshot;
}

/** The clip when it is one the stream can feed: mono at 24000 Hz, 1 to 3276800 finite samples. */
function checkedClip(clip: unknown): RecordedAudio {
  const c = clip as Partial<RecordedAudio> | null;
  const usable =
    typeof clip === "object" &&
    c !== null &&
    c.sampleRate === STREAM_RATE &&
    c.channels === 1 &&
    Number.isInteger(c.samples) &&
    c.samples! >= 1 &&
    c.samples! <= MAX_CLIP_SAMPLES &&
    c.pcm instanceof Float32Array &&
    c.pcm.length === c.samples &&
    allFinite(c.pcm);
  if (!usable) {
    throw streamError("recorded_audio_stream_invalid_audio");
  }
  const samples = c.samples!;
  return Object.freeze({ sampleRate: STREAM_RATE, samples, channels: 1, pcm: c.pcm!.slice() });
}

/** Whether a batch holds whole windows of finite body values and face weights. */
function wellFormed(batch: PoseBatch): boolean {
  const { windows, frames, body, face } = batch;
  return (
    Number.isSafeInteger(windows) &&
    windows >= 0 &&
    frames === windows * FRAMES_PER_WINDOW &&
    body instanceof Float32Array &&
    face instanceof Float32Array &&
    body.length === frames * BODY_VALUES &&
    face.length === frames * FACE_VALUES &&
    allFinite(body) &&
    allWeights(face)
  );
}

/** One preparation of the stream, from its `prepare` to the next: callbacks of an older one's
 *  consumer find their run replaced and do nothing. */
class Run {
  clip: RecordedAudio | undefined;
  consumer: RecordedAudioConsumer | undefined;
  /** A batch or consumer error, thrown by the next push. */
  pending: RecordedAudioStreamCode | undefined;
  reported = false;
}

export class RecordedAudioStream {
  private readonly read: () => Promise<unknown>;
  private readonly readHistory: () => Promise<unknown>;
  private readonly createConsumer: (hooks: RecordedAudioConsumerHooks) => RecordedAudioConsumer;
  private readonly onBatch: ((batch: RecordedAudioBatch) => void) | undefined;
  private readonly onError: ((code: RecordedAudioStreamCode) => void) | undefined;
  private readonly config: unknown;

  private phase: RecordedAudioStreamPhase = "idle";
  private inputRate: number | null = null;
  private samples = 0;
  private inputTotal = 0;
  private windows = 0;
  private frames = 0;
  private error: RecordedAudioStreamCode | null = null;
  private isPrepared = false;
  private cancelled = false;
  /** Cancels asked for so far: a preparation queued before a cancel starts out cancelled. */
  private cancels = 0;
  private cleanupFailed = false;
  private run = new Run();
  private queue: Promise<void> = Promise.resolve();

  constructor(options: RecordedAudioStreamOptions = {}) {
    this.read = options.read ?? (() => new RecordedAudioReader(invoke, isDesktopShell).read());
    this.readHistory =
      options.readHistory ?? (() => createRecordedHistoryReader(invoke, isDesktopShell).read());
    this.createConsumer =
      options.createConsumer ??
      ((hooks) => new PoseFeed(new AnimationPcmClient(invoke, isDesktopShell), hooks));
    this.onBatch = options.onBatch;
    this.onError = options.onError;
    this.config = options.config ?? DEFAULT_CHARACTER.onnxDemo.generationConfig;
  }

  /** Reads the clip and the history, starts the consumer and feeds it until the first window
   *  comes back (within the first second of audio). */
  prepare(): Promise<PreparedRecordedAudio> {
    const cancels = this.cancels;
    return this.queued(() => this.prepareRun(cancels));
  }

  /** Feeds the clip one second, rounded up to a whole push, ahead of `seconds` of playback. */
  advance(seconds: number): Promise<RecordedAudioStreamSnapshot> {
    if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) {
      return Promise.reject(streamError("recorded_audio_stream_invalid_argument"));
    }
    return this.queued(async () => {
      const run = this.running();
      const pushes = Math.ceil(((seconds + LEAD_SECONDS) * STREAM_RATE) / PUSH_SAMPLES);
      const ahead = pushes * PUSH_SAMPLES;
      await this.pushUntil(run, Math.min(this.inputTotal, ahead));
      return this.snapshot();
    });
  }

  /** Feeds the rest of the clip, finishes the consumer and closes the stream. */
  finishAtEnd(): Promise<RecordedAudioStreamSnapshot> {
    return this.queued(async () => {
      const run = this.running();
      this.phase = "finishing";
      await this.pushUntil(run, this.inputTotal);
      await run.consumer!.finish();
      this.checkCancelled();
      this.throwPending(run);
      this.phase = "closed";
      return this.snapshot();
    });
  }

  /** Stops the stream: the consumer cancelled, the queued operations run out, and a stream not yet
   *  closed or failed ends failed as cancelled. Throws `recorded_audio_stream_cleanup_failed` when
   *  the consumer could not be cancelled, as does every later `prepare`. */
  async cancel(): Promise<void> {
    this.cancelled = true;
    this.cancels += 1;
    const run = this.run;
    try {
      await run.consumer?.cancel();
    } catch {
      this.cleanupFailed = true;
    }
    await this.queue;
    if (this.phase !== "closed" && this.phase !== "failed") {
      this.phase = "failed";
      this.error = "recorded_audio_stream_cancelled";
      this.report(this.run, "recorded_audio_stream_cancelled");
    }
    if (this.cleanupFailed) {
      throw streamError("recorded_audio_stream_cleanup_failed");
    }
  }

  snapshot(): RecordedAudioStreamSnapshot {
    return Object.freeze({
      phase: this.phase,
      inputRate: this.inputRate,
      samples: this.samples,
      inputTotal: this.inputTotal,
      windows: this.windows,
      frames: this.frames,
      error: this.error,
    });
  }

  /** Whether a preparation got as far as streaming. */
  prepared(): boolean {
    return this.isPrepared;
  }

  // ---- the operations ----

  private async prepareRun(cancels: number): Promise<PreparedRecordedAudio> {
    if (this.phase === "preparing" || this.phase === "streaming" || this.phase === "finishing") {
      throw streamError("recorded_audio_stream_busy");
    }
    if (this.cleanupFailed) {
      throw streamError("recorded_audio_stream_cleanup_failed");
    }
    const run = new Run();
    this.run = run;
    this.phase = "preparing";
    this.inputRate = STREAM_RATE;
    this.samples = 0;
    this.inputTotal = 0;
    this.windows = 0;
    this.frames = 0;
    this.error = null;
    this.isPrepared = false;
    this.cancelled = cancels !== this.cancels;

    const read = await this.read();
    this.checkCancelled();
    const clip = checkedClip(read);
    run.clip = clip;
    this.inputTotal = clip.samples;
    const history = validateInitialHistory(await this.readHistory());
    const config = validateGenerationConfig(this.config);
    const consumer = this.createConsumer({
      onPose: (batch) => this.accept(run, batch),
      onError: (code) => this.consumerFailed(run, code),
    });
    run.consumer = consumer;
    await consumer.start(STREAM_RATE, config, history);
    this.phase = "streaming";
    this.isPrepared = true;

    const warmUp = Math.min(clip.samples, LEAD_SECONDS * STREAM_RATE);
    await this.pushUntil(run, warmUp, () => this.windows > 0);
    if (this.windows === 0) {
      throw streamError("recorded_audio_stream_warmup_timeout");
    }
    const snapshot = this.snapshot();
    return Object.freeze({ audio: clip, config, initialHistory: history, snapshot });
  }

  /** The current run, when the stream may be fed. */
  private running(): Run {
    if (!this.isPrepared || (this.phase !== "streaming" && this.phase !== "finishing")) {
      throw streamError("recorded_audio_stream_not_prepared");
    }
    this.checkCancelled();
    return this.run;
  }

  /** Pushes the clip up to sample `limit`, a copy of at most 1024 samples at a time, until
   *  `enough` holds. */
  private async pushUntil(
    run: Run,
    limit: number,
    enough: () => boolean = () => false,
  ): Promise<void> {
    const clip = run.clip!;
    while (this.samples < limit && !enough()) {
      this.checkCancelled();
      const from = this.samples;
      const count = Math.min(PUSH_SAMPLES, limit - from);
      try {
        await run.consumer!.push(float32Bytes(clip.pcm.subarray(from, from + count)), from);
      } catch (failure) {
        // A push that a cancel cut short is the cancellation, whatever the consumer said.
        this.checkCancelled();
        throw failure;
      }
      this.throwPending(run);
      this.checkCancelled();
      this.samples = from + count;
    }
  }

  private checkCancelled(): void {
    if (this.cancelled) {
      throw streamError("recorded_audio_stream_cancelled");
    }
  }

  private throwPending(run: Run): void {
    if (run.pending !== undefined) {
      throw streamError(run.pending);
    }
  }

  // ---- the consumer's callbacks ----

  /** Whether the run no longer takes anything from its consumer. */
  private deaf(run: Run): boolean {
    return run !== this.run || this.cancelled || this.phase === "closed" || this.phase === "failed";
  }

  private accept(run: Run, batch: PoseBatch): void {
    if (this.deaf(run)) {
      return;
    }
    if (!wellFormed(batch)) {
      run.pending ??= "recorded_audio_stream_invalid_batch";
      return;
    }
    if (this.frames + batch.frames > MAX_FRAMES) {
      run.pending ??= "recorded_audio_stream_frame_cap";
      return;
    }
    if (batch.windows === 0) {
      return;
    }
    try {
      this.onBatch?.({
        body: batch.body.slice(),
        face: batch.face.slice(),
        windows: batch.windows,
        frames: batch.frames,
        firstFrame: this.frames,
        firstWindow: this.windows,
      });
    } catch {
      run.pending ??= "recorded_audio_stream_failed";
    }
    this.windows += batch.windows;
    this.frames += batch.frames;
  }

  private consumerFailed(run: Run, code: string): void {
    if (this.deaf(run)) {
      return;
    }
    run.pending ??=
      code === "meeting_animation_pcm_cancelled"
        ? "recorded_audio_stream_cancelled"
        : "recorded_audio_stream_failed";
  }

  // ---- order and failure ----

  /** Runs `operation` after every one queued before it; a failure other than a refused call fails
   *  the stream before it is rethrown. */
  private queued<T>(operation: () => Promise<T>): Promise<T> {
    const result = this.queue.then(async () => {
      try {
        return await operation();
      } catch (failure) {
        if (!REFUSALS.has(failureText(failure))) {
          await this.fail(failure);
        }
        throw failure;
      }
    });
    this.queue = result.then(
      () => undefined,
      () => undefined,
    );
    return result;
  }

  private async fail(failure: unknown): Promise<void> {
    if (this.phase === "failed" || this.phase === "closed") {
      return;
    }
    const run = this.run;
    const text = failureText(failure);
    this.cancelled = true;
    this.phase = "failed";
    this.error = isStreamCode(text) ? text : (run.pending ?? "recorded_audio_stream_failed");
    try {
      await run.consumer?.cancel();
    } catch (cleanup) {
      this.cleanupFailed = true;
      this.error = "recorded_audio_stream_cleanup_failed";
      attachCleanupError(failure, cleanup);
    }
    this.report(run, this.error);
  }

  private report(run: Run, code: RecordedAudioStreamCode): void {
    if (run.reported) {
      return;
    }
    run.reported = true;
    try {
      this.onError?.(code);
    } catch {
      // The listener's fault is its own; the stream has failed either way.
    }
  }
}

/** Marks `failure` as one whose consumer could not be released: its `cleanupError` (and its
 *  `cause`, when it has none) becomes the cleanup failure, whose own cause is what the consumer's
 *  cancel threw. */
function attachCleanupError(failure: unknown, cause: unknown): void {
  if (typeof failure !== "object" || failure === null) {
    return;
  }
  const cleanupError = new Error("recorded_audio_stream_cleanup_failed", { cause });
  const target = failure as { cleanupError?: unknown; cause?: unknown };
  target.cleanupError = cleanupError;
  if (target.cause === undefined) {
    target.cause = cleanupError;
  }
}
