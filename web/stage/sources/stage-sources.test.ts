// The panel's motion sources on the stage core with the reference stand-in (Node, fakes for the
// fixture client and the bridge's port, the tone on a ticked timer): what each start waits for,
// what each failure shows, the stale fixture run, the controlled PCM toggle, and the local ONNX
// run a model load makes by itself in the panel presentation.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { AnimationResult } from "../../clients/animation/formats";
import { codeError } from "../../clients/errors";
import { deferred, settle } from "../../test-support/deferred";
import { disposeStages } from "../../test-support/stage-core";
import { profileResult, sourceStage } from "../../test-support/stage-sources";

afterEach(disposeStages);

const STEP = 1 / 30;
const TEARDOWN_FAILED = "本地动作会话释放失败，已阻止后续起始。";

describe("a failed teardown", () => {
  it("blocks every later start for the stage's life, and the live motion's begin answers false", async () => {
    const { core, fixtures, port, operations } = await sourceStage();
    const { stage } = core;
    stage.recordedDetach = () => Promise.reject(codeError("recorded_audio_stream_cleanup_failed"));
    core.halt();
    // A later teardown that succeeds does not make up for it.
    stage.recordedDetach = () => Promise.resolve();
    core.halt();
    fixtures.runFixture.mockClear();

    const starts = [operations.selectLocalInference, operations.selectRecordedReplay, operations.toggleControlledPcm];
    for (const start of starts) {
      await start();
      expect(core.motionState).toMatchObject({ problem: TEARDOWN_FAILED, loading: false, pcmActive: false, playing: false });
      expect(stage.playback.snapshot().source).toBe("local-inference");
    }
    expect(fixtures.runFixture).not.toHaveBeenCalled();
    expect(fixtures.runReplay).not.toHaveBeenCalled();
    expect(port.calls).toEqual([]);
    expect(await core.liveMotionStage.begin()).toBe(false);
  });

  it("of the PCM bridge also blocks the next start", async () => {
    const { core, port, fixtures, operations } = await sourceStage();
    port.finishAnswer = () => Promise.reject(codeError("animation_pcm_failed"));
    await operations.toggleControlledPcm();
    await operations.toggleControlledPcm();
    await settle();
    await operations.selectRecordedReplay();
    expect(core.motionState.problem).toBe(TEARDOWN_FAILED);
    expect(fixtures.runReplay).not.toHaveBeenCalled();
  });
});

describe("the fixture sources", () => {
  it("drop a local ONNX run that answers after the recorded replay was chosen", async () => {
    const { core, fixtures, operations } = await sourceStage();
    const { playback } = core.stage;
    const fixture = deferred<AnimationResult>();
    fixtures.runFixture.mockReturnValueOnce(fixture.promise);
    const commit = vi.spyOn(playback, "commit");

    const local = operations.selectLocalInference();
    await settle();
    await operations.selectRecordedReplay();
    fixture.resolve(profileResult(3));
    await local;

    expect(commit.mock.results.map((result) => result.value)).toEqual([true, false]);
    expect(playback.snapshot()).toMatchObject({ source: "recorded-replay", frameCount: 30 });
    expect(core.stage.motionTransition?.phase).toBe("preroll");
    expect(core.motionState).toMatchObject({ source: "recorded-replay", problem: null });
  });

  it("play a chosen local ONNX run at once and start a replay through the entry transition", async () => {
    const { core, operations } = await sourceStage();
    const { stage } = core;
    await operations.selectLocalInference();
    expect(stage.playback.snapshot()).toMatchObject({ source: "local-inference", phase: "playing", frameCount: 24 });
    expect(stage.explicitSelection).toBe(true);

    await operations.selectRecordedReplay();
    expect(stage.playback.snapshot()).toMatchObject({ source: "recorded-replay", phase: "stopped" });
    for (let i = 0; i < 16; i += 1) {
      core.frame(STEP);
    }
    expect(stage.playback.snapshot().phase).toBe("playing");
    expect(stage.replayDriver!.active).toBe(true);
    expect(stage.faceDriver!.active).toBe(true);
  });

  const failures: Array<[string, unknown, string | null, string]> = [
    ["animation_not_installed", codeError("animation_not_installed"), "本地动作组件未安装。", "本地动作组件未安装。"],
    ["animation_cancelled", codeError("animation_cancelled"), "本地动作读取已取消。", "本地动作读取已取消。"],
    ["animation_unavailable", codeError("animation_unavailable"), null, "无法读取录制动作数据。"],
    ["animation_failed", codeError("animation_failed"), "本地动作输出不可用。", "本地动作输出不可用。"],
    ["animation_replay_missing", codeError("animation_replay_missing"), "本地动作输出不可用。", "本地动作输出不可用。"],
  ];

  it.each(failures)("%s fails the token and shows its text", async (_code, failure, localText, replayText) => {
    const { core, fixtures, operations } = await sourceStage();
    const { playback } = core.stage;
    fixtures.runFixture.mockRejectedValueOnce(failure);
    fixtures.runReplay.mockRejectedValueOnce(failure);
    const before = playback.snapshot();

    await operations.selectLocalInference();
    expect(core.motionState).toMatchObject({ problem: localText, loading: false, playing: false });
    expect(playback.snapshot()).toMatchObject({ source: before.source, frameCount: before.frameCount, loading: false });
    expect(playback.snapshot().epoch).toBeGreaterThan(before.epoch + 1);

    await operations.selectRecordedReplay();
    expect(core.motionState).toMatchObject({ problem: replayText, loading: false });
    expect(core.stage.motionTransition).toBeNull();
  });

  it("show a fixture the store refuses as unavailable output", async () => {
    const { core, fixtures, operations } = await sourceStage();
    const broken = profileResult(1);
    broken.body[5] = Number.NaN;
    fixtures.runFixture.mockResolvedValueOnce(broken);
    await operations.selectLocalInference();
    expect(core.motionState).toMatchObject({ problem: "本地动作输出不可用。", source: "local-inference", loading: false });
  });
});

describe("the controlled PCM source", () => {
  it("commits the tone's bodies as playback-pcm and plays them; a second press halts", async () => {
    const { core, port, timer, operations } = await sourceStage();
    const { stage } = core;
    const seek = vi.spyOn(stage.wiringDriver!, "seek");
    await operations.toggleControlledPcm();
    expect(port.startArgs).toEqual([[15000]]);
    expect(core.motionState).toMatchObject({ pcmActive: true, problem: null, audioStatus: "idle" });

    timer.tick();
    await settle();
    expect(port.count("push")).toBe(1);
    const answer = profileResult(1);
    port.pushes[0]!.resolve(answer);
    await settle();
    expect(stage.playback.snapshot()).toMatchObject({ source: "playback-pcm", phase: "playing", frameCount: 12 });
    expect(stage.playback.body()).toEqual(answer.body);
    for (let i = 0; i < 5; i += 1) {
      core.frame(STEP);
    }
    expect(seek).toHaveBeenCalledTimes(5);
    expect(stage.driverBody).toBe(stage.playback.body());

    await operations.toggleControlledPcm();
    await settle();
    expect(core.motionState).toMatchObject({ pcmActive: false, playing: false, problem: null });
    expect(port.count("finish")).toBe(1);
    expect(timer.running).toBe(false);
    expect(stage.pcmBridge).toBeNull();
  });

  it("fails on the ninth queued chunk: the store stopped, the drivers off, the code shown", async () => {
    const { core, port, timer, operations } = await sourceStage();
    const { stage } = core;
    await operations.selectRecordedReplay();
    for (let i = 0; i < 20; i += 1) {
      core.frame(STEP);
    }
    expect(stage.replayDriver!.active).toBe(true);
    await operations.toggleControlledPcm();
    expect(stage.replayDriver!.active).toBe(false);

    timer.tick(9);
    await settle();
    expect(core.motionState).toMatchObject({ problem: "playback_pcm_backpressure", pcmActive: false, playing: false, loading: false });
    expect(stage.playback.snapshot().phase).toBe("stopped");
    expect(timer.running).toBe(false);
    // The push still out answers into a torn-down bridge: nothing is committed.
    port.pushes[0]!.resolve(profileResult(1));
    await settle();
    expect(stage.playback.snapshot().source).toBe("recorded-replay");
  });

  it("shows the port's start failure", async () => {
    const { core, port, operations } = await sourceStage();
    port.startAnswer = () => Promise.reject(codeError("animation_pcm_not_installed"));
    await operations.toggleControlledPcm();
    expect(core.motionState).toMatchObject({ problem: "animation_pcm_not_installed", pcmActive: false });
  });
});

describe("the local ONNX run of a model load", () => {
  it("runs once, without playing, in the panel presentation until a source is chosen", async () => {
    const { core, fixtures, operations } = await sourceStage();
    expect(fixtures.runFixture).toHaveBeenCalledTimes(1);
    expect(core.stage.playback.snapshot()).toMatchObject({ source: "local-inference", phase: "stopped", loaded: true });
    expect(core.stage.explicitSelection).toBe(false);

    await operations.selectRecordedReplay();
    await operations.selectModel("ivra");
    await settle();
    expect(fixtures.runFixture).toHaveBeenCalledTimes(1);
    expect(core.stage.playback.snapshot().source).toBe("synthetic");

    // Reading the catalog again forgets the choice.
    await operations.reloadCatalog();
    await settle();
    expect(fixtures.runFixture).toHaveBeenCalledTimes(2);
  });

  it("does not run in the stage presentation", async () => {
    const { core, fixtures } = await sourceStage({ presentation: "stage" });
    expect(fixtures.runFixture).not.toHaveBeenCalled();
    expect(core.stage.playback.snapshot().source).toBe("synthetic");
  });

  it("is dropped when the model is replaced before it answers", async () => {
    const { core, fixtures, operations } = await sourceStage({ presentation: "stage" });
    const fixture = deferred<AnimationResult>();
    fixtures.runFixture.mockReturnValueOnce(fixture.promise);
    const local = operations.selectLocalInference();
    await settle();
    await operations.selectModel("ivra");
    fixture.resolve(profileResult(1));
    await local;
    expect(core.stage.playback.snapshot()).toMatchObject({ source: "synthetic", phase: "stopped" });
  });
});
