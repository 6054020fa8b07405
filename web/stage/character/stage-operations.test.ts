// The control panel's operations on the stage core with the reference stand-in (Node, the sources
// on fakes): one table of the transport and display handlers, each row from a state it sets up,
// and the states in which a handler is ignored (nothing changes, nothing is published).
import { afterEach, describe, expect, it, vi } from "vitest";
import { settle } from "../../test-support/deferred";
import { disposeStages } from "../../test-support/stage-core";
import { profileReplay, sourceStage } from "../../test-support/stage-sources";
import type { StageCore, StageOperations } from "../stage-records";

afterEach(disposeStages);

const STEP = 1 / 30;

function frames(core: StageCore, count: number) {
  for (let i = 0; i < count; i += 1) {
    core.frame(STEP);
  }
}

/** A recorded replay of 30 frames, committed and stopped. */
function commitReplay(core: StageCore) {
  const { playback } = core.stage;
  const replay = profileReplay(30);
  expect(playback.commit(playback.beginRequest(), replay.body, "recorded-replay", replay.face)).toBe(true);
}

/** The replay on the character: through its entry and blend-in. */
function playingReplay(core: StageCore) {
  commitReplay(core);
  core.beginMotionEntry();
  frames(core, 22);
  expect(core.stage.motionTransition).toBeNull();
  expect(core.stage.replayDriver!.active).toBe(true);
}

interface Row {
  readonly name: string;
  readonly arrange: (core: StageCore, operations: StageOperations) => Promise<void> | void;
  readonly act: (operations: StageOperations) => void;
  readonly check: (core: StageCore) => void;
}

const rows: Row[] = [
  {
    name: "play/pause on a stopped replay starts it through the entry transition",
    arrange: commitReplay,
    act: (operations) => operations.playPause(),
    check: (core) => {
      expect(core.stage.motionTransition?.phase).toBe("preroll");
      expect(core.stage.playback.snapshot().phase).toBe("stopped");
    },
  },
  {
    name: "play/pause on a paused replay plays the store at once",
    arrange: (core, operations) => {
      commitReplay(core);
      operations.seek(12);
    },
    act: (operations) => operations.playPause(),
    check: (core) => {
      expect(core.stage.motionTransition).toBeNull();
      expect(core.stage.playback.snapshot()).toMatchObject({ phase: "playing", frameIndex: 12 });
    },
  },
  {
    name: "play/pause on a playing motion pauses it",
    arrange: playingReplay,
    act: (operations) => operations.playPause(),
    check: (core) => expect(core.motionState).toMatchObject({ phase: "paused", playing: false }),
  },
  {
    name: "stop on a replay exits to idle",
    arrange: playingReplay,
    act: (operations) => operations.stop(),
    check: (core) => {
      expect(core.stage.motionTransition?.phase).toBe("blend-out");
      expect(core.stage.playback.snapshot()).toMatchObject({ phase: "stopped", loaded: true });
      expect(core.stage.replayDriver!.active).toBe(false);
    },
  },
  {
    name: "stop on another motion halts it",
    arrange: (_core, operations) => operations.selectLocalInference(),
    act: (operations) => operations.stop(),
    check: (core) => {
      expect(core.stage.motionTransition).toBeNull();
      expect(core.motionState).toMatchObject({ phase: "stopped", source: "local-inference", problem: null });
    },
  },
  {
    name: "step moves a playing motion and pauses it",
    arrange: playingReplay,
    act: (operations) => {
      operations.seek(10);
      operations.step(-1);
    },
    check: (core) => expect(core.motionState).toMatchObject({ phase: "paused", frameIndex: 9 }),
  },
  {
    name: "the source display pauses a stopped motion at its frame and draws it",
    arrange: commitReplay,
    act: (operations) => operations.setDisplay("source"),
    check: (core) => {
      const { stage } = core;
      expect(stage.display).toBe("source");
      expect(stage.playback.snapshot()).toMatchObject({ phase: "paused", frameIndex: 0 });
      expect(stage.sourceLines!.object.visible).toBe(true);
      expect(stage.sourceLines!.bounds.isEmpty()).toBe(false);
    },
  },
  {
    name: "the display change during a preroll stops the store and re-enables the drivers",
    arrange: (core) => {
      commitReplay(core);
      core.beginMotionEntry();
      core.stage.driverDisabled = true;
    },
    act: (operations) => operations.setDisplay("avatar"),
    check: (core) => {
      expect(core.stage.motionTransition).toBeNull();
      expect(core.stage.driverDisabled).toBe(false);
      expect(core.stage.playback.snapshot().phase).toBe("stopped");
    },
  },
];

describe("the stage operations", () => {
  it.each(rows)("$name", async ({ arrange, act, check }) => {
    const { core, operations, reports } = await sourceStage();
    await arrange(core, operations);
    const published = reports.states.length;
    act(operations);
    check(core);
    expect(reports.states.length).toBeGreaterThan(published);
  });

  it("draws the frame in the source display and moves it with the slider", async () => {
    const { core, operations } = await sourceStage();
    commitReplay(core);
    const update = vi.spyOn(core.stage.sourceLines!, "update");
    operations.setDisplay("source");
    operations.seek(17);
    frames(core, 2);
    expect(update.mock.calls.map(([, frame, mode]) => [frame, mode])).toEqual([
      [0, "frame-local"],
      [17, "frame-local"],
      [17, "frame-local"],
    ]);
  });

  it("keeps the view angle and face focus and reframes on them", async () => {
    const { core, operations } = await sourceStage();
    const { camera } = core.stage;
    const front = camera.position.clone();
    operations.setViewAngle("side");
    expect(core.stage.viewAngle).toBe("side");
    expect(camera.position.x).toBeGreaterThan(front.x + 1);
    const side = camera.position.clone();
    operations.setFaceFocus(true);
    expect(core.stage.faceFocus).toBe(true);
    expect(camera.position.distanceTo(side)).toBeGreaterThan(0.5);
  });

  it("loads a model of the catalog by its id and ignores an id it does not hold", async () => {
    const { core, operations, double } = await sourceStage();
    expect(operations.models.map((model) => model.assetId)).toContain("veltaro-basic");
    expect(operations.selectedAssetId).toBe("ivra");
    const reads = () => double.calls.filter((call) => call.command === "avatar_read").length;
    const before = reads();
    await operations.selectModel("no-such-model");
    expect(reads()).toBe(before);
    await operations.selectModel("veltaro-basic");
    expect(operations.selectedAssetId).toBe("veltaro-basic");
    expect(core.stage.replayDriver).toBeNull();
    expect(core.view.kind).toBe("ready");
  });
});

describe("the operations the panel's state rules out", () => {
  const ignored: Array<[string, (operations: StageOperations) => void]> = [
    ["play/pause", (operations) => operations.playPause()],
    ["step", (operations) => operations.step(1)],
    ["seek", (operations) => operations.seek(3)],
  ];

  it.each(ignored)("%s changes nothing while controlled PCM runs", async (_name, act) => {
    const { core, operations, port, timer, reports } = await sourceStage();
    await operations.toggleControlledPcm();
    timer.tick();
    await settle();
    port.pushes[0]!.resolve({ windows: 1, frames: 12, sourceKind: "playback-pcm", body: profileReplay(12).body });
    await settle();
    frames(core, 4);
    const before = core.stage.playback.snapshot();
    const published = reports.states.length;
    act(operations);
    expect(core.stage.playback.snapshot()).toEqual(before);
    expect(reports.states.length).toBe(published);
  });

  it("play/pause changes nothing while a live motion runs", async () => {
    const { core, operations, reports } = await sourceStage();
    expect(await core.liveMotionStage.begin()).toBe(true);
    const before = core.stage.playback.snapshot();
    const published = reports.states.length;
    operations.playPause();
    expect(core.stage.playback.snapshot()).toEqual(before);
    expect(reports.states.length).toBe(published);
  });
});
