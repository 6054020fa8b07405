// The animation clients in Chromium: the harness page under the release policy drives a realtime
// stream, the fixture and the replay through the page bridge against the native double.
import { describe, expect, it } from "vitest";
import { knownBody, knownFace } from "../test-support/animation-writer";
import { useChromium } from "../test-support/browser";
import { AnimationPort, REPLAY_FRAMES, useNativeDouble } from "../test-support/native-double";

const chromium = useChromium();

describe("a realtime stream", () => {
  it("starts from the recorded history, pushes, drains, asks for a tail and finishes", async () => {
    const double = useNativeDouble();
    new AnimationPort(double);
    const { page } = await chromium.open({ double });
    const outcome = await page.evaluate(async () => {
      const animation = window.harness.animation;
      const history = await animation.historyReader().read();
      const client = animation.pcmClient();
      await client.start(24000, animation.generationConfig, history, "realtime");
      const batches = [];
      for (let i = 0; i < 24; i += 1) {
        const samples = Float32Array.from({ length: 1024 }, (_, k) => Math.sin((i * 1024 + k) / 20));
        batches.push(await client.pushPose(samples));
      }
      const drained = await client.drainPose();
      const frames = [...batches, drained];
      const body = new Float32Array(frames.reduce((sum, b) => sum + b.body.length, 0));
      frames.reduce((at, b) => (body.set(b.body, at), at + b.body.length), 0);
      const replay = await animation.fixtureClient().runReplay();
      const tail = await client.sourceTail(body.slice(-5 * 427), replay.body.slice(0, 13 * 427));
      const finished = await client.finishPose();
      return {
        windows: batches.map((b) => b.windows),
        typed: frames.every((b) => b.body instanceof Float32Array && b.face instanceof Float32Array),
        drainedFrames: drained.frames,
        body: Array.from(body),
        tail: tail instanceof Float32Array ? Array.from(tail) : null,
        finishedFrames: finished.frames,
      };
    });

    // 24 pushes of 1024 samples at 24000 Hz hold two whole windows; the drain answers the rest.
    expect(outcome.windows.reduce((sum, w) => sum + w, 0)).toBe(2);
    expect(outcome.typed).toBe(true);
    expect(outcome.drainedFrames).toBe(12);
    expect(outcome.body).toEqual(Array.from(knownBody(36)));
    expect(outcome.tail).toEqual(Array.from(knownBody(60)));
    expect(outcome.finishedFrames).toBe(0);

    const [start] = double.callsOf("animation_pcm_start");
    expect(start?.args).toEqual({
      inputRate: 24000,
      generationConfig: { bodySteps: 4, faceSteps: 4, bodyStyle: 8, faceStyle: 23, seed: -1 },
      ownerId: 1,
      initialHistory: { source: Array.from(knownBody(5)), face: Array.from(knownFace(4)) },
      streamKind: "realtime",
    });
    const pushes = double.callsOf("animation_pcm_push_pose");
    expect(pushes.map((call) => call.bytes?.length)).toEqual(Array(24).fill(4096));
    expect(double.callsOf("animation_pcm_drain_pose")[0]?.args).toEqual({ ownerId: 1 });
    const request = double.callsOf("animation_pcm_source_tail")[0]?.bytes;
    expect(request?.length).toBe(30752);
    expect(request && new DataView(request.buffer, request.byteOffset).getBigUint64(0, true)).toBe(1n);
  });
});

describe("fixture and replay", () => {
  it("answer the writer's contents as typed arrays", async () => {
    const double = useNativeDouble();
    new AnimationPort(double);
    const { page } = await chromium.open({ double });
    const outcome = await page.evaluate(async () => {
      const client = window.harness.animation.fixtureClient();
      const fixture = await client.runFixture();
      const replay = await client.runReplay();
      return {
        fixture: { ...fixture, body: Array.from(fixture.body), typed: fixture.body instanceof Float32Array },
        replay: {
          form: replay.form,
          frames: replay.frames,
          body: Array.from(replay.body),
          face: replay.form === "body-face" ? Array.from(replay.face) : null,
        },
      };
    });
    expect(outcome.fixture).toEqual({
      windows: 2,
      frames: 24,
      sourceKind: "shipped-mock",
      body: Array.from(knownBody(24)),
      typed: true,
    });
    expect(outcome.replay).toEqual({
      form: "body-face",
      frames: REPLAY_FRAMES,
      body: Array.from(knownBody(REPLAY_FRAMES)),
      face: Array.from(knownFace(REPLAY_FRAMES)),
    });
  });
});
