// Direct sessions played by the native avatar backend, with a fake backend and fake timers: the
// readiness wait, the state events and their pace, the code mapping and the detach at the end;
// and the page's backend slot.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { RequestKey } from "../auth/ports";
import {
  ALICE,
  SignInModel,
  VoiceSessions,
  apiReply,
  inProcessInvoke,
  useNativeDouble,
} from "../../test-support/native-double";
import { rejectionMessage } from "../../test-support/rejection";
import { createPageServices } from "../page-services";
import type { Visibility } from "../visibility";
import { VoiceEventsPageClient, type VoiceEvent } from "./client";
import { VoiceEventsError } from "./codes";
import {
  NativeBackendSlot,
  voiceCodeOfBackend,
  type NativeVoiceBackend,
  type PhaseRecord,
} from "./native-backend";

const AGENT = "agent_0123456789abcdef0123456789abcdef";
const SESSION = "5f0c9a2e-1b3d-4e5f-8a6b-7c8d9e0f1a2b";

type Operation = "voiceAttach" | "voiceStatus" | "status" | "voiceDetach";

/** A backend whose phases and failures the test sets; it records every operation. */
class FakeBackend implements NativeVoiceBackend {
  voice: PhaseRecord = { phase: "preparing", error: null };
  backend: PhaseRecord & Record<string, unknown> = { phase: "ready", error: null, playedSamples: 0 };
  readonly failures = new Map<Operation, Error>();
  readonly calls: Array<[Operation, RequestKey | undefined]> = [];

  voiceAttach(key: RequestKey) {
    return this.run("voiceAttach", key, null);
  }
  voiceStatus(key: RequestKey) {
    return this.run("voiceStatus", key, { status: { ready: this.voice.phase === "ready", ...this.voice } });
  }
  status() {
    return this.run("status", undefined, { ...this.backend });
  }
  voiceDetach(key: RequestKey) {
    return this.run("voiceDetach", key, null);
  }

  operations(): Operation[] {
    return this.calls.map(([operation]) => operation);
  }

  private async run<T>(operation: Operation, key: RequestKey | undefined, answer: T): Promise<T> {
    this.calls.push([operation, key]);
    const failure = this.failures.get(operation);
    if (failure !== undefined) {
      throw failure;
    }
    return answer;
  }
}

afterEach(() => {
  vi.useRealTimers();
});

/** A signed-in page whose direct client plays through `backend` in its own slot (left empty
 *  when `backend` is null), with fake timers from then on. */
async function nativeSession(backend: FakeBackend | null) {
  const double = useNativeDouble();
  const model = new SignInModel(double);
  const voice = new VoiceSessions(double, model);
  double.on("api_request", apiReply(null));
  const services = createPageServices(inProcessInvoke(double));
  await services.provider.signIn({ username: ALICE.username, password: ALICE.password });
  const slot = new NativeBackendSlot();
  if (backend !== null) {
    slot.install(backend);
  }
  let visibility: Visibility = "visible";
  const client = new VoiceEventsPageClient({
    invoke: inProcessInvoke(double),
    getEpoch: services.authEpoch,
    authenticated: () => services.provider.getState().state === "authenticated",
    request: services.transport.request,
    resolve: (sessionId) => ({ sessionId, agentUserId: AGENT, modelId: "doubao-realtime" }),
    nativeBackend: true,
    slot,
    visibility: () => visibility,
  });
  vi.useFakeTimers();
  const controller = new AbortController();
  const events: Array<[number, VoiceEvent]> = [];
  let ready = false;
  let settled = false;
  const ended = rejectionMessage(
    client
      .subscribe(SESSION, (event) => void events.push([Date.now(), event]), controller.signal, () => {
        ready = true;
      })
      .finally(() => {
        settled = true;
      }),
    VoiceEventsError,
  );
  return {
    double,
    voice,
    services,
    client,
    controller,
    events,
    ended,
    ready: () => ready,
    settled: () => settled,
    hide: (hidden: boolean) => {
      visibility = hidden ? "hidden" : "visible";
    },
  };
}

describe("a direct session played by the native backend", () => {
  it("waits for the voice attachment, then reports the backend's state every 100 ms, every 1000 ms while hidden", async () => {
    const backend = new FakeBackend();
    const run = await nativeSession(backend);
    await vi.advanceTimersByTimeAsync(1000);
    expect(run.ready()).toBe(false);
    expect(run.events).toHaveLength(0);
    backend.voice = { phase: "ready", error: null };
    await vi.advanceTimersByTimeAsync(100);
    expect(run.ready()).toBe(true);
    const [session] = run.voice.opened;
    expect(backend.calls[0]).toEqual(["voiceAttach", session!.key]);

    await vi.advanceTimersByTimeAsync(1000);
    run.hide(true);
    await vi.advanceTimersByTimeAsync(3000);
    const gaps = run.events.slice(1).map(([at], index) => at - run.events[index]![0]);
    expect(gaps).toEqual([...Array<number>(10).fill(100), 100, 1000, 1000]);
    expect(run.events[0]![1]).toEqual({ type: "vq.native.state", snapshot: backend.backend });

    run.controller.abort();
    expect(await run.ended).toBe("voice_events_cancelled");
    expect(backend.operations().at(-1)).toBe("voiceDetach");
    expect(run.double.callsOf("voice_events_next")).toHaveLength(0);
    expect(run.voice.requests("voice_events_close")).toContainEqual(session!.key);
  });

  it("ends with voice_events_timeout when the attachment stays unready for 90 s", async () => {
    const backend = new FakeBackend();
    const run = await nativeSession(backend);
    await vi.advanceTimersByTimeAsync(89_900);
    expect(run.settled()).toBe(false);
    await vi.advanceTimersByTimeAsync(200);
    expect(await run.ended).toBe("voice_events_timeout");
    expect(run.ready()).toBe(false);
    expect(backend.operations().at(-1)).toBe("voiceDetach");
  });

  // Each row: how the backend ends the session, and the code the session ends with.
  const endings: ReadonlyArray<readonly [string, (b: FakeBackend) => void, string]> = [
    ["an attachment failed with audio_failed", (b) => (b.voice = { phase: "failed", error: "avatar_backend_audio_failed" }), "voice_events_native_audio_failed"],
    ["an attachment closed with a voice code", (b) => (b.voice = { phase: "closed", error: "voice_events_tls_failed" }), "voice_events_tls_failed"],
    ["an attachment closed without a code", (b) => (b.voice = { phase: "closed", error: null }), "voice_events_native_failed"],
    ["a backend failed with cleanup_pending", (b) => (b.backend = { ...b.backend, phase: "failed", error: "avatar_backend_cleanup_pending" }), "voice_events_cleanup_unconfirmed"],
    ["an operation failing with avatar_backend_stale", (b) => b.failures.set("status", new Error("avatar_backend_stale")), "voice_events_stale"],
    ["an operation failing with another backend code", (b) => b.failures.set("voiceStatus", new Error("avatar_backend_busy")), "voice_events_native_failed"],
    ["an operation failing with a voice code", (b) => b.failures.set("status", new Error("voice_events_backpressure")), "voice_events_backpressure"],
  ];

  it.each(endings)("ends on %s", async (_name, change, code) => {
    const backend = new FakeBackend();
    backend.voice = { phase: "ready", error: null };
    const run = await nativeSession(backend);
    await vi.advanceTimersByTimeAsync(300);
    expect(run.events).toHaveLength(4);
    change(backend);
    await vi.advanceTimersByTimeAsync(100);
    expect(await run.ended).toBe(code);
    expect(backend.operations().at(-1)).toBe("voiceDetach");
  });

  it("reports a failed detach as unconfirmed, and detaches nothing that was never attached", async () => {
    const backend = new FakeBackend();
    backend.failures.set("voiceDetach", new Error("avatar_backend_unavailable"));
    const run = await nativeSession(backend);
    await vi.advanceTimersByTimeAsync(100);
    run.controller.abort();
    expect(await run.ended).toBe("voice_events_cleanup_unconfirmed");

    const refusing = new FakeBackend();
    refusing.failures.set("voiceAttach", new Error("avatar_backend_rejected"));
    const second = await nativeSession(refusing);
    expect(await second.ended).toBe("voice_events_native_failed");
    expect(refusing.operations()).toEqual(["voiceAttach"]);
  });

  it("ends with voice_events_native_render_failed when no backend is installed", async () => {
    const run = await nativeSession(null);
    expect(await run.ended).toBe("voice_events_native_render_failed");
    expect(run.voice.requests("voice_events_close")).toHaveLength(1);
  });
});

describe("backend codes", () => {
  it("map to the voice codes of the same ending", () => {
    for (const ending of ["render", "inference", "audio", "provider", "heartbeat", "connection"]) {
      expect(voiceCodeOfBackend(`avatar_backend_${ending}_failed`)).toBe(`voice_events_native_${ending}_failed`);
    }
    expect(voiceCodeOfBackend("avatar_backend_permission_denied")).toBe("voice_events_native_permission_denied");
    expect(voiceCodeOfBackend("avatar_backend_cleanup_pending")).toBe("voice_events_cleanup_unconfirmed");
    expect(voiceCodeOfBackend("voice_events_dns_timeout")).toBe("voice_events_dns_timeout");
    for (const other of ["avatar_backend_cancelled", "avatar_backend_stale", "avatar_backend_", null, undefined, 3]) {
      expect(voiceCodeOfBackend(other), String(other)).toBe("voice_events_native_failed");
    }
  });
});

describe("the native backend slot", () => {
  it("tells its listeners of every install and removal; the remover of a replaced backend changes nothing", () => {
    const slot = new NativeBackendSlot();
    const [first, second] = [new FakeBackend(), new FakeBackend()];
    const seen: Array<NativeVoiceBackend | null> = [];
    const stop = slot.subscribe(() => seen.push(slot.snapshot()));
    expect(slot.snapshot()).toBeNull();
    const removeFirst = slot.install(first);
    const removeSecond = slot.install(second);
    removeFirst();
    expect(slot.snapshot()).toBe(second);
    expect(seen).toEqual([first, second]);
    removeSecond();
    removeSecond();
    expect(seen).toEqual([first, second, null]);
    stop();
    slot.install(first);
    expect(seen).toHaveLength(3);
  });
});
