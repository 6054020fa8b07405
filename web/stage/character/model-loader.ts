// A model on the stage: the catalog read from the assets, a model read, checked and installed
// with everything built on it (the drivers, the idle clip and source, the face, the wiring and the
// source overlay), and all of it given back again. Each attempt carries a generation: a later
// attempt, a cancel or the stage's end makes an older attempt's late answers change nothing.
import { VRMUtils, type VRM } from "@pixiv/three-vrm";
import { Box3, type Object3D } from "three";
import { assetProfileOf, type AvatarCatalog, type AvatarCatalogEntry } from "../../clients/avatar/catalog";
import { createCameraAttention } from "../idle/camera-attention";
import { createIdlePlayer } from "../idle/idle-player";
import { createIdleSource } from "../idle/idle-source";
import { createMotionBlend } from "../idle/motion-blend";
import { createThighClearance } from "../idle/thigh-clearance";
import { createFaceDriver } from "../reference/face-driver";
import { describeFaceProblem } from "../reference/face-texts";
import { createReplayDriver } from "../reference/replay-driver";
import { createSourceFaceView } from "../reference/source-face-view";
import { syntheticBody } from "../skeleton/pose-frames";
import { createSourceSkeletonLines } from "../skeleton/skeleton-lines";
import type { StageAssets, StageMotionState, StageRecord } from "../stage-records";
import { describeLoadError } from "../vrm/load-error";
import type { LoadedVrm } from "../vrm/load-vrm";
import { createWiringDriver } from "../wiring/wiring-driver";
import { takeFaceMeasure } from "./face-measure";
import { failureMessage, STAGE_TEXTS, type StagePresentation, type StageView } from "./stage-texts";

export type StageVrmLoader = (bytes: unknown, profile: unknown, signal?: AbortSignal) => Promise<LoadedVrm>;

const LOWERED_ARM_HALF_ANGLE = 0.625;

function springJointBones(vrm: VRM): Object3D[] {
  return [...(vrm.springBoneManager?.joints ?? [])].map((joint) => joint.bone);
}

/** What the loader asks of the stage around it. */
export interface ModelLoaderTarget {
  readonly stage: StageRecord;
  readonly presentation: StagePresentation;
  readonly loadVrm: StageVrmLoader;
  publish(changes?: Partial<StageMotionState>): void;
  setView(view: StageView): void;
  /** Tells the host whether the stage is ready, when that changed. */
  reportReady(): void;
  reframe(): void;
  /** Ends the device output's model, the published state and every motion, before the model's
   *  own objects go. */
  resetMotion(): void;
  tearDownAudio(): void;
  /** Runs the local ONNX fixture as the panel's first motion of a new model. */
  runFirstMotion(): void;
  readonly onAssetLabel?: ((label: string | undefined) => void) | undefined;
  readonly onIdleAvailable?: ((available: boolean) => void) | undefined;
}

export interface ModelLoader {
  /** The catalog's models, in its order (empty before a catalog was read). */
  models(): readonly AvatarCatalogEntry[];
  /** The asset id of the model chosen last, or null. */
  selectedAssetId(): string | null;
  /** Loads the catalog of `assets` and its default model. */
  setAssets(assets: StageAssets | null): Promise<void>;
  loadModel(entry: AvatarCatalogEntry): Promise<void>;
  /** Reads the catalog again and loads its default model. */
  reloadCatalog(): Promise<void>;
  cancelLoad(): void;
  /** Gives everything built on the model back, then the model itself. */
  unload(): void;
}

export function createModelLoader(target: ModelLoaderTarget): ModelLoader {
  const { stage, presentation, publish, setView, reportReady, reframe, tearDownAudio } = target;
  const { scene } = stage;
  const loadModelFile = target.loadVrm;
  let assets: StageAssets | null = null;
  let models: readonly AvatarCatalogEntry[] = [];
  let selectedAssetId: string | null = null;

  const unload = () => {
    target.resetMotion();
    stage.motionBlend = null;
    tearDownAudio();
    stage.bounds = null;
    stage.display = "avatar";
    stage.viewAngle = "front";
    stage.playback.reset();
    stage.driverDisabled = false;
    stage.driverBody = null;
    stage.wiringDriver?.dispose();
    stage.wiringDriver = null;
    stage.replayDriver?.dispose();
    stage.replayDriver = null;
    stage.replayBody = null;
    stage.replayProblem = null;
    stage.idleSource = null;
    stage.sourceFace?.object.removeFromParent();
    stage.sourceFace?.dispose();
    stage.sourceFace = null;
    stage.faceDriver?.dispose();
    stage.faceDriver = null;
    stage.sourceLines?.object.removeFromParent();
    stage.sourceLines?.dispose();
    stage.sourceLines = null;
    stage.idlePlayer?.dispose();
    stage.idlePlayer = null;
    stage.faceProblem = null;
    stage.faceFault = null;
    stage.faceDisabled = false;
    stage.faceMeasure = null;
    stage.faceFocus = false;
    stage.lastFaceFrame = null;
    stage.cameraAttention = null;
    stage.thighClearance = null;
    target.onIdleAvailable?.(false);
    const loaded = stage.loaded;
    stage.loaded = null;
    if (loaded !== null) {
      loaded.vrm.scene.removeFromParent();
      loaded.dispose();
    }
    reportReady();
  };

  /** Ends any load, unloads and shows `loading`; answers the new attempt's generation and signal. */
  const beginLoad = (): { generation: number; signal: AbortSignal } => {
    stage.abort?.abort();
    stage.generation += 1;
    const abort = new AbortController();
    stage.abort = abort;
    unload();
    publish();
    setView({ kind: "loading" });
    return { generation: stage.generation, signal: abort.signal };
  };

  const endLoad = (signal: AbortSignal) => {
    if (stage.abort?.signal === signal) {
      stage.abort = null;
    }
  };

  // The rest of a load, on a model that is current: each object is on the stage record as
  // soon as it exists, so that a failure part-way is undone by `unload`.
  const install = (loaded: LoadedVrm, entry: AvatarCatalogEntry) => {
    const { vrm } = loaded;
    const vrmHash = entry.vrm.sha256;
    stage.loaded = loaded;
    // A VRM 0.x model faces -Z, a 1.0 model +Z. Everything below (the framing, the output camera,
    // the wiring's axis calibration) takes +Z as the character's front, so a 0.x model is turned
    // to face it before any of them reads the model.
    VRMUtils.rotateVRM0(vrm);
    scene.add(vrm.scene);
    vrm.scene.updateMatrixWorld(true);
    stage.cameraAttention = createCameraAttention(vrm);
    stage.thighClearance = createThighClearance(vrm);
    try {
      stage.motionBlend = createMotionBlend(vrm.scene, springJointBones(vrm));
    } catch {
      stage.motionBlend = null;
    }

    try {
      const body = syntheticBody();
      stage.replayDriver = createReplayDriver({ rig: vrm, vrmHash, body });
      stage.replayBody = body;
      stage.idleSource = createIdleSource(vrm.scene, vrmHash);
    } catch (failure) {
      stage.replayDriver?.dispose();
      stage.replayDriver = null;
      stage.replayBody = null;
      stage.idleSource = null;
      stage.replayProblem = failureMessage(failure);
    }

    try {
      stage.faceMeasure = takeFaceMeasure(vrm);
    } catch {
      stage.faceMeasure = null;
    }
    try {
      stage.faceDriver = createFaceDriver({ vrm, vrmHash });
      stage.sourceFace = createSourceFaceView({ vrm, vrmHash });
      scene.add(stage.sourceFace.object);
    } catch (failure) {
      stage.faceDriver?.dispose();
      stage.faceDriver = null;
      stage.faceProblem = describeFaceProblem(failure);
    }

    stage.idlePlayer = createIdlePlayer(vrm, loaded.animations);
    if (stage.idlePlayer === null && presentation === "stage") {
      // The normalised bones of a turned 0.x model keep the model's own axes, whose x and z the
      // turn reversed: lowering an arm about the front's z axis is a turn about their -z.
      const s = Math.sin(LOWERED_ARM_HALF_ANGLE) * (vrm.meta.metaVersion === "0" ? -1 : 1);
      const c = Math.cos(LOWERED_ARM_HALF_ANGLE);
      vrm.humanoid.getNormalizedBoneNode("leftUpperArm")?.quaternion.set(0, 0, -s, c);
      vrm.humanoid.getNormalizedBoneNode("rightUpperArm")?.quaternion.set(0, 0, s, c);
      vrm.update(0);
    }

    vrm.scene.updateMatrixWorld(true);
    stage.bounds = new Box3().setFromObject(vrm.scene);
    stage.sourceLines = createSourceSkeletonLines();
    scene.add(stage.sourceLines.object);
    const token = stage.playback.beginRequest();
    stage.playback.commit(token, syntheticBody(), "synthetic");
    let problem: string | null = null;
    try {
      // The display anchor is where the stage shows the character facing +Z: the stage's own
      // scene, which holds the model. The model's root would add a 0.x model's turn, and the
      // source would then face away from the character it drives, moving its limbs mirrored.
      stage.wiringDriver = createWiringDriver(vrm.humanoid, stage.playback.body(), scene.matrixWorld);
    } catch (failure) {
      problem = failureMessage(failure);
    }

    if (presentation === "panel" && !stage.explicitSelection) {
      target.runFirstMotion();
    }

    publish({ problem });
    target.onIdleAvailable?.(stage.idlePlayer !== null);
    reframe();
    setView({ kind: "ready", hashPrefix: vrmHash.slice(0, 8), metaVersion: entry.vrm.metaVersion });
  };

  const loadModel = async (entry: AvatarCatalogEntry) => {
    const from = assets;
    if (stage.disposed || from === null) {
      return;
    }
    selectedAssetId = entry.assetId;
    target.onAssetLabel?.(entry.displayName);
    const { generation, signal } = beginLoad();
    const stale = () => signal.aborted || stage.disposed || stage.generation !== generation;
    let parsed: LoadedVrm | null = null;
    try {
      const bytes = await from.read(entry, signal);
      if (stale()) {
        return;
      }
      parsed = await loadModelFile(bytes, assetProfileOf(entry), signal);
      if (stale()) {
        parsed.dispose();
        return;
      }
      endLoad(signal);
      install(parsed, entry);
    } catch (failure) {
      if (stale()) {
        if (parsed !== null && stage.loaded !== parsed) {
          parsed.dispose();
        }
        return;
      }
      endLoad(signal);
      if (parsed !== null && stage.loaded !== parsed) {
        parsed.dispose();
      }
      unload();
      publish();
      setView({ kind: "error", message: describeLoadError(failure) });
    }
  };

  const loadCatalog = async () => {
    const from = assets;
    stage.explicitSelection = false;
    const { generation, signal } = beginLoad();
    const stale = () => signal.aborted || stage.disposed || stage.generation !== generation;
    let catalog: AvatarCatalog;
    try {
      catalog = await from!.catalog(signal);
    } catch (failure) {
      if (!stale()) {
        endLoad(signal);
        setView({ kind: "error", message: describeLoadError(failure) });
      }
      return;
    }
    if (stale()) {
      return;
    }
    endLoad(signal);
    models = catalog.avatars;
    const entry = catalog.avatars.find((avatar) => avatar.assetId === catalog.defaultAssetId);
    if (entry === undefined) {
      target.onAssetLabel?.(undefined);
      setView({ kind: "idle" });
      return;
    }
    await loadModel(entry);
  };

  const reloadCatalog = () => (assets === null || stage.disposed ? Promise.resolve() : loadCatalog());

  const cancelLoad = () => {
    if (stage.abort === null || stage.disposed) {
      return;
    }
    stage.generation += 1;
    stage.abort.abort();
    stage.abort = null;
    setView({ kind: "error", message: STAGE_TEXTS.cancelled });
  };

  return {
    models: () => models,
    selectedAssetId: () => selectedAssetId,
    setAssets(next) {
      assets = next;
      return reloadCatalog();
    },
    loadModel,
    reloadCatalog,
    cancelLoad,
    unload,
  };
}
