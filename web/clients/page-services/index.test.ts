// The page service record over the native double: its epoch follows the sign-in operations, its
// transport serves only a signed-in page, and its output flag takes only true.
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  ALICE,
  SignInModel,
  VoiceSessions,
  apiReply,
  apiRequestOf,
  inProcessInvoke,
  reject,
  useNativeDouble,
} from "../../test-support/native-double";
import { rejectionCode, rejectionMessage } from "../../test-support/rejection";
import { NativeApiError } from "../errors";
import { VoiceEventsError } from "../voice-events/codes";
import { END_BEFORE_SIGN_OUT_MS, createPageServices } from ".";
import { PATIENTLY } from "../../test-support/patience";

function setup(options?: { nativeAvatarBackend?: boolean }) {
  const double = useNativeDouble();
  const model = new SignInModel(double);
  double.on("api_request", apiReply({ ok: true }));
  const services = createPageServices(inProcessInvoke(double), options);
  return { double, model, services };
}

describe("the page service record", () => {
  it("signs in through the native ports, and its epoch follows every rotation", async () => {
    const { model, services } = setup();
    expect(services.provider.integration).toBe("native transport ready");
    expect([services.lastEpoch, services.authEpoch()]).toEqual([0, 0]);
    await services.provider.signIn({ username: ALICE.username, password: ALICE.password });
    expect(services.provider.getState().state).toBe("authenticated");
    expect([services.lastEpoch, services.authEpoch(), model.epoch]).toEqual([1, 1, 1]);
    await services.provider.signOut();
    expect([services.lastEpoch, services.authEpoch(), model.epoch]).toEqual([2, 2, 2]);
  });

  it("lets the transport serve only while the provider is signed in, under the current epoch", async () => {
    const { double, services } = setup();
    expect(await rejectionCode(services.transport.request("/api/models"), NativeApiError)).toBe("api_not_authenticated");
    await services.provider.signIn({ username: ALICE.username, password: ALICE.password });
    await expect(services.transport.request("/api/models")).resolves.toEqual({ ok: true });
    const path = "/api/agents/agent_0123456789abcdef0123456789abcdef/direct-sessions/s/heartbeat";
    await expect(services.requestAdaptor(path, "POST", null)).resolves.toEqual({ ok: true });
    expect(double.callsOf("api_request").map((call) => [apiRequestOf(call).authEpoch, apiRequestOf(call).bodyJson])).toEqual([
      [1, null],
      [1, null],
    ]);
    await services.provider.signOut();
    expect(await rejectionCode(services.transport.request("/api/models"), NativeApiError)).toBe("api_not_authenticated");
  });

  it("turns the native backend on only for the value true", () => {
    const { services } = setup();
    expect(services.nativeBackend).toBe(false);
    services.setNativeAvatarBackend(true);
    expect(services.nativeBackend).toBe(true);
    for (const flag of ["true", 1, {}, null]) {
      services.setNativeAvatarBackend(true);
      services.setNativeAvatarBackend(flag);
      expect(services.nativeBackend, String(flag)).toBe(false);
    }
    expect(setup({ nativeAvatarBackend: true }).services.nativeBackend).toBe(true);
  });

  it("makes voice clients whose keys resolve to their sessions, each keeping the backend flag it was made with", async () => {
    const { double, model, services } = setup();
    const voice = new VoiceSessions(double, model);
    await services.provider.signIn({ username: ALICE.username, password: ALICE.password });
    const agent = "agent_0123456789abcdef0123456789abcdef";
    const session = "5f0c9a2e-1b3d-4e5f-8a6b-7c8d9e0f1a2b";
    const earlier = services.voiceEventsForDirect(agent, "gpt-realtime-2.1", "tessary");
    services.setNativeAvatarBackend(true);
    expect([earlier.nativePlayback, services.voiceEventsForDirect(agent, "gpt-realtime-2.1").nativePlayback]).toEqual([false, true]);

    const opens = [];
    for (const [client, key] of [[earlier, session], [services.voiceEventsForMeeting("123456789012"), agent]] as const) {
      const controller = new AbortController();
      const ended = rejectionMessage(client.subscribe(key, () => undefined, controller.signal), VoiceEventsError);
      await voice.session(opens.length);
      controller.abort();
      expect(await ended).toBe("voice_events_cancelled");
      const { requestId, authEpoch, ...rest } = voice.requests("voice_events_open")[opens.length] as Record<string, unknown>;
      expect([requestId, authEpoch]).toEqual([voice.opened[opens.length]!.key.requestId, services.authEpoch()]);
      opens.push(rest);
    }
    expect(opens).toEqual([
      { schemaVersion: 1, sessionId: session, modelId: "gpt-realtime-2.1", microphoneSource: "tessary", agentUserId: agent },
      { schemaVersion: 1, meetingNumber: "123456789012", agentUserId: agent },
    ]);
  });
});

describe("the end of a sign-in", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  const close = "/api/agents/agent_0123456789abcdef0123456789abcdef/direct-sessions/s/close";
  const commands = (double: ReturnType<typeof setup>["double"]) =>
    double.calls.map((call) => (call.command === "api_request" ? `api_request ${apiRequestOf(call).path}` : call.command));

  it("ends what was registered while the sign-in holds, then signs out, whatever that ended with", async () => {
    const { double, services } = setup();
    await services.provider.signIn({ username: ALICE.username, password: ALICE.password });
    const before = double.calls.length;
    const unregister = services.endBeforeSignOut(async () => {
      await services.transport.request(close, "POST");
    });
    services.endBeforeSignOut(() => Promise.reject(new Error("direct_cleanup_unconfirmed")));
    await services.provider.signOut();
    expect(commands(double).slice(before)).toEqual([`api_request ${close}`, "auth_invalidate", "auth_fetch", "auth_store_clear"]);
    expect(apiRequestOf(double.callsOf("api_request")[0]!).authEpoch).toBe(1);

    unregister();
    await services.provider.signIn({ username: ALICE.username, password: ALICE.password });
    await services.provider.signOut();
    expect(double.callsOf("api_request")).toHaveLength(1);
  });

  it("gives up on an end that does not come within its limit", async () => {
    const { double, services } = setup();
    await services.provider.signIn({ username: ALICE.username, password: ALICE.password });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    services.endBeforeSignOut(() => new Promise<void>(() => undefined));
    const signedOut = services.provider.signOut();
    await vi.advanceTimersByTimeAsync(END_BEFORE_SIGN_OUT_MS - 1);
    expect(double.callsOf("auth_invalidate")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    vi.useRealTimers();
    await expect(signedOut).resolves.toEqual({ localCleared: true, remoteRevoked: true });
  });

  it("signs out as expired when the service refuses the token, and sends nothing more with it", async () => {
    const { double, services } = setup();
    await services.provider.signIn({ username: ALICE.username, password: ALICE.password });
    let ended = 0;
    services.endBeforeSignOut(async () => void (ended += 1));
    double.on("api_request", reject("api_not_authenticated"));
    const heartbeat = "/api/agents/agent_0123456789abcdef0123456789abcdef/direct-sessions/s/heartbeat";
    const before = double.calls.length;
    const refused = services.transport.request(heartbeat, "POST").catch(async (error: NativeApiError) => {
      // What a conversation does on a failed heartbeat: it tries to close its session.
      const retried = await rejectionCode(services.transport.request(close, "POST"), NativeApiError);
      return [error.code, retried];
    });
    expect(await refused).toEqual(["api_not_authenticated", "api_not_authenticated"]);
    expect(services.provider.getState()).toEqual({ state: "signed_out", error: "auth_session_expired" });
    await expect.poll(() => commands(double).slice(before), PATIENTLY).toEqual([`api_request ${heartbeat}`, "auth_invalidate", "auth_store_clear"]);
    expect([services.authEpoch(), ended]).toEqual([2, 0]);
  });
});
