// Fakes for the unit tests of the conversation controller: a connection whose connect and
// reconnect the test scripts and whose event stream the test feeds (as the voice client's loop
// would, awaiting what the handler returns), a voice client that records typed turns, microphone
// frames, turn ends and interrupts, a playback that records every call, with held capacity, held
// ends and scripted failures, and a microphone capture the test speaks through.
import type { MicDiagnostics, SendFrame } from "../clients/mic/mic-capture";
import type { VoiceEventHandler } from "../clients/voice-events/client";
import type { AudioTiming } from "../clients/voice-events/records";
import type { PlaybackChunk, TimingMark } from "../conversation/answer-playback";
import {
  DirectSessionController,
  type ConversationCapture,
  type ConversationConnection,
  type ConversationPlayback,
  type ConversationState,
  type DirectSessionControllerOptions,
} from "../conversation/controller/controller";
import type { DirectSessionOwner } from "../conversation/direct-session/connection";
import type { OutputMode } from "../conversation/direct-session/records";
import { OTHER_SESSION_ID, SESSION_ID } from "./answer-frames";
import type { Deferred } from "./deferred";

export class FakeVoice {
  readonly sent: Array<readonly [string, string, string]> = [];
  /** Microphone frames: session id, sequence, Base64 text. */
  readonly mic: Array<readonly [string, number, string]> = [];
  /** Ends of microphone turns: session id, frames sent. */
  readonly micEnds: Array<readonly [string, number]> = [];
  /** The sessions whose answers were interrupted. */
  readonly interrupts: string[] = [];
  readonly nativePlayback = false;
  /** What the next sends reject with, if anything. */
  sendFailure: Error | null = null;
  /** What ending a microphone turn rejects with, if anything. */
  endMicFailure: Error | null = null;
  /** What an interrupt answers. */
  interruptAnswer = true;

  subscribe(): Promise<never> {
    throw new Error("fake voice: the fake connection follows no events");
  }

  async sendText(sessionId: string, text: string, turnId: string): Promise<void> {
    this.sent.push([sessionId, text, turnId]);
    if (this.sendFailure !== null) {
      throw this.sendFailure;
    }
  }

  async sendMic(sessionId: string, sequence: number, pcm16Base64: string): Promise<void> {
    this.mic.push([sessionId, sequence, pcm16Base64]);
  }

  async endMic(sessionId: string, frames: number): Promise<void> {
    this.micEnds.push([sessionId, frames]);
    if (this.endMicFailure !== null) {
      throw this.endMicFailure;
    }
  }

  async interrupt(sessionId: string): Promise<boolean> {
    this.interrupts.push(sessionId);
    return this.interruptAnswer;
  }
}

/** The session ids the fake connection hands out: the first, then one per reconnect. */
const sessionIdOf = (index: number) =>
  index === 0 ? SESSION_ID : `${OTHER_SESSION_ID.slice(0, -4)}${String(index).padStart(4, "0")}`;

export class FakeConnection implements ConversationConnection {
  sessionId: string | null = null;
  voice: FakeVoice | null = null;
  ready = false;
  remainingMs: number | null = null;
  connects = 0;
  /** The session each reconnect named as the one it replaces. */
  readonly reconnects: Array<string | null> = [];
  /** What the next reconnects fail with, in turn (a success once they are used up). */
  readonly reconnectFailures: Error[] = [];
  heartbeatStops = 0;
  closes = 0;
  /** What `connect` waits for (resolved at once unless the test holds it). */
  connectGate: Deferred | null = null;
  /** What `connect` fails with after its wait, if anything. */
  connectFailure: Error | null = null;
  closeFailure: Error | null = null;
  private handler: VoiceEventHandler | null = null;
  private closing: Promise<void> | null = null;
  private sessions = 0;
  private previous: string | null = null;

  constructor(
    readonly owner: DirectSessionOwner,
    readonly outputMode: OutputMode,
    readonly fakeVoice: FakeVoice,
  ) {}

  async connect(onFrame: VoiceEventHandler): Promise<void> {
    this.connects += 1;
    this.handler = onFrame;
    await this.connectGate?.promise;
    if (this.connectFailure !== null) {
      throw this.connectFailure;
    }
    this.owner.guard();
    const sessionId = sessionIdOf(this.sessions);
    this.sessions += 1;
    this.sessionId = sessionId;
    this.owner.created(sessionId, 7);
    this.voice = this.fakeVoice;
    this.ready = true;
  }

  /** As the real one: closes, then connects a session that names the one it replaces. */
  async reconnect(onFrame: VoiceEventHandler): Promise<void> {
    const previous = this.sessionId;
    this.stopHeartbeat();
    await this.close();
    this.previous = previous ?? this.previous;
    this.reconnects.push(this.previous);
    this.sessionId = null;
    this.voice = null;
    this.closing = null;
    const failure = this.reconnectFailures.shift();
    if (failure !== undefined) {
      this.handler = onFrame;
      throw failure;
    }
    await this.connect(onFrame);
  }

  stopHeartbeat(): void {
    this.heartbeatStops += 1;
    this.ready = false;
  }

  /** Counts every call; as the real one, answers the first call's promise again. */
  close(): Promise<void> {
    this.closes += 1;
    this.closing ??= this.closeFailure === null ? Promise.resolve() : Promise.reject(this.closeFailure);
    return this.closing;
  }

  /** Hands one event to the controller as the event loop would; answers what it returned. */
  deliver(frame: unknown, timing?: AudioTiming): unknown {
    if (this.handler === null) {
      throw new Error("fake connection: not connected");
    }
    return this.handler(frame as Record<string, unknown>, timing);
  }

  /** Delivers each event in turn, awaiting what the handler returned before the next. */
  async feed(...frames: unknown[]): Promise<void> {
    for (const frame of frames) {
      await this.deliver(frame);
    }
  }

  /** The connection's event stream ended with `code`. */
  lose(code: string): void {
    this.owner.failed(new Error(code));
  }
}

type CaptureMethod = "unlock" | "start" | "stop" | "dispose";

/** A capture that sends what the test speaks; its stop sends nothing more. */
export class FakeCapture implements ConversationCapture {
  readonly calls: CaptureMethod[] = [];
  /** What a method fails with, by method. */
  readonly failures = new Map<CaptureMethod, Error>();
  /** Frames handed to the send function. */
  private submitted = 0;

  constructor(
    private readonly send: SendFrame,
    private readonly onFailure: (code: string) => void,
  ) {}

  private async record(method: CaptureMethod): Promise<void> {
    this.calls.push(method);
    const failure = this.failures.get(method);
    if (failure !== undefined) {
      throw failure;
    }
  }

  unlock = () => this.record("unlock");
  start = () => this.record("start");
  stop = () => this.record("stop");
  dispose = () => this.record("dispose");

  /** Sends `frames` frames, numbered from 0 in this capture as the real one numbers them. */
  async speak(frames: number): Promise<void> {
    for (let k = 0; k < frames; k += 1) {
      await this.send(this.submitted, `frame${this.submitted}`);
      this.submitted += 1;
    }
  }

  /** The capture failed on its own with `code`. */
  fail(code: string): void {
    this.onFailure(code);
  }

  diagnostics(): MicDiagnostics {
    return Object.freeze({
      startupStage: "recording",
      startupElapsedMs: 0,
      startupStageMs: {},
      loudestRmsDbfs: -20,
      peakDbfs: -6,
      framesAboveMinus60Dbfs: this.submitted,
      received: this.submitted,
      startupFrames: 0,
      submitted: this.submitted,
      confirmed: this.submitted,
      peakPending: 1,
      maxPendingFrames: 24,
      overflow: null,
      firstFrameMs: null,
      frameSpanMs: null,
      maxFrameGapMs: 0,
      maxAckMs: 0,
    });
  }
}

type PlaybackMethod = Exclude<keyof ConversationPlayback, "onTiming" | "onFailure">;

export class FakePlayback implements ConversationPlayback {
  /** Every call, as "method" or "method argument". */
  readonly calls: string[] = [];
  /** What a method fails with, by method. */
  readonly failures = new Map<PlaybackMethod, Error>();
  /** Held capacity: `waitForCapacity` waits for it while set. */
  capacity: Deferred | null = null;
  /** Held ends: `end` waits for it while set. */
  ending: Deferred | null = null;
  private failureListener: ((cause: string) => void) | null = null;
  private timingListener: ((mark: TimingMark) => void) | null = null;

  private async record(method: PlaybackMethod, argument?: string | number): Promise<void> {
    this.calls.push(argument === undefined ? method : `${method} ${argument}`);
    const failure = this.failures.get(method);
    if (failure !== undefined) {
      throw failure;
    }
  }

  unlock = () => this.record("unlock");
  prepare = () => this.record("prepare");
  prewarm = () => this.record("prewarm");
  begin = (responseId: string) => this.record("begin", responseId);
  interrupt = () => this.record("interrupt");
  whenStarted = () => this.record("whenStarted");
  stop = () => this.record("stop");

  waitForCapacity = async (count: number) => {
    await this.capacity?.promise;
    await this.record("waitForCapacity", count);
  };

  accept = (chunk: PlaybackChunk) =>
    this.record("accept", `${chunk.responseId}@${chunk.sampleOffset}+${chunk.samples.length}`);

  segmentEnd = () => {
    this.calls.push("segmentEnd");
    const failure = this.failures.get("segmentEnd");
    if (failure !== undefined) {
      throw failure;
    }
  };

  end = async () => {
    await this.record("end");
    await this.ending?.promise;
  };

  onFailure(listener: (cause: string) => void): () => void {
    this.failureListener = listener;
    return () => {
      this.failureListener = null;
    };
  }

  onTiming(listener: (mark: TimingMark) => void): () => void {
    this.timingListener = listener;
    return () => {
      this.timingListener = null;
    };
  }

  /** The playback failed on its own with `cause`. */
  reportFailure(cause: string): void {
    this.failureListener?.(cause);
  }

  reportTiming(mark: TimingMark): void {
    this.timingListener?.(mark);
  }

  /** Whether the controller listens to the playback now. */
  get listened(): boolean {
    return this.failureListener !== null && this.timingListener !== null;
  }
}

export interface ConversationRig {
  readonly controller: DirectSessionController;
  readonly connection: FakeConnection;
  readonly voice: FakeVoice;
  readonly playback: FakePlayback;
  /** The captures made, one per spoken turn, in order. */
  readonly captures: FakeCapture[];
  /** What each capture made from now on fails with, by method. */
  readonly captureFailures: Map<CaptureMethod, Error>;
  /** Every state published, in order. */
  readonly states: ConversationState[];
  /** The published phases, each change once. */
  phases(): string[];
  /** Moves the clock on. */
  advance(ms: number): void;
  /** Moves the sign-in on, as a sign-in change does. */
  changeEpoch(): void;
}

export interface RigOptions {
  readonly inputMode?: "text" | "audio";
  readonly outputMode?: OutputMode;
  readonly controller?: Partial<DirectSessionControllerOptions>;
}

/** A controller over the fakes, with its states recorded. */
export function conversationRig({
  inputMode = "text",
  outputMode = "voice",
  controller: extra = {},
}: RigOptions = {}): ConversationRig {
  let epoch = 4;
  let now = 1000;
  const voice = new FakeVoice();
  const playback = new FakePlayback();
  const captures: FakeCapture[] = [];
  const captureFailures = new Map<CaptureMethod, Error>();
  let connection: FakeConnection | undefined;
  const controller = new DirectSessionController({
    transport: { request: () => Promise.reject(new Error("fake transport: not used")) },
    voiceEventsForDirect: () => voice,
    output: playback,
    getEpoch: () => epoch,
    inputMode,
    now: () => now,
    createConnection: (_options, owner) => (connection = new FakeConnection(owner, outputMode, voice)),
    createCapture: (send, onFailure) => {
      const capture = new FakeCapture(send, onFailure);
      for (const [method, failure] of captureFailures) {
        capture.failures.set(method, failure);
      }
      captures.push(capture);
      return capture;
    },
    ...extra,
  });
  const states: ConversationState[] = [];
  controller.subscribe((state) => states.push(state));
  return {
    controller,
    connection: connection!,
    voice,
    playback,
    captures,
    captureFailures,
    states,
    phases: () =>
      states.map((state) => state.phase).filter((phase, index, all) => phase !== all[index - 1]),
    advance: (ms) => {
      now += ms;
    },
    changeEpoch: () => {
      epoch += 1;
    },
  };
}
