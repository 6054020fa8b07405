// The conversation's timing: how long each preparation step of the session took, when each stage
// of the current turn was first reached, and how the answer audio arrived. Diagnostic only: the
// developer tools show it.
import type { AudioTiming } from "../../clients/voice-events/records";
import type { PreparationStep, PreparationTimer } from "../direct-session/connection";

export type TurnMark =
  | "connected"
  | "prepared"
  | "sent"
  | "response"
  | "pcm"
  | "scheduled"
  | "playout"
  | "pose";

export interface DeliveryTiming {
  readonly frames: number;
  readonly audioMs: number;
  readonly maxArrivalGapMs: number;
  readonly maxNativeQueueMs: number;
  readonly maxRendererGapMs: number;
}

export interface TimingSnapshot {
  /** Whole milliseconds per preparation step, the last run of each. */
  readonly preparation: Readonly<Partial<Record<PreparationStep, number>>>;
  /** Milliseconds from the turn's beginning to the first time each mark was reached. */
  readonly turn: Readonly<Partial<Record<TurnMark, number>>>;
  /** Whether the turn found the session ready; null before the first turn. */
  readonly path: "preconnected" | "cold" | null;
  readonly delivery: DeliveryTiming;
}

/** Audio chunks republish the timing at most this often. */
const PCM_PUBLISH_MS = 250;
const SAMPLES_PER_MS = 24;

export class ConversationTiming implements PreparationTimer {
  private preparation: Partial<Record<PreparationStep, number>> = {};
  private turn: Partial<Record<TurnMark, number>> = {};
  private path: TimingSnapshot["path"] = null;
  private turnStart: number | null = null;
  private frames = 0;
  private samples = 0;
  private maxArrivalGapMs = 0;
  private maxNativeQueueMs = 0;
  private maxRendererGapMs = 0;
  private lastChunkAt: number | null = null;
  private lastPcmPublish = -Infinity;
  private current: TimingSnapshot | null = null;

  /**
   * @param now monotonic milliseconds
   * @param changed told after every change that is to be published
   */
  constructor(
    private readonly now: () => number,
    private readonly changed: () => void,
  ) {}

  /** The timing as published: one frozen record until the next change. */
  snapshot(): TimingSnapshot {
    this.current ??= Object.freeze({
      preparation: Object.freeze({ ...this.preparation }),
      turn: Object.freeze({ ...this.turn }),
      path: this.path,
      delivery: Object.freeze({
        frames: this.frames,
        audioMs: Math.round(this.samples / SAMPLES_PER_MS),
        maxArrivalGapMs: this.maxArrivalGapMs,
        maxNativeQueueMs: this.maxNativeQueueMs,
        maxRendererGapMs: this.maxRendererGapMs,
      }),
    });
    return this.current;
  }

  /** Runs a preparation step and records how long it took, whether it succeeded or failed. */
  async measure<T>(name: PreparationStep, step: () => Promise<T>): Promise<T> {
    const started = this.now();
    try {
      return await step();
    } finally {
      this.preparation[name] = Math.max(0, Math.round(this.now() - started));
      this.publish();
    }
  }

  /** Starts a turn: its marks and the delivery counters start over. */
  begin(preconnected: boolean): void {
    this.turnStart = this.now();
    this.turn = {};
    this.path = preconnected ? "preconnected" : "cold";
    this.frames = 0;
    this.samples = 0;
    this.maxArrivalGapMs = 0;
    this.maxNativeQueueMs = 0;
    this.maxRendererGapMs = 0;
    this.lastChunkAt = null;
    this.lastPcmPublish = -Infinity;
    this.publish();
  }

  /** The first time the turn reached `name`; later ones and marks outside a turn are not kept. */
  mark(name: TurnMark): void {
    if (this.turnStart === null || Object.hasOwn(this.turn, name)) {
      return;
    }
    this.turn[name] = Math.max(0, Math.round(this.now() - this.turnStart));
    this.publish();
  }

  /** One audio chunk of `samples` handled, with its delivery timing when it came with one. */
  pcm(samples: number, delivery: AudioTiming | undefined): void {
    const at = this.now();
    this.frames += 1;
    this.samples += samples;
    if (this.lastChunkAt !== null) {
      this.maxRendererGapMs = Math.max(this.maxRendererGapMs, Math.round(at - this.lastChunkAt));
    }
    this.lastChunkAt = at;
    if (delivery !== undefined) {
      this.maxArrivalGapMs = Math.max(this.maxArrivalGapMs, delivery.arrivalGapMs ?? 0);
      this.maxNativeQueueMs = Math.max(this.maxNativeQueueMs, delivery.queueMs);
    }
    this.current = null;
    if (at - this.lastPcmPublish >= PCM_PUBLISH_MS) {
      this.lastPcmPublish = at;
      this.changed();
    }
  }

  private publish(): void {
    this.current = null;
    this.changed();
  }
}

