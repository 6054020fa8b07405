// The character stage without React: the scene, the camera, the frame pacer, the model's load and
// unload with everything built on it, framing and the per-frame step. The renderer is handed in,
// so the whole life of a stage runs in Node with a renderer that draws nothing.
import type { VRM } from "@pixiv/three-vrm";
import { AmbientLight, Box3, DirectionalLight, Object3D, PerspectiveCamera, Scene, Vector3 } from "three";
import type { AvatarCatalog, AvatarCatalogEntry } from "../../clients/avatar/catalog";
import { assetProfileOf } from "../../clients/avatar/catalog";
import { failureText } from "../../clients/errors";
import { createFramePacer, type FramePacer } from "../frame/frame-pacer";
import type { AvatarFrameClock } from "../frame/frame-clock";
import { bodyFraming, faceFraming, type FaceTarget, type Framing, type StageDisplay, type ViewAngle } from "../frame/framing";
import { createCameraAttention, type CameraAttention } from "../idle/camera-attention";
import { createIdlePlayer, type IdlePlayer } from "../idle/idle-player";
import { createIdleSource, type IdleSource } from "../idle/idle-source";
import { createMotionBlend, type MotionBlend } from "../idle/motion-blend";
import { createThighClearance, type ThighClearance } from "../idle/thigh-clearance";
import { MotionPlayback } from "../motion/motion-playback";
import { createFaceDriver, type FaceDriver } from "../reference/face-driver";
import { describeFaceProblem } from "../reference/face-texts";
import { createReplayDriver, type ReplayDriver } from "../reference/replay-driver";
import { createSourceFaceView, type SourceFaceView } from "../reference/source-face-view";
import { createSourceSkeletonLines, type SourceSkeletonLines } from "../skeleton/skeleton-lines";
import { syntheticBody } from "../skeleton/pose-frames";
import { describeLoadError } from "../vrm/load-error";
import { loadVrm, type LoadedVrm } from "../vrm/load-vrm";
import { createWiringDriver, type WiringDriver } from "../wiring/wiring-driver";
import { faceCentre, takeFaceMeasure, type FaceMeasure } from "./face-measure";
import { STAGE_TEXTS, type StagePresentation, type StageView } from "./stage-texts";

/** What the stage asks of its renderer. */
export interface StageRenderer {
  setSize(width: number, height: number): void;
  render(scene: Scene, camera: PerspectiveCamera): void;
  dispose(): void;
  forceContextLoss(): void;
}

/** The part of the avatar catalog client the stage reads. */
export interface StageAssets {
  catalog(signal?: AbortSignal): Promise<AvatarCatalog>;
  read(entry: unknown, signal?: AbortSignal): Promise<ArrayBuffer>;
}

export type StageVrmLoader = (bytes: unknown, profile: unknown, signal?: AbortSignal) => Promise<LoadedVrm>;

/** The record the control panel and `onWiring` read. */
export interface StageMotionState {
  readonly available: boolean;
  readonly playing: boolean;
  readonly pcmActive: boolean;
  readonly liveMotionActive: boolean;
  readonly source: string;
  readonly phase: string;
  readonly frameIndex: number;
  readonly frameCount: number;
  readonly loaded: boolean;
  readonly loading: boolean;
  readonly problem: string | null;
  readonly faceChannels: boolean;
  readonly faceDisabled: boolean;
  readonly faceProblem: string | null;
  readonly audioStatus: string;
  readonly audioProblem: string | null;
  readonly audioReport: unknown;
  readonly audioEnded: boolean;
  readonly audioLive: boolean;
  readonly audioUnderrun: boolean;
  readonly ivraAvailable: boolean;
}

export const INITIAL_MOTION_STATE: StageMotionState = Object.freeze({
  available: false,
  playing: false,
  pcmActive: false,
  liveMotionActive: false,
  source: "synthetic",
  phase: "stopped",
  frameIndex: 0,
  frameCount: 0,
  loaded: false,
  loading: false,
  problem: null,
  faceChannels: false,
  faceDisabled: false,
  faceProblem: null,
  audioStatus: "idle",
  audioProblem: null,
  audioReport: null,
  audioEnded: false,
  audioLive: false,
  audioUnderrun: false,
  ivraAvailable: false,
});

/** One mounted stage. The motion fields are filled by the motion half of the frame step. */
export interface StageRecord {
  renderer: StageRenderer;
  scene: Scene;
  camera: PerspectiveCamera;
  observer: { disconnect(): void } | null;
  loaded: LoadedVrm | null;
  idlePlayer: IdlePlayer | null;
  idleSource: IdleSource | null;
  motionBlend: MotionBlend | null;
  motionTransition: unknown;
  motionToken: number | null;
  lastFaceFrame: Float32Array | null;
  wiringDriver: WiringDriver | null;
  wiringAutoUpdate: boolean;
  replayDriver: ReplayDriver | null;
  replayBody: Float32Array | null;
  replayProblem: string | null;
  faceDriver: FaceDriver | null;
  sourceFace: SourceFaceView | null;
  faceProblem: string | null;
  faceFault: string | null;
  faceDisabled: boolean;
  faceMeasure: FaceMeasure | null;
  faceFocus: boolean;
  playback: MotionPlayback;
  sourceLines: SourceSkeletonLines | null;
  driverBody: Float32Array | null;
  driverDisabled: boolean;
  reframeEpoch: number;
  pcmBridge: unknown;
  pcmUnsubscribe: (() => void) | null;
  pcmDetach: (() => Promise<void>) | null;
  recordedStream: unknown;
  recordedDetach: (() => Promise<void>) | null;
  audioStreamLive: boolean;
  audioStreamDrained: boolean;
  audioStreamUnderrun: boolean;
  streamAdvancing: boolean;
  streamFinishStarted: boolean;
  streamConfig: unknown;
  streamConfigIsReference: boolean;
  streamAudioSeconds: number;
  streamTotalSamples: number;
  audioPlayback: unknown;
  audioPlaybackUnsubscribe: (() => void) | null;
  explicitSelection: boolean;
  bounds: Box3 | null;
  framing: Framing;
  display: StageDisplay;
  viewAngle: ViewAngle;
  cameraAttention: CameraAttention | null;
  thighClearance: ThighClearance | null;
  abort: AbortController | null;
  generation: number;
  frameId: number | null;
  publishAccumulator: number;
  disposed: boolean;
}

export interface StageCoreOptions {
  readonly renderer: StageRenderer;
  /** The frame clock inside the desktop shell; null paces by the window's animation frames. */
  readonly frameClock: AvatarFrameClock | null;
  readonly presentation?: StagePresentation;
  readonly framing?: Framing;
  readonly loadVrm?: StageVrmLoader;
  /** Whether the page is hidden now (nothing is rendered then). */
  readonly isHidden?: () => boolean;
  /** Milliseconds, for the window clock. */
  readonly timeSource?: () => number;
  readonly onView?: (view: StageView) => void;
  readonly onAssetLabel?: (label: string | undefined) => void;
  readonly onIdleAvailable?: (available: boolean) => void;
  readonly onReady?: (ready: boolean) => void;
  readonly onMotionState?: (state: StageMotionState) => void;
  /** Told once when the stage is disposed: the host stops its animation frames and detaches the
   *  canvas. */
  readonly onDispose?: () => void;
}

export interface StageCore {
  readonly stage: StageRecord;
  readonly view: StageView;
  readonly motionState: StageMotionState;
  readonly pacer: FramePacer;
  /** Starts pacing. */
  start(): void;
  /** One animation frame of the window (a window-clock tick). */
  windowFrame(): void;
  /** Loads the catalog of `assets` and its default model. */
  setAssets(assets: StageAssets | null): Promise<void>;
  loadModel(entry: AvatarCatalogEntry): Promise<void>;
  cancelLoad(): void;
  setFraming(framing: Framing): void;
  /** The viewport's size in CSS pixels. */
  resize(width: number, height: number): void;
  reframe(): void;
  /** The per-frame step for a paced step of `seconds`. */
  frame(seconds: number): void;
  /** Ends the stage once; resolves when the frame clock's owner is closed and the teardowns have
   *  finished. */
  dispose(): Promise<void>;
  /** Resolves when a disposal, whoever started it, has finished. */
  readonly whenDisposed: Promise<void>;
}

const VRM_STEP_CAP = 0.05;
const LOWERED_ARM_HALF_ANGLE = 0.625;

/** The scene, its three lights and the stage's camera. */
function createScene(): { scene: Scene; camera: PerspectiveCamera } {
  const scene = new Scene();
  scene.add(new AmbientLight(0xffffff, 1.1));
  const key = new DirectionalLight(0xffffff, 1.8);
  key.position.set(1.5, 3, 2.5);
  const fill = new DirectionalLight(0xbfccf4, 0.6);
  fill.position.set(-2, 1.5, -1.5);
  scene.add(key, fill);
  const camera = new PerspectiveCamera(30, 1, 0.01, 1000);
  camera.position.set(0, 1.3, 2.4);
  return { scene, camera };
}

const messageOf = (failure: unknown) => failureText(failure) ?? String(failure);

function springJointBones(vrm: VRM): Object3D[] {
  return [...(vrm.springBoneManager?.joints ?? [])].map((joint) => joint.bone);
}

export function createStageCore(options: StageCoreOptions): StageCore {
  const presentation = options.presentation ?? "panel";
  const loadModelFile = options.loadVrm ?? loadVrm;
  const isHidden = options.isHidden ?? (() => false);
  const { scene, camera } = createScene();
  const stage: StageRecord = {
    renderer: options.renderer,
    scene,
    camera,
    observer: null,
    loaded: null,
    idlePlayer: null,
    idleSource: null,
    motionBlend: null,
    motionTransition: null,
    motionToken: null,
    lastFaceFrame: null,
    wiringDriver: null,
    wiringAutoUpdate: false,
    replayDriver: null,
    replayBody: null,
    replayProblem: null,
    faceDriver: null,
    sourceFace: null,
    faceProblem: null,
    faceFault: null,
    faceDisabled: false,
    faceMeasure: null,
    faceFocus: false,
    playback: new MotionPlayback(),
    sourceLines: null,
    driverBody: null,
    driverDisabled: false,
    reframeEpoch: 0,
    pcmBridge: null,
    pcmUnsubscribe: null,
    pcmDetach: null,
    recordedStream: null,
    recordedDetach: null,
    audioStreamLive: false,
    audioStreamDrained: false,
    audioStreamUnderrun: false,
    streamAdvancing: false,
    streamFinishStarted: false,
    streamConfig: null,
    streamConfigIsReference: false,
    streamAudioSeconds: 0,
    streamTotalSamples: 0,
    audioPlayback: null,
    audioPlaybackUnsubscribe: null,
    explicitSelection: false,
    bounds: null,
    framing: options.framing ?? "full",
    display: "avatar",
    viewAngle: "front",
    cameraAttention: null,
    thighClearance: null,
    abort: null,
    generation: 0,
    frameId: null,
    publishAccumulator: 0,
    disposed: false,
  };

  let view: StageView = { kind: "idle" };
  let motionState = INITIAL_MOTION_STATE;
  let ready = false;
  let assets: StageAssets | null = null;
  let size = { width: 1, height: 1 };
  let disposal: Promise<void> | null = null;
  let disposed!: () => void;
  const whenDisposed = new Promise<void>((done) => (disposed = done));
  // Teardowns still running (the audio bridges'), which the release waits for.
  const teardowns = new Set<Promise<void>>();

  const reportReady = () => {
    const now = view.kind === "ready" && stage.replayDriver !== null;
    if (now !== ready) {
      ready = now;
      options.onReady?.(now);
    }
  };
  const setView = (next: StageView) => {
    if (view.kind === "fatal") {
      return;
    }
    view = next;
    options.onView?.(next);
    reportReady();
  };
  const publish = (changes: Partial<StageMotionState> = {}) => {
    motionState = Object.freeze({
      ...motionState,
      ...changes,
      available: stage.sourceLines !== null || stage.wiringDriver !== null,
      ivraAvailable: stage.replayDriver !== null,
      faceDisabled: stage.faceDisabled,
      faceProblem: stage.faceProblem,
    });
    options.onMotionState?.(motionState);
  };

  const track = (teardown: Promise<void> | undefined) => {
    if (teardown !== undefined) {
      const settled = teardown.catch(() => undefined).finally(() => teardowns.delete(settled));
      teardowns.add(settled);
    }
  };

  /** Gives everything built on the model back, then the model itself. */
  const unload = () => {
    // The output producer joins here once the panel presentation feeds one.
    motionState = INITIAL_MOTION_STATE;
    stage.motionTransition = null;
    stage.motionToken = null;
    stage.motionBlend = null;
    stage.pcmUnsubscribe?.();
    stage.pcmUnsubscribe = null;
    track(stage.pcmDetach?.());
    stage.pcmDetach = null;
    stage.pcmBridge = null;
    track(stage.recordedDetach?.());
    stage.recordedDetach = null;
    stage.recordedStream = null;
    stage.bounds = null;
    stage.explicitSelection = false;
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
    options.onIdleAvailable?.(false);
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
    stage.faceFocus = false;
    publish();
    setView({ kind: "loading" });
    return { generation: stage.generation, signal: abort.signal };
  };

  const endLoad = (signal: AbortSignal) => {
    if (stage.abort?.signal === signal) {
      stage.abort = null;
    }
  };

  // Steps 3 to 8 of a load, on a model that is current: each object is on the stage record as
  // soon as it exists, so that a failure part-way is undone by `unload`.
  const install = (loaded: LoadedVrm, entry: AvatarCatalogEntry) => {
    const { vrm } = loaded;
    const vrmHash = entry.vrm.sha256;
    stage.loaded = loaded;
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
      stage.replayProblem = messageOf(failure);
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
      const s = Math.sin(LOWERED_ARM_HALF_ANGLE);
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
      stage.wiringDriver = createWiringDriver(vrm.humanoid, stage.playback.body(), vrm.scene.matrixWorld);
    } catch (failure) {
      problem = messageOf(failure);
    }

    publish({ problem });
    options.onIdleAvailable?.(stage.idlePlayer !== null);
    reframe();
    setView({ kind: "ready", hashPrefix: vrmHash.slice(0, 8), metaVersion: entry.vrm.metaVersion });
  };

  const loadModel = async (entry: AvatarCatalogEntry) => {
    const from = assets;
    if (stage.disposed || from === null) {
      return;
    }
    options.onAssetLabel?.(entry.displayName);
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
    const entry = catalog.avatars.find((avatar) => avatar.assetId === catalog.defaultAssetId);
    if (entry === undefined) {
      options.onAssetLabel?.(undefined);
      setView({ kind: "idle" });
      return;
    }
    await loadModel(entry);
  };

  const faceTarget = (): FaceTarget | null => {
    if (stage.display === "source") {
      const face = stage.sourceFace;
      if (face === null || !face.object.visible || face.bounds.isEmpty()) {
        return null;
      }
      const size = face.bounds.getSize(new Vector3());
      return { center: face.faceCenter.clone(), extent: Math.max(size.x, size.y) };
    }
    const head = stage.loaded?.vrm.humanoid.getRawBoneNode("head");
    if (stage.faceMeasure === null || head === null || head === undefined) {
      return null;
    }
    return { center: faceCentre(stage.faceMeasure, head), extent: stage.faceMeasure.extent };
  };

  const bodyBox = (): Box3 | null => {
    if (stage.display !== "source") {
      return stage.bounds;
    }
    const box = stage.sourceLines?.bounds.clone() ?? new Box3();
    if (stage.sourceFace?.object.visible === true) {
      box.union(stage.sourceFace.bounds);
    }
    return box;
  };

  const reframe = () => {
    camera.aspect = size.width / size.height;
    const facts = {
      aspect: camera.aspect,
      fov: camera.fov,
      display: stage.display,
      viewAngle: stage.viewAngle,
      framing: stage.framing,
    };
    const placement = stage.faceFocus ? faceFraming(faceTarget(), bodyBox(), facts) : bodyFraming(bodyBox(), facts);
    if (placement !== null) {
      camera.position.copy(placement.position);
      camera.near = placement.near;
      camera.far = placement.far;
      camera.lookAt(placement.target);
    }
    camera.updateProjectionMatrix();
  };

  const frame = (seconds: number) => {
    if (stage.disposed) {
      return;
    }
    const loaded = stage.loaded;
    if (loaded !== null) {
      // Without a motion the character idles; the motion half of the step goes before this.
      if (stage.replayDriver?.active === true) {
        stage.replayDriver.deactivate();
      }
      stage.idlePlayer?.update(seconds);
      if (stage.faceDriver?.active === true) {
        stage.faceDriver.deactivate();
      }
      if (stage.sourceFace !== null) {
        stage.sourceFace.object.visible = false;
      }
      if (stage.sourceLines !== null) {
        stage.sourceLines.object.visible = false;
      }
      loaded.vrm.scene.visible = stage.display === "avatar";
      stage.thighClearance?.update(seconds, true);
      stage.cameraAttention?.update(camera, seconds, false);
      loaded.vrm.update(Math.min(seconds, VRM_STEP_CAP));
      if (stage.faceFocus) {
        reframe();
      }
    }
    stage.publishAccumulator = 0;
    if (!isHidden()) {
      stage.renderer.render(scene, camera);
    }
  };

  const dispose = (): Promise<void> => {
    if (disposal !== null) {
      return disposal;
    }
    stage.disposed = true;
    stage.generation += 1;
    stage.abort?.abort();
    stage.abort = null;
    const closing = pacer.close();
    stage.observer?.disconnect();
    stage.observer = null;
    unload();
    options.onDispose?.();
    stage.renderer.dispose();
    stage.renderer.forceContextLoss();
    if (ready) {
      ready = false;
      options.onReady?.(false);
    }
    disposal = (async () => {
      await closing;
      while (teardowns.size > 0) {
        await Promise.all(teardowns);
      }
      disposed();
    })();
    return disposal;
  };

  const pacer = createFramePacer({
    clock: options.frameClock,
    onFrame: (step) => frame(step),
    onFailure: () => {
      void dispose();
      view = { kind: "fatal", message: STAGE_TEXTS.frameFailed };
      options.onView?.(view);
    },
    timeSource: options.timeSource,
  });

  return {
    stage,
    get view() {
      return view;
    },
    get motionState() {
      return motionState;
    },
    pacer,
    start: () => pacer.start(),
    windowFrame: () => pacer.windowFrame(),
    setAssets(next) {
      assets = next;
      if (next === null || stage.disposed) {
        return Promise.resolve();
      }
      return loadCatalog();
    },
    loadModel,
    cancelLoad() {
      if (stage.abort === null || stage.disposed) {
        return;
      }
      stage.generation += 1;
      stage.abort.abort();
      stage.abort = null;
      setView({ kind: "error", message: STAGE_TEXTS.cancelled });
    },
    setFraming(framing) {
      stage.framing = framing;
      reframe();
    },
    resize(width, height) {
      size = { width: width > 0 ? width : 1, height: height > 0 ? height : 1 };
      stage.renderer.setSize(size.width, size.height);
      reframe();
    },
    reframe,
    frame,
    dispose,
    whenDisposed,
  };
}
