// The stage core's per-frame step with motions on the reference stand-in (Node, a renderer that
// draws nothing, steps of 1/30 s): a recorded replay's entry, play and exit, the synthetic motion
// through the wiring driver and in the source display, a live motion's source tail, and the inputs
// that turn a driver or the face off while the character keeps idling.
import { Quaternion } from "three";
import { afterEach, describe, expect, it, vi } from "vitest";
import { BODY_VALUES, FACE_VALUES } from "../../clients/animation/formats";
import { nodeNamed, restProfileBody, setRotation } from "../../test-support/reference-model";
import { disposeStages, openStage } from "../../test-support/stage-core";
import { RIG_NODE_NAMES } from "../idle/idle-source";
import { FACE_CHANNELS } from "../skeleton/source-skeleton";
import type { MotionSource } from "../motion/motion-sources";
import { keepPoseAcross, smoothstep } from "../idle/motion-transition";
import { interpolateFrame, TAIL_ANSWER_FRAMES, TAIL_FRAMES } from "../idle/source-tail";
import { describeFaceProblem } from "../reference/face-texts";
import { faceFrameAt } from "../skeleton/pose-frames";
import type { StageCore } from "../stage-records";
import type { StageCoreOptions } from "./stage-core";
import { STAGE_TEXTS } from "./stage-texts";

afterEach(disposeStages);

const STEP = 1 / 30;
const LEFT_UPPER_ARM = 11;
const JAW_OPEN = FACE_CHANNELS.indexOf("jawOpen");

async function referenceStage(options: Partial<StageCoreOptions> = {}) {
  const opened = openStage("ivra", options);
  await opened.core.setAssets(opened.assets);
  return opened;
}

function frames(core: StageCore, count: number, seconds = STEP) {
  for (let i = 0; i < count; i += 1) {
    core.frame(seconds);
  }
}

/** `count` frames of the recorded profile with the left arm raised by a quarter turn. */
function raisedArmBody(count: number): Float32Array {
  const body = restProfileBody(count);
  const raised = new Quaternion().setFromAxisAngle({ x: 0, y: 0, z: 1 } as never, -Math.PI / 2);
  for (let frame = 0; frame < count; frame += 1) {
    setRotation(body, frame, LEFT_UPPER_ARM, raised);
  }
  return body;
}

function faceOf(count: number, jaw: number): Float32Array {
  const face = new Float32Array(count * FACE_VALUES);
  for (let frame = 0; frame < count; frame += 1) {
    face[frame * FACE_VALUES + JAW_OPEN] = jaw;
  }
  return face;
}

function commit(core: StageCore, body: Float32Array, source: MotionSource, face?: Float32Array) {
  const token = core.stage.playback.beginRequest();
  expect(core.stage.playback.commit(token, body, source, face)).toBe(true);
  return token;
}

/** The local rotations of the rig nodes the replay driver writes. */
function rigPose(core: StageCore): Map<string, Quaternion> {
  const scene = core.stage.loaded!.vrm.scene;
  return new Map([...RIG_NODE_NAMES].map((name) => [name, nodeNamed(scene, name).quaternion.clone()]));
}

function expectPose(actual: Map<string, Quaternion>, expected: Map<string, Quaternion>) {
  for (const [name, q] of expected) {
    expect(Math.abs(actual.get(name)!.dot(q)), name).toBeCloseTo(1, 5);
  }
}

describe("a recorded replay through its transitions", () => {
  it("prerolls on idle, blends into the replay pose, plays once and blends back into idle", async () => {
    const { core } = await referenceStage();
    const { stage } = core;
    const count = 30;
    commit(core, raisedArmBody(count), "recorded-replay", faceOf(count, 0.8));
    const apply = vi.spyOn(stage.faceDriver!, "apply");
    core.beginMotionEntry();
    expect(stage.motionTransition?.phase).toBe("preroll");

    const idleBefore = stage.idlePlayer!.time;
    frames(core, 14);
    expect(stage.motionTransition?.phase).toBe("preroll");
    expect(stage.replayDriver!.active).toBe(false);
    expect(stage.idlePlayer!.time).toBeCloseTo(idleBefore + 14 * STEP, 6);
    core.frame(STEP);
    expect(stage.motionTransition).toMatchObject({ phase: "blend-in", elapsed: 0 });
    expect(stage.playback.snapshot().phase).toBe("playing");

    // The replay pose, measured on the same stage once the blend is over, against the pose at
    // the blend's start (the blend's own `from`).
    const from = stage.motionTransition!.from;
    frames(core, 3);
    const halfway = rigPose(core);
    expect(apply.mock.lastCall![1]).toBeCloseTo(smoothstep(0.5), 5);
    frames(core, 3);
    expect(stage.motionTransition).toBeNull();
    const replayPose = rigPose(core);
    expect(apply.mock.lastCall![1]).toBe(1);
    expect(stage.lastFaceFrame![JAW_OPEN]).toBeCloseTo(0.8, 6);
    stage.motionBlend!.restore(from);
    const fromPose = rigPose(core);
    let moved = 0;
    for (const [name, q] of halfway) {
      const expected = fromPose.get(name)!.clone().slerp(replayPose.get(name)!, 0.5);
      expect(Math.abs(q.dot(expected)), name).toBeCloseTo(1, 4);
      moved += fromPose.get(name)!.angleTo(replayPose.get(name)!) > 0.1 ? 1 : 0;
    }
    expect(moved).toBeGreaterThan(0);
    core.frame(STEP);
    expectPose(rigPose(core), replayPose);

    // The body's end: the store rests on its last frame and the exit begins.
    // (A 30 Hz clock's sum of steps may reach the end a frame late.)
    frames(core, count - 8);
    expect(stage.playback.snapshot().phase).toBe("playing");
    for (let extra = 0; extra < 2 && stage.motionTransition === null; extra += 1) {
      core.frame(STEP);
    }
    expect(stage.motionTransition?.phase).toBe("blend-out");
    expect(stage.playback.snapshot().phase).toBe("stopped");
    expect(core.motionState).toMatchObject({ playing: false, phase: "stopped", source: "recorded-replay" });
    apply.mockClear();
    frames(core, 7);
    expect(apply.mock.lastCall![1]).toBeCloseTo(1 - smoothstep((7 * STEP) / 0.5), 5);
    frames(core, 7);
    expect(stage.motionTransition?.phase).toBe("blend-out");
    core.frame(STEP);
    expect(stage.motionTransition).toBeNull();
    expect(stage.faceDriver!.active).toBe(false);
    expect(stage.replayDriver!.active).toBe(false);
    const arm = nodeNamed(stage.loaded!.vrm.scene, "Shoulder_L").quaternion;
    expect(Math.abs(arm.dot(replayPose.get("Shoulder_L")!))).toBeLessThan(0.99);
  });
});

describe("the preroll's end", () => {
  const audioOf = (prime: () => Promise<void>) => ({ prime: vi.fn(prime) });

  it.each([
    { name: "primed audio starts through its playback after 0.5 s", prime: () => Promise.resolve(), started: true, problem: null },
    { name: "a priming failure stops the motion with its error", prime: () => Promise.reject(new Error("recorded_audio_decode")), started: false, problem: "recorded_audio_decode" },
    { name: "a priming failure without a message", prime: () => Promise.reject(7), started: false, problem: "recorded_audio_resume_failed" },
  ])("$name", async ({ prime, started, problem }) => {
    const start = vi.fn();
    const { core } = await referenceStage({ recordedAudio: { start } });
    const { stage } = core;
    commit(core, raisedArmBody(10), "recorded-audio-onnx");
    const audio = audioOf(prime);
    core.beginMotionEntry(audio);
    expect(audio.prime).toHaveBeenCalledTimes(1);
    await Promise.resolve();
    await Promise.resolve();
    frames(core, 15);
    expect(start).toHaveBeenCalledTimes(started ? 1 : 0);
    expect(stage.motionTransition?.phase).toBe(started ? "blend-in" : undefined);
    expect(core.motionState.problem).toBe(problem);
    if (started) {
      expect(start).toHaveBeenCalledWith(audio);
    }
  });

  it("begins the exit once when recorded audio has ended and drained", async () => {
    let ended = false;
    const advance = vi.fn();
    const playStore = vi.fn();
    const { core } = await referenceStage({ recordedAudio: { ended: () => ended, advance, start: playStore } });
    const { stage } = core;
    playStore.mockImplementation(() => stage.playback.play());
    commit(core, raisedArmBody(10), "recorded-audio-onnx");
    core.beginMotionEntry();
    frames(core, 30);
    expect(stage.motionTransition).toBeNull();
    expect(advance).toHaveBeenCalledWith(STEP);
    ended = true;
    core.frame(STEP);
    expect(stage.motionTransition).toBeNull();
    stage.audioStreamDrained = true;
    core.frame(STEP);
    expect(stage.motionTransition?.phase).toBe("blend-out");
    frames(core, 5);
    expect(stage.motionTransition).toMatchObject({ phase: "blend-out" });
    expect(stage.motionTransition!.elapsed).toBeCloseTo(5 * STEP, 6);
  });

  it("ends at once for a live motion whose answer audio has started", async () => {
    const { core } = await referenceStage();
    const { stage } = core;
    liveMotion(core, 10, 0);
    core.beginMotionEntry();
    expect(stage.playback.snapshot().phase).toBe("paused");
    frames(core, 2);
    expect(stage.motionTransition?.phase).toBe("preroll");
    stage.liveMotionAudioStarted = true;
    core.frame(STEP);
    expect(stage.motionTransition?.phase).toBe("blend-in");
    expect(stage.playback.snapshot().phase).toBe("playing");
  });

  it("starts straight away outside the avatar display and ends a replay only while it plays", async () => {
    const { core } = await referenceStage();
    const { stage } = core;
    commit(core, raisedArmBody(4), "recorded-replay");
    stage.display = "source";
    core.beginMotionEntry();
    expect(stage.motionTransition).toBeNull();
    expect(stage.playback.snapshot().phase).toBe("playing");
    stage.display = "avatar";
    core.frame(STEP);
    stage.playback.seek(3);
    frames(core, 5);
    expect(stage.playback.snapshot()).toMatchObject({ phase: "paused", frameIndex: 3 });
    expect(stage.replayDriver!.active).toBe(true);
  });
});

describe("keeping the pose across an operation", () => {
  it("carries a blend-out on under the new token with its face frame, and gives the pose back", async () => {
    const { core } = await referenceStage();
    const { stage } = core;
    commit(core, raisedArmBody(20), "recorded-replay", faceOf(20, 0.7));
    core.beginMotionEntry();
    frames(core, 25);
    core.beginMotionExit();
    frames(core, 3);
    const blendOut = stage.motionTransition!;
    const pose = rigPose(core);
    const token = stage.motionToken;
    keepPoseAcross(core.motion, () => {
      core.halt();
      stage.motionBlend!.restore(stage.motionBlend!.bindSnapshot);
    });
    expect(stage.motionToken).toBeGreaterThan(token);
    expect(stage.motionTransition).toMatchObject({ phase: "blend-out", elapsed: blendOut.elapsed, token: stage.motionToken });
    expect(stage.motionTransition!.face![JAW_OPEN]).toBeCloseTo(0.7, 6);
    expectPose(rigPose(core), pose);
  });
});

describe("the synthetic motion and the source display", () => {
  it("plays through the wiring driver, and the source display draws the overlay reframed once per epoch", async () => {
    const { core } = await referenceStage();
    const { stage } = core;
    const seek = vi.spyOn(stage.wiringDriver!, "seek");
    stage.playback.play();
    frames(core, 10);
    expect(seek).toHaveBeenCalledTimes(10);
    expect(seek.mock.lastCall![0]).toBe(stage.playback.snapshot().frameIndex);
    expect(stage.replayDriver!.active).toBe(false);
    expect(stage.sourceLines!.object.visible).toBe(false);

    stage.display = "source";
    const before = core.stage.camera.position.clone();
    core.frame(STEP);
    expect(stage.sourceLines!.object.visible).toBe(true);
    expect(stage.loaded!.vrm.scene.visible).toBe(false);
    expect(stage.reframeEpoch).toBe(stage.playback.snapshot().epoch);
    const framed = core.stage.camera.position.clone();
    expect(framed.equals(before)).toBe(false);
    core.stage.camera.position.set(0, 0, 9);
    core.frame(STEP);
    expect(core.stage.camera.position.z).toBe(9);
    const token = stage.playback.beginRequest();
    stage.playback.commit(token, stage.playback.body()!, "synthetic");
    core.frame(STEP);
    expect(core.stage.camera.position.z).not.toBe(9);
    expect(seek).toHaveBeenCalledTimes(10);
  });

  it("publishes at most once per 0.1 s while playing and caps the VRM step", async () => {
    const { core, reports } = await referenceStage();
    const { stage } = core;
    stage.playback.play();
    reports.states.length = 0;
    frames(core, 30);
    expect(reports.states).toHaveLength(10);
    expect(reports.states.at(-1)).toMatchObject({ playing: true, source: "synthetic", frameCount: 60 });
    const update = vi.spyOn(stage.loaded!.vrm, "update");
    core.frame(0.2);
    expect(update).toHaveBeenCalledWith(0.05);
  });
});

/** A live motion set up by hand: `count` frames whose root height names the frame, under a live
 *  token, at frame `index`. */
function liveMotion(core: StageCore, count: number, index: number) {
  const body = restProfileBody(count);
  for (let frame = 0; frame < count; frame += 1) {
    body[frame * BODY_VALUES + 1]! += frame * 0.001;
  }
  const token = commit(core, body, "live-meeting-onnx", faceOf(count, 0.6));
  core.stage.liveMotionToken = token;
  core.stage.playback.play();
  core.stage.playback.syncFrame(index);
  core.stage.liveMotionAudioSeconds = index / 30;
  return body;
}

const rootHeights = (frames: Float32Array) =>
  Array.from({ length: frames.length / BODY_VALUES }, (_, k) => frames[k * BODY_VALUES + 1]!);

/** A worker answer of `count` frames: the recorded profile with the root rising frame by frame. */
function tailAnswer(count: number): Float32Array {
  const tail = restProfileBody(count);
  const raised = new Quaternion().setFromAxisAngle({ x: 0, y: 0, z: 1 } as never, -1);
  for (let frame = 0; frame < count; frame += 1) {
    tail[frame * BODY_VALUES + 1]! += frame * 0.002;
    setRotation(tail, frame, LEFT_UPPER_ARM, new Quaternion().slerp(raised, frame / count));
  }
  return tail;
}

describe("the source tail", () => {
  it("asks from the 5-frame window at the current frame and plays the first 58 answered frames into the exit", async () => {
    const { core } = await referenceStage();
    const { stage } = core;
    const body = liveMotion(core, 10, 2);
    frames(core, 2);
    const request = core.prepareTail()!;
    expect(stage.playback.snapshot().phase).toBe("paused");
    const heights = rootHeights(body);
    expect(rootHeights(request.source)).toEqual([0, 0, 0, 1, 2].map((k) => heights[k]));
    expect(request.target).toHaveLength(13 * BODY_VALUES);

    expect(() => request.commit(tailAnswer(59))).toThrow("avatar_tail_shape");
    const answer = tailAnswer(TAIL_ANSWER_FRAMES);
    const apply = vi.spyOn(stage.faceDriver!, "apply");
    expect(request.commit(answer)).toBe(true);
    expect(request.commit(answer)).toBe(false);
    expect(stage.replayDriver!.active).toBe(true);
    expect(stage.sourceTail!.history()).toHaveLength(5 * BODY_VALUES);
    expect(rootHeights(stage.sourceTail!.history())).toEqual([...[0, 0, 1, 2].map((k) => heights[k]), answer[1]]);

    const update = vi.spyOn(stage.loaded!.vrm, "update");
    frames(core, 15);
    const tail58 = answer.slice(0, TAIL_FRAMES * BODY_VALUES);
    const expected = interpolateFrame(tail58, 15);
    stage.driverBody!.forEach((value, i) => expect(value, String(i)).toBeCloseTo(expected[i]!, 4));
    expect(apply.mock.lastCall![1]).toBeCloseTo(0, 6);
    expect(stage.lastFaceFrame![JAW_OPEN]).toBeCloseTo(0, 6);
    expect(update).toHaveBeenCalledTimes(15);
    expect(rootHeights(stage.sourceTail!.history()).at(-1)).toBeCloseTo(answer[15 * BODY_VALUES + 1]!, 6);

    frames(core, TAIL_FRAMES - 16);
    expect(stage.sourceTail).not.toBeNull();
    core.frame(STEP);
    expect(stage.sourceTail).toBeNull();
    expect(stage.liveMotionToken).toBeNull();
    expect(stage.motionTransition?.phase).toBe("blend-out");
    frames(core, 15);
    expect(stage.motionTransition).toBeNull();
    expect(stage.replayDriver!.active).toBe(false);
  });

  it("refuses a stale commit and is dropped when the token moves mid-tail", async () => {
    const { core } = await referenceStage();
    const { stage } = core;
    liveMotion(core, 10, 6);
    const stale = core.prepareTail()!;
    core.motion.clearMotionState();
    expect(stale.commit(tailAnswer(TAIL_ANSWER_FRAMES))).toBe(false);
    expect(stage.sourceTail).toBeNull();

    const request = core.prepareTail()!;
    expect(request.commit(tailAnswer(TAIL_ANSWER_FRAMES))).toBe(true);
    frames(core, 5);
    const idle = stage.idlePlayer!.time;
    core.motion.clearMotionState();
    core.frame(STEP);
    expect(stage.sourceTail).toBeNull();
    expect(stage.idlePlayer!.time).toBe(idle);
  });

  it("is not prepared without a live motion on the character, nor at a frame outside the body", async () => {
    const { core } = await referenceStage();
    expect(core.prepareTail()).toBeNull();
    liveMotion(core, 10, 3);
    core.stage.display = "source";
    expect(core.prepareTail()).toBeNull();
    core.stage.display = "avatar";
    core.stage.playback.reset();
    expect(core.prepareTail()).toBeNull();
  });

  it("halts the motion when a tail step fails", async () => {
    const { core } = await referenceStage();
    const { stage } = core;
    liveMotion(core, 10, 4);
    expect(core.prepareTail()!.commit(tailAnswer(TAIL_ANSWER_FRAMES))).toBe(true);
    vi.spyOn(stage.replayDriver!, "seek").mockImplementation(() => {
      throw new Error("boom");
    });
    core.frame(STEP);
    expect(stage.sourceTail).toBeNull();
    expect(core.motionState).toMatchObject({ problem: STAGE_TEXTS.tailFailed, phase: "stopped", liveMotionActive: false });
  });
});

describe("inputs that turn a driver or the face off", () => {
  it.each([
    {
      name: "a body the replay driver refuses",
      setUp: (core: StageCore) => {
        const body = raisedArmBody(20);
        body[3 * LEFT_UPPER_ARM]! += 0.05;
        commit(core, body, "recorded-replay");
      },
    },
    {
      name: "a replay-source motion on a character without a replay driver",
      setUp: (core: StageCore) => {
        core.stage.replayDriver!.dispose();
        core.stage.replayDriver = null;
        commit(core, raisedArmBody(20), "recorded-replay");
        core.stage.playback.play();
      },
      problem: STAGE_TEXTS.noReplayDriver,
    },
  ])("$name disables the drivers with the message and keeps the character idling", async ({ setUp, problem }) => {
    const { core } = await referenceStage();
    const { stage } = core;
    setUp(core);
    core.beginMotionEntry();
    frames(core, 20);
    expect(stage.driverDisabled).toBe(true);
    expect(core.motionState.problem).toEqual(problem ?? expect.stringContaining("child offset"));
    expect(stage.replayDriver?.active ?? false).toBe(false);
    const idle = stage.idlePlayer!.time;
    frames(core, 3);
    expect(stage.idlePlayer!.time).toBeCloseTo(idle + 3 * STEP, 6);
  });

  it("disables the face once for a weight of 1.5 and starts clean after a reload", async () => {
    const { core, assets } = await referenceStage();
    const { stage } = core;
    commit(core, raisedArmBody(20), "recorded-replay", faceOf(20, 0.5));
    stage.playback.face()![5 * FACE_VALUES + JAW_OPEN] = 1.5;
    core.beginMotionEntry();
    frames(core, 30);
    expect(stage.faceDisabled).toBe(true);
    expect(stage.faceDriver!.active).toBe(false);
    expect(core.motionState.faceDisabled).toBe(true);
    expect(core.motionState.faceProblem).toBe(stage.faceFault);
    let refusal: unknown;
    try {
      faceFrameAt(stage.playback.face(), 5);
    } catch (failure) {
      refusal = failure;
    }
    expect(stage.faceFault).toBe(describeFaceProblem(refusal));
    expect(stage.replayDriver!.active).toBe(true);

    await core.setAssets(assets);
    expect(stage.faceDisabled).toBe(false);
    commit(core, raisedArmBody(20), "recorded-replay", faceOf(20, 0.5));
    core.beginMotionEntry();
    frames(core, 20);
    expect(stage.faceDriver!.active).toBe(true);
    expect(stage.driverDisabled).toBe(false);
  });
});
