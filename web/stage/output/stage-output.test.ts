// The stage's device output in Node: the stage core over the in-process double with a renderer
// that draws nothing, a fake frame source in place of the offscreen renderer and a page clock the
// test moves. One producer per loaded model, the old one let go of before the next, what each
// frame names as its source, and the owner events and timings the producer report carries.
import { afterEach, describe, expect, it, vi } from "vitest";
import { AvatarCatalogClient } from "../../clients/avatar/catalog-client";
import { inProcessInvoke, useNativeDouble } from "../../test-support/native-double";
import { AvatarStageModel } from "../../test-support/native-double/avatar-stage";
import { baselineJpeg } from "../../test-support/jpeg";
import { deferred, settle, type Deferred } from "../../test-support/deferred";
import { restProfileBody } from "../../test-support/reference-model";
import { disposeStages, keepStage, openStage } from "../../test-support/stage-core";
import { createStageCore, type StageCoreOptions } from "../character/stage-core";
import { createAvatarFrameClock } from "../frame/frame-clock";
import type { StageCore } from "../stage-records";
import type { OutputFrame, OutputFrameSource, OutputPort } from "./output-producer";
import type { OutputFrameParts } from "./stage-output";
import { TIMING_NAMES, type TimingName } from "./timing-profile";
import { PATIENTLY } from "../../test-support/patience";

afterEach(disposeStages);

/** Frame sources whose reads answer at once unless `holdReads`, and whose encodes answer a small
 *  valid JPEG; every source built and the parts it was built on are kept. */
class FakeSources {
  holdReads = false;
  readonly built: { parts: OutputFrameParts; source: OutputFrameSource }[] = [];
  readonly heldReads: Deferred<Uint8Array>[] = [];
  /** Called with the parts before the source is made (a test's fault goes here). */
  onBuild: (parts: OutputFrameParts) => void = () => {};

  readonly factory = (parts: OutputFrameParts): OutputFrameSource => {
    this.onBuild(parts);
    const source: OutputFrameSource = {
      configure: () => {},
      read: () => {
        if (!this.holdReads) {
          return Promise.resolve(new Uint8Array(16));
        }
        const read = deferred<Uint8Array>();
        this.heldReads.push(read);
        return read.promise;
      },
      encode: () => Promise.resolve(baselineJpeg()),
      dispose: () => {},
    };
    this.built.push({ parts, source });
    return source;
  };
}

/** A stage in `presentation` with fake frame sources, the ports it hands out, and a page clock
 *  that moves one 25 fps period per frame. */
function outputStage(presentation: "panel" | "stage" = "panel") {
  const sources = new FakeSources();
  const ports: (OutputPort | null)[] = [];
  const clock = { now: 1000 };
  const opened = openStage("ivra", {
    presentation,
    outputFrameSource: sources.factory,
    onOutputPort: (port) => ports.push(port),
    timeSource: () => clock.now,
  });
  const frame = () => {
    clock.now += 40;
    opened.core.frame(1 / 30);
  };
  return { ...opened, sources, ports, clock, frame };
}

/** Starts `port` at 25 fps with a sink that keeps every frame. */
function startCollecting(port: OutputPort): OutputFrame[] {
  const frames: OutputFrame[] = [];
  port.start(25, (frame: OutputFrame) => {
    frames.push(frame);
    return true;
  });
  return frames;
}

describe("one producer per loaded model", () => {
  it("hands the port out at the first present, closes it on a model change and makes the next only once the old one is released", async () => {
    const { core, assets, pack, sources, ports, frame } = outputStage();
    await core.setAssets(assets);
    expect(ports).toEqual([]);
    frame();
    frame();
    expect(sources.built).toHaveLength(1);
    const first = ports[0]!;
    expect(ports).toEqual([first]);
    const { parts } = sources.built[0]!;
    expect(parts.scene).toBe(core.stage.scene);
    expect(parts.modelRoot).toBe(core.stage.loaded!.vrm.scene);
    expect(parts.overlays).toEqual([core.stage.sourceLines!.object, core.stage.sourceFace!.object]);
    expect(parts.camera).not.toBe(core.stage.camera);

    // A capture in flight holds the old producer past its close.
    sources.holdReads = true;
    startCollecting(first);
    frame();
    expect(sources.heldReads).toHaveLength(1);
    pack.defaultAssetId = "veltaro-basic";
    await core.setAssets(assets);
    expect(ports).toEqual([first, null]);
    expect(first.snapshot().phase).toBe("closed");
    frame();
    frame();
    expect(sources.built).toHaveLength(1);

    sources.heldReads[0]!.resolve(new Uint8Array(16));
    await settle();
    frame();
    expect(sources.built).toHaveLength(2);
    expect(sources.built[1]!.parts.modelRoot).toBe(core.stage.loaded!.vrm.scene);
    const second = ports[2]!;
    expect(second).not.toBe(first);
    expect(second.diagnostic().generation).toBe(core.stage.generation);

    await core.dispose();
    expect(ports).toEqual([first, null, second, null]);
    expect(second.snapshot().phase).toBe("closed");
  });

  it("makes none in the stage presentation", async () => {
    const { core, assets, sources, ports, frame, renderer } = outputStage("stage");
    await core.setAssets(assets);
    for (let i = 0; i < 5; i += 1) {
      frame();
    }
    expect(renderer.render).toHaveBeenCalledTimes(5);
    expect(sources.built).toEqual([]);
    expect(ports).toEqual([]);
  });

  it("stays without output for the model when its producer cannot be made, and keeps rendering", async () => {
    const { core, assets, pack, sources, ports, frame, renderer } = outputStage();
    await core.setAssets(assets);
    let builds = 0;
    sources.onBuild = () => {
      builds += 1;
      throw new Error("no frame source");
    };
    frame();
    frame();
    expect(builds).toBe(1);
    expect(ports).toEqual([]);
    expect(renderer.render).toHaveBeenCalledTimes(2);

    // The next model tries again.
    sources.onBuild = () => {};
    pack.defaultAssetId = "veltaro-basic";
    await core.setAssets(assets);
    frame();
    expect(ports).toHaveLength(1);
  });

  it("closes the producer when feeding it throws, and the stage keeps rendering", async () => {
    const { core, assets, sources, ports, frame, renderer } = outputStage();
    await core.setAssets(assets);
    sources.onBuild = (parts) => {
      parts.camera.updateProjectionMatrix = () => {
        throw new Error("camera fault");
      };
    };
    frame();
    const port = ports[0]!;
    startCollecting(port);
    frame();
    expect(port.snapshot().phase).toBe("closed");
    frame();
    expect(sources.built).toHaveLength(1);
    expect(renderer.render).toHaveBeenCalledTimes(3);
  });
});

describe("what each output frame shows", () => {
  it("names the transition, the motion on the character, the idle player and the rest pose, with the store's frame", async () => {
    const { core, assets, pack, ports, frame } = outputStage();
    await core.setAssets(assets);
    frame();
    const frames = startCollecting(ports[0]!);
    const { stage } = core;
    const shown = async () => {
      frame();
      await settle();
      const last = frames.at(-1)!;
      return [last.source, last.sourceFrame];
    };

    expect(await shown()).toEqual(["embedded-idle", 0]);

    expect(stage.playback.commit(stage.playback.beginRequest(), restProfileBody(300), "recorded-replay")).toBe(true);
    core.beginMotionEntry();
    expect(await shown()).toEqual(["display-transition", 0]);
    while (stage.motionTransition !== null) {
      await shown();
    }
    const [source, sourceFrame] = await shown();
    expect(source).toBe("recorded-replay");
    expect(sourceFrame).toBe(stage.playback.snapshot().frameIndex);
    expect(sourceFrame).toBeGreaterThan(0);

    // The source display shows the skeleton, not the motion on the character.
    stage.display = "source";
    expect((await shown())[0]).toBe("embedded-idle");

    // The basic humanoid has no idle clip.
    pack.defaultAssetId = "veltaro-basic";
    await core.setAssets(assets);
    frame();
    const next = startCollecting(ports.at(-1)!);
    frame();
    await settle();
    expect(next.at(-1)!.source).toBe("rest-pose");
  });
});

describe("the stage's owner events and timings", () => {
  const timing = (port: OutputPort, name: TimingName) => port.diagnostic().performance.timings[TIMING_NAMES.indexOf(name)]!;

  it("counts animation frames, frame steps and presents, and times the main render and the step without it", async () => {
    const { core, assets, ports, frame } = outputStage();
    await core.setAssets(assets);
    frame();
    const port = ports[0]!;
    core.windowFrame();
    core.windowFrame();
    frame();
    frame();
    frame();
    expect(port.diagnostic()).toMatchObject({
      rafEntries: 2,
      updateEntries: 3,
      outputEntries: 3,
      runtimeGeneration: core.stage.generation,
      nativeEntries: 0,
      clockKind: "window",
    });
    expect(timing(port, "mainRender").count).toBe(3);
    expect(timing(port, "roleUpdate").count).toBe(3);
  });

  it("notes each native clock frame with its answer and times the pulls", async () => {
    const double = useNativeDouble();
    new AvatarStageModel(double);
    const invoke = inProcessInvoke(double);
    const sources = new FakeSources();
    const ports: (OutputPort | null)[] = [];
    const options: StageCoreOptions = {
      renderer: { setSize: vi.fn(), render: vi.fn(), dispose: vi.fn(), forceContextLoss: vi.fn() },
      frameClock: createAvatarFrameClock(invoke),
      outputFrameSource: sources.factory,
      onOutputPort: (port) => ports.push(port),
    };
    const core: StageCore = createStageCore(options);
    keepStage(core);
    core.resize(320, 240);
    await core.setAssets(new AvatarCatalogClient(invoke));
    core.start();
    await vi.waitFor(() => expect(ports[0]?.diagnostic().nativeEntries).toBeGreaterThanOrEqual(3), PATIENTLY);
    const diagnostic = ports[0]!.diagnostic();
    expect(diagnostic.clockKind).toBe("native-pull");
    expect(diagnostic.nativeSequence).toBeGreaterThanOrEqual(3);
    expect(diagnostic.nativeElapsedUs).toBeGreaterThan(0);
    expect(timing(ports[0]!, "nativePull").count).toBeGreaterThanOrEqual(3);
    expect(timing(ports[0]!, "nativePaceWait").count).toBeGreaterThanOrEqual(3);
  });
});
