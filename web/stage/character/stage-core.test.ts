// The stage core in Node with a renderer that draws nothing and the catalog client over the
// in-process native double serving the generated models: what each model builds, the loads a
// newer selection or a failure ends, and the frame clock's failure and release.
import { Quaternion, Vector3, type AnimationClip } from "three";
import { afterEach, describe, expect, it, vi } from "vitest";
import { validateAvatarEntry } from "../../clients/avatar/catalog";
import { AvatarCatalogClient } from "../../clients/avatar/catalog-client";
import { settle } from "../../test-support/deferred";
import { randomRotation, restProfileBody, seededRandom, setRotation } from "../../test-support/reference-model";
import { inProcessInvoke, reject, useNativeDouble, value } from "../../test-support/native-double";
import { createAvatarFrameClock } from "../frame/frame-clock";
import { IDLE_CLIP } from "../idle/idle-player";
import { NOT_PINNED_TEXT } from "../reference/face-texts";
import { loadVrm, type LoadedVrm } from "../vrm/load-vrm";
import { AvatarStageModel } from "../../test-support/native-double/avatar-stage";
import { disposeStages, keepStage, openStage } from "../../test-support/stage-core";
import type { StageModelId } from "../../test-support/native-double/avatar-stage";
import { JOINT_COUNT, jointIndex } from "../skeleton/source-skeleton";
import { createStageCore } from "./stage-core";
import { STAGE_TEXTS, statusText, type StageView } from "./stage-texts";
import { PATIENTLY } from "../../test-support/patience";

const FALLBACK_TEXT = "无法预览该文件，请确认它是受支持的本地 VRM。";

afterEach(disposeStages);

describe("loading the catalog's default", () => {
  it("builds every driver on the reference character, idles it and reports it ready", async () => {
    const { core, assets, reports, renderer } = openStage("ivra");
    await core.setAssets(assets);
    const { stage } = core;
    expect(core.view).toEqual({ kind: "ready", hashPrefix: "a7857261", metaVersion: "1" });
    expect(reports.views.map((view) => view.kind)).toEqual(["loading", "loading", "ready"]);
    expect([stage.replayDriver, stage.faceDriver, stage.sourceFace, stage.idlePlayer, stage.wiringDriver, stage.idleSource]).not.toContain(null);
    expect(stage.motionBlend).not.toBeNull();
    expect(stage.faceMeasure?.extent).toBeGreaterThan(0);
    expect(core.motionState).toMatchObject({ available: true, ivraAvailable: true, problem: null });
    expect(reports).toMatchObject({ ready: [true], labels: ["艾薇拉 Ivra"] });
    expect(reports.idle.at(-1)).toBe(true);

    const before = stage.idlePlayer!.time;
    core.frame(0);
    core.frame(1 / 30);
    core.frame(1 / 30);
    expect(stage.idlePlayer!.time).toBeCloseTo(before + 2 / 30, 6);
    expect(renderer.render).toHaveBeenCalledTimes(3);

    await core.dispose();
    expect(reports.ready).toEqual([true, false]);
    expect(stage.loaded).toBeNull();
    expect(renderer.dispose).toHaveBeenCalledTimes(1);
    expect(renderer.forceContextLoss).toHaveBeenCalledTimes(1);
    core.frame(1 / 30);
    expect(renderer.render).toHaveBeenCalledTimes(3);
  });

  it("idles the twin without the reference drivers, and never reports it ready", async () => {
    const { core, assets, reports } = openStage("ivra-twin");
    await core.setAssets(assets);
    const { stage } = core;
    expect(core.view.kind).toBe("ready");
    expect([stage.replayDriver, stage.idleSource, stage.faceDriver, stage.sourceFace]).toEqual([null, null, null, null]);
    expect(stage.replayProblem).toBe(NOT_PINNED_TEXT);
    expect(stage.faceProblem).toBe("该角色不是已校准的 Ivra 资源，无法显示录制面部。");
    expect(stage.idlePlayer).not.toBeNull();
    expect(stage.wiringDriver).not.toBeNull();
    expect(reports.ready).toEqual([]);
    core.frame(1 / 30);
  });

  // Each row: the presentation, and whether the basic humanoid's upper arms are lowered.
  it.each([
    ["stage", true],
    ["panel", false],
  ] as const)("lowers the arms of a model without an idle clip in the %s presentation: %s", async (presentation, lowered) => {
    const { core, assets, reports } = openStage("veltaro-basic", { presentation });
    await core.setAssets(assets);
    expect(core.view.kind).toBe("ready");
    expect(core.stage.idlePlayer).toBeNull();
    expect(reports.idle.at(-1)).toBe(false);
    const humanoid = core.stage.loaded!.vrm.humanoid;
    const s = Math.sin(0.625);
    const c = Math.cos(0.625);
    const expected = (sign: number) => (lowered ? [0, 0, sign * s, c] : [0, 0, 0, 1]);
    for (const [bone, sign] of [["leftUpperArm", -1], ["rightUpperArm", 1]] as const) {
      const turned = humanoid.getNormalizedBoneNode(bone)!.quaternion.toArray();
      expected(sign).forEach((value, axis) => expect(turned[axis]).toBeCloseTo(value, 9));
    }
  });

  it("stays idle without a default, and reads no model", async () => {
    const { core, assets, reports, double } = openStage(null);
    await core.setAssets(assets);
    expect(core.view).toEqual({ kind: "idle" });
    expect(reports.labels).toEqual([undefined]);
    expect(double.callsOf("avatar_read")).toEqual([]);
  });

  it("shows the catalog client's failure", async () => {
    const { core, assets, double } = openStage("ivra");
    double.on("avatar_catalog", reject("avatar_busy"));
    await core.setAssets(assets);
    expect(core.view).toEqual({ kind: "error", message: "资源仍在读取，请稍后重试。" });
  });
});

describe("a VRM 0.x character", () => {
  const LEFT_UPPER_ARM = jointIndex("upperarm_l")!;
  /** The hands' height in the basic humanoids' bind pose, arms stretched out. */
  const BIND_HAND_Y = 1.35;

  /** One frame in which the source's left upper arm is lowered by 60°. */
  function loweredArm(): Float32Array {
    const body = restProfileBody();
    setRotation(body, 0, LEFT_UPPER_ARM, new Quaternion().setFromAxisAngle(new Vector3(0, 0, 1), Math.PI / 3));
    return body;
  }

  /** One frame in which every joint is turned by a seeded random rotation. */
  function turnedEverywhere(): Float32Array {
    const body = restProfileBody();
    const random = seededRandom(128);
    for (let joint = 0; joint < JOINT_COUNT; joint += 1) {
      setRotation(body, 0, joint, randomRotation(random));
    }
    return body;
  }

  /** The model `id` on a stage: where its camera is, and where each bone the wiring drives stands
   *  as loaded and then under `body` played as the synthetic motion. */
  async function posed(id: StageModelId, presentation: "stage" | "panel", body: Float32Array) {
    const { core, assets } = openStage(id, { presentation });
    await core.setAssets(assets);
    const { stage } = core;
    expect(core.view.kind).toBe("ready");
    const { humanoid } = stage.loaded!.vrm;
    const bones = stage.wiringDriver!.mappedBones;
    const positions = () =>
      new Map(bones.map((bone) => [bone, humanoid.getRawBoneNode(bone as never)!.getWorldPosition(new Vector3())]));
    const loaded = positions();
    stage.playback.commit(stage.playback.beginRequest(), body, "synthetic");
    stage.playback.play();
    core.frame(1 / 30);
    return { camera: stage.camera.position.clone(), loaded, posed: positions() };
  }

  function expectSamePositions(actual: Map<string, Vector3>, expected: Map<string, Vector3>) {
    expect([...actual.keys()]).toEqual([...expected.keys()]);
    for (const [bone, position] of expected) {
      expect(actual.get(bone)!.distanceTo(position), bone).toBeLessThan(1e-4);
    }
  }

  // Each row: the presentation (the main window's stage lowers the arms of a model without an idle
  // clip), a pose, and whether the pose takes the left hand down from its bind height.
  it.each([
    ["panel", "the left upper arm lowered by 60°", loweredArm, true],
    ["panel", "every joint turned", turnedEverywhere, false],
    ["stage", "the left upper arm lowered by 60°", loweredArm, false],
    ["stage", "every joint turned", turnedEverywhere, false],
  ] as const)("faces the camera and stands and moves like the 1.0 model (%s presentation, %s)", async (presentation, _, pose, lowersHand) => {
    const body = pose();
    const v1 = await posed("veltaro-basic", presentation, body);
    const v0 = await posed("veltaro-basic-v0", presentation, body);
    for (const model of [v1, v0]) {
      // A figure faces where its right-to-left shoulder line crossed with up points: seen from
      // above, that is straight at the camera.
      const across = model.loaded.get("leftUpperArm")!.clone().sub(model.loaded.get("rightUpperArm")!);
      const forward = across.cross(new Vector3(0, 1, 0)).normalize();
      const toCamera = model.camera.clone().sub(model.loaded.get("hips")!).setY(0).normalize();
      expect(forward.dot(toCamera)).toBeGreaterThan(0.999);
      if (lowersHand) {
        expect(model.loaded.get("leftHand")!.y).toBeCloseTo(BIND_HAND_Y, 6);
        expect(model.posed.get("leftHand")!.y).toBeCloseTo(BIND_HAND_Y - 0.53 * Math.sin(Math.PI / 3), 4);
      }
    }
    expectSamePositions(v0.loaded, v1.loaded);
    expectSamePositions(v0.posed, v1.posed);
  });
});

describe("face framing", () => {
  it("moves the camera close to the reference character's face, and follows its head", async () => {
    const { core, assets } = openStage("ivra");
    await core.setAssets(assets);
    const { stage } = core;
    const body = stage.camera.position.clone();
    stage.faceFocus = true;
    core.frame(1 / 30);
    const head = stage.loaded!.vrm.humanoid.getRawBoneNode("head")!.getWorldPosition(new Vector3());
    const toHead = stage.camera.position.distanceTo(head);
    expect(toHead).toBeLessThan(body.distanceTo(head) / 3);
    expect(toHead).toBeGreaterThan(stage.faceMeasure!.extent);
  });

  it("falls back to body framing every frame on a model without face meshes", async () => {
    const { core, assets } = openStage("veltaro-basic");
    await core.setAssets(assets);
    const { stage } = core;
    expect(stage.faceMeasure).toBeNull();
    const body = stage.camera.position.clone();
    stage.faceFocus = true;
    core.frame(1 / 30);
    core.frame(1 / 30);
    expect(stage.camera.position.distanceTo(body)).toBeLessThan(1e-9);
  });
});

describe("the status line", () => {
  const ready: StageView = { kind: "ready", hashPrefix: "a7857261", metaVersion: "1" };
  it.each([
    [{ kind: "idle" }, "stage", "内置角色尚未就绪。"],
    [{ kind: "loading" }, "panel", "正在加载本地 VRM…"],
    [ready, "stage", "本地 VRM 已就绪"],
    [ready, "panel", "本地 VRM 已就绪 · 校验摘要 a7857261… · 元数据版本 1"],
    [{ kind: "fatal", message: STAGE_TEXTS.frameFailed }, "panel", STAGE_TEXTS.frameFailed],
  ] as const)("%o in the %s presentation", (view, presentation, text) => {
    expect(statusText(view, presentation)).toBe(text);
  });
});

describe("loads that end early", () => {
  it("drops the first model's bytes when a second is selected while the first is read", async () => {
    const loads: LoadedVrm[] = [];
    const loader = vi.fn(async (bytes: unknown, profile: unknown, signal?: AbortSignal) => {
      const loaded = await loadVrm(bytes, profile, signal);
      loaded.dispose = vi.fn(loaded.dispose);
      loads.push(loaded);
      return loaded;
    });
    const { core, assets, pack } = openStage(null, { loadVrm: loader });
    await core.setAssets(assets);
    pack.holdReads();
    const first = core.loadModel(validateAvatarEntry(pack.entry("veltaro-basic")));
    const second = core.loadModel(validateAvatarEntry(pack.entry("ivra-twin")));
    await vi.waitFor(() => expect(pack.heldReadCount).toBe(2), PATIENTLY);
    pack.releaseReads();
    await Promise.all([first, second]);
    expect(loader).toHaveBeenCalledTimes(1);
    expect((loader.mock.calls[0]![1] as { profileId: string }).profileId).toBe("ivra-twin");
    expect(loads[0]!.dispose).not.toHaveBeenCalled();
    expect(core.stage.loaded).toBe(loads[0]);
    expect(core.stage.scene.children.filter((child) => child === loads[0]!.vrm.scene)).toHaveLength(1);
    expect(core.view.kind).toBe("ready");
  });

  it("ends a cancelled load with its text, and loads nothing once the bytes arrive", async () => {
    const loader = vi.fn(loadVrm);
    const { core, assets, pack } = openStage("ivra", { loadVrm: loader });
    pack.holdReads();
    const loading = core.setAssets(assets);
    await vi.waitFor(() => expect(pack.heldReadCount).toBe(1), PATIENTLY);
    core.cancelLoad();
    expect(core.view).toEqual({ kind: "error", message: STAGE_TEXTS.cancelled });
    pack.releaseReads();
    await loading;
    expect(loader).not.toHaveBeenCalled();
    expect(core.stage.loaded).toBeNull();
    expect(core.view.kind).toBe("error");
  });

  it("fails a model whose idle clip breaks a rule after parsing, and leaves no model behind", async () => {
    let parsed: LoadedVrm | null = null;
    const breakIdle = async (bytes: unknown, profile: unknown, signal?: AbortSignal) => {
      const loaded = await loadVrm(bytes, profile, signal);
      const idle = loaded.animations.find((clip: AnimationClip) => clip.name === IDLE_CLIP)!;
      idle.duration = 0;
      loaded.dispose = vi.fn(loaded.dispose);
      parsed = loaded;
      return loaded;
    };
    const { core, assets, reports } = openStage("ivra", { loadVrm: breakIdle });
    await core.setAssets(assets);
    expect(core.view).toEqual({ kind: "error", message: FALLBACK_TEXT });
    expect(parsed!.dispose).toHaveBeenCalledTimes(1);
    expect(parsed!.vrm.scene.parent).toBeNull();
    expect(core.stage.loaded).toBeNull();
    expect([core.stage.replayDriver, core.stage.faceDriver, core.stage.sourceLines, core.stage.wiringDriver]).toEqual([null, null, null, null]);
    expect(core.stage.scene.children.every((child) => child.type.endsWith("Light"))).toBe(true);
    expect(reports.ready).toEqual([]);
  });
});

describe("the frame clock", () => {
  it("ends the stage fatally on a skipped sequence, closing the owner once", async () => {
    const double = useNativeDouble();
    const pack = new AvatarStageModel(double);
    const invoke = inProcessInvoke(double);
    const views: StageView[] = [];
    const renderer = { setSize: vi.fn(), render: vi.fn(), dispose: vi.fn(), forceContextLoss: vi.fn() };
    const core = createStageCore({ renderer, frameClock: createAvatarFrameClock(invoke), onView: (view) => views.push(view) });
    keepStage(core);
    core.start();
    await vi.waitFor(() => expect(renderer.render.mock.calls.length).toBeGreaterThanOrEqual(2), PATIENTLY);
    pack.skipSequence = true;
    await vi.waitFor(() => expect(core.view).toEqual({ kind: "fatal", message: STAGE_TEXTS.frameFailed }), PATIENTLY);
    await core.dispose();
    expect(core.stage.disposed).toBe(true);
    expect(double.callsOf("avatar_frame_close")).toHaveLength(1);
    expect(renderer.dispose).toHaveBeenCalledTimes(1);
    expect(pack.owner).toBeNull();
  });

  it("resolves its release only once the owner is closed", async () => {
    const double = useNativeDouble();
    const pack = new AvatarStageModel(double);
    const close = double.hold("avatar_frame_close");
    const renderer = { setSize: vi.fn(), render: vi.fn(), dispose: vi.fn(), forceContextLoss: vi.fn() };
    const core = createStageCore({ renderer, frameClock: createAvatarFrameClock(inProcessInvoke(double)) });
    core.start();
    await vi.waitFor(() => expect(renderer.render).toHaveBeenCalled(), PATIENTLY);
    let released = false;
    const release = core.dispose().then(() => (released = true));
    await close.until(1);
    await settle();
    expect(released).toBe(false);
    pack.owner = null;
    close.release(value(null));
    await release;
    expect(double.callsOf("avatar_frame_close")).toHaveLength(1);
  });
});
