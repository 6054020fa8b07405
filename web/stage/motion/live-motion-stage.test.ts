// The live motion handle on the stage core with the reference stand-in (Node, a renderer that
// draws nothing, steps of 1/30 s): scripts of begin, pose batches, the audio clock, tails and stops
// with the store and the published state they leave, and the inputs the handle refuses.
import { Quaternion } from "three";
import { afterEach, describe, expect, it, vi } from "vitest";
import { BODY_VALUES, FACE_VALUES, FRAMES_PER_WINDOW, ROTATION_START, type PoseBatch } from "../../clients/animation/formats";
import { deferred, settle } from "../../test-support/deferred";
import { nodeNamed, restProfileBody, setRotation } from "../../test-support/reference-model";
import { disposeStages, openStage } from "../../test-support/stage-core";
import { STAGE_TEXTS } from "../character/stage-texts";
import { RIG_NODE_NAMES } from "../idle/idle-source";
import { TAIL_ANSWER_FRAMES } from "../idle/source-tail";
import type { StageModelId } from "../../test-support/native-double/avatar-stage";
import type { LiveMotionStage, StageCore, StageMotionState } from "../stage-records";
import type { MotionSnapshot } from "./motion-playback";

afterEach(disposeStages);

const STEP = 1 / 30;
const RATE = 24000;
const LEFT_UPPER_ARM = 11;

async function liveStage(model: StageModelId = "ivra") {
  const handles: Array<LiveMotionStage | undefined> = [];
  const opened = openStage(model, { onLiveMotionStage: (handle) => handles.push(handle) });
  await opened.core.setAssets(opened.assets);
  return { ...opened, live: handles[0]!, handles };
}

function frames(core: StageCore, count: number) {
  for (let i = 0; i < count; i += 1) {
    core.frame(STEP);
  }
}

/** A pose batch of `count` frames of the recorded profile, the left arm raised a little. */
function batch(count: number): PoseBatch {
  const body = restProfileBody(count);
  const raised = new Quaternion().setFromAxisAngle({ x: 0, y: 0, z: 1 } as never, -0.6);
  for (let frame = 0; frame < count; frame += 1) {
    setRotation(body, frame, LEFT_UPPER_ARM, raised);
  }
  return { windows: Math.ceil(count / FRAMES_PER_WINDOW), frames: count, body, face: new Float32Array(count * FACE_VALUES).fill(0.25) };
}

/** The offset whose block ends `seconds` after an audio clock based at 0. */
const offsetAt = (seconds: number) => Math.round(seconds * RATE) - 1024;

/** Begins, takes a first batch of `count` frames and plays it once the audio has started. */
async function playing(core: StageCore, live: LiveMotionStage, count: number) {
  expect(await live.begin()).toBe(true);
  expect(live.pose(batch(count))).toBe(true);
  expect(live.audioFrame(0, RATE)).toBe(true);
  expect(live.audioFrame(2048, RATE)).toBe(true);
  core.frame(STEP);
  expect(core.stage.playback.snapshot().phase).toBe("playing");
}

/** The local rotations of the rig nodes the replay driver writes. */
const rigPose = (core: StageCore) =>
  [...RIG_NODE_NAMES].map((name) => nodeNamed(core.stage.loaded!.vrm.scene, name).quaternion.clone());

/** A worker tail answer: the recorded profile for 60 frames. */
const tailAnswer = () => restProfileBody(TAIL_ANSWER_FRAMES);

interface Script {
  readonly name: string;
  readonly run: (core: StageCore, live: LiveMotionStage) => Promise<void>;
  readonly store: Partial<MotionSnapshot>;
  readonly state: Partial<StageMotionState>;
}

const scripts: Script[] = [
  {
    name: "begin, a first batch through the entry preroll, then the audio offsets move the frame",
    async run(core, live) {
      const { stage } = core;
      expect(await live.begin()).toBe(true);
      expect(core.motionState).toMatchObject({ liveMotionActive: true, loaded: false });
      expect(live.pose(batch(12))).toBe(true);
      expect(stage.motionTransition?.phase).toBe("preroll");
      expect(stage.playback.snapshot().phase).toBe("paused");
      frames(core, 3);
      expect(stage.motionTransition?.phase).toBe("preroll");
      expect(live.audioFrame(0, RATE)).toBe(true);
      expect(stage.liveMotionAudioStarted).toBe(false);
      expect(live.audioFrame(4800, RATE)).toBe(true);
      expect(stage.liveMotionAudioSeconds).toBeCloseTo(5824 / RATE, 9);
      core.frame(STEP);
      expect(stage.motionTransition?.phase).toBe("blend-in");
      core.frame(STEP);
      expect(stage.playback.snapshot().frameIndex).toBe(Math.floor((5824 / RATE) * 30));
      expect(live.audioFrame(offsetAt(0.35), RATE)).toBe(true);
      core.frame(STEP);
    },
    store: { source: "live-meeting-onnx", phase: "playing", frameIndex: 10, frameCount: 12, loaded: true },
    state: { liveMotionActive: true, source: "live-meeting-onnx", loaded: true, faceChannels: true, problem: null },
  },
  {
    name: "400 frames held with 11.8 s of audio: the next batch trims 330 frames",
    async run(core, live) {
      const { stage } = core;
      await playing(core, live, 400);
      expect(live.audioFrame(offsetAt(11.8), RATE)).toBe(true);
      expect(live.pose(batch(12))).toBe(true);
      expect(stage.liveMotionFrameBase).toBe(330);
      expect(stage.liveMotionAudioSeconds).toBeCloseTo(0.8, 9);
      expect(stage.playback.snapshot().frameIndex).toBe(24);
      // The clock carries on from the trimmed front.
      expect(live.audioFrame(offsetAt(11.9), RATE)).toBe(true);
      core.frame(STEP);
    },
    store: { frameIndex: 27, frameCount: 82, phase: "playing" },
    state: { liveMotionActive: true, source: "live-meeting-onnx" },
  },
  {
    name: "begin while a live motion runs answers at once, without a reset",
    async run(core, live) {
      await playing(core, live, 24);
      const token = core.stage.liveMotionToken;
      const teardowns = vi.spyOn(core, "teardowns");
      expect(await live.begin()).toBe(true);
      expect(teardowns).not.toHaveBeenCalled();
      expect(core.stage.liveMotionToken).toBe(token);
      expect(live.pose(batch(12))).toBe(true);
    },
    store: { source: "live-meeting-onnx", frameCount: 36, loaded: true },
    state: { liveMotionActive: true },
  },
  {
    name: "begin during a source tail waits for the teardowns, then resets",
    async run(core, live) {
      const { stage } = core;
      await playing(core, live, 24);
      frames(core, 10);
      expect(live.prepareTail!()!.commit(tailAnswer())).toBe(true);
      frames(core, 3);
      const detached = deferred();
      stage.recordedDetach = () => detached.promise;
      const token = stage.liveMotionToken;
      let answer: boolean | undefined;
      void live.begin().then((begun) => (answer = begun));
      await settle();
      expect(answer).toBeUndefined();
      expect(stage.sourceTail).not.toBeNull();
      const pose = rigPose(core);
      detached.resolve();
      await settle();
      expect(answer).toBe(true);
      // The character keeps the pose the tail gave it while the driver lets go.
      expect(stage.replayDriver!.active).toBe(false);
      rigPose(core).forEach((q, i) => expect(Math.abs(q.dot(pose[i]!))).toBeCloseTo(1, 6));
      expect(stage.sourceTail).toBeNull();
      expect(stage.liveMotionToken).not.toBe(token);
      expect(stage.playback.isCurrent(stage.liveMotionToken!)).toBe(true);
      expect(stage).toMatchObject({ liveMotionAudioSeconds: 0, liveMotionClockBase: null, liveMotionRate: null, liveMotionFrameBase: 0 });
    },
    store: { loaded: false, frameCount: 0, phase: "stopped", loading: true },
    state: { liveMotionActive: true, loaded: false },
  },
  {
    name: "a failed recorded-audio teardown makes every later begin answer false",
    async run(core, live) {
      core.stage.recordedDetach = () => Promise.reject(new Error("recorded_audio_stream_cleanup_failed"));
      expect(await live.begin()).toBe(false);
      expect(await live.begin()).toBe(false);
      expect(live.pose(batch(12))).toBe(false);
    },
    store: { source: "synthetic", loaded: true, frameCount: 60 },
    state: { liveMotionActive: false, source: "synthetic" },
  },
  {
    name: "stop blends the live motion out into idle",
    async run(core, live) {
      await playing(core, live, 60);
      frames(core, 10);
      expect(core.stage.replayDriver!.active).toBe(true);
      live.stop();
      expect(core.stage.motionTransition?.phase).toBe("blend-out");
      expect(core.stage.liveMotionToken).toBeNull();
      expect(live.pose(batch(12))).toBe(false);
      expect(live.audioFrame(4096, RATE)).toBe(false);
    },
    store: { source: "live-meeting-onnx", phase: "stopped" },
    state: { liveMotionActive: false, playing: false, phase: "stopped" },
  },
  {
    name: "stop before any batch cancels the store's request",
    async run(core, live) {
      expect(await live.begin()).toBe(true);
      const { epoch } = core.stage.playback.snapshot();
      live.stop();
      expect(core.stage.playback.snapshot().epoch).toBe(epoch + 1);
      expect(core.stage.motionTransition).toBeNull();
      expect(live.pose(batch(12))).toBe(false);
    },
    store: { source: "synthetic", loading: false, loaded: false },
    state: { liveMotionActive: false },
  },
];

describe("handle scripts", () => {
  it.each(scripts)("$name", async ({ run, store, state }) => {
    const { core, live } = await liveStage();
    await run(core, live);
    expect(core.stage.playback.snapshot()).toMatchObject(store);
    expect(core.motionState).toMatchObject(state);
  });
});

describe("handing the handle out", () => {
  it("gives it once at mount and withdraws it when the stage is disposed", async () => {
    const { core, live, handles } = await liveStage();
    expect(handles).toEqual([core.liveMotionStage]);
    expect(live.observeMotion("any")).toBeNull();
    await core.dispose();
    expect(handles).toEqual([live, undefined]);
    expect(await live.begin()).toBe(false);
  });
});

describe("refusals", () => {
  it("begin on a model without a replay driver answers false and changes nothing", async () => {
    const { core, live } = await liveStage("ivra-twin");
    const before = core.stage.playback.snapshot();
    const published = core.motionState;
    expect(await live.begin()).toBe(false);
    expect(core.stage.playback.snapshot()).toEqual(before);
    expect(core.motionState).toBe(published);
    expect(core.stage.liveMotionToken).toBeNull();
  });

  it("a batch under a stale live token answers false", async () => {
    const { core, live } = await liveStage();
    await playing(core, live, 12);
    core.stage.playback.beginRequest();
    expect(live.pose(batch(12))).toBe(false);
    expect(core.stage.playback.snapshot().frameCount).toBe(12);
  });

  it.each([
    { name: "a rotation of length 1.01", edit: (b: PoseBatch) => { b.body[BODY_VALUES + ROTATION_START + 4 * 5]! *= 1.01; } },
    { name: "a face weight of 1.5", edit: (b: PoseBatch) => { b.face[7] = 1.5; } },
    { name: "a body that is not whole frames", edit: (b: PoseBatch) => Object.assign(b, { body: b.body.subarray(1) }) },
  ])("$name halts the live motion with the pose text", async ({ edit }) => {
    const { core, live } = await liveStage();
    await playing(core, live, 12);
    const bad = batch(12);
    edit(bad);
    expect(live.pose(bad)).toBe(false);
    expect(core.motionState).toMatchObject({ problem: STAGE_TEXTS.livePoseFailed, liveMotionActive: false, phase: "stopped" });
    expect(live.pose(batch(12))).toBe(false);
  });

  it("an empty batch is taken and changes nothing", async () => {
    const { core, live } = await liveStage();
    expect(await live.begin()).toBe(true);
    expect(live.pose({ windows: 0, frames: 0, body: new Float32Array(0), face: new Float32Array(0) })).toBe(true);
    expect(core.stage.playback.snapshot()).toMatchObject({ loaded: false, source: "synthetic" });
    expect(core.stage.motionTransition).toBeNull();
  });

  it.each([
    { name: "a second rate", offset: 4800, rate: 48000 },
    { name: "a negative offset", offset: -1, rate: RATE },
    { name: "a fractional offset", offset: 10.5, rate: RATE },
    { name: "a rate of 0", offset: 4800, rate: 0 },
  ])("audioFrame refuses $name with the clock unchanged", async ({ offset, rate }) => {
    const { core, live } = await liveStage();
    await playing(core, live, 12);
    const { liveMotionClockBase, liveMotionAudioSeconds, liveMotionRate, liveMotionAudioStarted } = core.stage;
    expect(live.audioFrame(offset, rate)).toBe(false);
    expect(core.stage).toMatchObject({ liveMotionClockBase, liveMotionAudioSeconds, liveMotionRate, liveMotionAudioStarted });
  });

  it("without a live motion: audioFrame and pose answer false, prepareTail null", async () => {
    const { live } = await liveStage();
    expect(live.audioFrame(0, RATE)).toBe(false);
    expect(live.pose(batch(12))).toBe(false);
    expect(live.prepareTail!()).toBeNull();
  });

  it("with the drivers disabled a live motion takes nothing more", async () => {
    const { core, live } = await liveStage();
    await playing(core, live, 12);
    core.stage.driverDisabled = true;
    expect(live.pose(batch(12))).toBe(false);
    expect(live.audioFrame(4096, RATE)).toBe(false);
    expect(live.initialHistory!()).toBeNull();
  });
});
