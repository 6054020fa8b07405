// One microphone turn of a conversation: the audio graph built in timed stages, the worklet's
// 100 ms PCM16 frames handed to the send function as Base64 text with a bound on the frames in
// flight, the signal and start-up measured, and the turn ended with the flushed partial frame and
// eight silence frames. Every failure is one `direct_` code: the first wins, reaches the failure
// callback once and releases the graph.
import { FRAME_BYTES, FRAME_SAMPLES } from "../../worklets/capture-core";
import { encodeBase64 } from "../base64";
import { codeError, normaliseFailure } from "../errors";
import { DIRECT_MIC_FAMILY, type DirectMicCode } from "./codes";
import {
  defaultMicEnvironment,
  type MicAudioContext,
  type MicAudioNode,
  type MicEnvironment,
  type MicGainNode,
  type MicStream,
  type MicWorkletNode,
} from "./environment";

export type MicPhase = "idle" | "starting" | "recording" | "stopping" | "failed" | "closed";
export type StartupStage = "idle" | "unlock" | "permission" | "worklet" | "resume" | "recording";

/** Hands one frame on; resolves once it was accepted. */
export type SendFrame = (sequence: number, pcm16Base64: string) => Promise<void>;

export interface MicTimers {
  /** Milliseconds on a monotonic clock. */
  now(): number;
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface MicCaptureOptions {
  readonly send: SendFrame;
  /** Called once, with the code of the capture's first failure. */
  readonly onFailure: (code: DirectMicCode) => void;
  readonly environment?: MicEnvironment;
  /** Runs in the permission stage, before the media stream is asked for. */
  readonly beforePermission?: () => unknown;
  readonly timers?: MicTimers;
}

export interface MicDiagnostics {
  readonly startupStage: StartupStage;
  readonly startupElapsedMs: number;
  readonly startupStageMs: Readonly<Partial<Record<StartupStage, number>>>;
  readonly loudestRmsDbfs: number;
  readonly peakDbfs: number;
  readonly framesAboveMinus60Dbfs: number;
  readonly received: number;
  readonly startupFrames: number;
  readonly submitted: number;
  readonly confirmed: number;
  readonly peakPending: number;
  readonly maxPendingFrames: number;
  readonly overflow: "upload" | "worklet" | null;
  /** From the start of recording to the first frame; null before any. */
  readonly firstFrameMs: number | null;
  /** From the first frame to the last; null before any. */
  readonly frameSpanMs: number | null;
  readonly maxFrameGapMs: number;
  readonly maxAckMs: number;
}

const MAX_PENDING_FRAMES = 24;
const MAX_FRAMES = 39000;
const SILENCE_FRAMES = 8;
const STARTUP_LIMIT_MS = 15000;
const UNLOCK_LIMIT_MS = 5000;
const FLUSH_LIMIT_MS = 500;
const CLOSE_LIMIT_MS = 1000;

/** The Base64 text of a frame of silence. */
export const SILENCE_FRAME_BASE64 = encodeBase64(new Uint8Array(FRAME_BYTES));

const AUDIO_CONSTRAINTS: MediaStreamConstraints = {
  audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true },
  video: false,
};

const defaultTimers: MicTimers = {
  now: () => performance.now(),
  setTimeout: (callback, ms) => setTimeout(callback, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/** The code a media request failed with, by the error's name. */
function mediaFailureCode(failure: unknown): DirectMicCode {
  const name = (failure as { name?: unknown } | null)?.name;
  switch (name) {
    case "NotAllowedError":
    case "SecurityError":
      return "direct_mic_permission_denied";
    case "NotFoundError":
      return "direct_mic_device_missing";
    case "NotReadableError":
      return "direct_mic_capture_unavailable";
    default:
      return "direct_mic_unavailable";
  }
}

/** The capture code a failure carries, or `direct_mic_unavailable`. */
const codeOf = (failure: unknown): DirectMicCode => normaliseFailure(failure, DIRECT_MIC_FAMILY);

function stopTracks(stream: MicStream): void {
  for (const track of stream.getTracks()) {
    track.stop();
  }
}

/** A signal level in dBFS, never below -120. */
function level(x: number): number {
  return Math.max(-120, 20 * Math.log10(x === 0 ? 0.000001 : x));
}

/** When each start-up stage ran, against the start's deadline. */
class StageRecorder {
  stage: StartupStage = "idle";
  startedAt: number | undefined;
  finishedAt: number | undefined;
  deadline: number | undefined;
  readonly durations: Partial<Record<StartupStage, number>> = {};
  cancelled = false;
  private readonly cancelListeners = new Set<() => void>();

  begin(now: number, limitMs: number): void {
    this.startedAt = now;
    this.deadline = now + limitMs;
  }

  finish(now: number): void {
    this.finishedAt ??= now;
  }

  cancel(): void {
    this.cancelled = true;
    for (const listener of this.cancelListeners) {
      listener();
    }
    this.cancelListeners.clear();
  }

  onCancel(listener: () => void): () => void {
    this.cancelListeners.add(listener);
    return () => {
      this.cancelListeners.delete(listener);
    };
  }
}

interface StageOptions<T> {
  /** The code of a failure of the stage's own work. */
  readonly failure: (failure: unknown) => DirectMicCode;
  /** Takes a result that came after the stage had lost its race. */
  readonly late?: (result: T) => void;
}

export class MicCapture {
  private phaseNow: MicPhase = "idle";
  private readonly env: MicEnvironment;
  private readonly timers: MicTimers;
  private readonly recorder = new StageRecorder();
  private unlockAsked = false;

  private stream: MicStream | undefined;
  private context: MicAudioContext | undefined;
  private source: MicAudioNode | undefined;
  private node: MicWorkletNode | undefined;
  private sink: MicGainNode | undefined;

  private received = 0;
  private startupFrames = 0;
  private sequence = 0;
  private confirmed = 0;
  private pending = 0;
  private peakPending = 0;
  private overflow: "upload" | "worklet" | null = null;
  private recordingStartedAt: number | undefined;
  private firstFrameAt: number | undefined;
  private lastFrameAt: number | undefined;
  private maxFrameGapMs = 0;
  private maxAckMs = 0;
  private loudestRms = -120;
  private peak = -120;
  private framesAboveMinus60 = 0;

  private readonly sends = new Set<Promise<void>>();
  private failure: DirectMicCode | undefined;
  private flushed: (() => void) | undefined;
  private released: Promise<boolean> | undefined;
  /** Settles once the capture fails or is disposed, so that no wait outlives either. */
  private readonly interrupted: Promise<void>;
  private interrupt: () => void = () => undefined;

  constructor(private readonly options: MicCaptureOptions) {
    this.env = options.environment ?? defaultMicEnvironment();
    this.timers = options.timers ?? defaultTimers;
    this.interrupted = new Promise((resolve) => {
      this.interrupt = resolve;
    });
  }

  get phase(): MicPhase {
    return this.phaseNow;
  }

  isClosed(): boolean {
    return this.phaseNow === "closed";
  }

  isFailed(): boolean {
    return this.phaseNow === "failed";
  }

  /** Resumes the audio context; meant to run inside the user's gesture. Only while idle, and
   *  once per capture. */
  async unlock(): Promise<void> {
    if (this.phaseNow !== "idle" || this.unlockAsked) {
      throw codeError("direct_mic_unavailable");
    }
    this.unlockAsked = true;
    try {
      const context = this.ensureContext();
      if (context.state !== "running") {
        await this.runStage("unlock", UNLOCK_LIMIT_MS, () => context.resume(), {
          failure: () => "direct_audio_unavailable",
        });
      }
    } catch (failure) {
      const timedOut = codeOf(failure) === "direct_mic_start_timeout";
      const code = timedOut ? "direct_mic_start_timeout" : "direct_audio_unavailable";
      throw codeError(this.fail(code));
    }
  }

  /** Opens the microphone and starts recording; only from idle. */
  async start(): Promise<void> {
    if (this.phaseNow !== "idle") {
      throw codeError("direct_mic_unavailable");
    }
    this.phaseNow = "starting";
    const limit = this.env.startupTimeoutMs ?? STARTUP_LIMIT_MS;
    this.recorder.begin(this.timers.now(), limit);
    try {
      const stream = await this.runStage(
        "permission",
        limit,
        async () => {
          await this.options.beforePermission?.();
          return this.env.getUserMedia(AUDIO_CONSTRAINTS);
        },
        { failure: mediaFailureCode, late: stopTracks },
      );
      if (this.phaseNow !== "starting") {
        // The graph was released without this stream.
        stopTracks(stream);
      }
      this.continueStarting();
      this.stream = stream;

      await this.runStage(
        "worklet",
        limit,
        () => this.ensureContext().audioWorklet.addModule(this.env.workletUrl),
        { failure: () => "direct_mic_worklet_failed" },
      );
      this.continueStarting();
      const context = this.ensureContext();
      const source = context.createMediaStreamSource(stream);
      this.source = source;
      const node = this.env.createWorkletNode(context);
      this.node = node;
      node.port.onmessage = (event) => this.handleMessage(event.data);
      node.onprocessorerror = () => void this.fail("direct_mic_unavailable");
      const sink = context.createGain();
      sink.gain.value = 0;
      this.sink = sink;

      if (context.state !== "running") {
        await this.runStage("resume", limit, () => context.resume(), {
          failure: () => "direct_mic_unavailable",
        });
        this.continueStarting();
      }

      this.phaseNow = "recording";
      this.recordingStartedAt = this.timers.now();
      this.recorder.stage = "recording";
      this.recorder.finish(this.recordingStartedAt);
      source.connect(node);
      node.connect(sink);
      sink.connect(context.destination);
    } catch (failure) {
      this.recorder.finish(this.timers.now());
      throw codeError(this.fail(codeOf(failure)));
    }
  }

  /** Ends the turn: the partial frame flushed, the graph released, every frame confirmed, then
   *  eight frames of silence. Only while recording; a failed capture throws its failure. */
  async stop(): Promise<void> {
    if (this.phaseNow === "failed") {
      throw codeError(this.failure!);
    }
    if (this.phaseNow !== "recording") {
      throw codeError("direct_mic_unavailable");
    }
    this.phaseNow = "stopping";
    try {
      stopTracks(this.stream!);
      const flushed = new Promise<void>((resolve) => {
        this.flushed = resolve;
      });
      this.node!.port.postMessage({ type: "stop", flush: true });
      const inTime = await this.settleWithin(flushed, FLUSH_LIMIT_MS);
      this.flushed = undefined;
      this.checkAlive();
      if (!inTime) {
        throw codeError("direct_mic_unavailable");
      }
    } catch (failure) {
      this.fail(codeOf(failure));
      this.checkAlive();
    }
    const confirmed = await this.untilInterrupted(this.release());
    this.checkAlive();
    if (confirmed !== true) {
      this.fail("direct_mic_unavailable");
      this.checkAlive();
    }
    await this.allSent();
    for (let i = 0; i < SILENCE_FRAMES; i += 1) {
      while (this.pending >= MAX_PENDING_FRAMES) {
        await this.untilInterrupted(Promise.race(this.sends));
        this.checkAlive();
      }
      this.submit(SILENCE_FRAME_BASE64);
      this.checkAlive();
    }
    await this.allSent();
    this.phaseNow = "closed";
  }

  /** Closes the capture from any phase and releases its graph; fails with
   *  `direct_mic_unavailable` when the release cannot be confirmed. */
  async dispose(): Promise<void> {
    this.phaseNow = "closed";
    this.interrupt();
    if (!(await this.release())) {
      throw codeError("direct_mic_unavailable");
    }
  }

  diagnostics(): MicDiagnostics {
    const recorder = this.recorder;
    const now = this.timers.now();
    const ms = Math.round;
    // One decimal, and never a negative zero.
    const db = (value: number) => Math.round(value * 10) / 10 + 0;
    const first = this.firstFrameAt;
    const stageMs = Object.entries(recorder.durations).map(([stage, value]) => [stage, ms(value)]);
    const started = recorder.startedAt;
    return Object.freeze({
      startupStage: recorder.stage,
      startupElapsedMs: started === undefined ? 0 : ms((recorder.finishedAt ?? now) - started),
      startupStageMs: Object.freeze(Object.fromEntries(stageMs)),
      loudestRmsDbfs: db(this.loudestRms),
      peakDbfs: db(this.peak),
      framesAboveMinus60Dbfs: this.framesAboveMinus60,
      received: this.received,
      startupFrames: this.startupFrames,
      submitted: this.sequence,
      confirmed: this.confirmed,
      peakPending: this.peakPending,
      maxPendingFrames: MAX_PENDING_FRAMES,
      overflow: this.overflow,
      firstFrameMs:
        first === undefined || this.recordingStartedAt === undefined
          ? null
          : ms(Math.max(0, first - this.recordingStartedAt)),
      frameSpanMs: first === undefined ? null : ms(this.lastFrameAt! - first),
      maxFrameGapMs: ms(this.maxFrameGapMs),
      maxAckMs: ms(this.maxAckMs),
    });
  }

  // ---- failure ----

  /** Records the first failure, tells the callback and releases the graph; answers the code
   *  the capture now stands for. A closed capture takes no failure. */
  private fail(code: DirectMicCode): DirectMicCode {
    if (this.failure !== undefined) {
      return this.failure;
    }
    if (this.phaseNow === "closed") {
      return code;
    }
    this.failure = code;
    this.phaseNow = "failed";
    this.interrupt();
    void this.release();
    this.options.onFailure(code);
    return code;
  }

  /** After a wait: a failed capture throws its failure, a closed one `direct_mic_unavailable`. */
  private checkAlive(): void {
    if (this.phaseNow === "failed") {
      throw codeError(this.failure!);
    }
    if (this.phaseNow === "closed") {
      throw codeError("direct_mic_unavailable");
    }
  }

  /** Between start-up stages: anything but starting means the start is over. */
  private continueStarting(): void {
    if (this.phaseNow !== "starting") {
      void this.release();
      throw codeError(this.failure ?? "direct_mic_unavailable");
    }
  }

  // ---- the graph ----

  private ensureContext(): MicAudioContext {
    this.context ??= this.env.createAudioContext();
    return this.context;
  }

  /** Releases the graph once; a later call answers the first release's outcome (a second close
   *  of the context would fail however the first one went). */
  private release(): Promise<boolean> {
    this.released ??= this.releaseGraph();
    return this.released;
  }

  private async releaseGraph(): Promise<boolean> {
    this.recorder.cancel();
    let confirmed = true;
    const attempt = (step: () => void) => {
      try {
        step();
      } catch {
        confirmed = false;
      }
    };
    const { node, source, sink, stream, context } = this;
    if (node !== undefined) {
      attempt(() => {
        node.port.onmessage = null;
        node.onprocessorerror = null;
      });
      attempt(() => node.port.postMessage({ type: "stop" }));
      attempt(() => node.disconnect());
    }
    if (source !== undefined) {
      attempt(() => source.disconnect());
    }
    if (sink !== undefined) {
      attempt(() => sink.disconnect());
    }
    if (stream !== undefined) {
      attempt(() => stream.getTracks().forEach((track) => attempt(() => track.stop())));
    }
    if (context !== undefined && !(await this.closeContext(context))) {
      confirmed = false;
    }
    return confirmed;
  }

  /** Whether the context closed within its limit. */
  private closeContext(context: MicAudioContext): Promise<boolean> {
    return new Promise((resolve) => {
      const timer = this.timers.setTimeout(() => resolve(false), CLOSE_LIMIT_MS);
      const settle = (closed: boolean) => {
        this.timers.clearTimeout(timer);
        resolve(closed);
      };
      try {
        context.close().then(
          () => settle(true),
          () => settle(false),
        );
      } catch {
        settle(false);
      }
    });
  }

  // ---- start-up stages ----

  /** Runs `work` as `stage`, racing the recorder's cancel and a timer of the smaller of `limitMs`
   *  and the time left to the deadline. */
  private async runStage<T>(
    stage: StartupStage,
    limitMs: number,
    work: () => Promise<T>,
    options: StageOptions<T>,
  ): Promise<T> {
    const recorder = this.recorder;
    if (recorder.cancelled) {
      throw codeError("direct_mic_unavailable");
    }
    recorder.stage = stage;
    const started = this.timers.now();
    const deadline = recorder.deadline;
    const left = deadline === undefined ? limitMs : Math.max(0, deadline - started);
    const limit = Math.min(limitMs, left);
    let timer: unknown;
    let unsubscribe = () => {};
    try {
      return await new Promise<T>((resolve, reject) => {
        let decided = false;
        const lose = (code: DirectMicCode) => {
          if (!decided) {
            decided = true;
            reject(codeError(code));
          }
        };
        timer = this.timers.setTimeout(() => lose("direct_mic_start_timeout"), limit);
        unsubscribe = recorder.onCancel(() => lose("direct_mic_unavailable"));
        Promise.resolve()
          .then(work)
          .then(
            (result) => {
              if (decided) {
                options.late?.(result);
                return;
              }
              decided = true;
              resolve(result);
            },
            (failure: unknown) => {
              if (!decided) {
                decided = true;
                reject(codeError(options.failure(failure)));
              }
            },
          );
      });
    } finally {
      this.timers.clearTimeout(timer);
      unsubscribe();
      recorder.durations[stage] = this.timers.now() - started;
    }
  }

  // ---- frames ----

  private handleMessage(message: unknown): void {
    const type = (message as { type?: unknown } | null)?.type;
    if (type === "frame") {
      this.countFrame();
    } else if (type === "overflow") {
      this.overflow = "worklet";
    }
    const flushing = this.phaseNow === "stopping" && this.flushed !== undefined;
    if (this.phaseNow !== "recording" && !flushing) {
      if (type === "overflow" && this.phaseNow === "starting") {
        this.fail("direct_mic_backpressure");
      }
      return;
    }
    if (type === "stopped" && flushing) {
      this.flushed!();
      return;
    }
    if (type === "overflow") {
      this.fail("direct_mic_backpressure");
      return;
    }
    const pcm16: unknown = type === "frame" ? (message as { pcm16?: unknown }).pcm16 : undefined;
    if (!(pcm16 instanceof ArrayBuffer) || pcm16.byteLength !== FRAME_BYTES) {
      this.fail("direct_mic_invalid_frame");
      return;
    }
    this.measure(pcm16);
    this.submit(encodeBase64(new Uint8Array(pcm16)));
    try {
      this.node!.port.postMessage({ type: "ack" });
    } catch {
      this.fail("direct_mic_unavailable");
    }
  }

  private countFrame(): void {
    const now = this.timers.now();
    this.received += 1;
    if (this.phaseNow === "starting") {
      this.startupFrames += 1;
    }
    if (this.lastFrameAt !== undefined) {
      this.maxFrameGapMs = Math.max(this.maxFrameGapMs, now - this.lastFrameAt);
    }
    this.firstFrameAt ??= now;
    this.lastFrameAt = now;
  }

  /** The frame's RMS and peak levels into the meter. */
  private measure(pcm16: ArrayBuffer): void {
    const view = new DataView(pcm16);
    let squares = 0;
    let peak = 0;
    for (let i = 0; i < FRAME_SAMPLES; i += 1) {
      const sample = view.getInt16(2 * i, true) / 32768;
      squares += sample * sample;
      peak = Math.max(peak, Math.abs(sample));
    }
    const rms = level(Math.sqrt(squares / FRAME_SAMPLES));
    this.loudestRms = Math.max(this.loudestRms, rms);
    this.peak = Math.max(this.peak, level(peak));
    if (rms >= -60) {
      this.framesAboveMinus60 += 1;
    }
  }

  // ---- sending ----

  private submit(text: string): void {
    if (this.phaseNow === "failed" || this.phaseNow === "closed") {
      return;
    }
    if (this.pending >= MAX_PENDING_FRAMES || this.sequence >= MAX_FRAMES) {
      this.overflow = "upload";
      this.fail("direct_mic_backpressure");
      return;
    }
    const sequence = this.sequence;
    this.sequence += 1;
    this.pending += 1;
    this.peakPending = Math.max(this.peakPending, this.pending);
    const sentAt = this.timers.now();
    const sending: Promise<void> = (async () => this.options.send(sequence, text))()
      .then(
        () => {
          this.confirmed += 1;
          this.maxAckMs = Math.max(this.maxAckMs, this.timers.now() - sentAt);
        },
        () => void this.fail("direct_mic_send_failed"),
      )
      .finally(() => {
        this.pending -= 1;
        this.sends.delete(sending);
      });
    this.sends.add(sending);
  }

  /** Waits until every frame in flight settled, or the capture failed or closed; then throws as
   *  `checkAlive` does. */
  private async allSent(): Promise<void> {
    while (this.sends.size > 0) {
      await this.untilInterrupted(Promise.all(this.sends));
      this.checkAlive();
    }
    this.checkAlive();
  }

  // ---- waiting ----

  /** `promise`'s value, or undefined once the capture failed or closed first. */
  private untilInterrupted<T>(promise: Promise<T>): Promise<T | undefined> {
    return Promise.race([promise, this.interrupted.then(() => undefined)]);
  }

  /** Whether `promise` settled within `limitMs` (false also when the capture failed or closed). */
  private settleWithin(promise: Promise<void>, limitMs: number): Promise<boolean> {
    return new Promise((resolve) => {
      const timer = this.timers.setTimeout(() => resolve(false), limitMs);
      void this.untilInterrupted(promise.then(() => true)).then((settled) => {
        this.timers.clearTimeout(timer);
        resolve(settled === true);
      });
    });
  }
}
