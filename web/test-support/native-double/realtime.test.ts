// The double's realtime session model on its own, mostly through the voice commands: the registry's
// limit and keys, the opens' sign-in checks, and what ends a waiting call.
import { describe, expect, it, vi } from "vitest";
import { binding } from "../text-frames";
import { MAX_SESSIONS, SignInModel, TextStreams, VoiceSessions, inProcessInvoke, useNativeDouble } from ".";

const AGENT = "agent_0123456789abcdef0123456789abcdef";
const id = (n: number) => `0f8fad5b-d9cb-469f-a165-${n.toString(16).padStart(12, "0")}`;

async function settle(promise: Promise<unknown>): Promise<{ resolved: unknown } | { rejected: unknown }> {
  try {
    return { resolved: await promise };
  } catch (failure) {
    return { rejected: failure };
  }
}

async function setup(readyAtOnce = true) {
  const double = useNativeDouble();
  const model = new SignInModel(double);
  const voice = new VoiceSessions(double, model, { readyAtOnce, pollMs: 20_000 });
  const invoke = inProcessInvoke(double);
  await invoke("auth_begin", {});
  model.installed = { token: "t".repeat(20), identity: {} };
  const open = (n: number, extra: Record<string, unknown> = {}) =>
    settle(
      invoke("voice_events_open", {
        request: { schemaVersion: 1, requestId: id(n), authEpoch: model.epoch, meetingNumber: "123456789012", agentUserId: AGENT, ...extra },
      }),
    );
  const key = (n: number) => ({ requestId: id(n), authEpoch: model.epoch });
  const call = (command: string, n: number) => settle(invoke(command, { request: key(n) }));
  return { double, model, voice, invoke, open, key, call };
}

describe("the voice session registry", () => {
  it("holds six sessions, refuses a seventh and a repeated id until a close removes one, and closes unknown keys", async () => {
    const { open, key, call } = await setup();
    for (let n = 0; n < MAX_SESSIONS; n += 1) {
      expect(await open(n)).toEqual({ resolved: { schemaVersion: 1, ...key(n) } });
    }
    expect(await open(MAX_SESSIONS)).toEqual({ rejected: "voice_events_rejected" });
    expect(await call("voice_events_close", 0)).toEqual({ resolved: null });
    expect(await open(1)).toEqual({ rejected: "voice_events_rejected" });
    expect(await open(MAX_SESSIONS)).toEqual({ resolved: { schemaVersion: 1, ...key(MAX_SESSIONS) } });
    expect(await call("voice_events_close", 0)).toEqual({ resolved: null });
    expect(await call("voice_events_ready", 0)).toEqual({ rejected: "voice_events_closed" });
  });

  it("refuses an open of another epoch, or signed out, and a record outside the rules", async () => {
    const { open, model } = await setup();
    expect(await open(0, { authEpoch: model.epoch + 1 })).toEqual({ rejected: "voice_events_stale" });
    expect(await open(0, { meetingNumber: "12345678901" })).toEqual({ rejected: "voice_events_rejected" });
    expect(await open(0, { extra: 1 })).toMatchObject({ rejected: expect.stringContaining("unknown field `extra`") });
    model.installed = undefined;
    expect(await open(0)).toEqual({ rejected: "voice_events_not_authenticated" });
  });

  it("ends a waiting ready or next with cancelled on its close, and with stale on a sign-in change", async () => {
    const { voice, open, call, invoke } = await setup(false);
    await open(0);
    await open(1);
    const ready = call("voice_events_ready", 0);
    const next = call("voice_events_next", 1);
    await (await voice.session(1)).untilWaiting();
    await call("voice_events_close", 0);
    expect(await ready).toEqual({ rejected: "voice_events_cancelled" });
    await invoke("auth_invalidate", {});
    expect(await next).toEqual({ rejected: "voice_events_stale" });
    expect(voice.registered).toBe(0);
  });
});

describe("the voice session's delivery queue", () => {
  const frame = (n: number, length: number) => ({ type: "x", n, pad: "p".repeat(length) });
  const taken = (reply: unknown) => ((reply as { resolved: { frame: { n: number } } }).resolved.frame.n);

  it.each([
    ["a 33rd record", 32, 10],
    ["a frame past 262144 bytes", 2, 131_000],
  ])("leaves %s and what follows it waiting until pulls make room, in order", async (_name, fits, size) => {
    const { voice, open, call } = await setup();
    await open(0);
    const session = await voice.session(0);
    for (let k = 0; k < fits + 3; k += 1) {
      session.push({ frame: frame(k, size) });
    }
    expect(session.mostQueued).toBe(fits);
    expect(session.mostHeld).toBe(3);
    const order: number[] = [];
    for (let k = 0; k < fits + 3; k += 1) {
      order.push(taken(await call("voice_events_next", 0)));
    }
    expect(order).toEqual(Array.from({ length: fits + 3 }, (_, k) => k));
    expect(session.mostQueued).toBe(fits);
    expect(session.overflowed).toBe(false);
    expect(session.ending).toBeUndefined();
  });

  it("ends the session with voice_events_backpressure when nothing is pulled for 20 s while a frame waits", async () => {
    vi.useFakeTimers();
    try {
      const { voice, open, call } = await setup();
      await open(0);
      const session = await voice.session(0);
      for (let k = 0; k < 34; k += 1) {
        session.push({ frame: frame(k, 10) });
      }
      // Each pull starts the limit again.
      await vi.advanceTimersByTimeAsync(19_000);
      expect(taken(await call("voice_events_next", 0))).toBe(0);
      await vi.advanceTimersByTimeAsync(19_000);
      expect(session.overflowed).toBe(false);
      await vi.advanceTimersByTimeAsync(1_000);
      expect(session.overflowed).toBe(true);
      expect(await call("voice_events_next", 0)).toEqual({ rejected: "voice_events_backpressure" });
      session.push({ frame: frame(99, 1) });
      expect(await call("voice_events_next", 0)).toEqual({ rejected: "voice_events_backpressure" });
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("the text stream registry", () => {
  it("checks the open's record and binding, asks for the sign-in before the epoch, and records acknowledgements", async () => {
    const { double, model, invoke } = await setup();
    const text = new TextStreams(double, model);
    const open = (extra: Record<string, unknown> = {}) =>
      settle(
        invoke("text_events_open", {
          request: { schemaVersion: 1, requestId: id(1), authEpoch: model.epoch, joinedAt: 5, binding: binding(), streamId: null, afterSequence: 0, ...extra },
        }),
      );
    expect(await open({ binding: binding({ floorRevision: 0 }) })).toEqual({ rejected: "text_events_rejected" });
    expect(await open({ afterSequence: 2 })).toEqual({ rejected: "text_events_rejected" });
    expect(await open({ binding: binding({ extra: 1 }) })).toMatchObject({ rejected: expect.stringContaining("unknown field `extra`") });
    expect(await open({ authEpoch: model.epoch + 1 })).toEqual({ rejected: "text_events_stale" });
    expect(await open()).toEqual({ resolved: { schemaVersion: 1, requestId: id(1), authEpoch: model.epoch } });
    const ack = { requestId: id(1), authEpoch: model.epoch, streamId: id(9), sequence: 1 };
    expect(await settle(invoke("text_events_ack", { request: ack }))).toEqual({ resolved: null });
    expect(text.requests("text_events_ack")).toEqual([ack]);
    model.installed = undefined;
    expect(await open({ requestId: id(2), authEpoch: model.epoch + 1 })).toEqual({ rejected: "text_events_not_authenticated" });
  });
});
