// The direct session connection against a fake service and a fake voice events client, on fake
// timers: the preparation's steps and their failures, the activation polls, the event stream, the
// heartbeat, the remaining lifetime, the confirmed close and the reconnect.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AudioTiming } from "../../clients/voice-events/records";
import {
  AGENT,
  CLOSED,
  FakeService,
  FakeVoiceClient,
  NEVER,
  NEXT_SESSION,
  SESSION,
  closeRecord,
  fakeOwner,
  refusal,
  sessionRecord,
  type RecordedRequest,
} from "../../test-support/direct-session-fakes";
import { catalogJson } from "../../test-support/model-catalog";
import { DirectSessionConnection, type DirectSessionOptions } from "./connection";

const SESSION_PATH = `/api/agents/${AGENT}/direct-sessions/${SESSION}`;
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

type Options = Partial<DirectSessionOptions<FakeVoiceClient>>;

function setup(options: Options = {}) {
  const service = new FakeService();
  const voice = new FakeVoiceClient();
  const owner = fakeOwner();
  const connection = new DirectSessionConnection(
    { transport: service.transport, voiceEventsForDirect: voice.factory, ...options },
    owner.owner,
  );
  const frames: Array<readonly [unknown, AudioTiming | undefined]> = [];
  const onFrame = (frame: unknown, timing?: AudioTiming) => void frames.push([frame, timing]);
  return { service, voice, connection, frames, onFrame, ...owner };
}

/** How a promise settled so far: undefined while pending, "ok", or the error's message. */
function track(promise: Promise<unknown>): { readonly outcome: string | undefined } {
  const state: { outcome: string | undefined } = { outcome: undefined };
  promise.then(
    () => (state.outcome = "ok"),
    (error: Error) => (state.outcome = error.message),
  );
  return state;
}

const advance = (ms: number) => vi.advanceTimersByTimeAsync(ms);
const flush = () => advance(0);

/** The body of the create request, parsed back as the service would read it. */
const createBody = (service: FakeService, index = 0) => service.of("create")[index]!.body as Record<string, unknown>;

/** Checks the body of a text conversation's create with doubao-realtime: exactly these members
 *  and `members`, with a version-4 request id. */
function expectCreate(body: Record<string, unknown>, members: Record<string, unknown>) {
  expect(body).toEqual({
    schemaVersion: 1,
    requestId: body.requestId,
    modelId: "doubao-realtime",
    inputMode: "text",
    outputMode: "voice",
    ...members,
  });
  expect(body.requestId).toMatch(UUID_V4);
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("connect", () => {
  it("creates, waits for activation, follows the events and then starts the heartbeat", async () => {
    const t = setup({ configurationRevision: 3 });
    t.service.script("create", sessionRecord("reserved", { configurationRevision: 3, remainingMs: 3_900_000 }));
    t.service.script(
      "status",
      sessionRecord("connecting", { configurationRevision: 3 }),
      sessionRecord("active", { configurationRevision: 3, remainingMs: 3_800_000 }),
    );
    const connecting = t.connection.connect(t.onFrame);
    const connected = track(connecting);
    expect(t.connection.connect(t.onFrame)).toBe(connecting);
    await flush();
    expect(t.service.kinds).toEqual(["models", "profiles", "create"]);
    expect(t.created).toEqual([[SESSION, 3]]);

    await advance(999);
    expect(t.service.of("status")).toHaveLength(0);
    await advance(1);
    expect(t.service.of("status").map((r) => [r.path, r.method, r.body])).toEqual([[SESSION_PATH, "GET", undefined]]);
    await advance(1000);
    expect(connected.outcome).toBe("ok");
    expect(t.service.of("status")).toHaveLength(2);

    expectCreate(createBody(t.service), { configurationRevision: 3 });
    expect(t.service.of("create")[0]!.path).toBe(`/api/agents/${AGENT}/direct-sessions`);
    expect(t.measured).toEqual(["catalog", "profile", "gateway", "socket"]);
    expect(t.voice.made).toEqual([[AGENT, "doubao-realtime", "host"]]);
    expect(t.voice.last.key).toBe(SESSION);
    expect([t.connection.ready, t.connection.sessionId, t.connection.outputMode, t.connection.voice]).toEqual([true, SESSION, "voice", t.voice]);
    expect(t.connection.remainingMs).toBe(3_800_000);

    const timing = { arrivalGapMs: null, queueMs: 3 };
    await t.voice.last.onEvent({ type: "vq.direct.audio" }, timing);
    expect(t.frames).toEqual([[{ type: "vq.direct.audio" }, timing]]);

    await t.connection.close();
    expect(t.service.of("close").map((r) => [r.path, r.body, r.signal])).toEqual([[`${SESSION_PATH}/close`, undefined, undefined]]);
    expect(t.voice.last.signal.aborted).toBe(true);
    // Events of the closed attempt reach nobody.
    await t.voice.last.onEvent({ type: "late" });
    expect(t.frames).toHaveLength(1);
    expect(t.failed).toEqual([]);
  });

  const modelChoices: ReadonlyArray<
    readonly [string, (catalog: Record<string, any>) => void, Options, string]
  > = [
    ["the catalog's default", () => undefined, {}, "voice"],
    ["a model answering in text only", (c) => (c.models[1].capabilities.output.audio = "unsupported"), { modelId: "gpt-realtime-2.1" }, "text"],
    ["a model the catalog lacks", () => undefined, { modelId: "gpt-realtime-3" }, "direct_audio_unverified"],
    ["a model not yet available", (c) => (c.models[1].availability = "contract_pending"), { modelId: "gpt-realtime-2.1" }, "direct_audio_unverified"],
    ["a model of another provider", (c) => (c.models[0].providerId = "local"), {}, "direct_audio_unverified"],
    [
      "a model that hears speech and answers only in text",
      (c) => {
        Object.assign(c.models[1].capabilities.input, { text: "unsupported", audio: "supported" });
        Object.assign(c.models[1].capabilities.output, { text: "supported", audio: "unsupported" });
      },
      { modelId: "gpt-realtime-2.1", inputMode: "audio" },
      "direct_audio_unverified",
    ],
    ["speech to a model whose audio input is unverified", (c) => (c.models[0].capabilities.input.audio = "unverified"), { inputMode: "audio" }, "direct_audio_unverified"],
    ["speech to a model answering in text only", (c) => (c.models[0].capabilities.output.audio = "unsupported"), { inputMode: "audio" }, "direct_audio_unverified"],
  ];
  it.each(modelChoices)("with %s", async (_, change, options, expected) => {
    const t = setup(options);
    const catalog = catalogJson();
    change(catalog);
    t.service.script("models", catalog);
    t.service.script("create", (r: RecordedRequest) => {
      const { modelId, inputMode, outputMode } = r.body as Record<string, string>;
      return { ...sessionRecord("active"), modelId, inputMode, outputMode };
    });
    const connected = track(t.connection.connect(t.onFrame));
    await flush();
    if (expected.startsWith("direct_")) {
      expect(connected.outcome).toBe(expected);
      expect(t.service.kinds).toEqual(["models"]);
      return;
    }
    expect(connected.outcome).toBe("ok");
    expect(createBody(t.service)).toMatchObject({ modelId: options.modelId ?? "doubao-realtime", inputMode: options.inputMode ?? "text", outputMode: expected });
    expect(t.connection.outputMode).toBe(expected);
  });

  it.each([
    ["models", refusal("api_timeout"), "direct_catalog_unavailable"],
    ["models", { defaultModelId: "doubao-realtime", models: [] }, "direct_catalog_unavailable"],
    ["profiles", refusal("api_request_failed"), "direct_profile_unavailable"],
    ["profiles", { schemaVersion: 1, profiles: "none" }, "direct_profile_unavailable"],
    ["profiles", refusal("api_not_found"), "api_not_found"],
  ] as const)("fails when %s answers %j", async (kind, answer, code) => {
    const t = setup();
    t.service.script(kind, answer);
    const connected = track(t.connection.connect(t.onFrame));
    await flush();
    expect(connected.outcome).toBe(code);
    expect(t.service.of("create")).toEqual([]);
  });

  it.each([
    ["echoes the spoken mode", "active", "audio", "ok"],
    ["runs it with typing", "active", "text", "direct_invalid_session"],
    ["reports typing while it activates", "reserved", "text", "direct_invalid_session"],
  ] as const)("takes a spoken session whose service %s: %s", async (_, created, polled, outcome) => {
    const t = setup({ inputMode: "audio" });
    t.service.script("create", sessionRecord(created, { inputMode: created === "active" ? polled : "audio" }));
    t.service.script("status", sessionRecord("active", { inputMode: polled }));
    const connected = track(t.connection.connect(t.onFrame));
    await advance(1000);
    expect(connected.outcome).toBe(outcome);
    expect(createBody(t.service).inputMode).toBe("audio");
  });

  it("polls a reserved session once a second, 30 times, then gives up", async () => {
    const t = setup();
    t.service.script("create", sessionRecord("reserved"));
    t.service.script("status", sessionRecord("reserved"));
    const connected = track(t.connection.connect(t.onFrame));
    await advance(29_999);
    expect(t.service.of("status")).toHaveLength(29);
    expect(connected.outcome).toBeUndefined();
    await advance(1);
    expect(connected.outcome).toBe("direct_session_timeout");
    expect(t.service.of("status")).toHaveLength(30);
    await advance(10_000);
    expect(t.service.of("status")).toHaveLength(30);
    expect(t.voice.subscriptions).toEqual([]);
  });

  it.each([
    ["blocked", sessionRecord("blocked", { configurationRevision: 3 }), "direct_session_closed"],
    ["closing", sessionRecord("closing", { configurationRevision: 3 }), "direct_session_closed"],
    ["another revision", sessionRecord("connecting", { configurationRevision: 4 }), "direct_invalid_session"],
    ["no revision", sessionRecord("active"), "direct_invalid_session"],
    ["another session", sessionRecord("connecting", { configurationRevision: 3 }, NEXT_SESSION), "direct_invalid_session"],
    ["a seventh state", sessionRecord("paused", { configurationRevision: 3 }), "direct_invalid_session"],
    ["a refusal", refusal("api_timeout"), "direct_session_unavailable"],
  ])("fails at the first poll that answers %s", async (_, answer, code) => {
    const t = setup({ configurationRevision: 3 });
    t.service.script("create", sessionRecord("reserved", { configurationRevision: 3 }));
    t.service.script("status", answer);
    const connected = track(t.connection.connect(t.onFrame));
    await advance(1000);
    expect(connected.outcome).toBe(code);
    expect(t.service.of("status")).toHaveLength(1);
    expect(t.voice.subscriptions).toEqual([]);
  });

  it.each([
    ["a closed session", sessionRecord("closed", { configurationRevision: 3 }), "direct_session_closed"],
    ["another revision than asked for", sessionRecord("active", { configurationRevision: 2 }), "direct_invalid_session"],
    ["a record for another model", { ...sessionRecord("active", { configurationRevision: 3 }), modelId: "gpt-realtime-2.1" }, "direct_invalid_session"],
  ])("fails when the create answers %s, and still closes what it created", async (_, answer, code) => {
    const t = setup({ configurationRevision: 3 });
    t.service.script("create", answer);
    const connected = track(t.connection.connect(t.onFrame));
    await flush();
    expect(connected.outcome).toBe(code);
    expect(t.service.of("status")).toEqual([]);
    await t.connection.close();
    expect(t.service.of("close")).toHaveLength(1);
  });

  it.each([
    ["an owner abort", (t: ReturnType<typeof setup>) => t.controller.abort()],
    ["a sign-in change", (t: ReturnType<typeof setup>) => t.moveOn()],
  ])("stops during the activation wait on %s and changes nothing more", async (_, stop) => {
    const t = setup();
    t.service.script("create", sessionRecord("reserved", { remainingMs: 5000 }));
    const connected = track(t.connection.connect(t.onFrame));
    await flush();
    stop(t);
    await advance(5000);
    expect(connected.outcome).toBe("direct_cancelled");
    expect(t.service.of("status")).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
    expect([t.connection.sessionId, t.connection.ready, t.connection.voice, t.connection.remainingMs]).toEqual([SESSION, false, null, null]);
    expect(t.voice.subscriptions).toEqual([]);
  });

  it("reports the stream's end to a ready owner, and a failed subscription before ready to connect", async () => {
    const t = setup();
    t.voice.readyAtOnce = false;
    const first = track(t.connection.connect(t.onFrame));
    await flush();
    t.voice.last.fail("voice_events_socket_timeout");
    await flush();
    expect(first.outcome).toBe("voice_events_socket_timeout");
    expect(t.failed).toEqual([]);

    for (const [end, code] of [
      [(s: typeof t.voice.last) => s.endQuietly(), "voice_events_closed"],
      [(s: typeof t.voice.last) => s.fail("voice_events_dns_failed"), "voice_events_dns_failed"],
    ] as const) {
      const r = setup();
      await r.connection.connect(r.onFrame);
      end(r.voice.last);
      await flush();
      expect(r.failed).toEqual([code]);
      expect(r.connection.ready).toBe(true);
      await expect(r.connection.close()).resolves.toBeUndefined();
    }
  });

  it("fails the close when the stream's own close went unconfirmed, after closing the session", async () => {
    const t = setup();
    await t.connection.connect(t.onFrame);
    t.voice.last.fail("voice_events_cleanup_unconfirmed");
    await flush();
    expect(t.failed).toEqual(["voice_events_cleanup_unconfirmed"]);
    await expect(t.connection.close()).rejects.toThrow("direct_cleanup_unconfirmed");
    expect(t.service.of("close")).toHaveLength(1);
  });
});

describe("the lifetime and the heartbeat", () => {
  it("counts the remaining time down from when the answering request was sent, never below 0", async () => {
    const t = setup();
    t.service.script("create", () => new Promise((resolve) => setTimeout(() => resolve(sessionRecord("active", { remainingMs: 900_000 })), 5000)));
    const connected = track(t.connection.connect(t.onFrame));
    await flush();
    expect(t.connection.remainingMs).toBeNull();
    await advance(5000);
    expect(connected.outcome).toBe("ok");
    expect(t.connection.remainingMs).toBe(895_000);
    await advance(100_000);
    expect(t.connection.remainingMs).toBe(795_000);
    await advance(800_000);
    expect(t.connection.remainingMs).toBe(0);

    // From a poll: the one that reported it, not the create.
    const polled = setup();
    const later = (ms: number, body: unknown) => () => new Promise((resolve) => setTimeout(() => resolve(body), ms));
    polled.service.script("create", later(2000, sessionRecord("reserved", { remainingMs: 900_000 })));
    polled.service.script("status", later(5000, sessionRecord("active", { remainingMs: 900_000 })));
    const polledConnected = track(polled.connection.connect(polled.onFrame));
    await advance(8000);
    expect(polledConnected.outcome).toBe("ok");
    expect(polled.connection.remainingMs).toBe(895_000);

    const untimed = setup();
    await untimed.connection.connect(untimed.onFrame);
    expect(untimed.connection.remainingMs).toBeNull();
  });

  it("beats once per 30 s, never while one is out, and stops with stopHeartbeat", async () => {
    const t = setup();
    let answer: (body: unknown) => void = () => undefined;
    t.service.script("heartbeat", () => new Promise((resolve) => (answer = resolve)), null);
    await t.connection.connect(t.onFrame);
    await advance(29_999);
    expect(t.service.of("heartbeat")).toHaveLength(0);
    await advance(1);
    const [first] = t.service.of("heartbeat");
    expect([first!.path, first!.body, first!.signal?.aborted]).toEqual([`${SESSION_PATH}/heartbeat`, undefined, false]);
    await advance(60_000);
    expect(t.service.of("heartbeat")).toHaveLength(1);
    answer(null);
    await advance(30_000);
    expect(t.service.of("heartbeat")).toHaveLength(2);
    await advance(30_000);
    expect(t.service.of("heartbeat")).toHaveLength(3);

    t.connection.stopHeartbeat();
    expect(t.connection.ready).toBe(false);
    await advance(90_000);
    expect(t.service.of("heartbeat")).toHaveLength(3);
    expect(t.failed).toEqual([]);
  });

  it("sends no heartbeat for a natively playing voice client", async () => {
    const t = setup();
    t.voice.nativePlayback = true;
    await t.connection.connect(t.onFrame);
    await advance(120_000);
    expect(t.service.of("heartbeat")).toEqual([]);
    expect(t.connection.ready).toBe(true);
  });

  it("loses a ready connection whose heartbeat fails", async () => {
    const t = setup();
    t.service.script("heartbeat", refusal("api_not_found"));
    await t.connection.connect(t.onFrame);
    await advance(30_000);
    expect(t.failed).toEqual(["voice_events_closed"]);
  });
});

describe("close", () => {
  it("closes a create that never answered by its request id", async () => {
    const t = setup();
    t.service.script("create", NEVER);
    const connected = track(t.connection.connect(t.onFrame));
    await flush();
    const closed = track(t.connection.close());
    await flush();
    expect(connected.outcome).toBe("direct_session_unavailable");
    expect(closed.outcome).toBe("ok");
    const { requestId } = createBody(t.service);
    expect(t.service.of("close").map((r) => r.path)).toEqual([`/api/agents/${AGENT}/direct-sessions/${requestId as string}/close`]);
  });

  it.each([
    ["api_direct_daily_quota", "direct_daily_quota", false],
    ["api_direct_start_rate_limit", "direct_start_rate_limit", false],
    ["api_direct_identity_concurrency", "direct_identity_concurrency", false],
    ["api_direct_context_unavailable", "direct_context_unavailable", true],
    ["api_direct_cleanup_unconfirmed", "direct_cleanup_unconfirmed", true],
    ["api_not_found", "api_not_found", true],
    ["api_timeout", "direct_session_unavailable", true],
  ] as const)("after a create refused with %s (reported as %s) closes by request id: %s", async (code, reported, closes) => {
    const t = setup();
    t.service.script("create", refusal(code));
    const connected = track(t.connection.connect(t.onFrame));
    await flush();
    expect(connected.outcome).toBe(reported);
    await t.connection.close();
    const { requestId } = createBody(t.service);
    expect(t.service.of("close").map((r) => r.id)).toEqual(closes ? [requestId] : []);
  });

  it("polls an unconfirmed close every 500 ms, 30 times, then fails", async () => {
    const t = setup();
    await t.connection.connect(t.onFrame);
    t.service.script("close", closeRecord("closed", true, false));
    t.service.script("status", closeRecord("closed", true, false));
    const closing = t.connection.close();
    const closed = track(closing);
    expect(t.connection.close()).toBe(closing);
    await advance(14_999);
    expect(t.service.of("status").map((r) => [r.path, r.signal])).toEqual(Array(29).fill([SESSION_PATH, undefined]));
    expect(closed.outcome).toBeUndefined();
    await advance(1);
    expect(closed.outcome).toBe("direct_cleanup_unconfirmed");
    expect(t.service.of("status")).toHaveLength(30);
    expect(t.service.of("close")).toHaveLength(1);
  });

  it("polls until confirmed, whatever the owner does meanwhile", async () => {
    const t = setup();
    await t.connection.connect(t.onFrame);
    t.service.script("close", closeRecord("closing", false, false));
    t.service.script("status", closeRecord("closing", true, false), CLOSED);
    const closed = track(t.connection.close());
    await advance(500);
    t.controller.abort();
    t.moveOn();
    await advance(500);
    expect(closed.outcome).toBe("ok");
    expect(t.service.of("status")).toHaveLength(2);
  });

  it.each([
    ["another session", closeRecord("closed", true, true, NEXT_SESSION)],
    ["a boolean as text", { ...closeRecord("closed", true, true), gatewayQuotaReleased: "true" }],
    ["a refusal", refusal("api_request_failed")],
  ])("fails at once on a close answer of %s", async (_, answer) => {
    const t = setup();
    await t.connection.connect(t.onFrame);
    t.service.script("close", answer);
    await expect(t.connection.close()).rejects.toThrow("direct_cleanup_unconfirmed");
    expect(t.service.of("status")).toEqual([]);
  });
});

describe("reconnect", () => {
  it("names the previous session, sends no revision, and requires the first session's revision", async () => {
    const t = setup({ configurationRevision: 3 });
    t.service.script("create", sessionRecord("active", { configurationRevision: 3 }), sessionRecord("active", { configurationRevision: 3 }, NEXT_SESSION));
    await t.connection.connect(t.onFrame);
    await t.connection.reconnect(t.onFrame);
    expect(t.service.kinds).toEqual(["models", "profiles", "create", "close", "models", "profiles", "create"]);
    expectCreate(createBody(t.service, 1), { previousSessionId: SESSION });
    expect([t.connection.sessionId, t.connection.ready, t.voice.last.key]).toEqual([NEXT_SESSION, true, NEXT_SESSION]);
    expect(t.created).toEqual([[SESSION, 3], [NEXT_SESSION, 3]]);

    // A third session that answers another revision is refused, and still names the first
    // predecessor it knows.
    t.service.script("create", sessionRecord("active", { configurationRevision: 4 }, SESSION));
    await expect(t.connection.reconnect(t.onFrame)).rejects.toThrow("direct_invalid_session");
    expect(createBody(t.service, 2).previousSessionId).toBe(NEXT_SESSION);
    expect(t.connection.sessionId).toBeNull();
  });

  it("keeps the older predecessor when the session it closes never got an id", async () => {
    const t = setup();
    await t.connection.connect(t.onFrame);
    t.service.script("create", refusal("api_direct_start_rate_limit"), sessionRecord("active", {}, NEXT_SESSION));
    await expect(t.connection.reconnect(t.onFrame)).rejects.toThrow("direct_start_rate_limit");
    await t.connection.reconnect(t.onFrame);
    expect(createBody(t.service, 2).previousSessionId).toBe(SESSION);
  });
});
