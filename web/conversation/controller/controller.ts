// The conversation with the character over one direct session: opens the session, sends typed
// questions or streams the microphone, follows the provider's events as the voice client pulls
// them, hands the answer audio to the answer playback in event order, lets a spoken interruption
// cut an answer off, renews a text conversation's session before it expires and recovers it from
// a dropped stream, and publishes one frozen state for the composer. Every failure ends in one
// `direct_` code.
//
// Ordering comes from three things: the `active` flag admits one user operation at a time, the
// audio work chain runs every playback call in event order, and the audio generation and the
// sign-in epoch make late continuations inert.
import { MicCapture, type MicDiagnostics, type SendFrame } from "../../clients/mic/mic-capture";
import { codeError, failureText } from "../../clients/errors";
import { hasNul, isPlainRecord } from "../../clients/validate";
import type {
  MicrophoneSource,
  VoiceEvent,
  VoiceEventHandler,
  VoiceEventsPageClient,
} from "../../clients/voice-events/client";
import type { AudioTiming } from "../../clients/voice-events/records";
import { AnswerAudioDecoder } from "../answer-audio/decoder";
import type { AnswerPlayback } from "../answer-playback";
import { abortableWait, type WaitFunction } from "../direct-session/abortable-wait";
import type { DirectTransport } from "../direct-session/agent-lookup";
import {
  DirectSessionConnection,
  type DirectSessionOptions,
  type DirectSessionOwner,
  type DirectVoiceClient,
} from "../direct-session/connection";
import type { InputMode, OutputMode } from "../direct-session/records";
import {
  CANCELLED,
  isTransient,
  microphoneCode,
  playbackCode,
  preparationCode,
  providerCode,
  stopCode,
  voiceEventsCode,
} from "./codes";
import { RecoveryScheduler } from "./recovery-scheduler";
import { ConversationTiming, type TimingSnapshot } from "./timing";

export type ConversationPhase =
  | "idle"
  | "preparing"
  | "ready"
  | "waiting"
  | "replying"
  | "recovering"
  | "failed";

export type MicrophonePreparation = "unlocking" | "connecting" | "avatar" | "microphone";

export interface ConversationState {
  readonly phase: ConversationPhase;
  readonly error: string | null;
  readonly reply: string;
  readonly question: string;
  readonly sessionId: string | null;
  /** The configuration revision the service reported for the session, if any. */
  readonly configurationRevision: number | null;
  readonly connected: boolean;
  readonly microphoneActive: boolean;
  readonly microphoneStarting: boolean;
  readonly microphoneStopping: boolean;
  readonly microphonePreparation: MicrophonePreparation | null;
  readonly microphoneDiagnostics: MicDiagnostics | null;
  readonly timing: TimingSnapshot;
}

/** What the controller uses of a voice events client. */
export type ConversationVoiceClient = DirectVoiceClient &
  Pick<VoiceEventsPageClient, "sendText" | "sendMic" | "endMic" | "interrupt">;

/** What the controller uses of its direct session connection. */
export interface ConversationConnection {
  readonly sessionId: string | null;
  readonly voice: ConversationVoiceClient | null;
  readonly outputMode: OutputMode;
  readonly ready: boolean;
  readonly remainingMs: number | null;
  connect(onFrame: VoiceEventHandler): Promise<void>;
  /** Closes the session and connects a new one that names it. */
  reconnect(onFrame: VoiceEventHandler): Promise<void>;
  stopHeartbeat(): void;
  close(): Promise<void>;
}

/** What the controller uses of the answer playback; one lacking `interrupt` is stopped instead. */
export type ConversationPlayback = Pick<
  AnswerPlayback,
  | "unlock"
  | "prepare"
  | "prewarm"
  | "begin"
  | "waitForCapacity"
  | "accept"
  | "segmentEnd"
  | "end"
  | "stop"
  | "onTiming"
  | "onFailure"
> &
  Partial<Pick<AnswerPlayback, "interrupt" | "whenStarted">>;

/** What the controller uses of a microphone capture: one per spoken turn. */
export type ConversationCapture = Pick<
  MicCapture,
  "unlock" | "start" | "stop" | "dispose" | "diagnostics"
>;

/** A spoken turn's capture and the unlock of its audio and the playback's, both under way. */
interface UnlockedTurn {
  readonly capture: ConversationCapture;
  readonly unlocked: Promise<[PromiseSettledResult<void>, PromiseSettledResult<void>]>;
}

/** Makes the capture of a turn over the frame sender and the failure callback it reports to. */
export type CaptureFactory = (
  send: SendFrame,
  onFailure: (code: string) => void,
) => ConversationCapture;

/** The timer of the planned renewal: sets it, answers its cancel. */
export type SetTimer = (run: () => void, ms: number) => () => void;

export interface DirectSessionControllerOptions {
  readonly transport: DirectTransport;
  readonly voiceEventsForDirect: DirectSessionOptions<ConversationVoiceClient>["voiceEventsForDirect"];
  readonly output: ConversationPlayback;
  /** The current sign-in epoch. */
  readonly getEpoch: () => number;
  readonly inputMode?: InputMode;
  readonly modelId?: string;
  readonly configurationRevision?: number;
  readonly microphoneSource?: MicrophoneSource;
  /** The capture of each spoken turn (default: the page's microphone). */
  readonly createCapture?: CaptureFactory;
  /** The waits of the session's preparation and of recovery attempts. */
  readonly wait?: WaitFunction;
  /** Monotonic milliseconds (default: the page's performance clock). */
  readonly now?: () => number;
  /** The planned renewal's timer (default: the page's timeout). */
  readonly setTimer?: SetTimer;
  /** The connection (default: a `DirectSessionConnection` over the options). */
  readonly createConnection?: (
    options: DirectSessionOptions<ConversationVoiceClient>,
    owner: DirectSessionOwner,
  ) => ConversationConnection;
}

const MAX_QUESTION = 1024;
const MAX_REPLY = 32_000;
const MAX_TRANSCRIPT = 2000;
const MAX_RESPONSE_ID = 128;
const MAX_INTERRUPTED = 8;
/** Received answer samples the playback has not taken yet: 2 s. */
const MAX_PENDING_SAMPLES = 48_000;
const ITEM_ID_PATTERN = /^[A-Za-z0-9_.:-]{1,128}$/;

// What an event handler may fail with as it is; anything else is an event that broke the rules.
const HANDLER_CODES: readonly string[] = [
  "direct_playback_receive_backlog",
  "direct_provider_error",
  "direct_response_token_quota",
  "direct_response_count_quota",
  "direct_daily_quota",
];

const INVALID_EVENT = "direct_invalid_event";

// The phases in which a spoken turn cannot begin.
const NO_VOICE_PHASES: readonly ConversationPhase[] = [
  "preparing",
  "recovering",
  "waiting",
  "replying",
  "failed",
];

const defaultCapture: CaptureFactory = (send, onFailure) => new MicCapture({ send, onFailure });

const defaultTimer: SetTimer = (run, ms) => {
  const timer = setTimeout(run, ms);
  return () => clearTimeout(timer);
};

function invalidEvent(): never {
  throw codeError(INVALID_EVENT);
}

function moveSignal(): { readonly moved: Promise<void>; readonly move: () => void } {
  let move!: () => void;
  const moved = new Promise<void>((resolve) => {
    move = resolve;
  });
  return { moved, move };
}

/** `value`'s record, or an empty one. */
const recordOf = (value: unknown): Readonly<Record<string, unknown>> =>
  isPlainRecord(value) ? value : {};

export class DirectSessionController {
  readonly #options: DirectSessionControllerOptions;
  readonly #output: ConversationPlayback;
  readonly #inputMode: InputMode;
  readonly #epoch: number;
  readonly #abort = new AbortController();
  readonly #connection: ConversationConnection;
  readonly #timing: ConversationTiming;
  readonly #scheduler: RecoveryScheduler;
  readonly #listeners = new Set<(state: ConversationState) => void>();
  #state: ConversationState;

  #disposed = false;
  #disposing: Promise<void> | null = null;
  #failed = false;
  #active = false;
  #playbackListeners: Array<() => void> | null = null;
  #decoder: AnswerAudioDecoder | null = null;
  #capture: ConversationCapture | null = null;
  /** Microphone frames sent in this conversation, over every turn. */
  #micSequence = 0;
  /** A spoken turn's capture is being stopped: its failures are the stop's to report. */
  #stoppingCapture = false;
  /** A dropped stream waits for the answer playing out before it is recovered. */
  #recoveryHeld = false;

  // The answer.
  #responseId: string | null = null;
  #outputItemId: string | null = null;
  #audioCompleted = false;
  /** The answer whose audio is still playing out after its events completed. */
  #playbackEnding: string | null = null;
  readonly #interrupted = new Set<string>();

  // The audio work: a chain that never rejects, the generation that makes its old steps inert,
  // and the samples received but not yet taken by the playback.
  #audioChain: Promise<void> = Promise.resolve();
  #audioGeneration = 0;
  /** Settles when the audio generation moves on. */
  #audioMoved = moveSignal();
  #pendingAudioSamples = 0;

  constructor(options: DirectSessionControllerOptions) {
    this.#options = options;
    this.#output = options.output;
    this.#inputMode = options.inputMode ?? "text";
    this.#epoch = options.getEpoch();
    const now = options.now ?? (() => performance.now());
    this.#timing = new ConversationTiming(now, () => this.#publish({}));
    this.#state = Object.freeze({
      phase: "idle",
      error: null,
      reply: "",
      question: "",
      sessionId: null,
      configurationRevision: null,
      connected: false,
      microphoneActive: false,
      microphoneStarting: false,
      microphoneStopping: false,
      microphonePreparation: null,
      microphoneDiagnostics: null,
      timing: this.#timing.snapshot(),
    });
    const connectionOptions: DirectSessionOptions<ConversationVoiceClient> = {
      transport: options.transport,
      voiceEventsForDirect: options.voiceEventsForDirect,
      inputMode: this.#inputMode,
      ...(options.modelId !== undefined ? { modelId: options.modelId } : {}),
      ...(options.configurationRevision !== undefined
        ? { configurationRevision: options.configurationRevision }
        : {}),
      ...(options.microphoneSource !== undefined ? { microphoneSource: options.microphoneSource } : {}),
      ...(options.wait !== undefined ? { wait: options.wait } : {}),
    };
    const owner: DirectSessionOwner = {
      signal: this.#abort.signal,
      guard: () => this.#guard(),
      timing: this.#timing,
      created: (sessionId, configurationRevision) =>
        this.#publish({ sessionId, configurationRevision: configurationRevision ?? null }),
      failed: (error) => this.#disconnected(error),
    };
    this.#connection =
      options.createConnection?.(connectionOptions, owner) ??
      new DirectSessionConnection(connectionOptions, owner);
    this.#scheduler = new RecoveryScheduler({
      signal: this.#abort.signal,
      now,
      wait: options.wait ?? abortableWait,
      setTimer: options.setTimer ?? defaultTimer,
      idle: () => this.#idle(),
      guard: () => this.#guard(),
      prepare: () => this.#leaveSession(),
      reconnect: () => this.#reconnect(),
      fail: (code) => this.#fail(code),
    });
  }

  // ---- what the composer reads ----

  get sessionId(): string | null {
    return this.#connection.sessionId;
  }

  get voice(): ConversationVoiceClient | null {
    return this.#connection.voice;
  }

  get outputMode(): OutputMode {
    return this.#connection.outputMode;
  }

  snapshot(): ConversationState {
    return this.#state;
  }

  /** Calls `listener` after every change of the state; answers its remover. */
  subscribe(listener: (state: ConversationState) => void): () => void {
    this.#listeners.add(listener);
    return () => {
      this.#listeners.delete(listener);
    };
  }

  // ---- operations ----

  /** Opens the session (or finds it open); false when the conversation ended or failed. */
  async connect(): Promise<boolean> {
    if (this.#disposed || this.#abort.signal.aborted) {
      return false;
    }
    const recovery = this.#scheduler.current;
    if (recovery !== null) {
      return recovery;
    }
    const connection = this.#connection;
    if (connection.ready && this.#options.getEpoch() === this.#epoch) {
      return true;
    }
    this.#listenToPlayback();
    if (!this.#active && !connection.ready) {
      this.#publish({ phase: "preparing" });
    }
    try {
      await connection.connect(this.#onFrame);
      this.#guard();
      if (connection.outputMode === "voice") {
        this.#prewarm();
        this.#keepWarm();
      }
      this.#publish(this.#active ? { connected: true } : { connected: true, phase: "ready" });
      if (this.#inputMode === "text") {
        this.#scheduler.arm(connection.remainingMs);
      }
      return true;
    } catch (failure) {
      if (!this.#scheduler.running) {
        this.#failWith(failure, preparationCode);
      }
      return false;
    }
  }

  /** Sends a typed question: true once it went out and its answer can be played. False when it
   *  is refused (nothing changes then) or failed (the state tells). */
  async ask(text: string): Promise<boolean> {
    const question = typeof text === "string" ? text.trim() : "";
    const phase = this.#state.phase;
    if (
      this.#inputMode !== "text" ||
      this.#active ||
      !this.#alive() ||
      this.#scheduler.running ||
      phase === "waiting" ||
      phase === "replying" ||
      question.length === 0 ||
      question.length > MAX_QUESTION ||
      hasNul(question)
    ) {
      return false;
    }
    this.#active = true;
    const generation = this.#audioGeneration;
    const undisturbed = () => generation === this.#audioGeneration && !this.#scheduler.running;
    try {
      this.#publish({ phase: "preparing", error: null, reply: "", question });
      this.#timing.begin(this.#connection.ready);
      // Unlocked now, while the user's gesture still counts; a failure waits for the preparation.
      const unlocked = this.#output.unlock().then(
        () => undefined,
        (failure: unknown) => failure ?? codeError("direct_playback_unavailable"),
      );
      if (!(await this.connect())) {
        return false;
      }
      this.#timing.mark("connected");
      let prepared: Promise<void> = Promise.resolve();
      if (this.#connection.outputMode === "voice") {
        prepared = this.#enqueue(async () => {
          const failure = await unlocked;
          if (failure !== undefined) {
            throw failure;
          }
          this.#guard();
          await this.#output.prepare();
          this.#guard();
          this.#timing.mark("prepared");
        }, false);
        // Awaited below; a send that fails first must not leave it unhandled.
        prepared.catch(() => undefined);
      } else {
        this.#timing.mark("prepared");
      }
      if (!undisturbed()) {
        return false;
      }
      this.#publish({ phase: "waiting" });
      const { voice, sessionId } = this.#connection;
      if (voice === null || sessionId === null) {
        throw codeError("voice_events_closed");
      }
      await voice.sendText(sessionId, question, crypto.randomUUID());
      this.#guard();
      this.#timing.mark("sent");
      await prepared;
      this.#guard();
      return generation === this.#audioGeneration;
    } catch (failure) {
      if (undisturbed()) {
        this.#failWith(failure, preparationCode);
      }
      return false;
    } finally {
      this.#active = false;
      this.#scheduler.idle();
    }
  }

  /** Opens the microphone for a spoken turn: true once it records. False when it is refused
   *  (nothing changes then) or failed (the state tells). */
  async beginVoice(): Promise<boolean> {
    if (
      !this.#voiceAdmitted() ||
      this.#state.microphoneActive ||
      NO_VOICE_PHASES.includes(this.#state.phase)
    ) {
      return false;
    }
    return this.#beginVoice(null);
  }

  /** A turn's capture, made now, with the playback's and its own audio unlocked now: WebKit may
   *  hold back the start of an audio context resumed later than the user's gesture, until that
   *  start is no longer wanted. */
  #unlockTurn(): UnlockedTurn {
    const capture = this.#createCapture();
    return { capture, unlocked: Promise.allSettled([this.#output.unlock(), capture.unlock()]) };
  }

  /** The spoken turn from its unlock on; `turn` is one already unlocked by the caller. */
  async #beginVoice(turn: UnlockedTurn | null): Promise<boolean> {
    this.#active = true;
    try {
      this.#publish({
        phase: "preparing",
        error: null,
        reply: "",
        question: "",
        microphoneStarting: true,
        microphonePreparation: "unlocking",
        microphoneDiagnostics: null,
      });
      this.#timing.begin(this.#connection.ready);
      // Both unlocked now, while the user's gesture still counts.
      const { capture, unlocked } = turn ?? this.#unlockTurn();
      const [playback, microphone] = await unlocked;
      if (playback.status === "rejected") {
        throw codeError("direct_audio_unavailable");
      }
      if (microphone.status === "rejected") {
        throw microphone.reason;
      }
      this.#guard();
      this.#publish({ microphonePreparation: "connecting" });
      if (!(await this.connect())) {
        return false;
      }
      this.#timing.mark("connected");
      this.#publish({ microphonePreparation: "avatar" });
      if (this.#connection.outputMode === "voice") {
        // The character is ready before the user speaks (a warm worker at once); an answer would
        // not wait for it, but the turn can.
        try {
          await this.#output.prepare();
          await this.#output.whenStarted?.();
        } catch (failure) {
          throw codeError(playbackCode(failure));
        }
      }
      this.#guard();
      this.#timing.mark("prepared");
      this.#publish({ microphonePreparation: "microphone" });
      await capture.start();
      this.#guard();
      this.#publish({
        phase: "waiting",
        microphoneActive: true,
        microphoneStarting: false,
        microphonePreparation: null,
      });
      return true;
    } catch (failure) {
      this.#failWith(failure, microphoneCode);
      return false;
    } finally {
      this.#active = false;
      if (this.#state.microphoneStarting && !this.#failed) {
        this.#publish({ microphoneStarting: false, microphonePreparation: null });
      }
      this.#scheduler.idle();
    }
  }

  /** Ends the spoken turn: the capture flushed and released, then the service told how many
   *  frames the conversation has sent in all. */
  async stopVoice(): Promise<boolean> {
    const capture = this.#capture;
    if (!this.#voiceAdmitted() || capture === null || !this.#state.microphoneActive) {
      return false;
    }
    this.#active = true;
    this.#stoppingCapture = true;
    try {
      this.#publish({ microphoneActive: false, microphoneStopping: true });
      await capture.stop();
      this.#guard();
      const { voice, sessionId } = this.#connection;
      if (voice === null || sessionId === null) {
        throw codeError("voice_events_closed");
      }
      try {
        await voice.endMic(sessionId, this.#micSequence);
      } catch (failure) {
        // The service heard no end of speech in what it was sent.
        throw codeError(
          failureText(failure) === "voice_events_timeout"
            ? "direct_vad_timeout"
            : voiceEventsCode(failure),
        );
      }
      this.#guard();
      this.#capture = null;
      this.#publish({
        microphoneStopping: false,
        microphoneDiagnostics: capture.diagnostics(),
        ...(this.#state.phase === "waiting" ? { phase: "ready" as const } : {}),
      });
      return true;
    } catch (failure) {
      this.#failWith(failure, stopCode);
      return false;
    } finally {
      this.#active = false;
      this.#stoppingCapture = false;
      this.#scheduler.idle();
    }
  }

  /** Cuts the answer off, tells the provider, and begins a spoken turn. Refused, too, where no
   *  turn could begin after it: in text mode, or with the microphone already open. */
  async interruptAndBeginVoice(): Promise<boolean> {
    if (!this.#voiceAdmitted() || this.#scheduler.running || this.#state.microphoneActive) {
      return false;
    }
    // The new turn's audio is unlocked inside the gesture, ahead of the interrupt's work and the
    // worker start it queues: awaited first, the unlock would come too late to count.
    const turn = this.#unlockTurn();
    this.#active = true;
    try {
      this.#interruptAnswer();
      await this.#audioChain;
      this.#guard();
      const { voice, sessionId } = this.#connection;
      if (voice !== null && sessionId !== null && !(await voice.interrupt(sessionId))) {
        this.#guard();
        throw codeError("direct_provider_error");
      }
      this.#guard();
      this.#publish({ phase: "ready" });
    } catch (failure) {
      this.#failWith(failure, (thrown) => failureText(thrown) ?? INVALID_EVENT);
      this.#releaseCapture(turn.capture);
      return false;
    } finally {
      this.#active = false;
    }
    if (
      !this.#voiceAdmitted() ||
      this.#state.microphoneActive ||
      NO_VOICE_PHASES.includes(this.#state.phase)
    ) {
      this.#releaseCapture(turn.capture);
      return false;
    }
    return this.#beginVoice(turn);
  }

  /** Ends the conversation: the microphone, the playback and the session are released together.
   *  Rejects with "direct_cleanup_unconfirmed" when any of them could not be; a second call
   *  answers the first call's promise. */
  dispose(): Promise<void> {
    this.#disposing ??= this.#dispose();
    return this.#disposing;
  }

  async #dispose(): Promise<void> {
    this.#disposed = true;
    this.#abort.abort();
    const capture = this.#capture;
    this.#capture = null;
    this.#dropPlaybackListeners();
    this.#connection.stopHeartbeat();
    const releases = await Promise.allSettled([
      capture?.dispose(),
      this.#output.stop(),
      this.#connection.close(),
    ]);
    this.#listeners.clear();
    if (releases.some((release) => release.status === "rejected")) {
      throw codeError("direct_cleanup_unconfirmed");
    }
  }

  // ---- state ----

  #publish(changes: Partial<ConversationState>): void {
    this.#state = Object.freeze({ ...this.#state, ...changes, timing: this.#timing.snapshot() });
    const state = this.#state;
    for (const listener of [...this.#listeners]) {
      try {
        listener(state);
      } catch {
        // A listener's fault is its own; the conversation goes on.
      }
    }
  }

  /** Alive: not disposed, not ended, and still under the sign-in it was made for. */
  #alive(): boolean {
    return !this.#disposed && !this.#abort.signal.aborted && this.#options.getEpoch() === this.#epoch;
  }

  #guard(): void {
    if (!this.#alive()) {
      throw codeError(CANCELLED);
    }
  }

  /** Fails with `failure` mapped, unless the conversation has already moved on: then the step was
   *  merely cancelled, whatever it threw, and nothing is shown. */
  #failWith(failure: unknown, map: (failure: unknown) => string): void {
    if (this.#alive() && failureText(failure) !== CANCELLED) {
      this.#fail(map(failure));
    }
  }

  /** The conversation's end by failure: shown once, then everything is released in the
   *  background. */
  #fail(code: string): void {
    if (this.#disposed || this.#failed) {
      return;
    }
    this.#failed = true;
    const capture = this.#capture;
    this.#capture = null;
    this.#publish({
      phase: "failed",
      error: code,
      microphoneActive: false,
      microphoneStarting: false,
      microphoneStopping: false,
      microphonePreparation: null,
      connected: false,
      ...(capture !== null ? { microphoneDiagnostics: capture.diagnostics() } : {}),
    });
    this.#abort.abort();
    const ignore = () => undefined;
    capture?.dispose().catch(ignore);
    this.#connection.stopHeartbeat();
    this.#connection.close().catch(ignore);
    this.#output.stop().catch(ignore);
  }

  // ---- the microphone ----

  /** A voice operation may run: audio mode, alive, and no other operation of the user's. */
  #voiceAdmitted(): boolean {
    return this.#inputMode === "audio" && !this.#active && this.#alive();
  }

  /** Releases a turn's capture that will not record, unless the conversation released it
   *  already (a failure, a recovery or the end takes it). */
  #releaseCapture(capture: ConversationCapture): void {
    if (this.#capture === capture) {
      this.#capture = null;
      capture.dispose().catch(() => undefined);
    }
  }

  /** The capture of a new turn. Its frames are numbered over the whole conversation, not per
   *  turn; its failures end the conversation with the capture's own code, except while the turn
   *  is being stopped, whose failure is reported as a stop's. */
  #createCapture(): ConversationCapture {
    const send: SendFrame = (_turnSequence, pcm16Base64) => {
      const { voice, sessionId } = this.#connection;
      if (voice === null || sessionId === null) {
        return Promise.reject(codeError("voice_events_closed"));
      }
      const sequence = this.#micSequence;
      this.#micSequence += 1;
      return voice.sendMic(sessionId, sequence, pcm16Base64);
    };
    const capture = (this.#options.createCapture ?? defaultCapture)(send, (code) => {
      if (this.#capture === capture && !this.#stoppingCapture) {
        this.#fail(code);
      }
    });
    this.#capture = capture;
    return capture;
  }

  // ---- renewal and recovery ----

  /** Nothing of the user's is under way, so the session can be replaced without cutting into it. */
  #idle(): boolean {
    const { phase, microphoneActive, microphoneStarting } = this.#state;
    return (
      !this.#active &&
      !microphoneActive &&
      !microphoneStarting &&
      this.#responseId === null &&
      this.#playbackEnding === null &&
      phase !== "waiting" &&
      phase !== "replying"
    );
  }

  /** A renewal or recovery begins: whatever the old session was doing is dropped, and an answer
   *  it owed is reported as lost. */
  async #leaveSession(): Promise<void> {
    const pending = this.#state.phase === "waiting" || this.#state.phase === "replying";
    this.#advanceAudio();
    this.#connection.stopHeartbeat();
    this.#publish({
      phase: "recovering",
      connected: false,
      microphoneActive: false,
      microphoneStarting: false,
      microphoneStopping: false,
      microphonePreparation: null,
      error: pending ? "direct_response_interrupted" : null,
    });
    const capture = this.#capture;
    this.#capture = null;
    // Released as far as they can be; the new session does not depend on them.
    await Promise.allSettled([capture?.dispose(), this.#output.stop()]);
    await this.#audioChain;
    this.#pendingAudioSamples = 0;
    this.#interrupted.clear();
  }

  async #reconnect(): Promise<number | null> {
    this.#guard();
    await this.#connection.reconnect(this.#onFrame);
    this.#guard();
    this.#publish({ phase: "ready", connected: true });
    this.#keepWarm();
    return this.#connection.remainingMs;
  }

  // ---- the playback ----

  #listenToPlayback(): void {
    if (this.#playbackListeners !== null || this.#disposed) {
      return;
    }
    this.#playbackListeners = [
      this.#output.onFailure((cause) => this.#fail(playbackCode(cause))),
      this.#output.onTiming((mark) => this.#timing.mark(mark)),
    ];
  }

  #dropPlaybackListeners(): void {
    for (const remove of this.#playbackListeners ?? []) {
      remove();
    }
  }

  /** Queues a warm cycle of the playback, so that the next answer finds the animation worker
   *  started and its motion begins with its first audio: when the conversation becomes ready, and
   *  after each answer ends. The playback keeps one warm cycle at most, and its stop (at the end of
   *  the conversation, on a failure, a recovery or a sign-in change) releases the worker. */
  #keepWarm(): void {
    if (this.#connection.outputMode === "voice") {
      void this.#queueAudio(() => this.#output.prepare());
    }
  }

  // The history is read ahead of the first answer; a failed read fails the conversation unless an
  // interrupt made it moot.
  #prewarm(): void {
    const generation = this.#audioGeneration;
    this.#output.prewarm().catch((failure: unknown) => {
      if (generation === this.#audioGeneration) {
        this.#failWith(failure, playbackCode);
      }
    });
  }

  /** Queues `step` on the audio work chain. It runs only if, at its turn, the conversation is
   *  alive and no interrupt came since it was queued; `current` tells the same later on. The
   *  step's own outcome is returned; with `failsConversation` a failure of a step that is still
   *  current also fails the conversation with the playback's code. The chain goes on either way,
   *  and no longer waits for a step once an interrupt made it moot: the end of an answer that is
   *  playing out would otherwise hold the interrupt back until the whole answer had played. */
  #enqueue(
    step: (current: () => boolean) => Promise<void> | void,
    failsConversation: boolean,
  ): Promise<void> {
    const generation = this.#audioGeneration;
    const { moved } = this.#audioMoved;
    const current = () => this.#alive() && generation === this.#audioGeneration;
    const run = this.#audioChain.then(async () => {
      if (current()) {
        const work = (async () => step(current))();
        // Left behind when the interrupt wins the race; its outcome no longer matters then.
        work.catch(() => undefined);
        await Promise.race([work, moved]);
      }
    });
    this.#audioChain = run.catch((failure: unknown) => {
      if (failsConversation && current()) {
        this.#fail(playbackCode(failure));
      }
    });
    return run;
  }

  /** Queues playback work that fails the conversation when it fails; answers the chain, which
   *  never rejects: the voice client's event loop awaits it, and a rejection there would end the
   *  event stream with a transport code in place of the playback's. */
  #queueAudio(step: (current: () => boolean) => Promise<void> | void): Promise<void> {
    void this.#enqueue(step, true).catch(() => undefined);
    return this.#audioChain;
  }

  /** Cuts off the answer that is arriving or still playing out: its later events are ignored,
   *  its queued audio work becomes inert, and the playback ends its motion with a tail. */
  #interruptAnswer(): void {
    const id = this.#responseId ?? this.#playbackEnding;
    if (id === null) {
      return;
    }
    if (this.#interrupted.size >= MAX_INTERRUPTED) {
      invalidEvent();
    }
    // An answer whose events all came needs no confirmation from the provider.
    if (this.#responseId !== null) {
      this.#interrupted.add(id);
    }
    this.#advanceAudio();
    this.#pendingAudioSamples = 0;
    const output = this.#output;
    void this.#queueAudio(() => (output.interrupt ? output.interrupt() : output.stop()));
    this.#keepWarm();
    this.#publish({ phase: "waiting", reply: "" });
  }

  /** Forgets the current answer and the one playing out; their queued audio work becomes
   *  inert. */
  #advanceAudio(): void {
    this.#playbackEnding = null;
    this.#responseId = null;
    this.#outputItemId = null;
    this.#audioCompleted = false;
    this.#decoder?.fence();
    this.#audioGeneration += 1;
    this.#audioMoved.move();
    this.#audioMoved = moveSignal();
  }

  // ---- the events ----

  /** The decoder of the current session, made anew for each session id. */
  #decoderOf(): AnswerAudioDecoder {
    const sessionId = this.#connection.sessionId;
    if (sessionId === null) {
      invalidEvent();
    }
    if (this.#decoder?.sessionId !== sessionId) {
      this.#decoder = new AnswerAudioDecoder(sessionId);
    }
    return this.#decoder;
  }

  /** The event stream ended. A text conversation recovers from a transient end with a new
   *  session, once an answer still playing out has ended; anything else ends the conversation. */
  #disconnected(error: Error): void {
    if (!this.#alive() || this.#scheduler.running || this.#recoveryHeld) {
      return;
    }
    if (this.#inputMode !== "text" || !isTransient(error)) {
      this.#fail(voiceEventsCode(error));
      return;
    }
    if (this.#playbackEnding !== null && this.#responseId === null) {
      this.#recoveryHeld = true;
      this.#connection.stopHeartbeat();
      this.#publish({ connected: false });
      // The chain ends with that answer's end.
      void this.#audioChain.then(() => {
        this.#recoveryHeld = false;
        if (this.#alive()) {
          void this.#scheduler.recover();
        }
      });
      return;
    }
    void this.#scheduler.recover();
  }

  readonly #onFrame: VoiceEventHandler = (frame, delivery) => {
    if (!this.#alive() || this.#scheduler.running) {
      return undefined;
    }
    if (!isPlainRecord(frame) || typeof frame.type !== "string") {
      return undefined;
    }
    try {
      return this.#handle(frame, delivery);
    } catch (failure) {
      const code = failureText(failure) ?? "";
      this.#fail(HANDLER_CODES.includes(code) ? code : INVALID_EVENT);
      return undefined;
    }
  };

  #handle(frame: VoiceEvent, delivery: AudioTiming | undefined): Promise<void> | undefined {
    const voice = this.#connection.outputMode === "voice";
    switch (frame.type) {
      case "input_audio_buffer.speech_started":
        this.#requireAudioInput();
        this.#interruptAnswer();
        this.#timing.begin(this.#connection.ready);
        this.#publish({ question: "" });
        return undefined;
      case "conversation.item.input_audio_transcription.completed":
        this.#requireAudioInput();
        this.#transcript(frame);
        return undefined;
      case "response.created":
        this.#responseCreated(frame, voice);
        return undefined;
      case "vq.direct.output_item":
        if (!this.#interrupted.has(frame.response_id as string)) {
          this.#decoderOf().itemEvent(frame);
        }
        return undefined;
      case "vq.direct.audio":
        if (!voice) {
          invalidEvent();
        }
        return this.#interrupted.has(frame.response_id as string)
          ? undefined
          : this.#audio(frame, delivery);
      case "response.output_audio.done":
        if (!voice) {
          invalidEvent();
        }
        if (!this.#interrupted.has(frame.response_id as string)) {
          this.#audioDone(frame);
        }
        return undefined;
      case "response.output_audio_transcript.delta":
      case "response.output_text.delta":
        if (!this.#interrupted.has(frame.response_id as string)) {
          this.#delta(frame, voice);
        }
        return undefined;
      case "response.done":
        this.#responseDone(frame, voice);
        return undefined;
      case "error": {
        const code = recordOf(frame.error).code;
        if (code === "upstream_closed") {
          this.#disconnected(codeError("voice_events_closed"));
          return undefined;
        }
        throw codeError(providerCode(code));
      }
      default:
        return undefined;
    }
  }

  #requireAudioInput(): void {
    if (this.#inputMode !== "audio") {
      invalidEvent();
    }
  }

  #transcript(frame: VoiceEvent): void {
    const { item_id: itemId, content_index: contentIndex, transcript } = frame;
    if (
      typeof itemId !== "string" ||
      !ITEM_ID_PATTERN.test(itemId) ||
      contentIndex !== 0 ||
      typeof transcript !== "string" ||
      transcript.trim().length === 0 ||
      transcript.length > MAX_TRANSCRIPT ||
      hasNul(transcript)
    ) {
      invalidEvent();
    }
    this.#publish({ question: transcript.trim() });
  }

  #responseCreated(frame: VoiceEvent, voice: boolean): void {
    const id = recordOf(frame.response).id;
    if (typeof id !== "string" || id.length > MAX_RESPONSE_ID || this.#responseId !== null) {
      invalidEvent();
    }
    this.#decoderOf().begin(id);
    this.#responseId = id;
    this.#outputItemId = null;
    this.#audioCompleted = false;
    if (voice) {
      void this.#queueAudio(() => this.#output.begin(id));
    }
    this.#timing.mark("response");
    this.#publish({ phase: "replying", reply: "" });
  }

  #audio(frame: VoiceEvent, delivery: AudioTiming | undefined): Promise<void> {
    const chunk = this.#decoderOf().decode(frame);
    if (chunk.responseId !== this.#responseId) {
      invalidEvent();
    }
    const count = chunk.samples.length;
    this.#timing.pcm(count, delivery);
    this.#timing.mark("pcm");
    this.#outputItemId = chunk.itemId;
    this.#audioCompleted = false;
    this.#pendingAudioSamples += count;
    if (this.#pendingAudioSamples > MAX_PENDING_SAMPLES) {
      throw codeError("direct_playback_receive_backlog");
    }
    return this.#queueAudio(async (current) => {
      await this.#output.waitForCapacity(count);
      if (current()) {
        await this.#output.accept(chunk);
        this.#pendingAudioSamples -= count;
      }
    });
  }

  #audioDone(frame: VoiceEvent): void {
    const responseId = this.#responseId;
    const itemId = this.#outputItemId;
    if (
      responseId === null ||
      itemId === null ||
      frame.response_id !== responseId ||
      frame.item_id !== itemId
    ) {
      invalidEvent();
    }
    const decoder = this.#decoderOf();
    const declared = decoder.declared();
    decoder.end(responseId, itemId);
    this.#audioCompleted = true;
    if (declared) {
      void this.#queueAudio(() => this.#output.segmentEnd());
    }
  }

  #delta(frame: VoiceEvent, voice: boolean): void {
    if (!voice && frame.type !== "response.output_text.delta") {
      invalidEvent();
    }
    const { delta } = frame;
    if (typeof delta !== "string" || this.#state.reply.length + delta.length > MAX_REPLY) {
      invalidEvent();
    }
    this.#decoderOf().text(frame);
    this.#publish({ reply: this.#state.reply + delta });
  }

  #responseDone(frame: VoiceEvent, voice: boolean): void {
    const response = recordOf(frame.response);
    const id = response.id;
    if (typeof id === "string" && this.#interrupted.delete(id)) {
      return;
    }
    if (
      typeof id !== "string" ||
      id !== this.#responseId ||
      response.status !== "completed" ||
      (voice && !this.#audioCompleted)
    ) {
      invalidEvent();
    }
    this.#decoderOf().complete(id, voice);
    this.#responseId = null;
    this.#outputItemId = null;
    if (!voice) {
      this.#publish({ phase: "ready" });
      this.#scheduler.idle();
      return;
    }
    this.#playbackEnding = id;
    void this.#queueAudio(async (current) => {
      await this.#output.end();
      if (!current() || this.#playbackEnding !== id) {
        return;
      }
      this.#playbackEnding = null;
      // A newer answer may have begun while this one played out; it sets the phase itself.
      if (this.#responseId === null) {
        this.#keepWarm();
        this.#publish({ phase: "ready" });
        this.#scheduler.idle();
      }
    });
  }
}
