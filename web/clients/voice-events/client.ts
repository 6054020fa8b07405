// The voice events page client: opens a voice session on the native side and pulls its events one
// long-poll at a time, uplinks microphone frames and typed turns, ends microphone turns and
// interrupts answers. Every command names the sign-in epoch the session started in; a session the
// native avatar backend plays is followed through the backend's state instead of its events.
import type { RequestKey } from "../auth/ports";
import type { Invoke } from "../bridge";
import type { ServiceRequest } from "../page-services/transport";
import { RealtimeStream, type StreamFamily } from "../realtime-stream";
import { UUID_PATTERN, hasNul, isPlainRecord, isSafeIntegerIn, matches, utf8Length } from "../validate";
import { documentVisibility, type Visibility } from "../visibility";
import { VoiceEventsError, toVoiceEventsError } from "./codes";
import { NATIVE_BACKEND_SLOT, runNativeBackendLoop, type NativeBackendSlot } from "./native-backend";
import {
  MAX_MIC_FRAMES,
  MIC_FRAME_SAMPLES,
  isDirectDescriptor,
  isMicFrame,
  validateDescriptor,
  validateTiming,
  type AudioTiming,
  type VoiceSessionDescriptor,
} from "./records";

export type MicrophoneSource = "host" | "tessary";

/** A service event of the session (a JSON record), or the backend's state in native playback. */
export type VoiceEvent = Readonly<Record<string, unknown>>;

/** Awaited for each event; answer audio events come with their validated timing. */
export type VoiceEventHandler = (event: VoiceEvent, timing?: AudioTiming) => unknown;

export interface VoiceEventsClientOptions {
  readonly invoke: Invoke;
  /** The page's current auth epoch. */
  readonly getEpoch: () => number;
  /** Whether the user is signed in now. */
  readonly authenticated: () => boolean;
  /** The service API transport's request (meeting interruptions go through it). */
  readonly request: ServiceRequest;
  /** A session key's descriptor; anything that is not one refuses the key. */
  readonly resolve: (key: string) => unknown;
  readonly microphoneSource?: MicrophoneSource;
  /** Whether the native avatar backend plays direct sessions. */
  readonly nativeBackend?: boolean;
  /** Where the backend is installed; the page's one slot unless a test brings its own. */
  readonly slot?: NativeBackendSlot;
  /** The document's visibility, which slows the backend's state events while hidden. */
  readonly visibility?: () => Visibility;
}

// The session of one key while its subscription runs.
interface LiveEntry {
  readonly key: RequestKey;
  readonly direct: boolean;
  ready: boolean;
  /** Settles true when the session became ready, false when the subscription ended. */
  readonly readiness: Promise<boolean>;
  readonly settle: (ready: boolean) => void;
}

function liveEntry(key: RequestKey, direct: boolean): LiveEntry {
  let settle!: (ready: boolean) => void;
  const readiness = new Promise<boolean>((resolve) => {
    settle = resolve;
  });
  return { key, direct, ready: false, readiness, settle };
}

const voiceError = (code: ConstructorParameters<typeof VoiceEventsError>[0]) =>
  new VoiceEventsError(code);

const VOICE_STREAM: StreamFamily = {
  closeCommand: "voice_events_close",
  cancelled: () => voiceError("voice_events_cancelled"),
  stale: () => voiceError("voice_events_stale"),
};

const MAX_TURN_UNITS = 1024;
const MAX_TURN_BYTES = 4096;
const ONLY_WHITE_SPACE = /^\p{White_Space}*$/u;

function isTurnText(text: unknown): text is string {
  return (
    typeof text === "string" &&
    text.length >= 1 &&
    text.length <= MAX_TURN_UNITS &&
    utf8Length(text) <= MAX_TURN_BYTES &&
    !ONLY_WHITE_SPACE.test(text) &&
    !hasNul(text)
  );
}

const AUDIO_EVENT = "vq.direct.audio";

/** The event of a `voice_events_next` reply (null when it brought none), or a throw of
 *  "voice_events_invalid_frame". */
function nextEvent(
  stream: RealtimeStream,
  reply: unknown,
): { readonly event: VoiceEvent; readonly timing: AudioTiming | undefined } | null {
  if (!stream.isEcho(reply, ["frame"], ["timing"])) {
    throw voiceError("voice_events_invalid_frame");
  }
  const { frame } = reply;
  const timed = Object.hasOwn(reply, "timing");
  if (frame === null && !timed) {
    return null;
  }
  if (!isPlainRecord(frame)) {
    throw voiceError("voice_events_invalid_frame");
  }
  if (!timed) {
    return { event: frame, timing: undefined };
  }
  const timing = frame.type === AUDIO_EVENT ? validateTiming(reply.timing) : undefined;
  if (timing === undefined) {
    throw voiceError("voice_events_invalid_frame");
  }
  return { event: frame, timing };
}

export class VoiceEventsPageClient {
  /** Whether the native avatar backend plays this client's direct sessions. */
  readonly nativePlayback: boolean;
  private readonly microphoneSource: MicrophoneSource;
  private readonly slot: NativeBackendSlot;
  private readonly visibility: () => Visibility;
  private readonly live = new Map<string, LiveEntry>();

  constructor(private readonly options: VoiceEventsClientOptions) {
    this.nativePlayback = options.nativeBackend === true;
    this.microphoneSource = options.microphoneSource ?? "host";
    this.slot = options.slot ?? NATIVE_BACKEND_SLOT;
    this.visibility = options.visibility ?? documentVisibility;
  }

  /** Follows the session of `key` until it ends; it only ever ends by failing, the caller's abort
   *  with "voice_events_cancelled". */
  async subscribe(
    key: string,
    onEvent: VoiceEventHandler,
    signal: AbortSignal,
    onReady?: () => void,
  ): Promise<never> {
    if (
      typeof onEvent !== "function" ||
      !(signal instanceof AbortSignal) ||
      (onReady !== undefined && typeof onReady !== "function")
    ) {
      throw voiceError("voice_events_rejected");
    }
    const descriptor = this.descriptorOf(key);
    if (descriptor === undefined) {
      throw voiceError("voice_events_rejected");
    }
    if (!this.options.authenticated()) {
      throw voiceError("voice_events_not_authenticated");
    }
    if (this.live.has(key)) {
      throw voiceError("voice_events_rejected");
    }
    const stream = new RealtimeStream(this.options, VOICE_STREAM, signal);
    const entry = liveEntry(stream.key, isDirectDescriptor(descriptor));
    this.live.set(key, entry);
    let failure: unknown;
    try {
      await this.follow(stream, descriptor, entry, onEvent, signal, onReady);
    } catch (caught) {
      failure = caught;
    }
    entry.settle(false);
    if (this.live.get(key) === entry) {
      this.live.delete(key);
    }
    const unclosed = await stream.end();
    throw unclosed === undefined
      ? toVoiceEventsError(failure)
      : voiceError("voice_events_cleanup_unconfirmed");
  }

  /** Sends a typed turn on the direct session `key`. */
  async sendText(key: string, text: string, turnId: string): Promise<void> {
    const entry = this.directEntry(key, isTurnText(text) && matches(turnId, UUID_PATTERN));
    this.requireSignedIn();
    await this.send(key, entry, "voice_events_text", (stream) => ({
      schemaVersion: 1,
      ...stream,
      turnId,
      text,
    }));
  }

  /** Sends microphone frame `sequence` of the direct session `key`. */
  async sendMic(key: string, sequence: number, pcm16Base64: string): Promise<void> {
    const entry = this.directEntry(key, isMicFrame(sequence, pcm16Base64));
    this.requireSignedIn();
    await this.send(key, entry, "voice_events_mic", (stream) => ({
      schemaVersion: 1,
      ...stream,
      sequence,
      sampleOffset: sequence * MIC_FRAME_SAMPLES,
      pcm16Base64,
    }));
  }

  /** Ends the microphone turn of the direct session `key` after `frames` frames. A device
   *  microphone's turns end on the device, so such a client refuses. */
  async endMic(key: string, frames: number): Promise<void> {
    if (!isSafeIntegerIn(frames, 1, MAX_MIC_FRAMES) || this.microphoneSource === "tessary") {
      throw voiceError("voice_events_rejected");
    }
    const entry = this.live.get(key);
    if (entry?.direct !== true) {
      throw voiceError("voice_events_closed");
    }
    await this.send(key, entry, "voice_events_mic_end", (stream) => ({
      schemaVersion: 1,
      ...stream,
      sequence: frames,
    }));
  }

  /** Interrupts the answer of the session `key`: true when the interruption was delivered and the
   *  sign-in is unchanged, false otherwise. Never rejects. */
  async interrupt(key: string): Promise<boolean> {
    try {
      const descriptor = this.descriptorOf(key);
      if (descriptor === undefined || !this.options.authenticated()) {
        return false;
      }
      if (!isDirectDescriptor(descriptor)) {
        const { meetingNumber, agentUserId } = descriptor;
        await this.options.request(
          `/api/meetings/${meetingNumber}/agents/${agentUserId}/session-interrupt`,
          "POST",
        );
        return true;
      }
      const entry = this.live.get(key);
      if (entry?.direct !== true || !entry.ready || !this.isCurrent(entry)) {
        return false;
      }
      await this.options.invoke("voice_events_interrupt", { request: entry.key });
      return this.isCurrent(entry);
    } catch {
      return false;
    }
  }

  // ---- the subscription ----

  private async follow(
    stream: RealtimeStream,
    descriptor: VoiceSessionDescriptor,
    entry: LiveEntry,
    onEvent: VoiceEventHandler,
    signal: AbortSignal,
    onReady: (() => void) | undefined,
  ): Promise<never> {
    const opened = await stream.open("voice_events_open", this.openRecord(stream.key, descriptor));
    if (!stream.isEcho(opened)) {
      throw voiceError("voice_events_invalid_frame");
    }
    if (!stream.isEcho(await stream.command("voice_events_ready", stream.key))) {
      throw voiceError("voice_events_invalid_frame");
    }
    const becameReady = () => {
      entry.ready = true;
      entry.settle(true);
      onReady?.();
    };
    if (entry.direct && this.nativePlayback) {
      return runNativeBackendLoop({
        slot: this.slot,
        key: stream.key,
        signal,
        guard: () => stream.guard(),
        becameReady,
        deliver: (event) => onEvent(event),
        visibility: this.visibility,
      });
    }
    becameReady();
    for (;;) {
      // The native side holds each pull up to a second, so an empty answer is asked again at once.
      const next = nextEvent(stream, await stream.command("voice_events_next", stream.key));
      if (next !== null) {
        await (next.timing === undefined ? onEvent(next.event) : onEvent(next.event, next.timing));
      }
    }
  }

  private openRecord(key: RequestKey, descriptor: VoiceSessionDescriptor): Record<string, unknown> {
    const session = isDirectDescriptor(descriptor)
      ? {
          sessionId: descriptor.sessionId,
          modelId: descriptor.modelId,
          microphoneSource: this.microphoneSource,
        }
      : { meetingNumber: descriptor.meetingNumber };
    return {
      schemaVersion: 1,
      requestId: key.requestId,
      authEpoch: key.authEpoch,
      ...session,
      agentUserId: descriptor.agentUserId,
    };
  }

  // ---- sending ----

  private descriptorOf(key: unknown): VoiceSessionDescriptor | undefined {
    if (typeof key !== "string") {
      return undefined;
    }
    try {
      return validateDescriptor(this.options.resolve(key));
    } catch {
      return undefined;
    }
  }

  // The live direct entry of a key that resolves to its own direct session, when the arguments
  // are valid; else "voice_events_rejected".
  private directEntry(key: string, argumentsValid: boolean): LiveEntry {
    const descriptor = this.descriptorOf(key);
    const entry = this.live.get(key);
    if (
      !argumentsValid ||
      descriptor === undefined ||
      !isDirectDescriptor(descriptor) ||
      descriptor.sessionId !== key ||
      entry?.direct !== true
    ) {
      throw voiceError("voice_events_rejected");
    }
    return entry;
  }

  private requireSignedIn(): void {
    if (!this.options.authenticated()) {
      throw voiceError("voice_events_not_authenticated");
    }
  }

  private isCurrent(entry: LiveEntry): boolean {
    return this.options.getEpoch() === entry.key.authEpoch && this.options.authenticated();
  }

  // Waits for the session to be ready, then sends one command under its stream key, with the
  // sign-in checked before and after.
  private async send(
    key: string,
    entry: LiveEntry,
    command: string,
    record: (stream: RequestKey) => Readonly<Record<string, unknown>>,
  ): Promise<void> {
    if (!(await entry.readiness) || this.live.get(key) !== entry) {
      throw voiceError("voice_events_closed");
    }
    const checkCurrent = () => {
      if (!this.isCurrent(entry)) {
        throw voiceError("voice_events_stale");
      }
    };
    checkCurrent();
    try {
      await this.options.invoke(command, {
        request: record({ requestId: entry.key.requestId, authEpoch: entry.key.authEpoch }),
      });
    } catch (failure) {
      checkCurrent();
      throw toVoiceEventsError(failure);
    }
    checkCurrent();
  }
}
