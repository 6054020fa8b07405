// The recorded clip's playback through Web Audio: one buffer source at a time over the whole clip,
// its position read from the context's clock while playing. The recorded-audio source follows it
// as the master clock: the frame index it shows is the playback's position at 30 frames a second.
//
// Every request that waits (the context resuming) carries a number; a later request supersedes it,
// so a late completion of `play`, `prime` or `pause` changes nothing.
import { codeError } from "../../clients/errors";
import type { PlaybackBuffer, PlaybackContext, PlaybackSource } from "../../clients/web-audio";

export type RecordedAudioPlaybackStatus =
  | "idle"
  | "ready"
  | "playing"
  | "paused"
  | "stopped"
  | "ended"
  | "failed";

export const RECORDED_AUDIO_PLAYBACK_CODES = [
  "recorded_audio_playback_not_ready",
  "recorded_audio_audio_unavailable",
  "recorded_audio_resume_failed",
  "recorded_audio_source_failed",
] as const;
export type RecordedAudioPlaybackCode = (typeof RECORDED_AUDIO_PLAYBACK_CODES)[number];

export const PLAYBACK_INPUT_INVALID = "recorded audio playback input is invalid";

const FRAME_RATE = 30;

/** What the playback uses of a Web Audio buffer source: it starts at an offset into the clip. */
export interface RecordedAudioSource extends Omit<PlaybackSource, "start"> {
  start(when: number, offset: number): void;
}

/** What the playback uses of a Web Audio context. */
export interface RecordedAudioContext extends Omit<PlaybackContext, "createBufferSource"> {
  createBufferSource(): RecordedAudioSource;
}

export class RecordedAudioPlayback {
  private currentStatus: RecordedAudioPlaybackStatus = "idle";
  private currentError: RecordedAudioPlaybackCode | null = null;
  private rate = 0;
  private duration = 0;
  private samples: Float32Array | null = null;
  private context: RecordedAudioContext | null = null;
  /** The clip in the context's buffer, made with the context. */
  private buffer: PlaybackBuffer | null = null;
  private source: RecordedAudioSource | null = null;
  private playing = false;
  /** A play waits for the context to resume. */
  private starting = false;
  /** The position while not playing, in seconds. */
  private position = 0;
  /** The context time at which position 0 would have played. */
  private startMark = 0;
  private request = 0;
  private readonly listeners = new Set<(status: RecordedAudioPlaybackStatus) => void>();

  /** `createContext` makes the audio context on first use (default: a new Web Audio context). */
  constructor(private readonly createContext: () => RecordedAudioContext = defaultContext) {}

  get status(): RecordedAudioPlaybackStatus {
    return this.currentStatus;
  }

  get error(): RecordedAudioPlaybackCode | null {
    return this.currentError;
  }

  get sampleRate(): number {
    return this.rate;
  }

  get durationSeconds(): number {
    return this.duration;
  }

  /** Takes a copy of the clip; the previous clip's source and context are let go. */
  prepare(samples: Float32Array, sampleRate: number): void {
    if (
      !(samples instanceof Float32Array) ||
      samples.length === 0 ||
      typeof sampleRate !== "number" ||
      !Number.isFinite(sampleRate) ||
      sampleRate <= 0
    ) {
      throw new RangeError(PLAYBACK_INPUT_INVALID);
    }
    this.samples = samples.slice();
    this.rate = sampleRate;
    this.duration = samples.length / sampleRate;
    this.request += 1;
    this.stopSource();
    this.closeContext();
    this.starting = false;
    this.position = 0;
    this.currentError = null;
    this.setStatus("ready");
  }

  /** Makes the context and lets it run, so that a later `play` starts at once. It supersedes no
   *  request of its own: a play waiting meanwhile still starts. */
  async prime(): Promise<void> {
    await this.runningContext(this.request);
  }

  async play(): Promise<void> {
    if (this.playing) {
      return;
    }
    const request = ++this.request;
    if (this.currentStatus === "ended" || this.position >= this.duration) {
      this.position = 0;
    }
    this.starting = true;
    let context: RecordedAudioContext;
    try {
      context = await this.runningContext(request);
    } finally {
      if (request === this.request) {
        this.starting = false;
      }
    }
    if (request !== this.request) {
      return;
    }
    this.startSource(context, this.position);
    this.setStatus("playing");
  }

  pause(): void {
    this.request += 1;
    if (this.playing) {
      this.position = this.elapsedSeconds();
      this.stopSource();
      this.setStatus("paused");
    } else if (this.starting) {
      this.starting = false;
      this.setStatus(this.atEnd() ? "ended" : "paused");
    }
  }

  seek(seconds: number): void {
    if (this.samples === null) {
      return;
    }
    this.request += 1;
    this.position = this.clamp(seconds);
    if (this.playing) {
      this.stopSource();
      this.startSource(this.context!, this.position);
      return;
    }
    const wasStarting = this.starting;
    this.starting = false;
    if (this.atEnd()) {
      this.setStatus("ended");
    } else if (this.position > 0 || wasStarting) {
      this.setStatus("paused");
    } else {
      this.setStatus("ready");
    }
  }

  stop(): void {
    this.request += 1;
    this.starting = false;
    this.stopSource();
    this.position = 0;
    this.setStatus(this.samples === null ? "idle" : "stopped");
  }

  /** Stops, closes the context and forgets the clip. */
  dispose(): void {
    this.request += 1;
    this.starting = false;
    this.stopSource();
    this.closeContext();
    this.samples = null;
    this.position = 0;
    this.setStatus("idle");
  }

  /** The position in seconds, within [0, duration]. */
  elapsedSeconds(): number {
    const context = this.context;
    const playing = this.playing && context !== null;
    return this.clamp(playing ? context.currentTime - this.startMark : this.position);
  }

  /** The frame at the position for a motion of `frames` frames at 30 a second. */
  frameIndex(frames: number): number {
    if (!(frames > 0)) {
      return 0;
    }
    return Math.max(0, Math.min(Math.floor(this.elapsedSeconds() * FRAME_RATE), frames - 1));
  }

  ended(): boolean {
    return this.currentStatus === "ended";
  }

  /** Calls `listener` with every status change; answers its removal. */
  subscribe(listener: (status: RecordedAudioPlaybackStatus) => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  // ---- the context and the source ----

  /** The running context, made with the clip's buffer on first use and resumed when needed; a
   *  failure fails the playback unless `request` was superseded meanwhile. */
  private async runningContext(request: number): Promise<RecordedAudioContext> {
    const samples = this.samples;
    if (samples === null) {
      throw this.failWith("recorded_audio_playback_not_ready");
    }
    let context = this.context;
    if (context === null) {
      let made: RecordedAudioContext | undefined;
      try {
        made = this.createContext();
        const buffer = made.createBuffer(1, samples.length, this.rate);
        buffer.getChannelData(0).set(samples);
        this.buffer = buffer;
      } catch {
        closeQuietly(made);
        throw this.failWith("recorded_audio_audio_unavailable");
      }
      context = made;
      this.context = made;
    }
    if (context.state !== "running") {
      try {
        await context.resume();
      } catch {
        if (request === this.request) {
          throw this.failWith("recorded_audio_resume_failed");
        }
      }
    }
    return context;
  }

  private startSource(context: RecordedAudioContext, from: number): void {
    let source: RecordedAudioSource;
    try {
      source = context.createBufferSource();
      source.buffer = this.buffer;
      source.connect(context.destination);
      source.start(context.currentTime, from);
    } catch {
      throw this.failWith("recorded_audio_source_failed");
    }
    this.source = source;
    this.playing = true;
    this.startMark = context.currentTime - from;
    source.onended = () => {
      // Only the current source ending by itself ends the playback; a stopped one was replaced.
      if (this.source === source && this.playing) {
        this.source = null;
        this.playing = false;
        this.position = this.duration;
        source.disconnect();
        this.setStatus("ended");
      }
    };
  }

  private stopSource(): void {
    const source = this.source;
    this.source = null;
    this.playing = false;
    if (source !== null) {
      source.onended = null;
      try {
        source.stop();
        source.disconnect();
      } catch {
        // A source that already ended has nothing left to stop.
      }
    }
  }

  private closeContext(): void {
    const context = this.context;
    this.context = null;
    this.buffer = null;
    closeQuietly(context);
  }

  /** Fails the playback with `code` and answers the plain error to throw. */
  private failWith(code: RecordedAudioPlaybackCode): Error {
    this.currentError = code;
    this.setStatus("failed");
    return codeError(code);
  }

  private clamp(seconds: number): number {
    return Number.isFinite(seconds) ? Math.min(Math.max(seconds, 0), this.duration) : 0;
  }

  private atEnd(): boolean {
    return this.duration > 0 && this.position >= this.duration;
  }

  private setStatus(status: RecordedAudioPlaybackStatus): void {
    if (status === this.currentStatus) {
      return;
    }
    this.currentStatus = status;
    for (const listener of [...this.listeners]) {
      try {
        listener(status);
      } catch {
        // A listener's fault is its own.
      }
    }
  }
}

function closeQuietly(context: RecordedAudioContext | null | undefined): void {
  try {
    context?.close().catch(() => undefined);
  } catch {
    // A context that cannot close is let go all the same.
  }
}

function defaultContext(): RecordedAudioContext {
  if (typeof AudioContext === "undefined") {
    throw new Error("no Web Audio in this environment");
  }
  return new AudioContext();
}
