// The service's direct sessions behind the double's `api_request`: the model catalog, the user's
// agent profiles, and the sessions with their create, status, heartbeat and close routes. Each
// create follows a script the test queued (else the default one): the states its create and polls
// answer, its remaining time and revision, its close outcomes, a refusal, or no answer at all.
import { randomUUID } from "node:crypto";
import { catalogJson } from "../model-catalog";
import { API_REQUEST_ID, type ServiceApi, type ServiceRequestLog } from "./service-api";
import { reject, value, type Answer } from "./wire";

export type DirectSessionState = "reserved" | "connecting" | "active" | "closing" | "closed" | "blocked";

/** What a close (and each status poll after it) answers. */
export interface CloseOutcome {
  readonly state: "closing" | "closed" | "blocked";
  readonly gatewaySessionClosed: boolean;
  readonly gatewayQuotaReleased: boolean;
}

export const CONFIRMED_CLOSE: CloseOutcome = {
  state: "closed",
  gatewaySessionClosed: true,
  gatewayQuotaReleased: true,
};

export interface SessionScript {
  /** The state the create answers, then each status poll the next one; the last stays. By
   *  default the session is active at once. */
  readonly states?: readonly DirectSessionState[];
  /** The remaining time every record reports (none by default). */
  readonly remainingMs?: number;
  /** The revision every record reports; by default the one the create asked for, else the
   *  previous session's, else none. */
  readonly configurationRevision?: number;
  /** What the close answers, then each status poll after it; the last stays. By default the
   *  close is confirmed at once. */
  readonly closes?: readonly CloseOutcome[];
  /** An API code the create is refused with; no session is made. */
  readonly refusal?: string;
  /** The create is answered once this settles. */
  readonly held?: Promise<unknown>;
  /** The create is never answered (the session is made, and known by the create's request id). */
  readonly neverAnswers?: boolean;
  /** The id the session's records carry, by default a new one. An earlier session's id makes a
   *  service that answers a create with a session it had already made; the routes then reach the
   *  latest session of that id. */
  readonly sessionId?: string;
}

/** The agent the double's service creates for the reference character. */
export const DOUBLE_AGENT = "agent_5e1d0c0ffee0123456789abcdef01234";

/** One session the double's service made. */
export class DirectSession {
  /** The id its records carry. */
  readonly sessionId: string;
  /** How many records it has answered (the create's included) before its close. */
  answered = 0;
  /** How many close records it has answered. */
  closeAnswers = 0;
  heartbeats = 0;

  constructor(
    readonly agentUserId: string,
    /** The create's body. */
    readonly create: Readonly<Record<string, unknown>>,
    readonly script: SessionScript,
    readonly configurationRevision: number | undefined,
  ) {
    this.sessionId = script.sessionId ?? randomUUID();
  }

  get requestId(): string {
    return this.create.requestId as string;
  }

  /** Whether the page has asked to close it. */
  get closing(): boolean {
    return this.closeAnswers > 0;
  }

  /** The next session record. */
  record(): Record<string, unknown> {
    const states = this.script.states ?? ["active"];
    const state = states[Math.min(this.answered, states.length - 1)]!;
    this.answered += 1;
    const { remainingMs } = this.script;
    return {
      sessionId: this.sessionId,
      modelId: this.create.modelId,
      inputMode: this.create.inputMode,
      outputMode: this.create.outputMode,
      state,
      ...(remainingMs !== undefined ? { remainingMs } : {}),
      ...(this.configurationRevision !== undefined
        ? { configurationRevision: this.configurationRevision }
        : {}),
      ...(state === "active"
        ? {
            connection: {
              eventsUrl: `/api/agents/${this.agentUserId}/direct-sessions/${this.sessionId}/events`,
            },
          }
        : {}),
    };
  }

  /** The next close record, naming the session by `id` as the page did. */
  closeRecord(id: string): Record<string, unknown> {
    const closes = this.script.closes ?? [CONFIRMED_CLOSE];
    const outcome = closes[Math.min(this.closeAnswers, closes.length - 1)]!;
    this.closeAnswers += 1;
    return { sessionId: id, ...outcome };
  }
}

const SERVICE_UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const REALTIME_MODELS = ["gpt-realtime-2.1-mini", "gpt-realtime-2.1", "doubao-realtime"];
const MAX_BODY_INTEGER = Number.MAX_SAFE_INTEGER;

const isRecord = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

function hasKeys(v: Record<string, unknown>, required: string[], optional: string[] = []): boolean {
  const keys = Object.keys(v);
  return (
    required.every((key) => keys.includes(key)) &&
    keys.every((key) => required.includes(key) || optional.includes(key))
  );
}

// The body rules of the native allow-list.
function isProfileCreate(body: unknown): boolean {
  return (
    isRecord(body) &&
    hasKeys(body, ["requestId", "characterId"]) &&
    typeof body.requestId === "string" &&
    API_REQUEST_ID.test(body.requestId) &&
    body.characterId === "ivra"
  );
}

function isSessionCreate(body: unknown): boolean {
  if (
    !isRecord(body) ||
    !hasKeys(
      body,
      ["schemaVersion", "requestId", "modelId", "inputMode", "outputMode"],
      ["previousSessionId", "configurationRevision"],
    )
  ) {
    return false;
  }
  const { previousSessionId: previous, configurationRevision: revision } = body;
  return (
    body.schemaVersion === 1 &&
    typeof body.requestId === "string" &&
    SERVICE_UUID.test(body.requestId) &&
    (!("previousSessionId" in body) || (typeof previous === "string" && SERVICE_UUID.test(previous))) &&
    (!("configurationRevision" in body) ||
      (Number.isInteger(revision) && (revision as number) >= 0 && (revision as number) <= MAX_BODY_INTEGER)) &&
    REALTIME_MODELS.includes(body.modelId as string) &&
    (body.inputMode === "audio" || body.inputMode === "text") &&
    (body.outputMode === "voice" || body.outputMode === "text") &&
    // Speech in, text out is no mode the service runs.
    !(body.inputMode === "audio" && body.outputMode === "text")
  );
}

export class DirectSessions {
  /** What GET "/api/models" answers. */
  catalog: unknown = catalogJson();
  /** While set, GET "/api/models" is answered once it settles. */
  catalogHeld: Promise<unknown> | null = null;
  /** The user's agent profiles; the reference character's is added by its create. */
  readonly profiles: Array<Record<string, unknown>> = [];
  /** Every session made, in order. */
  readonly sessions: DirectSession[] = [];
  private readonly scripts: SessionScript[] = [];

  constructor(readonly api: ServiceApi) {
    api.route("GET", "/api/models", null, async () => {
      await this.catalogHeld;
      return value(this.catalog);
    });
    api.route("GET", "/api/agent-profiles", null, () =>
      value({ schemaVersion: 1, profiles: this.profiles }),
    );
    api.route("POST", "/api/agent-profiles", isProfileCreate, () => value(this.profile()));
    api.route("POST", "/api/agents/{agent}/direct-sessions", isSessionCreate, ({ params, body }) =>
      this.create(params.agent!, body as Record<string, unknown>),
    );
    api.route("GET", "/api/agents/{agent}/direct-sessions/{session}", null, ({ params }) =>
      this.withSession(params, (session, id) =>
        value(session.closing ? session.closeRecord(id) : session.record()),
      ),
    );
    api.route("POST", "/api/agents/{agent}/direct-sessions/{session}/heartbeat", null, ({ params }) =>
      this.withSession(params, (session) => {
        if (session.closing) {
          return reject("api_not_found");
        }
        session.heartbeats += 1;
        return value(null);
      }),
    );
    api.route("POST", "/api/agents/{agent}/direct-sessions/{session}/close", null, ({ params }) =>
      this.withSession(params, (session, id) => value(session.closeRecord(id))),
    );
  }

  /** The script of the next create (queued in order; the default once the queue is empty). */
  next(script: SessionScript): this {
    this.scripts.push(script);
    return this;
  }

  /** The session made `index`-th (0 the first). */
  session(index = 0): DirectSession {
    const session = this.sessions[index];
    if (session === undefined) {
      throw new Error(`native double: ${this.sessions.length} direct sessions were made`);
    }
    return session;
  }

  /** Every request to the routes of this model, in order. */
  get requests(): ServiceRequestLog[] {
    return this.api.requests.filter(
      (r) => r.path === "/api/models" || r.path === "/api/agent-profiles" || r.path.includes("/direct-sessions"),
    );
  }

  // The reference character's profile, created on first asking.
  private profile(): Record<string, unknown> {
    let profile = this.profiles.find((p) => p.characterId === "ivra");
    if (profile === undefined) {
      profile = {
        schemaVersion: 1,
        agentUserId: DOUBLE_AGENT,
        characterId: "ivra",
        displayName: "Nira",
        createdAt: Date.now(),
      };
      this.profiles.push(profile);
    }
    return profile;
  }

  private create(agentUserId: string, body: Record<string, unknown>): Answer | Promise<Answer> {
    if (!this.profiles.some((p) => p.agentUserId === agentUserId)) {
      return reject("api_not_found");
    }
    const script = this.scripts.shift() ?? {};
    if (script.refusal !== undefined) {
      return reject(script.refusal);
    }
    const previous = this.sessions.find((s) => s.sessionId === body.previousSessionId);
    const revision =
      script.configurationRevision ??
      (body.configurationRevision as number | undefined) ??
      previous?.configurationRevision;
    const session = new DirectSession(agentUserId, body, script, revision);
    this.sessions.push(session);
    if (script.neverAnswers === true) {
      return new Promise<Answer>(() => undefined);
    }
    return script.held === undefined ? value(session.record()) : script.held.then(() => value(session.record()));
  }

  // The session the path names, by its id or by its create's request id (the latest made, should
  // two carry the same id); "api_not_found" for another agent's or an unknown one.
  private withSession(
    params: Readonly<Record<string, string>>,
    answer: (session: DirectSession, id: string) => Answer,
  ): Answer {
    const id = params.session!;
    const session = this.sessions.findLast(
      (s) => s.agentUserId === params.agent && (s.sessionId === id || s.requestId === id),
    );
    if (session === undefined) {
      return reject("api_not_found");
    }
    return answer(session, id);
  }
}
