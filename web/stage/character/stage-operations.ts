// The operations the stage's control panel calls: the motion sources, the transport (play/pause,
// stop, step, seek), the display, view angle and face focus, and the model choice. Each one ends
// with a publish, so that the panel only has to render the state it is told.
import type { AvatarCatalogEntry } from "../../clients/avatar/catalog";
import type { StageDisplay } from "../frame/framing";
import { beginMotionEntry, beginMotionExit, currentTransition } from "../idle/motion-transition";
import { MOTION_FRAME_RATE } from "../motion/motion-playback";
import type { LocalProfileFields } from "../recorded-audio/profile";
import type { RecordedAudioHooks } from "../recorded-audio/recorded-audio-source";
import type { StageSources } from "../sources/stage-sources";
import {
  type MotionStageControl,
  NO_RECORDED_AUDIO,
  type StageMotionState,
  type StageOperations,
} from "../stage-records";
import { STAGE_TEXTS } from "./stage-texts";

/** The stage's side of the operations. */
export interface OperationsTarget {
  readonly control: MotionStageControl;
  readonly sources: StageSources;
  readonly recordedAudio: RecordedAudioHooks;
  selectRecordedAudio(fields: LocalProfileFields): Promise<void>;
  /** The published state as it stands. */
  motionState(): StageMotionState;
  halt(problem?: string | null): void;
  reframe(): void;
  models(): readonly AvatarCatalogEntry[];
  selectedAssetId(): string | null;
  loadModel(entry: AvatarCatalogEntry): Promise<void>;
  reloadCatalog(): Promise<void>;
  cancelLoad(): void;
}

export function createStageOperations(target: OperationsTarget): StageOperations {
  const { control, sources, recordedAudio } = target;
  const { stage } = control;
  const { playback } = stage;
  const pcmActive = () => stage.pcmBridge !== null;
  const live = () => stage.liveMotionToken !== null;
  const inferring = () => {
    const { audioStatus } = target.motionState();
    return audioStatus === "preparing" || audioStatus === "inferencing";
  };

  const playPause = () => {
    if (pcmActive() || live()) {
      return;
    }
    const { source, phase, loaded } = playback.snapshot();
    if (source === "recorded-audio-onnx") {
      recordedAudio.playPause();
    } else if (phase === "playing") {
      playback.pause();
    } else if (loaded) {
      if (source === "recorded-replay" && phase !== "paused") {
        beginMotionEntry(control, null);
      } else {
        playback.play();
      }
    }
    control.publish();
  };

  const stop = () => {
    const { source } = playback.snapshot();
    if (inferring() && stage.audioPlayback === null) {
      target.halt();
      control.publish(NO_RECORDED_AUDIO);
    } else if (source === "recorded-audio-onnx" && stage.audioPlayback !== null) {
      recordedAudio.stop();
      control.publish();
    } else if (source === "recorded-replay") {
      beginMotionExit(control);
      control.publish();
    } else {
      target.halt();
    }
  };

  /** Moves the store with `move`, holding a recorded-audio playback to the same place. */
  const moveTo = (move: () => void) => {
    if (pcmActive() || stage.audioStreamLive) {
      return;
    }
    const withAudio = stage.audioPlayback !== null;
    if (withAudio) {
      recordedAudio.pausePlayback();
    }
    move();
    if (withAudio) {
      recordedAudio.seekPlayback(playback.snapshot().frameIndex / MOTION_FRAME_RATE);
    }
    control.publish();
  };

  const setDisplay = (display: StageDisplay) => {
    if (currentTransition(stage)?.phase === "preroll") {
      recordedAudio.stopPlayback();
      playback.stop();
      control.deactivateDrivers();
    }
    control.clearMotionState();
    stage.display = display;
    stage.driverDisabled = false;
    if (display === "source") {
      if (stage.faceDriver?.active === true) {
        stage.faceDriver.deactivate();
      }
      drawSourceFrame();
    } else if (stage.sourceFace !== null) {
      stage.sourceFace.object.visible = false;
    }
    target.reframe();
    control.publish();
  };

  /** In the source display a stopped motion is paused, so that its frame shows, and drawn now. */
  const drawSourceFrame = () => {
    const body = playback.body();
    if (body === null || stage.sourceLines === null) {
      return;
    }
    if (playback.snapshot().phase === "stopped") {
      playback.pause();
    }
    const { frameIndex, positionMode } = playback.snapshot();
    try {
      stage.sourceLines.update(body, frameIndex, positionMode);
      stage.sourceLines.object.visible = true;
    } catch {
      target.halt(STAGE_TEXTS.overlayFailed);
    }
  };

  const choose = (run: () => void) => {
    run();
    target.reframe();
    control.publish();
  };

  return {
    get models() {
      return target.models();
    },
    get selectedAssetId() {
      return target.selectedAssetId();
    },
    selectModel(assetId) {
      const entry = target.models().find((model) => model.assetId === assetId);
      return entry === undefined ? Promise.resolve() : target.loadModel(entry);
    },
    reloadCatalog: () => target.reloadCatalog(),
    cancelLoad: () => target.cancelLoad(),
    selectLocalInference: () => sources.localInference(true, true),
    selectRecordedReplay: () => sources.recordedReplay(),
    selectRecordedAudio: (fields) => target.selectRecordedAudio(fields),
    toggleControlledPcm: () => sources.toggleControlledPcm(),
    playPause,
    stop,
    step: (delta) => moveTo(() => playback.step(delta)),
    seek: (frame) => moveTo(() => playback.seek(frame)),
    setDisplay,
    setViewAngle: (angle) => choose(() => (stage.viewAngle = angle)),
    setFaceFocus: (on) => choose(() => (stage.faceFocus = on)),
  };
}
