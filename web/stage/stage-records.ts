// The character stage's shared records and contracts: the stage record every piece works on, the
// motion state it publishes, the motion control the transitions and the source tail go through,
// the live motion handle a conversation drives, the recorded-audio hooks and the core's interface.
// Every piece of the stage imports them from here and the core imports the pieces, so this module
// imports no piece: only the leaf modules whose objects the record holds.
import type { Box3, PerspectiveCamera, Scene } from "three";
import type { PoseBatch } from "../clients/animation/formats";
import type { AvatarCatalog, AvatarCatalogEntry } from "../clients/avatar/catalog";
import type { GenerationConfig } from "../clients/shared-data";
import type { FaceMeasure } from "./character/face-measure";
import type { StageView } from "./character/stage-texts";
import type { FramePacer } from "./frame/frame-pacer";
import type { Framing, StageDisplay, ViewAngle } from "./frame/framing";
import type { CameraAttention } from "./idle/camera-attention";
import type { IdlePlayer } from "./idle/idle-player";
import type { IdleSource } from "./idle/idle-source";
import type { BlendSnapshot, MotionBlend } from "./idle/motion-blend";
import type { ThighClearance } from "./idle/thigh-clearance";
import type { LiveMotionFields } from "./motion/live-motion-clock";
import type { MotionPlayback } from "./motion/motion-playback";
import type { RecordedAudioPlayback as RecordedClipPlayback } from "./recorded-audio/playback";
import type { LocalProfileFields } from "./recorded-audio/profile";
import type { RecordedAudioStream, RecordedAudioStreamOptions } from "./recorded-audio/stream";
import type { FaceDriver } from "./reference/face-driver";
import type { ReplayDriver } from "./reference/replay-driver";
import type { SourceFaceView } from "./reference/source-face-view";
import type { SourceSkeletonLines } from "./skeleton/skeleton-lines";
import type { LoadedVrm } from "./vrm/load-vrm";
import type { WiringDriver } from "./wiring/wiring-driver";

// ---- the stage and what it publishes ----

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

// ---- motion transitions and the source tail ----

export type TransitionPhase = "preroll" | "blend-in" | "blend-out";

/** A recorded audio playback as the transitions drive it: primed during the preroll, started at
 *  its end. */
export interface RecordedAudioPlayback {
  /** Gets the audio ready to start; rejects when it cannot be. */
  prime(): Promise<void>;
}

export interface MotionTransition {
  phase: TransitionPhase;
  elapsed: number;
  from: BlendSnapshot;
  /** The face frame a blend-out fades out. */
  face: Float32Array | null;
  audioReady: boolean;
  /** The audio primed by the preroll, started at its end. */
  audio: RecordedAudioPlayback | null;
  token: number;
}

/** What the transitions ask of the stage besides its record. */
export interface MotionStageControl {
  readonly stage: StageRecord;
  publish(changes?: Partial<StageMotionState>): void;
  /** A new motion token: no tail, no transition, no last face frame. */
  clearMotionState(): void;
  /** Gives the raw bones and the face back. */
  deactivateDrivers(): void;
  /** The idle clip moves on by `seconds`. */
  advanceIdle(seconds: number): void;
  /** Turns face motion off until the next reset, for `failure`. */
  disableFace(failure: unknown): void;
  /** Starts a recorded audio playback (which then clocks its motion). */
  startRecordedAudio(audio: RecordedAudioPlayback | null): void;
}

export interface SourceTail {
  readonly token: number;
  elapsed: number;
  /** The 5-frame motion history at the tail's current frame. */
  history(): Float32Array;
  /** One frame of the tail (`seconds` long); answers true when the tail is over. */
  update(seconds: number): boolean;
}

// ---- the live motion handle a conversation drives ----

/** A motion history in the source skeleton: 5 body frames of 427 values and 4 face frames of 52
 *  weights, the frames a new live motion continues from. */
export interface LiveMotionHistory {
  readonly source: Float32Array | readonly number[];
  readonly face: Float32Array | readonly number[];
}

/** The stage's way into idle at the end of a live motion: the worker extends `source` (the last 5
 *  body frames played) towards `target` (13 idle frames), and `commit` hands the 60 frames it
 *  answered back to the stage. */
export interface SourceTailRequest {
  readonly source: Float32Array;
  readonly target: Float32Array;
  /** True when the stage took the tail; false when the stage moved on meanwhile. */
  commit(tail: Float32Array): boolean;
}

export interface LiveMotionStage {
  /** Prepares the stage for a live speech motion; resolves true when it may be fed. */
  begin(): Promise<boolean>;
  /** One batch of pose frames; true when taken. */
  pose(batch: PoseBatch): boolean;
  /** The answer's play position, `sampleOffset` samples at `sampleRate`; true when taken. */
  audioFrame(sampleOffset: number, sampleRate: number): boolean;
  /** The exit to idle through a source tail, or null when none can be made now. A stage without
   *  it ends every live motion with `stop`. */
  prepareTail?(): SourceTailRequest | null;
  /** The history the next live motion starts from, or null when the stage has none. A stage
   *  without it leaves the history to its host. */
  initialHistory?(): LiveMotionHistory | null;
  /** Nothing is observed in this system: always null. */
  observeMotion(kind: string): null;
  /** Ends the live motion. */
  stop(): void;
}

// ---- recorded audio ----

/** What the stage uses of the recorded-audio stream. */
export type StageRecordedStream = Pick<
  RecordedAudioStream,
  "prepare" | "advance" | "finishAtEnd" | "cancel" | "snapshot"
>;

/** What the stage uses of the recorded-audio playback. */
export type StageAudioPlayback = Pick<
  RecordedClipPlayback,
  | "prepare"
  | "prime"
  | "play"
  | "pause"
  | "seek"
  | "stop"
  | "dispose"
  | "elapsedSeconds"
  | "frameIndex"
  | "ended"
  | "subscribe"
  | "status"
  | "error"
  | "durationSeconds"
>;

/** Where the source's stream and playback come from; the page's own unless a test hands others. */
export interface RecordedAudioClients {
  readonly createStream?: (options: RecordedAudioStreamOptions) => StageRecordedStream;
  readonly createPlayback?: () => StageAudioPlayback;
}

// ---- the core ----

export interface StageOperations {
  /** The catalog's models, in its order (empty before a catalog was read). */
  readonly models: readonly AvatarCatalogEntry[];
  /** The asset id of the model chosen last, or null. */
  readonly selectedAssetId: string | null;
  /** Loads the catalog's model `assetId`; an id the catalog does not hold does nothing. */
  selectModel(assetId: string): Promise<void>;
  /** Reads the catalog again and loads its default model. */
  reloadCatalog(): Promise<void>;
  cancelLoad(): void;
  selectLocalInference(): Promise<void>;
  selectRecordedReplay(): Promise<void>;
  /** Streams the recorded audio with the panel's local generation profile fields. */
  selectRecordedAudio(fields: LocalProfileFields): Promise<void>;
  toggleControlledPcm(): Promise<void>;
  playPause(): void;
  stop(): void;
  /** Moves the motion `delta` frames and pauses it there. */
  step(delta: number): void;
  /** Moves the motion to `frame` and pauses it there. */
  seek(frame: number): void;
  setDisplay(display: StageDisplay): void;
  setViewAngle(angle: ViewAngle): void;
  setFaceFocus(on: boolean): void;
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
