// The direct session of one conversation: prepared step by step (catalog, model, agent, session,
// activation, event stream, heartbeat), each step checked to be still wanted before the next, and
// taken down by a close that the service must confirm. A session whose create never answered is
// still closed, by the request id it was created under.
import { failureText } from "../../clients/errors";
import { AGENT_USER_ID_PATTERN, type RealtimeModelId } from "../../clients/shared-data";
import { VoiceEventsError, toVoiceEventsError } from "../../clients/voice-events/codes";
import type {
  MicrophoneSource,
  VoiceEventHandler,
  VoiceEventsPageClient,
} from "../../clients/voice-events/client";
import { isSupported, selectableConversationModels, validateModelCatalog } from "../model-catalog";
import { abortableWait, type WaitFunction } from "./abortable-wait";
import { resolveAgentUserId, type DirectTransport } from "./agent-lookup";
import { directError, withDirectCode } from "./direct-code";
import {
  directSessionPath,
  isCloseConfirmed,
  validateDirectSessionCloseRecord,
  validateDirectSessionRecord,
  type DirectSessionRecord,
  type InputMode,
  type OutputMode,
  type SessionExpectation,
} from "./records";

/** The preparation steps the owner times. */
export type PreparationStep = "catalog" | "profile" | "gateway" | "socket";

/** The owner's timing recorder: `measure` runs `step`, records how long it took whether it
 *  succeeded or failed, and passes its outcome on. */
export interface PreparationTimer {
  measure<T>(name: PreparationStep, step: () => Promise<T>): Promise<T>;
}

/** What the connection needs of a voice events client. */
export type DirectVoiceClient = Pick<VoiceEventsPageClient, "subscribe" | "nativePlayback">;

export interface DirectSessionOptions<Voice extends DirectVoiceClient> {
  readonly transport: DirectTransport;
  /** The voice events client of the agent's direct sessions with a model. */
  readonly voiceEventsForDirect: (
    agentUserId: string,
    modelId: RealtimeModelId,
    microphoneSource: MicrophoneSource,
  ) => Voice;
  /** The model to talk with; the catalog's default when absent. */
  readonly modelId?: string;
  readonly inputMode?: InputMode;
  /** The character configuration the first session must run with. */
  readonly configurationRevision?: number;
  readonly microphoneSource?: MicrophoneSource;
  readonly wait?: WaitFunction;
}

/** What the conversation that owns the connection gives it. */
export interface DirectSessionOwner {
  /** Aborts every preparation when the owner ends. */
  readonly signal: AbortSignal;
  /** Throws when the owner no longer wants the connection's work (ended, or another sign-in). */
  readonly guard: () => void;
  readonly timing: PreparationTimer;
  /** A session was created: its id and the configuration revision the service reported. */
  readonly created: (sessionId: string, configurationRevision: number | undefined) => void;
  /** A ready connection was lost (its event stream ended, or a heartbeat failed). */
  readonly failed: (error: Error) => void;
}

const ACTIVATION_POLLS = 30;
const ACTIVATION_POLL_MS = 1000;
const CLOSE_POLLS = 30;
const CLOSE_POLL_MS = 500;
const HEARTBEAT_MS = 30_000;

// The create refusals after which no session exists to close.
const NOTHING_CREATED: readonly string[] = [
  "direct_daily_quota",
  "direct_start_rate_limit",
  "direct_identity_concurrency",
];
const ENDED_STATES: readonly string[] = ["closing", "closed", "blocked"];

// The confirmed close waits on a signal of its own that never aborts: a close that has begun is
// seen through, whoever gave up on the conversation.
const NEVER_ABORTED = new AbortController().signal;

/** Awaits `promise`, whatever it settles with. */
async function settled(promise: Promise<unknown> | null): Promise<void> {
  try {
    await promise;
  } catch {
    // Only the settling matters here.
  }
}

/** Monotonic milliseconds: unlike the wall clock, never moved by the user or by time sync. */
const now = () => performance.now();

export class DirectSessionConnection<Voice extends DirectVoiceClient = VoiceEventsPageClient> {
  readonly #options: DirectSessionOptions<Voice>;
  readonly #owner: DirectSessionOwner;
  readonly #wait: WaitFunction;

  #agentUserId: string | null = null;
  #sessionId: string | null = null;
  #voice: Voice | null = null;
  #outputMode: OutputMode = "voice";
  #ready = false;
  #lifetime: { readonly remainingMs: number; readonly received: number } | null = null;
  #attempt: AbortController | null = null;
  #subscription: Promise<void> | null = null;
  #subscriptionCleanupFailed = false;
  #closePending: Promise<void> | null = null;
  #pending: Promise<void> | null = null;
  #heartbeat: (() => void) | null = null;
  #frozenConfigurationRevision: number | undefined;
  #previousSessionId: string | null = null;
  #createIntent: string | null = null;

  constructor(options: DirectSessionOptions<Voice>, owner: DirectSessionOwner) {
    this.#options = options;
    this.#owner = owner;
    this.#wait = options.wait ?? abortableWait;
    this.#frozenConfigurationRevision = options.configurationRevision;
  }

  get sessionId(): string | null {
    return this.#sessionId;
  }

  get voice(): Voice | null {
    return this.#voice;
  }

  get outputMode(): OutputMode {
    return this.#outputMode;
  }

  get ready(): boolean {
    return this.#ready;
  }

  /** What is left of the session's lifetime as the service last reported it, counted down on the
   *  monotonic clock from when that report was asked for; null when it reported none. */
  get remainingMs(): number | null {
    const lifetime = this.#lifetime;
    return lifetime === null
      ? null
      : Math.max(0, lifetime.remainingMs - (now() - lifetime.received));
  }

  /** Prepares the session and follows its events with `onFrame`, resolving once the event stream
   *  is ready; a preparation that runs (or failed and was not replaced) is returned again. */
  connect(onFrame: VoiceEventHandler): Promise<void> {
    try {
      this.#owner.guard();
    } catch (failure) {
      return Promise.reject(failure);
    }
    if (this.#pending !== null) {
      return this.#pending;
    }
    const attempt = new AbortController();
    this.#attempt = attempt;
    const { signal } = this.#owner;
    const onOwnerAbort = () => attempt.abort();
    if (signal.aborted) {
      attempt.abort();
    } else {
      signal.addEventListener("abort", onOwnerAbort);
    }
    const run = this.#prepare(attempt, onFrame).finally(() => {
      signal.removeEventListener("abort", onOwnerAbort);
    });
    this.#pending = run;
    return run;
  }

  /** Stops the heartbeat; the connection no longer counts as ready. */
  stopHeartbeat(): void {
    this.#ready = false;
    const stop = this.#heartbeat;
    this.#heartbeat = null;
    stop?.();
  }

  /** Ends the preparation and the event stream, then closes the session (or the create that never
   *  answered) until the service confirms it. Rejects with "direct_cleanup_unconfirmed" when that
   *  confirmation, or the event stream's own close, could not be had. A second call returns the
   *  first call's promise. */
  close(): Promise<void> {
    if (this.#closePending === null) {
      this.#closePending = this.#close();
    }
    return this.#closePending;
  }

  /** Closes this session and connects a new one that names it as its predecessor. The new one is
   *  created without a configuration revision, yet must answer the one the first session had. */
  async reconnect(onFrame: VoiceEventHandler): Promise<void> {
    const previous = this.#sessionId;
    await this.close();
    this.#owner.guard();
    this.#previousSessionId = previous ?? this.#previousSessionId;
    this.#sessionId = null;
    this.#voice = null;
    this.#pending = null;
    this.#closePending = null;
    this.#lifetime = null;
    this.#createIntent = null;
    return this.connect(onFrame);
  }

  // ---- the preparation ----

  // Throws "direct_cancelled" once the owner or this attempt has moved on: nothing after that
  // touches the connection.
  #checkLive(attempt: AbortController): void {
    this.#owner.guard();
    if (attempt.signal.aborted || this.#attempt !== attempt) {
      throw directError("direct_cancelled");
    }
  }

  async #prepare(attempt: AbortController, onFrame: VoiceEventHandler): Promise<void> {
    const live = () => this.#checkLive(attempt);
    const { transport, inputMode = "text" } = this.#options;
    const { signal } = attempt;
    const { timing } = this.#owner;

    const catalog = await timing.measure("catalog", () =>
      withDirectCode("direct_catalog_unavailable", async () =>
        validateModelCatalog(await transport.request("/api/models", "GET", undefined, signal)),
      ),
    );
    live();

    const wanted = this.#options.modelId ?? catalog.defaultModelId;
    const model = selectableConversationModels(catalog).find((entry) => entry.id === wanted);
    if (model === undefined || !model.selectable || !isSupported(model.capabilities.input[inputMode])) {
      throw directError("direct_audio_unverified");
    }
    const { output } = model.capabilities;
    const outputMode: OutputMode = isSupported(output.audio) ? "voice" : "text";
    if (
      (inputMode === "audio" && outputMode !== "voice") ||
      (outputMode === "text" && !isSupported(output.text))
    ) {
      throw directError("direct_audio_unverified");
    }
    this.#outputMode = outputMode;

    const agentUserId = await timing.measure("profile", () =>
      withDirectCode("direct_profile_unavailable", () =>
        resolveAgentUserId(transport, signal, live),
      ),
    );
    live();
    if (!AGENT_USER_ID_PATTERN.test(agentUserId)) {
      throw directError("direct_invalid_profile");
    }
    this.#agentUserId = agentUserId;

    const expected: SessionExpectation = { agentUserId, modelId: model.id, inputMode, outputMode };
    let { record, received } = await this.#create(attempt, expected);
    live();
    const frozen = this.#frozenConfigurationRevision;
    if (frozen !== undefined && record.configurationRevision !== frozen) {
      throw directError("direct_invalid_session");
    }
    this.#frozenConfigurationRevision = record.configurationRevision;
    const sessionId = record.sessionId;
    this.#sessionId = sessionId;
    this.#createIntent = null;
    this.#owner.created(sessionId, record.configurationRevision);

    // Activation: the service connects the session to its gateway meanwhile.
    const path = directSessionPath(agentUserId, sessionId);
    for (let round = 0; round < ACTIVATION_POLLS && record.state !== "active"; round += 1) {
      if (ENDED_STATES.includes(record.state)) {
        throw directError("direct_session_closed");
      }
      await this.#wait(ACTIVATION_POLL_MS, signal);
      live();
      const asked = now();
      const polled = await withDirectCode("direct_session_unavailable", async () =>
        validateDirectSessionRecord(await transport.request(path, "GET", undefined, signal), expected),
      );
      live();
      if (
        polled.sessionId !== sessionId ||
        polled.configurationRevision !== this.#frozenConfigurationRevision
      ) {
        throw directError("direct_invalid_session");
      }
      record = polled;
      received = asked;
    }
    if (record.state !== "active") {
      throw directError("direct_session_timeout");
    }
    this.#lifetime =
      record.remainingMs === undefined ? null : { remainingMs: record.remainingMs, received };

    const { microphoneSource = "host" } = this.#options;
    const voice = this.#options.voiceEventsForDirect(agentUserId, model.id, microphoneSource);
    this.#voice = voice;
    await timing.measure("socket", () => this.#follow(attempt, voice, sessionId, onFrame));

    if (!voice.nativePlayback) {
      this.#heartbeat = this.#startHeartbeat(attempt, `${path}/heartbeat`);
    }
  }

  // Creates the session; the request id is kept as the create's intent until a record names the
  // session, so that even a create whose answer never came can be closed.
  async #create(
    attempt: AbortController,
    expected: SessionExpectation,
  ): Promise<{ record: DirectSessionRecord; received: number }> {
    const requestId = crypto.randomUUID();
    this.#createIntent = requestId;
    const previousSessionId = this.#previousSessionId;
    const revision = this.#options.configurationRevision;
    const body = {
      schemaVersion: 1,
      requestId,
      modelId: expected.modelId,
      inputMode: expected.inputMode,
      outputMode: expected.outputMode,
      ...(previousSessionId === null && revision !== undefined
        ? { configurationRevision: revision }
        : {}),
      ...(previousSessionId !== null ? { previousSessionId } : {}),
    };
    const path = `/api/agents/${expected.agentUserId}/direct-sessions`;
    const received = now();
    try {
      const record = await this.#owner.timing.measure("gateway", () =>
        withDirectCode("direct_session_unavailable", async () =>
          validateDirectSessionRecord(
            await this.#options.transport.request(path, "POST", body, attempt.signal),
            expected,
          ),
        ),
      );
      return { record, received };
    } catch (failure) {
      // Only these refusals say that no session exists; any other failure may have left one.
      if (NOTHING_CREATED.includes(failureText(failure) ?? "") && this.#createIntent === requestId) {
        this.#createIntent = null;
      }
      throw failure;
    }
  }

  // Subscribes to the session's events; resolves once the stream is ready. The subscription lives
  // on after that, and its end tells a ready connection's owner.
  #follow(
    attempt: AbortController,
    voice: Voice,
    sessionId: string,
    onFrame: VoiceEventHandler,
  ): Promise<void> {
    const { signal } = attempt;
    const current = () => this.#attempt === attempt && !signal.aborted;
    return new Promise<void>((resolve, reject) => {
      if (signal.aborted) {
        reject(directError("direct_cancelled"));
        return;
      }
      const onAbort = () => reject(directError("direct_cancelled"));
      signal.addEventListener("abort", onAbort, { once: true });
      const onReady = () => {
        try {
          this.#checkLive(attempt);
        } catch (failure) {
          reject(failure);
          return;
        }
        this.#ready = true;
        resolve();
      };
      const forward: VoiceEventHandler = (frame, delivery) =>
        current() ? onFrame(frame, delivery) : undefined;
      const ended = (error: Error) => {
        signal.removeEventListener("abort", onAbort);
        reject(error);
        if (this.#ready && current()) {
          this.#owner.failed(error);
        }
      };
      this.#subscription = voice.subscribe(sessionId, forward, signal, onReady).then(
        () => ended(new VoiceEventsError("voice_events_closed")),
        (failure: unknown) => {
          const error = toVoiceEventsError(failure);
          if (error.message === "voice_events_cleanup_unconfirmed") {
            this.#subscriptionCleanupFailed = true;
          }
          ended(error);
        },
      );
    });
  }

  // Every 30 s, unless one is still out, tells the service the session is in use. The answer only
  // has to be a success; a failure loses a ready connection.
  #startHeartbeat(attempt: AbortController, path: string): () => void {
    let inFlight = false;
    const beat = async () => {
      if (inFlight) {
        return;
      }
      inFlight = true;
      try {
        this.#checkLive(attempt);
        await this.#options.transport.request(path, "POST", undefined, attempt.signal);
        this.#checkLive(attempt);
      } catch {
        if (this.#ready && this.#attempt === attempt) {
          this.#owner.failed(new VoiceEventsError("voice_events_closed"));
        }
      } finally {
        inFlight = false;
      }
    };
    const timer = setInterval(() => void beat(), HEARTBEAT_MS);
    return () => clearInterval(timer);
  }

  // ---- the close ----

  async #close(): Promise<void> {
    this.stopHeartbeat();
    this.#attempt?.abort();
    await settled(this.#pending);
    await settled(this.#subscription);
    const id = this.#sessionId ?? this.#createIntent;
    const agentUserId = this.#agentUserId;
    if (agentUserId !== null && id !== null) {
      try {
        await this.#confirmedClose(directSessionPath(agentUserId, id), id);
      } catch {
        throw directError("direct_cleanup_unconfirmed");
      }
    }
    if (this.#subscriptionCleanupFailed) {
      throw directError("direct_cleanup_unconfirmed");
    }
  }

  // Asks the service to close `id`, then polls until the gateway's session is closed and its
  // quota released.
  async #confirmedClose(path: string, id: string): Promise<void> {
    const { transport } = this.#options;
    const closing = await transport.request(`${path}/close`, "POST");
    if (isCloseConfirmed(validateDirectSessionCloseRecord(closing, id))) {
      return;
    }
    for (let poll = 0; poll < CLOSE_POLLS; poll += 1) {
      await this.#wait(CLOSE_POLL_MS, NEVER_ABORTED);
      const polled = await transport.request(path, "GET");
      if (isCloseConfirmed(validateDirectSessionCloseRecord(polled, id))) {
        return;
      }
    }
    throw directError("direct_cleanup_unconfirmed");
  }
}
