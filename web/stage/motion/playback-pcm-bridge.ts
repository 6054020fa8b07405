// The controlled PCM bridge: feeds an audio source (the test tone) chunk by chunk through the
// speech-animation port and hands each body it answers to a target (the stage, which commits it
// as the `playback-pcm` motion). One push at a time; a source that runs ahead of the port by more
// than the queue limit fails the bridge rather than piling up audio.
import type { AnimationResult, SourceKindName } from "../../clients/animation/formats";
import { failureText } from "../../clients/errors";

export const PLAYBACK_PCM_CODES = [
  "playback_pcm_busy",
  "playback_pcm_backpressure",
  "playback_pcm_failed",
] as const;
export type PlaybackPcmCode = (typeof PLAYBACK_PCM_CODES)[number];

export type PcmBridgePhase = "idle" | "running" | "failed";

export interface PcmBridgeSnapshot {
  readonly phase: PcmBridgePhase;
  /** Chunks pushed and answered. */
  readonly frames: number;
  /** Analysis windows answered. */
  readonly windows: number;
  /** The source kind of the latest answer, or null. */
  readonly source: SourceKindName | null;
  /** Why the bridge failed: a code of this bridge or one passed up from the port; or null. */
  readonly error: string | null;
}

/** The part of `AnimationPcmClient` the bridge uses. The stream is started with the input rate
 *  only: the controlled tone runs without a generation config. */
export interface PcmBridgePort {
  start(inputRate: number): Promise<void>;
  push(pcm: Float32Array): Promise<AnimationResult>;
  finish(): Promise<AnimationResult>;
}

export interface PcmBridgeTarget {
  replaceBody(body: Float32Array): void;
}

/** An audio source: subscribing hands it a chunk callback and answers the unsubscribe operation. */
export type AudioSubscription = (onChunk: (chunk: Float32Array) => void) => () => void;

export interface PcmBridgeOptions {
  readonly port: PcmBridgePort;
  readonly target: PcmBridgeTarget;
  readonly inputRate: number;
  /** Chunks that may wait for the port, the one being pushed included; 8 unless given. */
  readonly maxQueuedFrames?: number;
}

const IDLE: PcmBridgeSnapshot = Object.freeze({
  phase: "idle",
  frames: 0,
  windows: 0,
  source: null,
  error: null,
});

/** One attachment of the bridge to an audio source, from `attach` to its end. */
interface Run {
  /** No more chunks are taken or pushed. */
  stopped: boolean;
  detached: boolean;
  failed: boolean;
  /** Chunks not yet answered, the oldest (being pushed) first. */
  readonly queue: Float32Array[];
  starting: Promise<void> | null;
  started: boolean;
  pumping: Promise<void> | null;
  /** The port's finish, made at most once per run. */
  finishing: Promise<AnimationResult | null> | null;
  unsubscribe: (() => void) | null;
}

const failedWith = (failure: unknown): string => failureText(failure) || "playback_pcm_failed";

/** Waits for `promise` to settle, whichever way. */
async function settled(promise: Promise<unknown> | null): Promise<void> {
  try {
    await promise;
  } catch {
    // Its failure was handled where it happened.
  }
}

export class PlaybackPcmBridge {
  private readonly port: PcmBridgePort;
  private readonly target: PcmBridgeTarget;
  private readonly inputRate: number;
  private readonly maxQueuedFrames: number;
  private state: PcmBridgeSnapshot = IDLE;
  private readonly listeners = new Set<(snapshot: PcmBridgeSnapshot) => void>();
  private run: Run | null = null;

  constructor({ port, target, inputRate, maxQueuedFrames = 8 }: PcmBridgeOptions) {
    this.port = port;
    this.target = target;
    this.inputRate = inputRate;
    this.maxQueuedFrames = maxQueuedFrames;
  }

  snapshot(): PcmBridgeSnapshot {
    return this.state;
  }

  /** Calls `listener` with every new snapshot; an exception it throws is ignored. Answers the
   *  unsubscribe operation. */
  subscribe(listener: (snapshot: PcmBridgeSnapshot) => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  /**
   * Starts the port at the input rate and feeds it the chunks of `audio`. While running:
   * "playback_pcm_busy". A start failure fails the bridge and is rethrown.
   */
  async attach(audio: AudioSubscription): Promise<void> {
    if (this.state.phase === "running") {
      throw new Error("playback_pcm_busy" satisfies PlaybackPcmCode);
    }
    const run: Run = {
      stopped: false,
      detached: false,
      failed: false,
      queue: [],
      starting: null,
      started: false,
      pumping: null,
      finishing: null,
      unsubscribe: null,
    };
    this.run = run;
    this.publish({ phase: "running", frames: 0, windows: 0, source: null, error: null });
    run.starting = this.port.start(this.inputRate);
    try {
      await run.starting;
    } catch (failure) {
      this.fail(run, failedWith(failure));
      throw failure;
    }
    run.started = true;
    // A detach during the start finishes the port itself, once the start has settled.
    if (!run.stopped) {
      run.unsubscribe = audio((chunk) => this.take(run, chunk));
    }
  }

  /** Unsubscribes from the audio and finishes the port. Rejects when the port could not be
   *  finished: the stream was then not released. */
  async detach(): Promise<void> {
    const run = this.run;
    if (run === null) {
      return;
    }
    run.stopped = true;
    run.detached = true;
    run.unsubscribe?.();
    run.unsubscribe = null;
    run.queue.length = 0;
    try {
      await this.finishOnce(run);
    } catch {
      if (this.isCurrent(run) && this.state.phase === "running") {
        this.publish({ ...this.state, phase: "failed", error: "playback_pcm_failed" });
      }
      throw new Error("playback_pcm_failed" satisfies PlaybackPcmCode);
    }
    if (this.isCurrent(run) && this.state.phase === "running") {
      this.publish({ ...this.state, phase: "idle" });
    }
  }

  private isCurrent(run: Run): boolean {
    return this.run === run;
  }

  private take(run: Run, chunk: Float32Array): void {
    if (run.stopped) {
      return;
    }
    if (run.queue.length >= this.maxQueuedFrames) {
      this.fail(run, "playback_pcm_backpressure");
      return;
    }
    run.queue.push(chunk);
    this.pump(run);
  }

  /** Pushes the queued chunks one at a time, oldest first, while the run goes on. */
  private pump(run: Run): void {
    if (run.pumping !== null) {
      return;
    }
    run.pumping = (async () => {
      try {
        while (!run.stopped && run.queue.length > 0) {
          let result: AnimationResult;
          try {
            result = await this.port.push(run.queue[0]!);
          } catch (failure) {
            this.fail(run, failedWith(failure));
            return;
          }
          if (run.stopped) {
            return;
          }
          run.queue.shift();
          try {
            this.apply(result, true);
          } catch (failure) {
            this.fail(run, failedWith(failure));
            return;
          }
        }
      } finally {
        run.pumping = null;
      }
    })();
  }

  /** A body answered by the port goes to the target; its windows and source are counted. */
  private apply(result: AnimationResult, pushed: boolean): void {
    if (result.windows > 0) {
      this.target.replaceBody(result.body);
    }
    this.publish({
      ...this.state,
      frames: this.state.frames + (pushed ? 1 : 0),
      windows: this.state.windows + result.windows,
      source: result.sourceKind,
    });
  }

  /** Stops the run and shows `error`; the first failure also finishes the port, applying its
   *  last answer. A run that was detached or replaced fails silently. */
  private fail(run: Run, error: string): void {
    if (!this.isCurrent(run) || run.detached) {
      return;
    }
    const first = !run.failed;
    run.stopped = true;
    run.failed = true;
    run.queue.length = 0;
    this.publish({ ...this.state, phase: "failed", error });
    if (first) {
      void this.finishAfterFailure(run);
    }
  }

  private async finishAfterFailure(run: Run): Promise<void> {
    let result: AnimationResult | null;
    try {
      result = await this.finishOnce(run);
    } catch {
      this.fail(run, "playback_pcm_failed");
      return;
    }
    if (result === null || !this.isCurrent(run) || run.detached) {
      return;
    }
    try {
      this.apply(result, false);
    } catch (failure) {
      this.fail(run, failedWith(failure));
    }
  }

  /** Finishes the port once per run, after its start and any push in flight have settled (the
   *  port takes one call at a time); null when the port was never started. */
  private finishOnce(run: Run): Promise<AnimationResult | null> {
    run.finishing ??= (async () => {
      await settled(run.starting);
      await settled(run.pumping);
      return run.started ? this.port.finish() : null;
    })();
    return run.finishing;
  }

  private publish(next: PcmBridgeSnapshot): void {
    this.state = Object.freeze(next);
    for (const listener of [...this.listeners]) {
      try {
        listener(this.state);
      } catch {
        // A listener's failure is its own; the others still hear of the change.
      }
    }
  }
}
