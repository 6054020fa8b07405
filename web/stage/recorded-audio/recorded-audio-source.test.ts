// The recorded-audio source on the stage core with the reference stand-in (Node): a stream the test
// feeds by hand and the real playback over a fake audio context whose clock the test sets, driven
// frame by frame — committing and growing the motion, the preroll that primes the playback, the
// per-frame clock and its one advance at a time, the underrun rule, finishing and the exit at the
// end of the audio, failures, stopping, stepping, and the inputs refused before anything starts.
import { afterEach, describe, expect, it, vi } from "vitest";
import { FACE_VALUES, FRAMES_PER_WINDOW } from "../../clients/animation/formats";
import type { InitialHistory } from "../../clients/animation/inputs";
import { codeError } from "../../clients/errors";
import type { GenerationConfig } from "../../clients/shared-data";
import { TEARDOWN_FAILED_TEXT } from "../sources/source-texts";
import { deferred, settle, type Deferred } from "../../test-support/deferred";
import { FakeContext } from "../../test-support/fake-audio-context";
import { restProfileBody } from "../../test-support/reference-model";
import { disposeStages } from "../../test-support/stage-core";
import { sourceStage } from "../../test-support/stage-sources";
import type { StageCore, StageRecordedStream } from "../stage-records";
import { RecordedAudioPlayback } from "./playback";
import { PROFILE_FIELDS_EMPTY, PROFILE_INVALID } from "./profile";
import type { RecordedAudio } from "./reader";
import type {
  PreparedRecordedAudio,
  RecordedAudioStreamOptions,
  RecordedAudioStreamSnapshot,
} from "./stream";
import { RECORDED_AUDIO_STAGE_TEXTS, formatRecordedAudioReport } from "./texts";

afterEach(disposeStages);

const STEP = 1 / 30;
const RATE = 24000;
const SAMPLES_PER_WINDOW = 9600;
/** 3 s of audio: 7 whole windows, so 84 frames are expected. */
const CLIP_SAMPLES = 72000;
const EXPECTED_FRAMES = 84;
const REFERENCE_FIELDS = { prompt: "", bodyStyle: "8", faceStyle: "23", seed: "-1" };
const REFERENCE_CONFIG = { bodySteps: 4, faceSteps: 4, bodyStyle: 8, faceStyle: 23, seed: -1 };
const CLEANUP_TEXT = "本地动作会话释放失败，已阻止后续起始。";
const CLIP: RecordedAudio = {
  sampleRate: RATE,
  samples: CLIP_SAMPLES,
  channels: 1,
  pcm: Float32Array.from({ length: CLIP_SAMPLES }, (_, i) => Math.sin(i / 7) / 2),
};

/** A stream the test feeds: its preparation, advances and finish wait for the test, and `batch`
 *  hands windows on as the pose feed would. */
class FakeStream implements StageRecordedStream {
  readonly preparing = deferred<void>();
  readonly advances: Array<{ readonly seconds: number; readonly answer: Deferred<void> }> = [];
  readonly finishing = deferred<void>();
  finishes = 0;
  cancels = 0;
  cancelFailure: Error | undefined;
  samples = 0;
  windows = 0;
  frames = 0;

  constructor(readonly options: RecordedAudioStreamOptions) {}

  async prepare(): Promise<PreparedRecordedAudio> {
    await this.preparing.promise;
    const history = { source: [], face: [] } satisfies InitialHistory;
    const config = this.options.config as GenerationConfig;
    return { audio: CLIP, config, initialHistory: history, snapshot: this.snapshot() };
  }

  async advance(seconds: number): Promise<RecordedAudioStreamSnapshot> {
    const answer = deferred<void>();
    this.advances.push({ seconds, answer });
    await answer.promise;
    return this.snapshot();
  }

  async finishAtEnd(): Promise<RecordedAudioStreamSnapshot> {
    this.finishes += 1;
    await this.finishing.promise;
    this.samples = CLIP_SAMPLES;
    return this.snapshot();
  }

  async cancel(): Promise<void> {
    this.cancels += 1;
    if (this.cancelFailure !== undefined) {
      throw this.cancelFailure;
    }
  }

  snapshot(): RecordedAudioStreamSnapshot {
    const { samples, windows, frames } = this;
    return { phase: "streaming", inputRate: RATE, samples, inputTotal: CLIP_SAMPLES, windows, frames, error: null };
  }

  /** `windows` windows of the recorded profile with a half-open face, and their samples pushed. */
  batch(windows: number): void {
    const frames = windows * FRAMES_PER_WINDOW;
    this.options.onBatch!({
      body: restProfileBody(frames),
      face: new Float32Array(frames * FACE_VALUES).fill(0.5),
      windows,
      frames,
      firstFrame: this.frames,
      firstWindow: this.windows,
    });
    this.windows += windows;
    this.frames += frames;
    this.samples = Math.max(this.samples, this.windows * SAMPLES_PER_WINDOW);
  }
}

function frames(core: StageCore, count: number) {
  for (let i = 0; i < count; i += 1) {
    core.frame(STEP);
  }
}

/** The reference stand-in with the source's stream and playback on fakes. */
async function recordedStage() {
  const context = new FakeContext();
  const streams: FakeStream[] = [];
  const opened = await sourceStage({
    sources: {
      recordedAudio: {
        createStream: (options) => {
          const stream = new FakeStream(options);
          streams.push(stream);
          return stream;
        },
        createPlayback: () => new RecordedAudioPlayback(() => context),
      },
    },
  });
  return { ...opened, context, streams };
}
type Opened = Awaited<ReturnType<typeof recordedStage>>;

/** Chooses the source; its preparation delivers `windows` windows and ends. */
async function prepare(opened: Opened, windows: number): Promise<FakeStream> {
  const selecting = opened.operations.selectRecordedAudio(REFERENCE_FIELDS);
  await settle();
  const stream = opened.streams.at(-1)!;
  stream.batch(windows);
  stream.preparing.resolve();
  await selecting;
  return stream;
}

/** Plays through the preroll (the audio clock at 0 when the playback starts) and the blend-in. */
async function play(opened: Opened): Promise<void> {
  opened.operations.playPause();
  await settle();
  frames(opened.core, 15);
  await settle();
  expect(opened.core.stage.audioPlayback!.status).toBe("playing");
}

/** The audio clock at `seconds`, then one frame. */
function at(opened: Opened, seconds: number): void {
  opened.context.currentTime = seconds;
  opened.core.frame(STEP);
}

/** Answers every advance so far with all samples pushed and lets the finish through. */
async function drain(opened: Opened, stream: FakeStream): Promise<void> {
  stream.samples = CLIP_SAMPLES;
  for (const advance of stream.advances) {
    advance.answer.resolve();
  }
  await settle();
  expect(stream.finishes).toBe(1);
  stream.finishing.resolve();
  await settle();
  expect(opened.core.stage.audioStreamDrained).toBe(true);
}

/** Chooses the source, plays it past its blend-in with every frame in, and lets the stream finish
 *  once the audio is at 1 s. */
async function playedAndDrained(opened: Opened): Promise<FakeStream> {
  const stream = await prepare(opened, 2);
  await play(opened);
  frames(opened.core, 6);
  expect(opened.core.stage.motionTransition).toBeNull();
  stream.batch(5);
  at(opened, 1);
  await drain(opened, stream);
  return stream;
}

function expectLetGo(core: StageCore) {
  expect(core.stage.playback.snapshot().phase).toBe("stopped");
  expect(core.stage.replayDriver!.active).toBe(false);
  expect(core.stage.faceDriver!.active).toBe(false);
  expect(core.stage.audioPlayback).toBeNull();
  expect(core.stage.recordedStream).toBeNull();
}

describe("the recorded-audio source on the stage", () => {
  it("commits the first batch, appends the next, and starts the primed playback and then the store at the preroll's end", async () => {
    const opened = await recordedStage();
    const { core, context, operations } = opened;
    const selecting = operations.selectRecordedAudio(REFERENCE_FIELDS);
    expect(core.motionState).toMatchObject({ audioStatus: "preparing", audioReport: null, problem: null });
    await settle();
    const [stream] = opened.streams;
    expect(stream!.options.config).toEqual(REFERENCE_CONFIG);
    stream!.batch(1);
    expect(core.stage.playback.snapshot()).toMatchObject({ source: "recorded-audio-onnx", frameCount: 12, phase: "stopped" });
    expect(core.motionState).toMatchObject({ audioStatus: "inferencing", audioLive: false });
    stream!.batch(1);
    expect(core.stage.playback.snapshot().frameCount).toBe(24);
    stream!.preparing.resolve();
    await selecting;
    const report = formatRecordedAudioReport({ config: REFERENCE_CONFIG, audioSeconds: 3, windows: 2, frames: 24, samples: 19200 }, false);
    expect(core.motionState).toMatchObject({ audioStatus: "inferencing", audioLive: true, audioReport: report });
    expect(core.stage).toMatchObject({ streamAudioSeconds: 3, streamTotalSamples: CLIP_SAMPLES, streamConfigIsReference: true });
    frames(core, 10);
    expect(context.sources).toHaveLength(0);
    expect(core.motionState.playing).toBe(false);

    const audio = core.stage.audioPlayback!;
    const playAudio = vi.spyOn(audio, "play");
    const playStore = vi.spyOn(core.stage.playback, "play");
    operations.playPause();
    expect(core.stage.motionTransition?.phase).toBe("preroll");
    await settle();
    expect(context.state).toBe("running");
    frames(core, 14);
    expect(context.sources).toHaveLength(0);
    expect(playStore).not.toHaveBeenCalled();
    core.frame(STEP);
    expect(core.stage.motionTransition?.phase).toBe("blend-in");
    expect(playAudio.mock.invocationCallOrder[0]).toBeLessThan(playStore.mock.invocationCallOrder[0]!);
    await settle();
    expect(context.sources).toHaveLength(1);
    expect(audio.status).toBe("playing");
    expect(core.motionState.playing).toBe(true);
  });

  it("asks each frame for an advance to the playback's position, never two at once, and follows the playback's frame", async () => {
    const opened = await recordedStage();
    const { core } = opened;
    const stream = await prepare(opened, 2);
    await play(opened);
    expect(stream.advances).toHaveLength(0);
    at(opened, 0.1);
    at(opened, 0.2);
    expect(stream.advances.map((advance) => advance.seconds)).toEqual([0.1]);
    expect(core.stage.playback.snapshot().frameIndex).toBe(6);
    stream.samples = 48128;
    stream.advances[0]!.answer.resolve();
    await settle();
    expect(core.motionState.audioReport).toContain("输入 48128 个样本");
    at(opened, 0.35);
    expect(stream.advances.map((advance) => advance.seconds)).toEqual([0.1, 0.35]);
    expect(core.stage.playback.snapshot().frameIndex).toBe(10);
    expect(stream.finishes).toBe(0);
  });

  describe("the underrun rule", () => {
    it.each([
      { name: "audio 0.5 s past the last generated frame is an underrun", windows: 0, seconds: 23 / 30 + 0.5, finishing: false, underrun: true, frame: 0 },
      { name: "audio on the last generated frame is not", windows: 0, seconds: 23 / 30 + 0.01, finishing: false, underrun: false, frame: 23 },
      { name: "audio past every frame the clip gives is its tail, not an underrun", windows: 5, seconds: 2.95, finishing: false, underrun: false, frame: EXPECTED_FRAMES - 1 },
      { name: "audio past every expected frame while some were never generated is an underrun", windows: 4, seconds: 2.95, finishing: false, underrun: true, frame: 0 },
      { name: "a stream that is finishing cannot run dry", windows: 0, seconds: 1.5, finishing: true, underrun: false, frame: 23 },
    ])("$name", async ({ windows, seconds, finishing, underrun, frame }) => {
      const opened = await recordedStage();
      const { core } = opened;
      const stream = await prepare(opened, 2);
      await play(opened);
      at(opened, 0.05);
      if (windows > 0) {
        stream.batch(windows);
      }
      if (finishing) {
        stream.samples = CLIP_SAMPLES;
      }
      stream.advances[0]!.answer.resolve();
      await settle();
      expect(stream.finishes).toBe(finishing ? 1 : 0);
      at(opened, seconds);
      if (!underrun) {
        expect(core.stage.playback.snapshot()).toMatchObject({ phase: "playing", frameIndex: frame });
        expect(core.motionState.audioUnderrun).toBe(false);
        return;
      }
      const text = RECORDED_AUDIO_STAGE_TEXTS.underrun;
      expect(core.motionState).toMatchObject({ problem: text, audioProblem: text, audioStatus: "failed", audioUnderrun: true, audioLive: false });
      expect(opened.context.sources[0]!.stopped).toBe(true);
      expect(stream.cancels).toBe(1);
      expectLetGo(core);
      const after = opened.reports.states.length;
      frames(core, 10);
      expect(opened.reports.states).toHaveLength(after);
      expect(stream.cancels).toBe(1);
    });
  });

  it("finishes once every sample is pushed, publishes the final report, and exits to idle at the end of the audio", async () => {
    const opened = await recordedStage();
    const { core, context } = opened;
    const stream = await playedAndDrained(opened);
    const report = formatRecordedAudioReport(
      { config: REFERENCE_CONFIG, audioSeconds: 3, windows: 7, frames: EXPECTED_FRAMES, samples: CLIP_SAMPLES },
      true,
    );
    expect(report).toContain("音频比动作长 0.20s");
    expect(core.motionState).toMatchObject({ audioStatus: "ready", audioLive: false, audioReport: report, playing: true });
    at(opened, 2.9);
    expect(stream.advances).toHaveLength(1);
    expect(core.stage.motionTransition).toBeNull();

    context.currentTime = 3;
    context.sources[0]!.end();
    expect(core.motionState.audioEnded).toBe(true);
    core.frame(STEP);
    expect(core.stage.motionTransition?.phase).toBe("blend-out");
    expect(core.stage.playback.snapshot().phase).toBe("stopped");
    expect(core.stage.replayDriver!.active).toBe(false);
    frames(core, 20);
    expect(core.stage.motionTransition).toBeNull();
    expect(stream.finishes).toBe(1);
    expect(core.motionState).toMatchObject({ audioStatus: "ready", audioReport: report });
  });

  it("shows a failed cleanup and lets no local ONNX run start after it", async () => {
    const opened = await recordedStage();
    const { core, fixtures, operations } = opened;
    const selecting = operations.selectRecordedAudio(REFERENCE_FIELDS);
    await settle();
    const [stream] = opened.streams;
    stream!.cancelFailure = codeError("recorded_audio_stream_cleanup_failed");
    stream!.preparing.reject(codeError("recorded_audio_stream_cleanup_failed"));
    await selecting;
    expect(core.motionState).toMatchObject({ problem: CLEANUP_TEXT, audioProblem: CLEANUP_TEXT, audioStatus: "failed" });
    await settle();
    const runs = fixtures.runFixture.mock.calls.length;
    await operations.selectLocalInference();
    expect(fixtures.runFixture).toHaveBeenCalledTimes(runs);
    expect(core.motionState.problem).toBe(TEARDOWN_FAILED_TEXT);
    await operations.selectRecordedAudio(REFERENCE_FIELDS);
    expect(opened.streams).toHaveLength(1);
    expect(core.motionState).toMatchObject({ problem: CLEANUP_TEXT, audioStatus: "failed" });
  });

  describe("a failed stream shows its text and lets the motion go", () => {
    const withCleanupError = (code: string) => Object.assign(codeError(code), { cleanupError: new Error("x") });
    it.each([
      { name: "a batch the stream refused", failure: codeError("recorded_audio_stream_invalid_batch"), call: "advance", text: "本地动作输出无效。" },
      { name: "a failure carrying a cleanup error", failure: withCleanupError("recorded_audio_stream_failed"), call: "advance", text: CLEANUP_TEXT },
      { name: "a refused advance", failure: codeError("recorded_audio_stream_not_prepared"), call: "advance", text: "录制音频推理尚未就绪。" },
      { name: "a finish that fails", failure: codeError("meeting_animation_pcm_overflow"), call: "finish", text: "本地动作队列溢出。" },
    ])("$name", async ({ failure, call, text }) => {
      const opened = await recordedStage();
      const { core } = opened;
      const stream = await prepare(opened, 2);
      await play(opened);
      frames(core, 6);
      expect(core.stage.replayDriver!.active).toBe(true);
      at(opened, 0.3);
      if (call === "finish") {
        stream.samples = CLIP_SAMPLES;
        stream.advances[0]!.answer.resolve();
        await settle();
        stream.finishing.reject(failure);
      } else {
        stream.advances[0]!.answer.reject(failure);
      }
      await settle();
      expect(core.motionState).toMatchObject({ problem: text, audioProblem: text, audioStatus: "failed", audioLive: false });
      expectLetGo(core);
      expect(stream.cancels).toBe(1);
    });

    it.each([
      { name: "a missing clip", failure: codeError("recorded_audio_missing"), text: "录制音频资源缺失。" },
      {
        name: "a warm-up timeout whose consumer could not be let go",
        failure: withCleanupError("recorded_audio_stream_warmup_timeout"),
        text: CLEANUP_TEXT,
      },
    ])("a preparation that fails: $name", async ({ failure, text }) => {
      const opened = await recordedStage();
      const selecting = opened.operations.selectRecordedAudio(REFERENCE_FIELDS);
      await settle();
      opened.streams[0]!.preparing.reject(failure);
      await selecting;
      expect(opened.core.motionState).toMatchObject({ problem: text, audioProblem: text, audioStatus: "failed", audioLive: false });
      expect(opened.core.stage.audioPlayback).toBeNull();
      expect(opened.streams[0]!.cancels).toBe(1);
    });
  });

  it("drops a batch of a selection that a newer one replaced", async () => {
    const opened = await recordedStage();
    const { core, operations } = opened;
    const first = operations.selectRecordedAudio(REFERENCE_FIELDS);
    await settle();
    const [older] = opened.streams;
    const second = operations.selectRecordedAudio(REFERENCE_FIELDS);
    await settle();
    const newer = opened.streams[1]!;
    expect(older!.cancels).toBe(1);
    older!.batch(1);
    expect(core.stage.playback.snapshot().source).not.toBe("recorded-audio-onnx");
    newer.batch(2);
    newer.preparing.resolve();
    older!.preparing.resolve();
    await Promise.all([first, second]);
    expect(core.stage.playback.snapshot()).toMatchObject({ source: "recorded-audio-onnx", frameCount: 24 });
    expect(core.stage.recordedStream).toBe(newer);

    await operations.selectLocalInference();
    newer.batch(1);
    expect(core.stage.playback.snapshot().source).toBe("local-inference");
    expect(core.motionState.audioStatus).toBe("idle");
  });

  describe("stop", () => {
    it("tears a stream that still runs down, exits to idle and clears the audio fields; play then finds no playback", async () => {
      const opened = await recordedStage();
      const { core, operations } = opened;
      const stream = await prepare(opened, 2);
      await play(opened);
      frames(core, 6);
      operations.stop();
      expect(stream.cancels).toBe(1);
      expect(core.stage.motionTransition?.phase).toBe("blend-out");
      expect(core.motionState).toMatchObject({ audioStatus: "idle", audioLive: false, audioReport: null, playing: false });
      expect(opened.context.sources[0]!.stopped).toBe(true);
      operations.playPause();
      expect(core.motionState.problem).toBe(RECORDED_AUDIO_STAGE_TEXTS.notReady);
    });

    it("only stops the playback of a drained stream, which then plays again from the start", async () => {
      const opened = await recordedStage();
      const { core, operations } = opened;
      const stream = await playedAndDrained(opened);
      operations.stop();
      expect(stream.cancels).toBe(0);
      expect(core.stage.audioPlayback!.status).toBe("stopped");
      expect(core.stage.motionTransition?.phase).toBe("blend-out");
      expect(core.motionState).toMatchObject({ audioStatus: "ready", playing: false });
      frames(core, 20);
      opened.context.currentTime = 5;
      await play(opened);
      at(opened, 5.5);
      expect(core.stage.playback.snapshot()).toMatchObject({ phase: "playing", frameIndex: 15 });
    });
  });

  it("steps a paused motion and moves its playback to the frame", async () => {
    const opened = await recordedStage();
    const { core, operations } = opened;
    await playedAndDrained(opened);
    at(opened, 1);
    expect(core.stage.playback.snapshot().frameIndex).toBe(30);
    operations.playPause();
    expect(core.stage.audioPlayback!.status).toBe("paused");
    operations.step(5);
    expect(core.stage.playback.snapshot()).toMatchObject({ phase: "paused", frameIndex: 35 });
    expect(core.stage.audioPlayback!.elapsedSeconds()).toBeCloseTo(35 / 30, 9);
    operations.playPause();
    await settle();
    expect(core.stage.audioPlayback!.status).toBe("playing");
    expect(core.motionState.playing).toBe(true);
  });

  it.each([
    { name: "a body style out of range", fields: { bodyStyle: "83" }, text: PROFILE_INVALID },
    { name: "an empty seed", fields: { seed: " " }, text: PROFILE_FIELDS_EMPTY },
  ])("refuses $name before anything starts", async ({ fields, text }) => {
    const opened = await recordedStage();
    const { core, operations } = opened;
    await operations.selectRecordedAudio({ ...REFERENCE_FIELDS, ...fields });
    expect(core.motionState).toMatchObject({ problem: RECORDED_AUDIO_STAGE_TEXTS.profileInvalid + text, audioStatus: "idle" });
    expect(opened.streams).toHaveLength(0);
    expect(core.stage.playback.snapshot()).toMatchObject({ source: "local-inference", loaded: true });
    expect(core.stage.explicitSelection).toBe(false);
  });
});
