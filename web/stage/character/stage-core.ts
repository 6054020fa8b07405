// The character stage without React: the scene, the camera, the frame pacer, the model's load and
// unload with everything built on it, framing and the per-frame step. The renderer is handed in,
// so the whole life of a stage runs in Node with a renderer that draws nothing.
import { VRMUtils, type VRM } from "@pixiv/three-vrm";
import { AmbientLight, Box3, DirectionalLight, Object3D, PerspectiveCamera, Scene, Vector3 } from "three";
import type { AvatarCatalog, AvatarCatalogEntry } from "../../clients/avatar/catalog";
import { assetProfileOf } from "../../clients/avatar/catalog";
import { failureText } from "../../clients/errors";
import type { GenerationConfig } from "../../clients/shared-data";
import { createFramePacer, type FramePacer } from "../frame/frame-pacer";
import type { AvatarFrameClock } from "../frame/frame-clock";
import { bodyFraming, faceFraming, type FaceTarget, type Framing, type StageDisplay, type ViewAngle } from "../frame/framing";
import { createCameraAttention, type CameraAttention } from "../idle/camera-attention";
import { createIdlePlayer, type IdlePlayer } from "../idle/idle-player";
import { createIdleSource, type IdleSource } from "../idle/idle-source";
import { createMotionBlend, type MotionBlend } from "../idle/motion-blend";
import {
  advanceMotionTransition,
  beginMotionEntry,
  beginMotionExit,
  currentTransition,
  motionFaceWeight,
  reached,
  VRM_STEP_CAP,
  type MotionStageControl,
  type MotionTransition,
  type RecordedAudioPlayback,
} from "../idle/motion-transition";
import { prepareSourceTail, stepSourceTail, type SourceTail } from "../idle/source-tail";
import { createThighClearance, type ThighClearance } from "../idle/thigh-clearance";
import { advanceMotionSource } from "../motion/advance-motion-source";
import type { BodyDriver } from "../motion/body-driver";
import { idleLiveMotionFields, type LiveMotionFields } from "../motion/live-motion-clock";
import { createLiveMotionStage, type LiveMotionStage, type SourceTailRequest } from "../motion/live-motion-stage";
import { MotionPlayback } from "../motion/motion-playback";
import type { MotionSource } from "../motion/motion-sources";
import type { OutputPort } from "../output/output-producer";
import { createStageOutput, type OutputFrameSourceFactory } from "../output/stage-output";
import {
  createRecordedAudioSource,
  type StageAudioPlayback,
  type StageRecordedStream,
} from "../recorded-audio/recorded-audio-source";
import { createFaceDriver, type FaceDriver } from "../reference/face-driver";
import { describeFaceProblem } from "../reference/face-texts";
import { createReplayDriver, type ReplayDriver } from "../reference/replay-driver";
import { createSourceFaceView, type SourceFaceView } from "../reference/source-face-view";
import { createSourceSkeletonLines, type SourceSkeletonLines } from "../skeleton/skeleton-lines";
import { faceFrameAt, syntheticBody } from "../skeleton/pose-frames";
import { createStageSources, type SourceClients } from "../sources/stage-sources";
import { describeLoadError } from "../vrm/load-error";
import { loadVrm, type LoadedVrm } from "../vrm/load-vrm";
import { createWiringDriver, type WiringDriver } from "../wiring/wiring-driver";
import { faceCentre, takeFaceMeasure, type FaceMeasure } from "./face-measure";
import { createStageOperations, type StageOperations } from "./stage-operations";
import { STAGE_TEXTS, type StagePresentation, type StageView } from "./stage-texts";
import { toggleMotion, wiringReporter, type WiringReport } from "./wiring-report";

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

/** The recorded-audio fields of the published state, as no recorded audio left them. */
export const NO_RECORDED_AUDIO = Object.freeze({
  audioStatus: "idle",
  audioProblem: null,
  audioReport: null,
  audioEnded: false,
  audioLive: false,
  audioUnderrun: false,
} satisfies Partial<StageMotionState>);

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
  ...NO_RECORDED_AUDIO,
  ivraAvailable: false,
});

/** One mounted stage. */
export interface StageRecord extends LiveMotionFields {
  renderer: StageRenderer;
  scene: Scene;
  camera: PerspectiveCamera;
  observer: { disconnect(): void } | null;
  loaded: LoadedVrm | null;
  idlePlayer: IdlePlayer | null;
  idleSource: IdleSource | null;
  motionBlend: MotionBlend | null;
  motionTransition: MotionTransition | null;
  /** Moves on whenever the motion state is cleared; a transition or tail of an older token is
   *  left behind. */
  motionToken: number;
  sourceTail: SourceTail | null;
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
  recordedStream: StageRecordedStream | null;
  recordedDetach: (() => Promise<void>) | null;
  audioStreamLive: boolean;
  audioStreamDrained: boolean;
  audioStreamUnderrun: boolean;
  streamAdvancing: boolean;
  streamFinishStarted: boolean;
  streamConfig: GenerationConfig | null;
  streamConfigIsReference: boolean;
  streamAudioSeconds: number;
  streamTotalSamples: number;
  audioPlayback: StageAudioPlayback | null;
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
  /** The wiring report while a motion is available; undefined once it no longer is. */
  readonly onWiring?: (report: WiringReport | undefined) => void;
  /** Receives the live motion handle once, at mount, and undefined when the stage is disposed. */
  readonly onLiveMotionStage?: (handle: LiveMotionStage | undefined) => void;
  /** Hooks that take the place of the recorded-audio source's own. */
  readonly recordedAudio?: Partial<RecordedAudioHooks>;
  /** The clients and audio of the panel's motion sources; the page's own unless given. */
  readonly sources?: SourceClients;
  /** Builds the device output's frame source (panel presentation); without it there is no output. */
  readonly outputFrameSource?: OutputFrameSourceFactory;
  /** Receives the device output's port for the preview, and null when it is gone. */
  readonly onOutputPort?: (port: OutputPort | null) => void;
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
  /** The motion operations the transitions and the source tail work through. */
  readonly motion: MotionStageControl;
  /** Starts the store's motion through the entry transition (with its recorded audio, if any). */
  beginMotionEntry(audio?: RecordedAudioPlayback | null): void;
  beginMotionExit(): void;
  /** The request for a source tail at the end of a live motion, or null. */
  prepareTail(): SourceTailRequest | null;
  /** Stops the motion and everything feeding it, publishing `problem`. */
  halt(problem?: string | null): void;
  /** Starts the PCM bridge's and the recorded audio's teardowns, which `teardowns` waits for. */
  tearDownAudio(): void;
  /** Resolves when the last PCM and recorded-audio teardowns have finished; rejects when either
   *  failed (a failed one stays failed: the audio behind it may still be held). */
  teardowns(): Promise<void>;
  /** The handle through which a conversation puts live speech motion on this stage. */
  readonly liveMotionStage: LiveMotionStage;
  /** What the control panel calls. */
  readonly operations: StageOperations;
  /** Ends the stage once; resolves when the frame clock's owner is closed and the teardowns have
   *  finished. */
  dispose(): Promise<void>;
  /** Resolves when a disposal, whoever started it, has finished. */
  readonly whenDisposed: Promise<void>;
}

/** How the stage reaches a recorded-audio motion's playback. */
export interface RecordedAudioHooks {
  /** Moves the motion to where its audio has played after a frame of `seconds`. */
  advance(seconds: number): void;
  /** Whether the audio has played to its end. */
  ended(): boolean;
  /** Starts (or resumes) the playback. */
  start(audio: RecordedAudioPlayback | null): void;
  /** Stops a recorded-audio motion that plays (the wiring toggle's and the panel's stop). */
  stop(): void;
  /** The panel's play/pause on a recorded-audio motion. */
  playPause(): void;
  /** Pauses the playback before the panel steps or seeks the motion. */
  pausePlayback(): void;
  /** Moves the playback to `seconds` after the panel stepped or seeked the motion. */
  seekPlayback(seconds: number): void;
  /** Stops the playback a preroll was getting ready (the panel's display change). */
  stopPlayback(): void;
}

const PUBLISH_INTERVAL = 0.1;
/** Sources whose frames the reference character's replay driver plays. */
const REPLAY_SOURCES: ReadonlySet<MotionSource> = new Set(["recorded-replay", "recorded-audio-onnx", "live-meeting-onnx"]);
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
    motionToken: 0,
    sourceTail: null,
    ...idleLiveMotionFields(),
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
  // The teardowns of each audio source, which a new motion waits for. A failed one stays: the
  // audio behind it may still be held, so nothing may start after it for the stage's life.
  let pcmTeardown: Promise<void> = Promise.resolve();
  let recordedTeardown: Promise<void> = Promise.resolve();
  let models: readonly AvatarCatalogEntry[] = [];
  let selectedAssetId: string | null = null;
  const reportWiring = wiringReporter(() => toggleMotion(toggleTarget), options.onWiring);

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
    const store = stage.playback.snapshot();
    motionState = Object.freeze({
      ...motionState,
      ...changes,
      playing: store.phase === "playing",
      pcmActive: stage.pcmBridge !== null,
      liveMotionActive: stage.liveMotionToken !== null,
      source: store.source,
      phase: store.phase,
      frameIndex: store.frameIndex,
      frameCount: store.frameCount,
      loaded: store.loaded,
      loading: store.loading,
      faceChannels: stage.playback.face() !== null,
      available: stage.sourceLines !== null || stage.wiringDriver !== null,
      ivraAvailable: stage.replayDriver !== null,
      faceDisabled: stage.faceDisabled,
      faceProblem: stage.faceFault ?? stage.faceProblem,
    });
    options.onMotionState?.(motionState);
    reportWiring(motionState);
  };

  const track = (teardown: Promise<void>) => {
    const settled = teardown.catch(() => undefined).finally(() => teardowns.delete(settled));
    teardowns.add(settled);
  };
  /** `pending` followed by `teardown`: rejected as soon as either is. */
  const join = (pending: Promise<void>, teardown: Promise<void>) => {
    track(teardown);
    const joined = Promise.all([pending, teardown]).then(() => undefined);
    joined.catch(() => undefined);
    return joined;
  };

  const clearMotionState = () => {
    stage.motionToken += 1;
    stage.sourceTail = null;
    stage.motionTransition = null;
    stage.lastFaceFrame = null;
  };
  const clearLiveMotion = () => Object.assign(stage, idleLiveMotionFields());
  const tearDownAudio = () => {
    stage.pcmUnsubscribe?.();
    stage.pcmUnsubscribe = null;
    const pcm = stage.pcmDetach?.();
    if (pcm !== undefined) {
      pcmTeardown = join(pcmTeardown, pcm);
    }
    stage.pcmDetach = null;
    stage.pcmBridge = null;
    const recorded = stage.recordedDetach?.();
    if (recorded !== undefined) {
      recordedTeardown = join(recordedTeardown, recorded);
    }
    stage.recordedDetach = null;
    stage.recordedStream = null;
  };
  const deactivateDrivers = () => {
    if (stage.replayDriver?.active === true) {
      stage.replayDriver.deactivate();
    }
    if (stage.faceDriver?.active === true) {
      stage.faceDriver.deactivate();
    }
  };
  const disableFace = (failure: unknown) => {
    if (stage.faceDisabled) {
      return;
    }
    stage.faceDisabled = true;
    stage.faceFault = describeFaceProblem(failure);
    if (stage.sourceFace !== null) {
      stage.sourceFace.object.visible = false;
    }
    if (stage.faceDriver?.active === true) {
      stage.faceDriver.deactivate();
    }
    publish();
  };
  const halt = (problem: string | null = null) => {
    clearLiveMotion();
    clearMotionState();
    tearDownAudio();
    stage.playback.stop();
    deactivateDrivers();
    publish({ problem });
  };
  const control: MotionStageControl = {
    stage,
    publish,
    clearMotionState,
    deactivateDrivers,
    disableFace,
    advanceIdle: (seconds) => stage.idlePlayer?.update(seconds),
    startRecordedAudio: (audio) => recordedAudio.start(audio),
  };
  const toggleTarget = {
    control,
    halt,
    stopRecordedAudio: () => recordedAudio.stop(),
    playRecordedAudio: () => recordedAudio.playPause(),
  };

  const output =
    presentation === "panel" && options.outputFrameSource !== undefined
      ? createStageOutput({
          stage,
          frameSource: options.outputFrameSource,
          onOutputPort: options.onOutputPort,
          clock: options.timeSource,
        })
      : null;

  /** Gives everything built on the model back, then the model itself. */
  const unload = () => {
    output?.unload();
    motionState = INITIAL_MOTION_STATE;
    clearLiveMotion();
    clearMotionState();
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
      problem = messageOf(failure);
    }

    if (presentation === "panel" && !stage.explicitSelection) {
      void sources.localInference(false, false);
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
    selectedAssetId = entry.assetId;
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
      options.onAssetLabel?.(undefined);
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

  const present = () => {
    const render = isHidden() ? null : () => stage.renderer.render(scene, camera);
    if (output === null) {
      render?.();
    } else {
      output.present(render);
    }
  };

  /** Puts the store's current frame on the character through `driver`; a refusal disables the
   *  drivers for this motion and publishes its message. */
  const driveBody = (driver: BodyDriver, body: Float32Array, frameIndex: number, onFailure: () => void) => {
    try {
      if (body !== stage.driverBody) {
        driver.replaceBody(body);
        stage.driverBody = body;
      }
      if (driver === stage.replayDriver && !stage.replayDriver.active) {
        stage.replayDriver.activate();
      }
      driver.seek(frameIndex);
    } catch (failure) {
      stage.driverDisabled = true;
      onFailure();
      publish({ problem: messageOf(failure) });
    }
  };

  const frame = (seconds: number) => (output === null ? frameStep(seconds) : output.frame(() => frameStep(seconds)));

  const frameStep = (seconds: number) => {
    if (stage.disposed) {
      return;
    }
    if (stage.sourceTail !== null) {
      let ran = false;
      try {
        ran = stepSourceTail(control, seconds, () => {
          beginMotionExit(control);
          publish();
        });
      } catch {
        halt(STAGE_TEXTS.tailFailed);
        ran = true;
      }
      if (ran) {
        present();
        return;
      }
    }

    const { playback } = stage;
    const source = playback.snapshot().source;
    let replayEnded = false;
    if (source === "recorded-audio-onnx") {
      recordedAudio.advance(seconds);
    } else {
      replayEnded = advanceMotionSource(playback, seconds, stage);
    }
    const store = playback.snapshot();
    const body = playback.body();
    const transition = currentTransition(stage);
    const active = store.phase !== "stopped" && body !== null && transition?.phase !== "preroll";
    const replaySource = REPLAY_SOURCES.has(store.source);
    const live = store.source === "live-meeting-onnx";
    const faces = playback.face();
    let faceFrame: Float32Array | null = null;
    if (active && !stage.faceDisabled && faces !== null) {
      try {
        faceFrame = faceFrameAt(faces, store.frameIndex);
      } catch (failure) {
        disableFace(failure);
      }
    }

    const replay = stage.replayDriver;
    if (replay?.active === true && (!replaySource || stage.display === "source" || !active || stage.driverDisabled)) {
      replay.deactivate();
    }

    const loaded = stage.loaded;
    let overlayDrawn = false;
    if (stage.display === "source") {
      if (body !== null && stage.sourceLines !== null) {
        try {
          stage.sourceLines.update(body, store.frameIndex, store.positionMode);
          overlayDrawn = true;
          if (store.epoch !== stage.reframeEpoch) {
            stage.reframeEpoch = store.epoch;
            reframe();
          }
        } catch {
          halt(STAGE_TEXTS.overlayFailed);
        }
      }
      if (!active) {
        stage.idlePlayer?.update(seconds);
      }
    } else if (active && replaySource) {
      if (replay !== null && !stage.driverDisabled) {
        if (live && stage.motionBlend !== null) {
          stage.motionBlend.restore(stage.motionBlend.bindSnapshot);
        }
        driveBody(replay, body, store.frameIndex, () => {
          clearMotionState();
          replay.deactivate();
        });
      } else {
        if (replay?.active === true) {
          replay.deactivate();
        }
        if (!stage.driverDisabled) {
          stage.driverDisabled = true;
          publish({ problem: stage.replayProblem ?? STAGE_TEXTS.noReplayDriver });
        }
        stage.idlePlayer?.update(seconds);
      }
    } else if (active && stage.wiringDriver !== null && !stage.driverDisabled) {
      const wiring = stage.wiringDriver;
      driveBody(wiring, body, store.frameIndex, () => wiring.restoreBaseline());
    } else if (transition?.phase === "blend-in") {
      stage.motionBlend?.restore(transition.from);
    } else if (transition?.phase !== "blend-out") {
      // A blend-out moves the idle clip on itself, over the bind pose.
      if (transition?.phase === "preroll") {
        stage.motionBlend?.restore(transition.from);
      }
      stage.idlePlayer?.update(seconds);
    }

    advanceMotionTransition(control, seconds);

    const running = currentTransition(stage);
    const face = stage.faceDriver;
    const onCharacter = stage.display === "avatar" && active && replaySource && !stage.driverDisabled;
    if (face !== null && running?.phase !== "blend-out") {
      if (onCharacter && faceFrame !== null && !stage.faceDisabled) {
        try {
          face.apply(faceFrame, motionFaceWeight(stage));
          stage.lastFaceFrame = faceFrame;
        } catch (failure) {
          disableFace(failure);
        }
      } else if (face.active) {
        face.deactivate();
      }
    }
    if (stage.sourceFace !== null) {
      let shown = false;
      if (stage.display === "source" && faceFrame !== null && body !== null && !stage.faceDisabled) {
        try {
          stage.sourceFace.update(body, store.frameIndex, store.positionMode, faceFrame);
          shown = true;
        } catch (failure) {
          disableFace(failure);
        }
      }
      stage.sourceFace.object.visible = shown;
    }

    if (stage.sourceLines !== null) {
      stage.sourceLines.object.visible = stage.display === "source" && overlayDrawn;
    }
    if (loaded !== null) {
      loaded.vrm.scene.visible = stage.display === "avatar";
      const motionOnCharacter = active && stage.display === "avatar";
      stage.thighClearance?.update(seconds, !(motionOnCharacter && !live));
      stage.cameraAttention?.update(camera, seconds, motionOnCharacter && live);
      loaded.vrm.update(Math.min(seconds, VRM_STEP_CAP));
      if (stage.faceFocus) {
        reframe();
      }
    }

    if (store.phase === "playing") {
      stage.publishAccumulator += seconds;
      if (reached(stage.publishAccumulator, PUBLISH_INTERVAL)) {
        stage.publishAccumulator = 0;
        publish();
      }
    } else {
      stage.publishAccumulator = 0;
    }

    present();

    const audioDone =
      store.source === "recorded-audio-onnx" &&
      store.phase !== "stopped" &&
      recordedAudio.ended() &&
      stage.audioStreamDrained &&
      currentTransition(stage) === null;
    if (replayEnded || audioDone) {
      beginMotionExit(control);
      publish();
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
    reportWiring(motionState);
    options.onLiveMotionStage?.(undefined);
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
    onFrame: (step, tick) => {
      if (tick !== null) {
        output?.observe("native", tick);
      }
      frame(step);
    },
    onPull: (pullMs, waitUs) => output?.pulled(pullMs, waitUs),
    onFailure: () => {
      void dispose();
      view = { kind: "fatal", message: STAGE_TEXTS.frameFailed };
      options.onView?.(view);
    },
    timeSource: options.timeSource,
  });

  const core: StageCore = {
    stage,
    get view() {
      return view;
    },
    get motionState() {
      return motionState;
    },
    pacer,
    start: () => pacer.start(),
    windowFrame: () => {
      output?.observe("raf");
      pacer.windowFrame();
    },
    setAssets(next) {
      assets = next;
      return reloadCatalog();
    },
    loadModel,
    cancelLoad,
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
    motion: control,
    beginMotionEntry: (audio = null) => beginMotionEntry(control, audio),
    beginMotionExit: () => beginMotionExit(control),
    prepareTail: () => prepareSourceTail(control),
    halt,
    tearDownAudio,
    teardowns: () => Promise.all([pcmTeardown, recordedTeardown]).then(() => undefined),
    get liveMotionStage() {
      return liveMotionStage;
    },
    get operations() {
      return operations;
    },
    dispose,
    whenDisposed,
  };
  const liveMotionStage = createLiveMotionStage(core);
  const sources = createStageSources(core, options.sources);
  const recorded = createRecordedAudioSource(core, options.sources?.recordedAudio);
  const recordedAudio: RecordedAudioHooks = { ...recorded.hooks, ...options.recordedAudio };
  const operations = createStageOperations({
    control,
    sources,
    recordedAudio,
    selectRecordedAudio: recorded.select,
    motionState: () => motionState,
    halt,
    reframe,
    models: () => models,
    selectedAssetId: () => selectedAssetId,
    loadModel,
    reloadCatalog,
    cancelLoad,
  });
  options.onLiveMotionStage?.(liveMotionStage);
  return core;
}
