// The stage's wiring report and its toggle on the stage core (Node): on the basic humanoid the
// synthetic motion plays and stops through the toggle and a report is told only when one of its
// fields changes, never while no motion is available; on the reference stand-in the toggle stops
// and starts each kind of motion its own way.
import { afterEach, describe, expect, it, vi } from "vitest";
import { settle } from "../../test-support/deferred";
import { restProfileBody } from "../../test-support/reference-model";
import { disposeStages, openStage } from "../../test-support/stage-core";
import type { StageModelId } from "../../test-support/native-double/avatar-stage";
import type { MotionSource } from "../motion/motion-sources";
import type { StageCore } from "../stage-records";
import type { StageCoreOptions } from "./stage-core";
import type { WiringReport } from "./wiring-report";

afterEach(disposeStages);

const STEP = 1 / 30;

async function wiredStage(model: StageModelId, options: Partial<StageCoreOptions> = {}) {
  const reports: Array<WiringReport | undefined> = [];
  const opened = openStage(model, { onWiring: (report) => reports.push(report), ...options });
  expect(reports).toEqual([]);
  await opened.core.setAssets(opened.assets);
  // The panel presentation's own local ONNX read after the load (outside the shell it reads
  // nothing) is over before the test toggles.
  await settle();
  return { ...opened, reports };
}

function frames(core: StageCore, count: number) {
  for (let i = 0; i < count; i += 1) {
    core.frame(STEP);
  }
}

const fields = (report: WiringReport | undefined) =>
  report === undefined
    ? undefined
    : { playing: report.playing, source: report.source, liveMotionActive: report.liveMotionActive, problem: report.problem };

describe("the wiring report on the basic humanoid", () => {
  it("plays and stops the synthetic motion, telling each change once", async () => {
    const { core, reports, assets } = await wiredStage("veltaro-basic");
    const seek = vi.spyOn(core.stage.wiringDriver!, "seek");
    expect(reports.map(fields)).toEqual([{ playing: false, source: "synthetic", liveMotionActive: false, problem: null }]);
    const toggle = reports[0]!.toggle;

    toggle();
    frames(core, 30);
    expect(seek).toHaveBeenCalledTimes(30);
    expect(new Set(seek.mock.calls.map(([frame]) => frame)).size).toBeGreaterThan(20);
    expect(reports.map(fields).slice(1)).toEqual([{ playing: true, source: "synthetic", liveMotionActive: false, problem: null }]);
    expect(reports[1]!.toggle).toBe(toggle);

    toggle();
    frames(core, 10);
    expect(seek).toHaveBeenCalledTimes(30);
    expect(reports.map(fields).slice(2)).toEqual([{ playing: false, source: "synthetic", liveMotionActive: false, problem: null }]);

    // A reload: once nothing while no motion is available, then the loaded model's report.
    await core.setAssets(assets);
    expect(reports.slice(3).map(fields)).toEqual([undefined, { playing: false, source: "synthetic", liveMotionActive: false, problem: null }]);
  });

  it("tells nothing while no motion is available", async () => {
    const { core, reports, pack, assets } = await wiredStage("veltaro-basic");
    pack.defaultAssetId = null;
    await core.setAssets(assets);
    expect(reports.map(fields)).toEqual([expect.anything(), undefined]);
    core.motion.publish({ problem: "x" });
    core.halt();
    expect(reports).toHaveLength(2);
  });

  it("is withdrawn when the stage is disposed", async () => {
    const { core, reports } = await wiredStage("veltaro-basic");
    await core.dispose();
    expect(reports.map(fields)).toEqual([expect.anything(), undefined]);
  });
});

describe("the toggle on the reference stand-in", () => {
  const commit = (core: StageCore, source: MotionSource) => {
    const token = core.stage.playback.beginRequest();
    expect(core.stage.playback.commit(token, restProfileBody(60), source)).toBe(true);
  };

  it.each([
    {
      name: "a recorded replay at rest starts through the entry preroll",
      setUp: (core: StageCore) => commit(core, "recorded-replay"),
      after: (core: StageCore) => expect(core.stage.motionTransition?.phase).toBe("preroll"),
    },
    {
      name: "a recorded replay that plays exits into idle",
      setUp: (core: StageCore) => {
        commit(core, "recorded-replay");
        core.beginMotionEntry();
        frames(core, 30);
      },
      after: (core: StageCore) => {
        expect(core.stage.motionTransition?.phase).toBe("blend-out");
        expect(core.stage.playback.snapshot().phase).toBe("stopped");
      },
    },
    {
      name: "a replay in its preroll exits as well",
      setUp: (core: StageCore) => {
        commit(core, "recorded-replay");
        core.beginMotionEntry();
      },
      after: (core: StageCore) => expect(core.stage.playback.snapshot().phase).toBe("stopped"),
    },
    {
      name: "recorded audio at rest plays as the panel's play does",
      setUp: (core: StageCore) => commit(core, "recorded-audio-onnx"),
      after: (_core: StageCore, hooks: { playPause: ReturnType<typeof vi.fn> }) => expect(hooks.playPause).toHaveBeenCalledTimes(1),
    },
    {
      name: "recorded audio that plays stops through its playback",
      setUp: (core: StageCore) => {
        commit(core, "recorded-audio-onnx");
        core.stage.playback.play();
      },
      after: (_core: StageCore, hooks: { stop: ReturnType<typeof vi.fn> }) => expect(hooks.stop).toHaveBeenCalledTimes(1),
    },
    {
      name: "a motion still loading is halted",
      setUp: (core: StageCore) => {
        core.stage.playback.beginRequest();
        core.stage.playback.play();
      },
      after: (core: StageCore) => expect(core.stage.playback.snapshot()).toMatchObject({ loading: false, phase: "stopped" }),
    },
    {
      name: "a live motion that plays is halted",
      setUp: (core: StageCore) => {
        commit(core, "live-meeting-onnx");
        core.stage.liveMotionToken = core.stage.playback.snapshot().epoch;
        core.stage.playback.play();
      },
      after: (core: StageCore) => {
        expect(core.stage.liveMotionToken).toBeNull();
        expect(core.stage.playback.snapshot().phase).toBe("stopped");
      },
    },
  ])("$name", async ({ setUp, after }) => {
    const hooks = { start: vi.fn(), stop: vi.fn(), playPause: vi.fn() };
    const { core, reports } = await wiredStage("ivra", { recordedAudio: hooks });
    setUp(core);
    reports.at(-1)!.toggle();
    after(core, hooks);
    expect(fields(reports.at(-1))).toMatchObject({ playing: core.stage.playback.snapshot().phase === "playing" });
  });
});
