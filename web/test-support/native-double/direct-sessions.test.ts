// The double's service API model with its direct-session routes, reached through the page's own
// transport (and, for the allow-list's refusals, through raw `api_request` calls): scripted
// sessions over successive polls and closes, refusals, a create that never answers, and the
// requests it records.
import { describe, expect, it } from "vitest";
import { createPageServices } from "../../clients/page-services";
import {
  ALICE,
  CONFIRMED_CLOSE,
  DOUBLE_AGENT,
  DirectSessions,
  ServiceApi,
  SignInModel,
  inProcessInvoke,
  useNativeDouble,
} from ".";
import { PATIENTLY } from "../patience";

const REQUEST_ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const SESSIONS = `/api/agents/${DOUBLE_AGENT}/direct-sessions`;

async function setup() {
  const double = useNativeDouble();
  const model = new SignInModel(double);
  const api = new ServiceApi(double, model);
  const direct = new DirectSessions(api);
  const invoke = inProcessInvoke(double);
  const services = createPageServices(invoke);
  await services.provider.signIn({ username: ALICE.username, password: ALICE.password });
  const { request } = services.transport;
  const failure = (promise: Promise<unknown>) =>
    promise.then(
      () => "resolved",
      (error: unknown) => (error instanceof Error ? error.message : error),
    );
  return { double, model, api, direct, invoke, services, request, failure };
}

const createBody = (extra: Record<string, unknown> = {}) => ({
  schemaVersion: 1,
  requestId: REQUEST_ID,
  modelId: "doubao-realtime",
  inputMode: "text",
  outputMode: "voice",
  ...extra,
});

describe("the double's direct sessions", () => {
  it("answers a scripted session over its polls, heartbeats and close, recording every request", async () => {
    const { direct, request } = await setup();
    expect(await request("/api/agent-profiles")).toEqual({ schemaVersion: 1, profiles: [] });
    const profile = await request("/api/agent-profiles", "POST", { requestId: REQUEST_ID, characterId: "ivra" });
    expect(profile).toMatchObject({ schemaVersion: 1, agentUserId: DOUBLE_AGENT, characterId: "ivra", displayName: "Nira" });
    expect(await request("/api/agent-profiles", "POST", { requestId: REQUEST_ID, characterId: "ivra" })).toEqual(profile);

    direct.next({
      states: ["reserved", "connecting", "active"],
      remainingMs: 600_000,
      closes: [{ state: "closing", gatewaySessionClosed: false, gatewayQuotaReleased: false }, CONFIRMED_CLOSE],
    });
    const created = (await request(SESSIONS, "POST", createBody({ configurationRevision: 2 }))) as Record<string, unknown>;
    const id = direct.session().sessionId;
    const path = `${SESSIONS}/${id}`;
    const record = (state: string) => ({ sessionId: id, modelId: "doubao-realtime", inputMode: "text", outputMode: "voice", state, remainingMs: 600_000, configurationRevision: 2 });
    expect(created).toEqual(record("reserved"));
    expect(await request(path)).toEqual(record("connecting"));
    expect(await request(path)).toEqual({ ...record("active"), connection: { eventsUrl: `${path}/events` } });
    expect(await request(`${path}/heartbeat`, "POST")).toBeNull();
    expect(direct.session().heartbeats).toBe(1);

    expect(await request(`${path}/close`, "POST")).toEqual({ sessionId: id, state: "closing", gatewaySessionClosed: false, gatewayQuotaReleased: false });
    expect(await request(path)).toEqual({ sessionId: id, ...CONFIRMED_CLOSE });
    expect(await request(path)).toEqual({ sessionId: id, ...CONFIRMED_CLOSE });

    // The next session keeps the revision of the one it names.
    const next = (await request(SESSIONS, "POST", createBody({ requestId: "7d444840-9dc0-41a2-9c5e-1f7a58e4b7e1", previousSessionId: id }))) as Record<string, unknown>;
    expect(next).toMatchObject({ state: "active", configurationRevision: 2 });

    expect(direct.requests.map((r) => [r.method, r.path, r.body])).toEqual([
      ["GET", "/api/agent-profiles", null],
      ["POST", "/api/agent-profiles", { requestId: REQUEST_ID, characterId: "ivra" }],
      ["POST", "/api/agent-profiles", { requestId: REQUEST_ID, characterId: "ivra" }],
      ["POST", SESSIONS, createBody({ configurationRevision: 2 })],
      ["GET", path, null],
      ["GET", path, null],
      ["POST", `${path}/heartbeat`, null],
      ["POST", `${path}/close`, null],
      ["GET", path, null],
      ["GET", path, null],
      ["POST", SESSIONS, createBody({ requestId: "7d444840-9dc0-41a2-9c5e-1f7a58e4b7e1", previousSessionId: id })],
    ]);
  });

  it("refuses as scripted, knows no other agent, and holds a create that never answers until it is cancelled", async () => {
    const { direct, request, failure } = await setup();
    expect(await failure(request(SESSIONS, "POST", createBody()))).toBe("api_not_found");
    await request("/api/agent-profiles", "POST", { requestId: REQUEST_ID, characterId: "ivra" });
    direct.next({ refusal: "api_direct_daily_quota" }).next({ neverAnswers: true });
    expect(await failure(request(SESSIONS, "POST", createBody()))).toBe("api_direct_daily_quota");
    expect(direct.sessions).toEqual([]);

    const controller = new AbortController();
    const held = failure(request(SESSIONS, "POST", createBody(), controller.signal));
    // Cancelled once the double holds the create, which then made its session.
    await expect.poll(() => direct.sessions.length, PATIENTLY).toBe(1);
    controller.abort();
    expect(await held).toBe("api_cancelled");
    // The session it made is known by the create's request id.
    expect(await request(`${SESSIONS}/${REQUEST_ID}/close`, "POST")).toEqual({ sessionId: REQUEST_ID, ...CONFIRMED_CLOSE });
    expect(await failure(request(`${SESSIONS}/${REQUEST_ID}/heartbeat`, "POST"))).toBe("api_not_found");
    const other = "agent_ffffffffffffffffffffffffffffffff";
    expect(await failure(request(`/api/agents/${other}/direct-sessions/${REQUEST_ID}`))).toBe("api_not_found");
  });

  it("refuses what the allow-list refuses, and stale or signed-out requests", async () => {
    const { double, model, invoke, failure } = await setup();
    const call = (record: Record<string, unknown>) =>
      failure(invoke("api_request", { request: { schemaVersion: 1, requestId: REQUEST_ID, authEpoch: model.epoch, method: "GET", bodyJson: null, ...record } }));
    const post = (body: unknown) => call({ path: SESSIONS, method: "POST", bodyJson: JSON.stringify(body) });
    expect(await post(createBody({ inputMode: "audio", outputMode: "text" }))).toBe("api_request_rejected");
    expect(await post(createBody({ previousSessionId: null }))).toBe("api_request_rejected");
    expect(await post(createBody({ configurationRevision: -1 }))).toBe("api_request_rejected");
    expect(await post(createBody({ extra: true }))).toBe("api_request_rejected");
    expect(await call({ path: "/api/agent-profiles", method: "POST", bodyJson: JSON.stringify({ requestId: REQUEST_ID, characterId: "mira" }) })).toBe("api_request_rejected");
    expect(await call({ path: "/api/models", bodyJson: "null" })).toBe("api_request_rejected");
    expect(await call({ path: `${SESSIONS}/${REQUEST_ID.toUpperCase()}` })).toBe("api_request_rejected");
    expect(await call({ path: "/api/models", method: "POST" })).toBe("api_request_rejected");
    expect(await call({ path: "/api/models?all=1" })).toBe("api_request_rejected");
    expect(await call({ path: "/api/models", schemaVersion: 2 })).toBe("api_request_rejected");
    expect(await call({ path: "/api/models", authEpoch: model.epoch + 1 })).toBe("api_stale_operation");
    expect(await call({ path: "/api/models", bodyJson: undefined })).toMatch(/^invalid args `request` for command `api_request`/);

    await call({ path: "/api/unknown" });
    expect(double.takeProblems()).toEqual([
      "native double: the behaviour of api_request threw: Error: no route models GET /api/unknown",
    ]);

    model.installed = undefined;
    expect(await call({ path: "/api/models" })).toBe("api_not_authenticated");
  });
});
