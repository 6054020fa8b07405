// Fakes for the unit tests of the conversation controller: a connection whose connect the test
// scripts and whose event stream the test feeds (as the voice client's loop would, awaiting what
// the handler returns), a voice client that records typed turns, and a playback that records
// every call, with held capacity, held ends and scripted failures.
import type { VoiceEventHandler } from "../clients/voice-events/client";
import type { AudioTiming } from "../clients/voice-events/records";
import type { PlaybackChunk, TimingMark } from "../conversation/answer-playback";
import {
  DirectSessionController,
  type ConversationConnection,
  type ConversationPlayback,
  type ConversationState,
  type DirectSessionControllerOptions,
} from "../conversation/controller/controller";
import type { DirectSessionOwner } from "../conversation/direct-session/connection";
import type { OutputMode } from "../conversation/direct-session/records";
import { SESSION_ID } from "./answer-frames";
import type { Deferred } from "./deferred";

export class FakeVoice {
  readonly sent: Array<readonly [string, string, string]> = [];
  readonly nativePlayback = false;
  /** What the next sends reject with, if anything. */
  sendFailure: Error | null = null;

  subscribe(): Promise<never> {
    throw new Error("fake voice: the fake connection follows no events");
  }

  async sendText(sessionId: string, text: string, turnId: string): Promise<void> {
    this.sent.push([sessionId, text, turnId]);
    if (this.sendFailure !== null) {
      throw this.sendFailure;
    }
  }
}

export class FakeConnection implements ConversationConnection {
  sessionId: string | null = null;
  voice: FakeVoice | null = null;
  ready = false;
  remainingMs: number | null = null;
  connects = 0;
  heartbeatStops = 0;
  closes = 0;
  /** What `connect` waits for (resolved at once unless the test holds it). */
  connectGate: Deferred | null = null;
  /** What `connect` fails with after its wait, if anything. */
  connectFailure: Error | null = null;
  closeFailure: Error | null = null;
  private handler: VoiceEventHandler | null = null;
  private closing: Promise<void> | null = null;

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
    this.sessionId = SESSION_ID;
    this.owner.created(SESSION_ID, 7);
    this.voice = this.fakeVoice;
    this.ready = true;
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
  let connection: FakeConnection | undefined;
  const controller = new DirectSessionController({
    transport: { request: () => Promise.reject(new Error("fake transport: not used")) },
    voiceEventsForDirect: () => voice,
    output: playback,
    getEpoch: () => epoch,
    inputMode,
    now: () => now,
    createConnection: (_options, owner) => (connection = new FakeConnection(owner, outputMode, voice)),
    ...extra,
  });
  const states: ConversationState[] = [];
  controller.subscribe((state) => states.push(state));
  return {
    controller,
    connection: connection!,
    voice,
    playback,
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
