// The character stage without React: the scene, its lights and camera, the frame pacer, the state
// the stage publishes, and the wiring of its pieces: the model loader, the framing, the per-frame
// step, the motion sources, the recorded audio, the live motion handle, the device output and the
// panel's operations. The renderer is handed in, so the whole life of a stage runs in Node with a
// renderer that draws nothing.
import { AmbientLight, DirectionalLight, PerspectiveCamera, Scene } from "three";
import { createFramePacer } from "../frame/frame-pacer";
import type { AvatarFrameClock } from "../frame/frame-clock";
import type { Framing } from "../frame/framing";
import { beginMotionEntry, beginMotionExit } from "../idle/motion-transition";
import { prepareSourceTail } from "../idle/source-tail";
import { idleLiveMotionFields } from "../motion/live-motion-clock";
import { createLiveMotionStage } from "../motion/live-motion-stage";
import { MotionPlayback } from "../motion/motion-playback";
import type { OutputPort } from "../output/output-producer";
import { createStageOutput, type OutputFrameSourceFactory } from "../output/stage-output";
import { createRecordedAudioSource, type RecordedAudioHooks } from "../recorded-audio/recorded-audio-source";
import { describeFaceProblem } from "../reference/face-texts";
import { createStageSources, type SourceClients } from "../sources/stage-sources";
import {
  INITIAL_MOTION_STATE,
  type LiveMotionStage,
  type MotionStageControl,
  type StageCore,
  type StageMotionState,
  type StageRecord,
  type StageRenderer,
} from "../stage-records";
import { loadVrm } from "../vrm/load-vrm";
import { createFrameStep } from "./frame-step";
import { createModelLoader, type StageVrmLoader } from "./model-loader";
import { createStageFraming } from "./stage-framing";
import { createStageOperations } from "./stage-operations";
import { STAGE_TEXTS, type StagePresentation, type StageView } from "./stage-texts";
import { toggleMotion, wiringReporter, type WiringReport } from "./wiring-report";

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

export function createStageCore(options: StageCoreOptions): StageCore {
  const presentation = options.presentation ?? "panel";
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
  let disposal: Promise<void> | null = null;
  let disposed!: () => void;
  const whenDisposed = new Promise<void>((done) => (disposed = done));
  // Teardowns still running (the audio bridges'), which the release waits for.
  const teardowns = new Set<Promise<void>>();
  // The teardowns of each audio source, which a new motion waits for. A failed one stays: the
  // audio behind it may still be held, so nothing may start after it for the stage's life.
  let pcmTeardown: Promise<void> = Promise.resolve();
  let recordedTeardown: Promise<void> = Promise.resolve();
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

  const stageFraming = createStageFraming(stage);
  const { reframe } = stageFraming;
  const loader = createModelLoader({
    stage,
    presentation,
    loadVrm: options.loadVrm ?? loadVrm,
    publish,
    setView,
    reportReady,
    reframe,
    resetMotion: () => {
      output?.unload();
      motionState = INITIAL_MOTION_STATE;
      clearLiveMotion();
      clearMotionState();
    },
    tearDownAudio,
    runFirstMotion: () => void sources.localInference(false, false),
    onAssetLabel: options.onAssetLabel,
    onIdleAvailable: options.onIdleAvailable,
  });

  const present = () => {
    const render = isHidden() ? null : () => stage.renderer.render(scene, camera);
    if (output === null) {
      render?.();
    } else {
      output.present(render);
    }
  };

  const frameStep = createFrameStep({ control, recordedAudio: () => recordedAudio, halt, reframe, present });
  const frame = (seconds: number) => (output === null ? frameStep(seconds) : output.frame(() => frameStep(seconds)));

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
    loader.unload();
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
    setAssets: loader.setAssets,
    loadModel: loader.loadModel,
    cancelLoad: loader.cancelLoad,
    setFraming(framing) {
      stage.framing = framing;
      reframe();
    },
    resize(width, height) {
      const size = stageFraming.setViewport(width, height);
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
  const recorded = createRecordedAudioSource(core, options.sources?.recordedAudio, options.recordedAudio);
  const recordedAudio = recorded.hooks;
  const operations = createStageOperations({
    control,
    sources,
    recordedAudio,
    selectRecordedAudio: recorded.select,
    motionState: () => motionState,
    halt,
    reframe,
    models: loader.models,
    selectedAssetId: loader.selectedAssetId,
    loadModel: loader.loadModel,
    reloadCatalog: loader.reloadCatalog,
    cancelLoad: loader.cancelLoad,
  });
  options.onLiveMotionStage?.(liveMotionStage);
  return core;
}

