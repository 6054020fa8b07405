// One paced frame of the stage: the source tail or the motion's source moves on; the motion goes
// onto the character through the driver its source calls for, or onto the source overlay; then the
// transitions, the face, the idle helpers and the springs follow, the state is published every
// 0.1 s while a motion plays, and the frame is presented. A replay or recorded audio that ended
// leaves through the exit transition.
import {
  advanceMotionTransition,
  beginMotionExit,
  currentTransition,
  motionFaceWeight,
  reached,
  VRM_STEP_CAP,
} from "../idle/motion-transition";
import { stepSourceTail } from "../idle/source-tail";
import { advanceMotionSource } from "../motion/advance-motion-source";
import type { BodyDriver } from "../motion/body-driver";
import type { MotionSource } from "../motion/motion-sources";
import type { RecordedAudioHooks } from "../recorded-audio/recorded-audio-source";
import { faceFrameAt } from "../skeleton/pose-frames";
import type { MotionStageControl } from "../stage-records";
import { failureMessage, STAGE_TEXTS } from "./stage-texts";

const PUBLISH_INTERVAL = 0.1;
/** Sources whose frames the reference character's replay driver plays. */
const REPLAY_SOURCES: ReadonlySet<MotionSource> = new Set(["recorded-replay", "recorded-audio-onnx", "live-meeting-onnx"]);

/** What the frame step asks of the stage around it. */
export interface FrameStepTarget {
  readonly control: MotionStageControl;
  /** The recorded-audio source's hooks (the source is made after the step). */
  recordedAudio(): RecordedAudioHooks;
  /** Stops the motion and everything feeding it, publishing `problem`. */
  halt(problem?: string | null): void;
  reframe(): void;
  /** Renders the frame (unless the page is hidden) and hands it to the device output. */
  present(): void;
}

/** The per-frame step of the stage `target`, for a paced step of `seconds`. */
export function createFrameStep(target: FrameStepTarget): (seconds: number) => void {
  const { control, halt, reframe, present } = target;
  const { stage, publish, clearMotionState, disableFace } = control;
  const { camera } = stage;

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
      publish({ problem: failureMessage(failure) });
    }
  };

  return (seconds: number) => {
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
      target.recordedAudio().advance(seconds);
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
      target.recordedAudio().ended() &&
      stage.audioStreamDrained &&
      currentTransition(stage) === null;
    if (replayEnded || audioDone) {
      beginMotionExit(control);
      publish();
    }
  };
}
