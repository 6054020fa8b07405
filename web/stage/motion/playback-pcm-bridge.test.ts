// The controlled PCM bridge against a fake port whose calls settle when the test says, fed by the
// test tone on a timer the test ticks.
import { describe, expect, it } from "vitest";
import { BODY_VALUES } from "../../clients/animation/formats";
import { deferred, settle } from "../../test-support/deferred";
import { FakePcmPort as FakePort, ManualTimer, pcmResult as result } from "../../test-support/pcm-bridge-fakes";
import { pcmToneSource, TONE_CHUNK_SAMPLES, TONE_INTERVAL_MS, TONE_TOTAL_SAMPLES } from "./pcm-tone";
import { PlaybackPcmBridge, type AudioSubscription, type PcmBridgeSnapshot } from "./playback-pcm-bridge";

function setUp(
  maxQueuedFrames?: number,
  replaceBody: (body: Float32Array, bodies: Float32Array[]) => void = (body, bodies) => bodies.push(body),
) {
  const port = new FakePort();
  const bodies: Float32Array[] = [];
  const bridge = new PlaybackPcmBridge({
    port,
    target: { replaceBody: (body) => replaceBody(body, bodies) },
    inputRate: 15000,
    ...(maxQueuedFrames === undefined ? {} : { maxQueuedFrames }),
  });
  const snapshots: PcmBridgeSnapshot[] = [];
  bridge.subscribe((snapshot) => snapshots.push(snapshot));
  const timer = new ManualTimer();
  const tone: AudioSubscription = (onChunk) => pcmToneSource(onChunk, timer);
  return { port, bodies, bridge, snapshots, timer, tone };
}

describe("the bridge", () => {
  it("starts the port with the input rate only and publishes a fresh running snapshot", async () => {
    const { port, bridge, snapshots, tone } = setUp();
    await bridge.attach(tone);
    expect(port.startArgs).toEqual([[15000]]);
    expect(snapshots).toEqual([{ phase: "running", frames: 0, windows: 0, source: null, error: null }]);
    expect(Object.isFrozen(bridge.snapshot())).toBe(true);
  });

  it("takes eight queued chunks while the port is busy and fails on the ninth", async () => {
    const { port, bridge, timer, tone } = setUp();
    await bridge.attach(tone);
    timer.tick(8);
    await settle();
    expect(bridge.snapshot().phase).toBe("running");
    expect(port.count("push")).toBe(1);

    timer.tick();
    expect(bridge.snapshot()).toMatchObject({ phase: "failed", error: "playback_pcm_backpressure" });
    // The port is finished once the push in flight has settled, and nothing queued is pushed.
    await settle();
    expect(port.count("finish")).toBe(0);
    port.pushes[0]!.resolve(result(1));
    await settle();
    expect(port.calls).toEqual(["start", "push", "finish"]);
    expect(bridge.snapshot().frames).toBe(0);
  });

  it("pushes one chunk at a time, hands bodies with windows to the target and counts windows", async () => {
    const { port, bodies, bridge, timer, tone } = setUp();
    await bridge.attach(tone);
    timer.tick(3);
    await settle();
    expect(port.count("push")).toBe(1);
    port.pushes[0]!.resolve(result(0));
    await settle();
    port.pushes[1]!.resolve(result(2, 7));
    await settle();
    port.pushes[2]!.resolve(result(1, 9));
    await settle();
    expect(bodies.map((body) => [body.length / BODY_VALUES, body[0]])).toEqual([[24, 7], [12, 9]]);
    expect(bridge.snapshot()).toEqual({ phase: "running", frames: 3, windows: 3, source: "playback-pcm", error: null });
  });

  it("detach unsubscribes, finishes the port once and goes back to idle", async () => {
    const { port, bridge, timer, tone } = setUp();
    await bridge.attach(tone);
    timer.tick();
    await settle();
    port.pushes[0]!.resolve(result(1));
    await settle();
    await bridge.detach();
    await bridge.detach();
    expect(timer.running).toBe(false);
    expect(port.count("finish")).toBe(1);
    expect(bridge.snapshot()).toMatchObject({ phase: "idle", frames: 1, windows: 1 });
    // A new attach starts afresh.
    await bridge.attach(tone);
    expect(bridge.snapshot()).toMatchObject({ phase: "running", frames: 0, windows: 0 });
  });

  it("detach during a push waits for it, drops its answer and then finishes", async () => {
    const { port, bodies, bridge, timer, tone } = setUp();
    await bridge.attach(tone);
    timer.tick(2);
    await settle();
    const detached = bridge.detach();
    await settle();
    expect(port.count("finish")).toBe(0);
    port.pushes[0]!.resolve(result(1));
    await detached;
    expect(bodies).toHaveLength(0);
    expect(port.calls).toEqual(["start", "push", "finish"]);
  });

  it("detach during the start finishes the port once it has started, and never subscribes", async () => {
    const { port, bridge, timer, tone } = setUp();
    const started = deferred<void>();
    port.startAnswer = () => started.promise;
    const attached = bridge.attach(tone);
    const detached = bridge.detach();
    await settle();
    expect(port.count("finish")).toBe(0);
    started.resolve();
    await attached;
    await detached;
    expect(port.count("finish")).toBe(1);
    expect(timer.intervals).toHaveLength(0);
    expect(bridge.snapshot().phase).toBe("idle");
  });

  it("a listener that throws does not stop the others", async () => {
    const { bridge, snapshots, tone } = setUp();
    bridge.subscribe(() => {
      throw new Error("listener broke");
    });
    const later: PcmBridgeSnapshot[] = [];
    const unsubscribe = bridge.subscribe((snapshot) => later.push(snapshot));
    await bridge.attach(tone);
    unsubscribe();
    await bridge.detach();
    expect(later.map((s) => s.phase)).toEqual(["running"]);
    expect(snapshots.map((s) => s.phase)).toEqual(["running", "idle"]);
  });
});

describe("bridge failures", () => {
  it("a second attach while running is busy and leaves the run alone", async () => {
    const { port, bridge, tone } = setUp();
    await bridge.attach(tone);
    await expect(bridge.attach(tone)).rejects.toThrow("playback_pcm_busy");
    expect(bridge.snapshot().phase).toBe("running");
    expect(port.count("start")).toBe(1);
  });

  it.each([
    ["its message", new Error("animation_pcm_not_installed"), "animation_pcm_not_installed"],
    ["playback_pcm_failed without one", new Error(""), "playback_pcm_failed"],
    ["playback_pcm_failed for a bare value", 42, "playback_pcm_failed"],
  ])("a start failure fails the bridge with %s and is rethrown", async (_, failure, error) => {
    const { port, bridge, tone } = setUp();
    port.startAnswer = () => Promise.reject(failure);
    await expect(bridge.attach(tone)).rejects.toBe(failure);
    await settle();
    expect(bridge.snapshot()).toMatchObject({ phase: "failed", error });
    expect(port.count("finish")).toBe(0);
  });

  it("a push failure fails the bridge with its message; the finish's last body still lands", async () => {
    const { port, bodies, bridge, timer, tone } = setUp();
    port.finishAnswer = () => Promise.resolve(result(1, 5));
    await bridge.attach(tone);
    timer.tick(2);
    await settle();
    port.pushes[0]!.reject(new Error("animation_pcm_too_long"));
    await settle();
    expect(port.calls).toEqual(["start", "push", "finish"]);
    expect(bodies.map((body) => body[0])).toEqual([5]);
    expect(bridge.snapshot()).toMatchObject({ phase: "failed", error: "animation_pcm_too_long", frames: 0, windows: 1 });
    // Detaching the failed bridge does not finish it again.
    await bridge.detach();
    expect(port.count("finish")).toBe(1);
    expect(bridge.snapshot().phase).toBe("failed");
  });

  it("a target that refuses a body fails the bridge with the refusal", async () => {
    const { port, bridge, timer, tone } = setUp(undefined, () => {
      throw new RangeError("source skeleton body contains a non-finite value");
    });
    await bridge.attach(tone);
    timer.tick();
    await settle();
    port.pushes[0]!.resolve(result(1));
    await settle();
    expect(bridge.snapshot()).toMatchObject({ phase: "failed", error: "source skeleton body contains a non-finite value" });
    expect(port.count("finish")).toBe(1);
  });

  it("a finish failure after a failure shows playback_pcm_failed; during detach it rejects", async () => {
    const failing = setUp();
    failing.port.finishAnswer = () => Promise.reject(new Error("animation_pcm_failed_native"));
    await failing.bridge.attach(failing.tone);
    failing.timer.tick();
    await settle();
    failing.port.pushes[0]!.reject(new Error("animation_pcm_cancelled"));
    await settle();
    expect(failing.snapshots.map((s) => s.error)).toEqual([null, "animation_pcm_cancelled", "playback_pcm_failed"]);

    const detaching = setUp();
    detaching.port.finishAnswer = () => Promise.reject(new Error("animation_pcm_not_started"));
    await detaching.bridge.attach(detaching.tone);
    await expect(detaching.bridge.detach()).rejects.toThrow("playback_pcm_failed");
    expect(detaching.bridge.snapshot()).toMatchObject({ phase: "failed", error: "playback_pcm_failed" });
  });

  it("a queue limit of 2 fails on the third chunk", async () => {
    const { bridge, timer, tone } = setUp(2);
    await bridge.attach(tone);
    timer.tick(2);
    expect(bridge.snapshot().phase).toBe("running");
    timer.tick();
    expect(bridge.snapshot().error).toBe("playback_pcm_backpressure");
  });
});

describe("the test tone", () => {
  it("sends 30000 samples in 30 fresh chunks every 68 ms, continuing the sine across chunks", () => {
    const timer = new ManualTimer();
    const chunks: Float32Array[] = [];
    pcmToneSource((chunk) => chunks.push(chunk), timer);
    expect(timer.intervals).toEqual([TONE_INTERVAL_MS]);
    timer.tick(40);
    expect(chunks.map((chunk) => chunk.length)).toEqual([...Array(29).fill(TONE_CHUNK_SAMPLES), 304]);
    expect(new Set(chunks.map((chunk) => chunk.buffer)).size).toBe(30);
    expect(timer.running).toBe(false);

    const samples = chunks.flatMap((chunk) => Array.from(chunk));
    expect(samples).toHaveLength(TONE_TOTAL_SAMPLES);
    for (let n = 0; n < samples.length; n += 1) {
      if (samples[n] !== Math.fround(0.2 * Math.sin(n * 0.092153384))) {
        expect.fail(`sample ${n} is ${samples[n]}`);
      }
    }
  });

  it("sends nothing after unsubscribe", () => {
    const timer = new ManualTimer();
    const chunks: Float32Array[] = [];
    const unsubscribe = pcmToneSource((chunk) => chunks.push(chunk), timer);
    timer.tick(3);
    unsubscribe();
    unsubscribe();
    timer.tick(5);
    expect(chunks).toHaveLength(3);
    expect(timer.cleared).toBe(1);
  });
});
