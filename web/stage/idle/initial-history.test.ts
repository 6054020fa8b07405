// The initial history of a live motion on the stage core (Node): from the running source tail,
// from the live motion still on the stage (with the front edge repeated), from the idle clip, or
// none; every history offered passes the checks the answer playback makes.
import { afterEach, describe, expect, it, vi } from "vitest";
import { BODY_VALUES, FACE_VALUES, FRAMES_PER_WINDOW, HISTORY_FACE_VALUES } from "../../clients/animation/formats";
import { validateInitialHistory } from "../../clients/animation/inputs";
import type { StageModelId } from "../../test-support/native-double/avatar-stage";
import { restProfileBody } from "../../test-support/reference-model";
import { disposeStages, openStage } from "../../test-support/stage-core";
import type { LiveMotionHistory, StageCore } from "../stage-records";
import { initialHistory } from "./initial-history";
import { TAIL_ANSWER_FRAMES } from "./source-tail";

afterEach(disposeStages);

const STEP = 1 / 30;

async function stageWith(model: StageModelId) {
  const opened = openStage(model);
  await opened.core.setAssets(opened.assets);
  return opened.core;
}

/** `count` live frames whose root height is 0.001 × the frame's number, and face frames whose
 *  first weight is 0.01 × it (or no face). */
function numbered(count: number, withFace = true) {
  const body = restProfileBody(count);
  const face = new Float32Array(count * FACE_VALUES);
  for (let frame = 0; frame < count; frame += 1) {
    body[frame * BODY_VALUES + 1]! += frame * 0.001;
    face[frame * FACE_VALUES] = frame * 0.01;
  }
  return { windows: Math.ceil(count / FRAMES_PER_WINDOW), frames: count, body, face: withFace ? face : undefined };
}

const frameNumbers = (body: ArrayLike<number>, first: ArrayLike<number>) =>
  Array.from({ length: body.length / BODY_VALUES }, (_, k) => Math.round((body[k * BODY_VALUES + 1]! - first[1]!) * 1000));
const faceNumbers = (face: ArrayLike<number>) =>
  Array.from({ length: face.length / FACE_VALUES }, (_, k) => Math.round(face[k * FACE_VALUES]! * 100));

/** A live motion of `count` frames through the handle, playing at frame `index`. */
async function liveAt(core: StageCore, count: number, index: number, withFace = true) {
  const live = core.liveMotionStage;
  expect(await live.begin()).toBe(true);
  const batch = numbered(count, withFace);
  if (withFace) {
    expect(live.pose(batch as never)).toBe(true);
  } else {
    // A body-only live motion: the store takes it as the handle's first batch would.
    expect(core.stage.playback.commit(core.stage.liveMotionToken!, batch.body, "live-meeting-onnx")).toBe(true);
  }
  core.stage.playback.play();
  core.stage.playback.syncFrame(index);
  core.stage.liveMotionAudioSeconds = index / 30;
  return batch;
}

function expectValid(history: LiveMotionHistory | null): asserts history is LiveMotionHistory {
  expect(history).not.toBeNull();
  expect(() => validateInitialHistory(history)).not.toThrow();
}

describe("the initial history", () => {
  it("at live frame 2 repeats the front edge: body frames 0, 0, 0, 1, 2 and face frames 0, 0, 1, 2", async () => {
    const core = await stageWith("ivra");
    const { body } = await liveAt(core, 12, 2);
    const history = initialHistory(core.stage);
    expectValid(history);
    expect(frameNumbers(history.source, body)).toEqual([0, 0, 0, 1, 2]);
    expect(faceNumbers(history.face)).toEqual([0, 0, 1, 2]);
  });

  it("deep in a live motion takes the five frames ending at the current one", async () => {
    const core = await stageWith("ivra");
    const { body } = await liveAt(core, 36, 20);
    const history = initialHistory(core.stage);
    expectValid(history);
    expect(frameNumbers(history.source, body)).toEqual([16, 17, 18, 19, 20]);
    expect(faceNumbers(history.face)).toEqual([17, 18, 19, 20]);
  });

  it("gives a live motion without face frames 208 zero weights", async () => {
    const core = await stageWith("ivra");
    await liveAt(core, 12, 6, false);
    const history = initialHistory(core.stage);
    expectValid(history);
    expect(history.face).toEqual(new Float32Array(HISTORY_FACE_VALUES));
  });

  it("refuses a face frame outside the face buffer", async () => {
    const core = await stageWith("ivra");
    await liveAt(core, 12, 6);
    vi.spyOn(core.stage.playback, "face").mockReturnValue(new Float32Array(5 * FACE_VALUES));
    expect(() => initialHistory(core.stage)).toThrow("avatar_history_face_boundary");
  });

  it("during a source tail answers the tail's window with zero face weights", async () => {
    const core = await stageWith("ivra");
    await liveAt(core, 24, 12);
    const tail = restProfileBody(TAIL_ANSWER_FRAMES);
    for (let frame = 0; frame < TAIL_ANSWER_FRAMES; frame += 1) {
      tail[frame * BODY_VALUES + 1]! += 0.5 + frame * 0.001;
    }
    expect(core.prepareTail()!.commit(tail)).toBe(true);
    for (let i = 0; i < 10; i += 1) {
      core.frame(STEP);
    }
    const history = initialHistory(core.stage);
    expectValid(history);
    expect(history.source).toEqual(core.stage.sourceTail!.history());
    expect(history.face).toEqual(new Float32Array(HISTORY_FACE_VALUES));
  });

  it("while idling samples the idle clip from four frames back", async () => {
    const core = await stageWith("ivra");
    const { idleSource, idlePlayer } = core.stage;
    const atStart = initialHistory(core.stage);
    expectValid(atStart);
    expect(atStart.source).toEqual(idleSource!.sample(idlePlayer!, 0, 5).body);
    for (let i = 0; i < 20; i += 1) {
      core.frame(STEP);
    }
    const later = initialHistory(core.stage);
    expectValid(later);
    expect(later.source).toEqual(idleSource!.sample(idlePlayer!, idlePlayer!.time - 4 / 30, 5).body);
    expect(later.source).not.toEqual(atStart.source);
    expect(later.face).toEqual(new Float32Array(HISTORY_FACE_VALUES));
    // A live motion that has stopped no longer counts: the idle clip does again.
    await liveAt(core, 12, 4);
    core.liveMotionStage.stop();
    expect(initialHistory(core.stage)!.source).toEqual(idleSource!.sample(idlePlayer!, idlePlayer!.time - 4 / 30, 5).body);
  });

  it.each([
    { name: "no stage", model: "ivra", make: () => null },
    { name: "a disposed stage", model: "ivra", make: (core: StageCore) => (void core.dispose(), core.stage) },
    { name: "disabled drivers", model: "ivra", make: (core: StageCore) => Object.assign(core.stage, { driverDisabled: true }) },
    { name: "a model without an idle source (the twin)", model: "ivra-twin", make: (core: StageCore) => core.stage },
    { name: "a model without an idle clip (the basic humanoid)", model: "veltaro-basic", make: (core: StageCore) => core.stage },
  ] as const)("is null for $name", async ({ model, make }) => {
    const core = await stageWith(model);
    expect(initialHistory(make(core))).toBeNull();
  });
});
