// Voice sessions played by the native avatar backend: the page-wide slot that holds the installed
// backend, and the loop that drives a session's voice attachment in place of pulling its events.
import type { RequestKey } from "../auth/ports";
import { failureText } from "../errors";
import type { Visibility } from "../visibility";
import { VoiceEventsError, isVoiceEventsCode, type VoiceEventsCode } from "./codes";

export type BackendPhase = "preparing" | "ready" | "failed" | "closed";

/** What the loop reads of a phase record: a voice attachment's status, or the backend's status
 *  snapshot (which has more members, handed on whole). */
export interface PhaseRecord {
  readonly phase: BackendPhase;
  /** A backend error code, or null. */
  readonly error: string | null;
}

/** The four operations of the avatar backend client that a voice session needs; the client
 *  validates every answer before it resolves. */
export interface NativeVoiceBackend {
  voiceAttach(key: RequestKey): Promise<unknown>;
  voiceStatus(key: RequestKey): Promise<{ readonly status: PhaseRecord }>;
  status(): Promise<PhaseRecord>;
  voiceDetach(key: RequestKey): Promise<unknown>;
}

/** The page-wide place of the installed avatar backend client. */
export class NativeBackendSlot<Backend extends NativeVoiceBackend = NativeVoiceBackend> {
  private backend: Backend | null = null;
  private readonly listeners = new Set<() => void>();

  /** Calls `listener` after every change; answers the function that stops that. */
  subscribe(listener: () => void): () => void {
    const entry = () => listener();
    this.listeners.add(entry);
    return () => {
      this.listeners.delete(entry);
    };
  }

  /** The installed backend, or null. */
  snapshot(): Backend | null {
    return this.backend;
  }

  /** Installs `backend` and tells every listener. The remover clears the slot, and tells the
   *  listeners, only while the slot still holds this backend: a later install stays. */
  install(backend: Backend): () => void {
    this.backend = backend;
    this.notify();
    return () => {
      if (this.backend === backend) {
        this.backend = null;
        this.notify();
      }
    };
  }

  private notify(): void {
    for (const listener of [...this.listeners]) {
      listener();
    }
  }
}

/** The one slot of the page. */
export const NATIVE_BACKEND_SLOT = new NativeBackendSlot();

// The backend's endings that have a voice code of the same ending.
const NATIVE_ENDINGS = new Set([
  "render_failed",
  "inference_failed",
  "audio_failed",
  "provider_failed",
  "heartbeat_failed",
  "connection_failed",
  "permission_denied",
]);

const BACKEND_PREFIX = "avatar_backend_";

/** The voice code of a backend error code: a voice code stays, the backend's endings become the
 *  native ones, a clean-up still pending is an unconfirmed clean-up, anything else (none
 *  included) a native failure. */
export function voiceCodeOfBackend(code: unknown): VoiceEventsCode {
  if (isVoiceEventsCode(code)) {
    return code;
  }
  if (code === "avatar_backend_cleanup_pending") {
    return "voice_events_cleanup_unconfirmed";
  }
  if (typeof code === "string" && code.startsWith(BACKEND_PREFIX)) {
    const ending = code.slice(BACKEND_PREFIX.length);
    if (NATIVE_ENDINGS.has(ending)) {
      return `voice_events_native_${ending}` as VoiceEventsCode;
    }
  }
  return "voice_events_native_failed";
}

// A failure of a backend operation: its stale code is the voice session's, its other codes are
// mapped, and any other failure goes on as it is.
function fromBackendFailure(failure: unknown): unknown {
  const text = failureText(failure);
  if (text === "avatar_backend_stale") {
    return new VoiceEventsError("voice_events_stale");
  }
  return text?.startsWith(BACKEND_PREFIX) === true
    ? new VoiceEventsError(voiceCodeOfBackend(text))
    : failure;
}

function endIfOver(record: PhaseRecord): void {
  if (record.phase === "failed" || record.phase === "closed") {
    throw new VoiceEventsError(voiceCodeOfBackend(record.error));
  }
}

/** Resolves after `ms`; an abort ends the wait at once with "voice_events_cancelled". */
function pause(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    const cancelled = () => reject(new VoiceEventsError("voice_events_cancelled"));
    if (signal.aborted) {
      cancelled();
      return;
    }
    const onAbort = () => {
      clearTimeout(timer);
      cancelled();
    };
    const timer = setTimeout(() => {
      signal.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    signal.addEventListener("abort", onAbort, { once: true });
  });
}

export const READY_POLL_MS = 100;
export const READY_LIMIT_MS = 90_000;
export const STATE_INTERVAL_MS = 100;
export const HIDDEN_STATE_INTERVAL_MS = 1000;

/** The event a backend-played session delivers in place of the service's events. */
export type NativeStateEvent = {
  readonly type: "vq.native.state";
  readonly snapshot: PhaseRecord;
};

export interface NativeLoop {
  readonly slot: NativeBackendSlot;
  /** The voice session's stream key. */
  readonly key: RequestKey;
  readonly signal: AbortSignal;
  /** Throws when the caller aborted or the sign-in moved on. */
  readonly guard: () => void;
  /** Marks the session ready and runs the caller's ready callback. */
  readonly becameReady: () => void;
  readonly deliver: (event: NativeStateEvent) => unknown;
  readonly visibility: () => Visibility;
}

/** Drives the session's voice attachment until it fails: attach, wait for readiness, then report
 *  the backend's state until something ends it. The attachment is detached at the end; a detach
 *  that fails leaves the backend's side unconfirmed. Never resolves. */
export async function runNativeBackendLoop(loop: NativeLoop): Promise<never> {
  const backend = loop.slot.snapshot();
  if (backend === null) {
    throw new VoiceEventsError("voice_events_native_render_failed");
  }
  const { key, signal, guard } = loop;
  let attached = false;
  let failure: unknown;
  try {
    await backend.voiceAttach(key);
    attached = true;
    guard();
    const started = Date.now();
    for (;;) {
      const voice = await backend.voiceStatus(key);
      guard();
      endIfOver(voice.status);
      if (voice.status.phase === "ready") {
        break;
      }
      if (Date.now() - started > READY_LIMIT_MS) {
        throw new VoiceEventsError("voice_events_timeout");
      }
      await pause(READY_POLL_MS, signal);
      guard();
    }
    loop.becameReady();
    for (;;) {
      const voice = await backend.voiceStatus(key);
      guard();
      endIfOver(voice.status);
      const snapshot = await backend.status();
      guard();
      endIfOver(snapshot);
      await loop.deliver({ type: "vq.native.state", snapshot });
      guard();
      const hidden = loop.visibility() === "hidden";
      await pause(hidden ? HIDDEN_STATE_INTERVAL_MS : STATE_INTERVAL_MS, signal);
      guard();
    }
  } catch (caught) {
    failure = fromBackendFailure(caught);
  }
  if (attached) {
    try {
      await backend.voiceDetach(key);
    } catch {
      failure = new VoiceEventsError("voice_events_cleanup_unconfirmed");
    }
  }
  throw failure;
}
