// Fakes for the unit tests of the direct session modules: a service behind a fake API transport
// that records every request and answers each route from a script, a voice events client whose
// subscriptions the test drives, and the owner's callbacks.
import { NativeApiError, type ApiCode } from "../clients/errors";
import type { ApiMethod, ServiceRequest } from "../clients/page-services/transport";
import { VoiceEventsError, type VoiceEventsCode } from "../clients/voice-events/codes";
import type { VoiceEventHandler } from "../clients/voice-events/client";
import type { DirectSessionOwner, PreparationStep } from "../conversation/direct-session/connection";
import { directError } from "../conversation/direct-session/direct-code";
import { catalogJson } from "./model-catalog";

export const AGENT = "agent_0123456789abcdef0123456789abcdef";
export const SESSION = "5f0c9a2e-1b3d-4e5f-8a6b-7c8d9e0f1a2b";
export const NEXT_SESSION = "7d444840-9dc0-41a2-9c5e-1f7a58e4b7e1";

export type RouteKind = "models" | "profiles" | "createProfile" | "create" | "status" | "heartbeat" | "close";

export interface RecordedRequest {
  readonly kind: RouteKind;
  readonly path: string;
  readonly method: ApiMethod;
  readonly body: unknown;
  readonly signal: AbortSignal | undefined;
  /** The session id (or create request id) the path names, for session routes. */
  readonly id: string | undefined;
}

/** One scripted answer: a body, an error to reject with, a function of the request, or `NEVER`
 *  (a request that is never answered, though an abort still ends it as the transport does). */
export type ScriptedAnswer = unknown;

export const NEVER = Symbol("never answered");

const ROUTES: ReadonlyArray<readonly [ApiMethod, RegExp, RouteKind]> = [
  ["GET", /^\/api\/models$/, "models"],
  ["GET", /^\/api\/agent-profiles$/, "profiles"],
  ["POST", /^\/api\/agent-profiles$/, "createProfile"],
  ["POST", /^\/api\/agents\/agent_[a-f0-9]{32}\/direct-sessions$/, "create"],
  ["GET", /^\/api\/agents\/agent_[a-f0-9]{32}\/direct-sessions\/([^/]+)$/, "status"],
  ["POST", /^\/api\/agents\/agent_[a-f0-9]{32}\/direct-sessions\/([^/]+)\/heartbeat$/, "heartbeat"],
  ["POST", /^\/api\/agents\/agent_[a-f0-9]{32}\/direct-sessions\/([^/]+)\/close$/, "close"],
];

/** A session record of `sessionId` in `state` (active ones with their events URL). */
export function sessionRecord(
  state: string,
  members: Readonly<Record<string, unknown>> = {},
  sessionId = SESSION,
): Record<string, unknown> {
  return {
    sessionId,
    modelId: "doubao-realtime",
    outputMode: "voice",
    state,
    ...(state === "active"
      ? { connection: { eventsUrl: `/api/agents/${AGENT}/direct-sessions/${sessionId}/events` } }
      : {}),
    ...members,
  };
}

/** A close record of `sessionId`. */
export function closeRecord(
  state: string,
  gatewaySessionClosed: boolean,
  gatewayQuotaReleased: boolean,
  sessionId = SESSION,
): Record<string, unknown> {
  return { sessionId, state, gatewaySessionClosed, gatewayQuotaReleased };
}

export const CLOSED = (request: RecordedRequest) => closeRecord("closed", true, true, request.id);

/** The profile of the reference character's agent. */
export const IVRA_PROFILE = {
  schemaVersion: 1,
  agentUserId: AGENT,
  characterId: "ivra",
  displayName: "Nira",
  createdAt: 1_700_000_000_000,
};

/** The service behind a fake transport. Each route answers from its script: the answers in turn,
 *  the last one again and again. */
export class FakeService {
  readonly requests: RecordedRequest[] = [];
  private readonly scripts = new Map<RouteKind, ScriptedAnswer[]>([
    ["models", [catalogJson()]],
    ["profiles", [{ schemaVersion: 1, profiles: [IVRA_PROFILE] }]],
    ["createProfile", [IVRA_PROFILE]],
    ["create", [sessionRecord("active")]],
    ["status", [sessionRecord("active")]],
    ["heartbeat", [null]],
    ["close", [CLOSED]],
  ]);
  private readonly answered = new Map<RouteKind, number>();

  /** Answers `kind` with `answers` from now on. */
  script(kind: RouteKind, ...answers: ScriptedAnswer[]): this {
    this.scripts.set(kind, answers);
    this.answered.set(kind, 0);
    return this;
  }

  /** The requests of one route. */
  of(kind: RouteKind): RecordedRequest[] {
    return this.requests.filter((request) => request.kind === kind);
  }

  /** The route kinds in the order requested. */
  get kinds(): RouteKind[] {
    return this.requests.map((request) => request.kind);
  }

  readonly request: ServiceRequest = (path, method = "GET", body, signal) => {
    const route = ROUTES.find(([m, pattern]) => m === method && pattern.test(path));
    if (route === undefined) {
      throw new Error(`fake service: no route ${method} ${path}`);
    }
    const [, pattern, kind] = route;
    const recorded: RecordedRequest = { kind, path, method, body, signal, id: pattern.exec(path)?.[1] };
    this.requests.push(recorded);
    if (signal?.aborted === true) {
      return Promise.reject(new NativeApiError("api_cancelled"));
    }
    const answers = this.scripts.get(kind)!;
    const index = this.answered.get(kind) ?? 0;
    this.answered.set(kind, index + 1);
    const answer = answers[Math.min(index, answers.length - 1)];
    return new Promise((resolve, reject) => {
      // As the real transport does, an abort settles the request at once.
      const onAbort = () => reject(new NativeApiError("api_cancelled"));
      signal?.addEventListener("abort", onAbort, { once: true });
      if (answer === NEVER) {
        return;
      }
      Promise.resolve()
        .then(() => (typeof answer === "function" ? answer(recorded) : answer))
        .then((value: unknown) => {
          if (value instanceof Error) {
            throw value;
          }
          return value;
        })
        .then(resolve, reject)
        .finally(() => signal?.removeEventListener("abort", onAbort));
    });
  };

  readonly transport = { request: this.request };
}

/** An answer that refuses with the API code `code`. */
export const refusal = (code: ApiCode) => new NativeApiError(code);

/** One subscription the fake voice client was asked for. */
export interface FakeSubscription {
  readonly key: string;
  readonly onEvent: VoiceEventHandler;
  readonly signal: AbortSignal;
  readonly onReady: (() => void) | undefined;
  /** Ends it with a voice events code. */
  fail(code: VoiceEventsCode): void;
  /** Ends it without an error (the real client never does; a subscription that returns must
   *  still count as ended). */
  endQuietly(): void;
}

/** A voice events client whose subscriptions become ready at once unless told otherwise, end with
 *  "voice_events_cancelled" on their abort, and otherwise end when the test says. */
export class FakeVoiceClient {
  readonly subscriptions: FakeSubscription[] = [];
  /** The keys, models and sources it was made for, by the factory below. */
  readonly made: Array<readonly [string, string, string]> = [];
  nativePlayback = false;
  readyAtOnce = true;

  readonly factory = (agentUserId: string, modelId: string, source: string) => {
    this.made.push([agentUserId, modelId, source]);
    return this;
  };

  subscribe(
    key: string,
    onEvent: VoiceEventHandler,
    signal: AbortSignal,
    onReady?: () => void,
  ): Promise<never> {
    return new Promise<never>((resolve, reject) => {
      const subscription: FakeSubscription = {
        key,
        onEvent,
        signal,
        onReady,
        fail: (code) => reject(new VoiceEventsError(code)),
        endQuietly: () => (resolve as (value?: unknown) => void)(),
      };
      this.subscriptions.push(subscription);
      signal.addEventListener("abort", () => subscription.fail("voice_events_cancelled"), { once: true });
      if (this.readyAtOnce) {
        queueMicrotask(() => onReady?.());
      }
    });
  }

  /** The latest subscription. */
  get last(): FakeSubscription {
    const last = this.subscriptions.at(-1);
    if (last === undefined) {
      throw new Error("fake voice client: nothing was subscribed");
    }
    return last;
  }
}

/** The owner's side: its abort, a guard the test can turn, and what it was told. */
export function fakeOwner() {
  const controller = new AbortController();
  const measured: PreparationStep[] = [];
  const created: Array<readonly [string, number | undefined]> = [];
  const failed: string[] = [];
  let moved = false;
  const owner: DirectSessionOwner = {
    signal: controller.signal,
    guard: () => {
      if (moved) {
        throw directError("direct_cancelled");
      }
    },
    timing: {
      measure: (name, step) => {
        measured.push(name);
        return step();
      },
    },
    created: (sessionId, revision) => created.push([sessionId, revision]),
    failed: (error) => failed.push(error.message),
  };
  return {
    owner,
    controller,
    measured,
    created,
    failed,
    /** Makes the guard throw from now on, as after a sign-in change. */
    moveOn: () => {
      moved = true;
    },
  };
}
