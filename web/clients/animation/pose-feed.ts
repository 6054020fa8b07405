// The pose feed: hands answer audio to the speech-animation port in pushes of at most 1024 samples,
// one push in flight at a time, and delivers the pose batches the port returns. It drains, asks for
// the motion tail and finishes the port once per stream, and fails once: with one code of its
// family, every queued push rejected with it and the code reported once through `onError`.
//
// A finish of the port that failed leaves the feed busy for good: the native side may still hold
// the stream, and a new start must not be mistaken for it.
import { pcmError } from "./codes";
import { validateTailFrames, type PoseBatch } from "./formats";
import { validateGenerationConfig, validateInitialHistory } from "./inputs";
import type { AnimationPcmClient, PcmBytes } from "./pcm-client";
import { codeError, errorFamily, failureText, normaliseFailure } from "../errors";

export const POSE_FEED_CODES = [
  "meeting_animation_pcm_busy",
  "meeting_animation_pcm_not_started",
  "meeting_animation_pcm_rate_rejected",
  "meeting_animation_pcm_invalid_frame",
  "meeting_animation_pcm_gap",
  "meeting_animation_pcm_overflow",
  "meeting_animation_pcm_cancelled",
  "meeting_animation_pcm_failed",
  "meeting_animation_pcm_too_long",
  "meeting_animation_pcm_cleanup_failed",
  "meeting_animation_pcm_not_installed",
] as const;
export type PoseFeedCode = (typeof POSE_FEED_CODES)[number];

// The port's codes that keep their meaning in the feed; every other port failure is a failure.
const PORT_CODES: Readonly<Record<string, PoseFeedCode>> = {
  animation_pcm_cancelled: "meeting_animation_pcm_cancelled",
  animation_pcm_too_long: "meeting_animation_pcm_too_long",
  animation_pcm_not_installed: "meeting_animation_pcm_not_installed",
};

export const POSE_FEED_FAMILY = errorFamily(
  POSE_FEED_CODES,
  "meeting_animation_pcm_failed",
  (failure) => {
    const text = failureText(failure);
    return text !== undefined && Object.hasOwn(PORT_CODES, text) ? PORT_CODES[text] : text;
  },
);

/** The feed's code for any failure of the port or of the feed itself. */
export function poseFeedCode(failure: unknown): PoseFeedCode {
  return normaliseFailure(failure, POSE_FEED_FAMILY);
}

const feedError = (code: PoseFeedCode) => codeError(code);

/** What the feed uses of the speech-animation port. */
export type PosePort = Pick<
  AnimationPcmClient,
  "start" | "pushPose" | "drainPose" | "sourceTail" | "finishPose" | "cancel"
>;

export interface PoseFeedHooks {
  /** Each batch the port returns while the stream runs. */
  readonly onPose: (batch: PoseBatch) => void;
  /** The code the stream failed with, once. */
  readonly onError: (code: PoseFeedCode) => void;
}

export type PoseFeedPhase = "idle" | "starting" | "active" | "finishing" | "closed" | "failed";

export interface PoseFeedSnapshot {
  readonly phase: PoseFeedPhase;
  /** The rate of the last start; null before any. */
  readonly inputRate: number | null;
  /** Samples and pushes taken, windows and frames returned, in this stream. */
  readonly samples: number;
  readonly chunks: number;
  readonly windows: number;
  readonly frames: number;
  readonly error: PoseFeedCode | null;
}

export const MAX_PUSH_SAMPLES = 1024;
/** Pushes queued plus the one in flight. */
export const MAX_OUTSTANDING_PUSHES = 8;
const MIN_RATE = 8000;
const MAX_RATE = 192000;

/** A copy of 1..1024 finite float32 samples given as little-endian bytes, or undefined. */
function sampleBytes(pcm: unknown): Uint8Array | undefined {
  const bytes = ArrayBuffer.isView(pcm)
    ? new Uint8Array(pcm.buffer, pcm.byteOffset, pcm.byteLength)
    : pcm instanceof ArrayBuffer
      ? new Uint8Array(pcm)
      : undefined;
  if (
    bytes === undefined ||
    bytes.length === 0 ||
    bytes.length % 4 !== 0 ||
    bytes.length > 4 * MAX_PUSH_SAMPLES
  ) {
    return undefined;
  }
  const copy = bytes.slice();
  const view = new DataView(copy.buffer);
  for (let at = 0; at < copy.length; at += 4) {
    if (!Number.isFinite(view.getFloat32(at, true))) {
      return undefined;
    }
  }
  return copy;
}

const absent = (value: unknown) => value === undefined || value === null;
const settled = (promise: Promise<unknown> | undefined) =>
  promise?.then(
    () => undefined,
    () => undefined,
  );

interface QueuedPush {
  readonly bytes: Uint8Array;
  readonly resolve: () => void;
  readonly reject: (error: Error) => void;
}

/** One stream of the feed, from its start to its close or failure. */
class Stream {
  readonly queue: QueuedPush[] = [];
  inFlight = false;
  pumping = false;
  pump: Promise<void> = Promise.resolve();
  /** The port's start; resolves either way once it settled. */
  started: Promise<void> = Promise.resolve();
  /** The port holds a stream of ours that must be finished. */
  owned = false;
  /** A tail ended the port's stream: nothing left to finish. */
  released = false;
  /** No batch is delivered any more. */
  fenced = false;
  failed = false;
  reported = false;
  drain: Promise<void> | undefined;
  tail: Promise<Float32Array> | undefined;
  /** The port's finish began: no drain or tail may start. */
  finishing = false;
  portFinish: Promise<boolean> | undefined;
  cancelled = false;
  cancellation: Promise<boolean> | undefined;
  cleanupFailed = false;
}

export class PoseFeed {
  private phase: PoseFeedPhase = "idle";
  private inputRate: number | null = null;
  private samples = 0;
  private chunks = 0;
  private windows = 0;
  private frames = 0;
  private error: PoseFeedCode | null = null;
  private stream: Stream | undefined;
  private unusable = false;

  constructor(
    private readonly port: PosePort,
    private readonly hooks: PoseFeedHooks,
  ) {}

  /** Starts a stream at `inputRate` with the character's generation config, its motion history
   *  (optional) and the stream kind (optional; needs a history). */
  async start(
    inputRate: number,
    generationConfig: unknown,
    initialHistory?: unknown,
    streamKind?: unknown,
  ): Promise<void> {
    if (this.busy()) {
      throw feedError("meeting_animation_pcm_busy");
    }
    if (!Number.isInteger(inputRate) || inputRate < MIN_RATE || inputRate > MAX_RATE) {
      throw feedError("meeting_animation_pcm_rate_rejected");
    }
    const config = validateGenerationConfig(generationConfig);
    const history = absent(initialHistory) ? undefined : validateInitialHistory(initialHistory);
    if (!absent(streamKind) && (streamKind !== "realtime" || history === undefined)) {
      throw pcmError("animation_pcm_invalid_stream");
    }
    const previous = this.stream?.cancellation;
    if (previous !== undefined) {
      await previous;
    }
    if (this.busy() || this.unusable) {
      throw feedError("meeting_animation_pcm_busy");
    }
    const stream = new Stream();
    this.stream = stream;
    this.phase = "starting";
    this.inputRate = inputRate;
    this.samples = 0;
    this.chunks = 0;
    this.windows = 0;
    this.frames = 0;
    this.error = null;
    const starting = absent(streamKind)
      ? this.port.start(inputRate, config, history)
      : this.port.start(inputRate, config, history, streamKind);
    stream.started = starting.then(() => {
      stream.owned = true;
    });
    let failure: { readonly cause: unknown } | undefined;
    try {
      await stream.started;
    } catch (cause) {
      failure = { cause };
    }
    if (stream.cancellation !== undefined) {
      throw feedError(await this.cancellationAnswer(stream));
    }
    if (failure !== undefined) {
      throw this.failWith(stream, poseFeedCode(failure.cause));
    }
    this.phase = "active";
  }

  /** Pushes float32 samples (little-endian bytes) whose first sample is `sampleOffset`; resolves
   *  once the port has answered them and their batch was delivered. */
  push(pcm: PcmBytes, sampleOffset: number): Promise<void> {
    try {
      return this.enqueue(pcm, sampleOffset);
    } catch (refusal) {
      return Promise.reject(refusal as Error);
    }
  }

  /** Pushes like `push` without waiting; a refusal throws, and a later failure of the push reaches
   *  `onError`. Only callers of this form can reach the limit of outstanding pushes. */
  accept(pcm: PcmBytes, sampleOffset: number): void {
    this.enqueue(pcm, sampleOffset).catch(() => undefined);
  }

  /** Asks the port for the frames still pending for the audio pushed so far (once). */
  drain(): Promise<void> {
    const stream = this.stream;
    if (stream?.drain !== undefined) {
      return stream.drain;
    }
    if (stream === undefined || !this.running() || stream.finishing) {
      return Promise.reject(feedError("meeting_animation_pcm_not_started"));
    }
    this.phase = "finishing";
    stream.drain = this.drainPort(stream);
    return stream.drain;
  }

  /** The 60-frame motion tail from 5 source frames into 13 target frames, after the drain; ends
   *  the port's stream. Once per stream. */
  async sourceTail(source: Float32Array, target: Float32Array): Promise<Float32Array> {
    const stream = this.stream;
    if (stream?.tail !== undefined) {
      throw feedError("meeting_animation_pcm_busy");
    }
    if (stream === undefined || !this.running() || stream.finishing) {
      throw feedError("meeting_animation_pcm_not_started");
    }
    validateTailFrames(source, target);
    this.phase = "finishing";
    stream.tail = this.tailPort(stream, this.drain(), source.slice(), target.slice());
    return stream.tail;
  }

  /** Ends the stream: the port's finish, the last batch delivered, phase "closed". */
  async finish(): Promise<void> {
    const stream = this.stream;
    if (this.phase === "idle" || this.phase === "closed" || stream === undefined) {
      return;
    }
    if (this.phase === "failed") {
      await stream.cancellation;
      if (stream.cleanupFailed) {
        throw feedError("meeting_animation_pcm_cleanup_failed");
      }
      return;
    }
    if (this.phase === "starting") {
      throw feedError("meeting_animation_pcm_not_started");
    }
    this.phase = "finishing";
    const released = await this.finishPort(stream);
    if (stream.cancellation !== undefined) {
      throw feedError(await this.cancellationAnswer(stream));
    }
    if (!released) {
      throw this.failWith(stream, "meeting_animation_pcm_cleanup_failed");
    }
    stream.fenced = true;
    this.phase = "closed";
  }

  /** Stops the stream: queued pushes rejected, nothing more delivered, the port cancelled and
   *  finished. Throws `meeting_animation_pcm_cleanup_failed` when the port could not be finished. */
  async cancel(): Promise<void> {
    const stream = this.stream;
    if (this.phase === "idle" || stream === undefined) {
      this.phase = "closed";
      return;
    }
    if (this.phase === "closed" && stream.cancellation === undefined) {
      return;
    }
    if (!(await this.cancellation(stream))) {
      throw feedError("meeting_animation_pcm_cleanup_failed");
    }
  }

  snapshot(): PoseFeedSnapshot {
    return Object.freeze({
      phase: this.phase,
      inputRate: this.inputRate,
      samples: this.samples,
      chunks: this.chunks,
      windows: this.windows,
      frames: this.frames,
      error: this.error,
    });
  }

  private busy(): boolean {
    return this.phase === "starting" || this.running();
  }

  private running(): boolean {
    return this.phase === "active" || this.phase === "finishing";
  }

  private enqueue(pcm: PcmBytes, sampleOffset: number): Promise<void> {
    const stream = this.stream;
    if (stream === undefined || this.phase !== "active") {
      throw feedError("meeting_animation_pcm_not_started");
    }
    const bytes = sampleBytes(pcm);
    if (bytes === undefined) {
      throw this.failWith(stream, "meeting_animation_pcm_invalid_frame");
    }
    if (sampleOffset !== this.samples) {
      throw this.failWith(stream, "meeting_animation_pcm_gap");
    }
    if (stream.queue.length + (stream.inFlight ? 1 : 0) >= MAX_OUTSTANDING_PUSHES) {
      throw this.failWith(stream, "meeting_animation_pcm_overflow");
    }
    this.samples += bytes.length / 4;
    this.chunks += 1;
    const pushed = new Promise<void>((resolve, reject) => {
      stream.queue.push({ bytes, resolve, reject });
    });
    if (!stream.pumping) {
      stream.pumping = true;
      stream.pump = this.pumpPushes(stream);
    }
    return pushed;
  }

  /** The one pump: sends the queued pushes one at a time, in order. */
  private async pumpPushes(stream: Stream): Promise<void> {
    for (let next = stream.queue.shift(); next !== undefined; next = stream.queue.shift()) {
      stream.inFlight = true;
      try {
        this.deliver(stream, await this.port.pushPose(next.bytes));
        next.resolve();
      } catch (failure) {
        const code = poseFeedCode(failure);
        next.reject(feedError(code));
        if (!stream.fenced) {
          this.fail(stream, code);
        }
        break;
      } finally {
        stream.inFlight = false;
      }
    }
    stream.pumping = false;
  }

  private async pumped(stream: Stream): Promise<void> {
    while (stream.pumping) {
      await stream.pump;
    }
  }

  private async drainPort(stream: Stream): Promise<void> {
    this.checkFence(stream);
    await this.pumped(stream);
    this.checkFence(stream);
    await this.portStep(stream, async () => {
      this.deliver(stream, await this.port.drainPose());
      this.checkFence(stream);
    });
  }

  private async tailPort(
    stream: Stream,
    drained: Promise<void>,
    source: Float32Array,
    target: Float32Array,
  ): Promise<Float32Array> {
    await drained;
    this.checkFence(stream);
    const tail = await this.portStep(stream, () => this.port.sourceTail(source, target));
    stream.released = true;
    this.checkFence(stream);
    return tail;
  }

  /** Finishes the port once: after the start, the pushes, and any drain or tail. Resolves whether
   *  the port let go of the stream; never rejects. */
  private finishPort(stream: Stream): Promise<boolean> {
    stream.finishing = true;
    stream.portFinish ??= this.releasePort(stream);
    return stream.portFinish;
  }

  private async releasePort(stream: Stream): Promise<boolean> {
    await settled(stream.started);
    await this.pumped(stream);
    await settled(stream.drain);
    await settled(stream.tail);
    if (!stream.owned || stream.released) {
      return true;
    }
    try {
      this.deliver(stream, await this.port.finishPose());
      return true;
    } catch (failure) {
      // A cancelled stream answers its finish with the cancellation: it is gone all the same.
      const released =
        stream.cancelled && poseFeedCode(failure) === "meeting_animation_pcm_cancelled";
      if (!released) {
        this.unusable = true;
      }
      return released;
    }
  }

  private cancellation(stream: Stream): Promise<boolean> {
    stream.cancellation ??= this.cancelStream(stream);
    return stream.cancellation;
  }

  private async cancelStream(stream: Stream): Promise<boolean> {
    stream.cancelled = true;
    stream.finishing = true;
    this.rejectQueued(stream, "meeting_animation_pcm_cancelled");
    stream.fenced = true;
    if (this.phase !== "failed") {
      this.phase = "finishing";
    }
    try {
      await this.port.cancel();
    } catch {
      // Whether the port let go shows in its finish below.
    }
    const released = await this.finishPort(stream);
    if (!released) {
      stream.cleanupFailed = true;
    }
    if (stream !== this.stream || stream.failed) {
      return released;
    }
    if (released) {
      this.phase = "closed";
    } else {
      stream.failed = true;
      this.phase = "failed";
      this.error = "meeting_animation_pcm_cleanup_failed";
      this.report(stream, "meeting_animation_pcm_cleanup_failed");
    }
    return released;
  }

  /** What a start or finish answers when a cancellation or failure ended the stream meanwhile. */
  private async cancellationAnswer(stream: Stream): Promise<PoseFeedCode> {
    await stream.cancellation;
    if (stream.cleanupFailed) {
      return "meeting_animation_pcm_cleanup_failed";
    }
    return (stream.failed ? this.error : null) ?? "meeting_animation_pcm_cancelled";
  }

  /** Fails the stream once with `code` and answers the error to throw. */
  private failWith(stream: Stream, code: PoseFeedCode): Error {
    this.fail(stream, code);
    return feedError(code);
  }

  private fail(stream: Stream, code: PoseFeedCode): void {
    if (stream.failed || stream !== this.stream) {
      return;
    }
    stream.failed = true;
    this.phase = "failed";
    this.error = code;
    this.rejectQueued(stream, code);
    this.report(stream, code);
    void this.cancellation(stream);
  }

  private report(stream: Stream, code: PoseFeedCode): void {
    if (!stream.reported) {
      stream.reported = true;
      this.hooks.onError(code);
    }
  }

  private rejectQueued(stream: Stream, code: PoseFeedCode): void {
    for (const queued of stream.queue.splice(0)) {
      queued.reject(feedError(code));
    }
  }

  /** A port call of the stream; its failure fails the stream (unless fenced) and is thrown as the
   *  feed's code. */
  private async portStep<T>(stream: Stream, call: () => Promise<T>): Promise<T> {
    try {
      return await call();
    } catch (failure) {
      const code = poseFeedCode(failure);
      if (!stream.fenced) {
        this.fail(stream, code);
      }
      throw feedError(code);
    }
  }

  /** Ends a step when the stream was fenced: with its failure, else as cancelled. */
  private checkFence(stream: Stream): void {
    if (stream.fenced) {
      throw feedError((stream.failed ? this.error : null) ?? "meeting_animation_pcm_cancelled");
    }
  }

  /** Counts a batch, and hands it on while the stream runs and is not fenced. */
  private deliver(stream: Stream, batch: PoseBatch): void {
    this.windows += batch.windows;
    this.frames += batch.frames;
    if (this.running() && !stream.fenced) {
      this.hooks.onPose(batch);
    }
  }
}
