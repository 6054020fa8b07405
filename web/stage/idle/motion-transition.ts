// The passages into and out of a motion: a short preroll on the idle pose (while recorded audio
// gets ready), a blend from the pose the character held into the motion, and after it a blend
// back into idle with the face fading out. Each transition belongs to one motion token; clearing
// the motion state (a new token) leaves an old transition behind, and it is then ignored.
import type { MotionStageControl, MotionTransition, RecordedAudioPlayback, StageRecord } from "../stage-records";

/** The longest step the VRM's springs and constraints take at once. */
export const VRM_STEP_CAP = 0.05;
export const PREROLL_CAP = 0.5;
export const BLEND_IN_SECONDS = 0.2;
export const BLEND_OUT_SECONDS = 0.5;
const AUDIO_RESUME_FAILED = "recorded_audio_resume_failed";

/** Steps of a 30 Hz clock add up to a hair under their whole: 15 steps of 1/30 s reach 0.5 s. */
export const CLOCK_SLACK = 1e-9;
export const reached = (elapsed: number, limit: number) => elapsed >= limit - CLOCK_SLACK;

export const smoothstep = (x: number) => {
  const c = Math.min(1, Math.max(0, x));
  return c * c * (3 - 2 * c);
};

/** The stage's transition when it belongs to the current motion. */
export function currentTransition(stage: StageRecord): MotionTransition | null {
  const transition = stage.motionTransition;
  return transition !== null && transition.token === stage.motionToken ? transition : null;
}

const deactivateFace = (stage: StageRecord) => {
  if (stage.faceDriver?.active === true) {
    stage.faceDriver.deactivate();
  }
};

/** Starts a motion: straight away when no blend can be made, else through a preroll on the
 *  pose the character holds now. */
export function beginMotionEntry(control: MotionStageControl, audio: RecordedAudioPlayback | null): void {
  const { stage } = control;
  if (currentTransition(stage)?.phase === "preroll") {
    return;
  }
  const blend = stage.motionBlend;
  if (blend === null || stage.display !== "avatar" || stage.replayDriver === null || stage.driverDisabled) {
    if (audio !== null) {
      control.startRecordedAudio(audio);
    } else {
      stage.playback.play();
    }
    return;
  }
  const from = blend.capture();
  control.clearMotionState();
  const { source, phase } = stage.playback.snapshot();
  if (source === "live-meeting-onnx") {
    stage.playback.pause();
  } else if (phase !== "stopped") {
    stage.playback.stop();
  }
  stage.replayDriver.deactivate();
  deactivateFace(stage);
  const transition: MotionTransition = {
    phase: "preroll",
    elapsed: 0,
    from,
    face: null,
    audioReady: audio === null,
    audio,
    token: stage.motionToken,
  };
  stage.motionTransition = transition;
  if (audio === null) {
    return;
  }
  const stillOurs = () => stage.motionTransition === transition && transition.audio === audio;
  audio.prime().then(
    () => {
      if (stillOurs()) {
        transition.audioReady = true;
      }
    },
    (failure: unknown) => {
      if (!stillOurs()) {
        return;
      }
      control.clearMotionState();
      stage.playback.pause();
      const message = failure instanceof Error && failure.message !== "" ? failure.message : AUDIO_RESUME_FAILED;
      control.publish({ problem: message });
    },
  );
}

/** Ends the motion: with the character under the replay driver, through a blend-out from the
 *  pose it holds now into idle; otherwise at once. */
export function beginMotionExit(control: MotionStageControl): void {
  const { stage } = control;
  const blend = stage.motionBlend;
  if (blend === null || stage.display !== "avatar" || stage.replayDriver?.active !== true) {
    control.clearMotionState();
    stage.playback.stop();
    control.deactivateDrivers();
    return;
  }
  const from = blend.capture();
  const face = stage.lastFaceFrame === null ? null : stage.lastFaceFrame.slice();
  control.clearMotionState();
  stage.playback.stop();
  stage.replayDriver.deactivate();
  blend.restore(from);
  stage.motionTransition = {
    phase: "blend-out",
    elapsed: 0,
    from,
    face,
    audioReady: true,
    audio: null,
    token: stage.motionToken,
  };
}

/** Runs `operation` (which may clear the motion state) without a visible jump: the pose comes
 *  back afterwards, and a blend-out under way carries on under the new token. */
export function keepPoseAcross(control: MotionStageControl, operation: () => void): void {
  const { stage } = control;
  const blend = stage.display === "avatar" ? stage.motionBlend : null;
  const pose = blend?.capture() ?? null;
  const transition = currentTransition(stage);
  const face = stage.lastFaceFrame;
  operation();
  if (blend !== null && pose !== null) {
    blend.restore(pose);
  }
  if (transition?.phase === "blend-out") {
    // A blend-out has already taken the last face frame over (the exit clears it on the stage).
    stage.motionTransition = { ...transition, face: transition.face ?? face, token: stage.motionToken };
  }
}

/** One frame of the current transition, after the drivers have posed the character. */
export function advanceMotionTransition(control: MotionStageControl, seconds: number): void {
  const { stage } = control;
  const transition = currentTransition(stage);
  const blend = stage.motionBlend;
  if (transition === null || blend === null) {
    return;
  }
  switch (transition.phase) {
    case "preroll": {
      transition.elapsed = Math.min(PREROLL_CAP, transition.elapsed + seconds);
      const { source } = stage.playback.snapshot();
      const audioStarted = source === "live-meeting-onnx" && stage.liveMotionAudioStarted;
      if (!audioStarted && !(reached(transition.elapsed, PREROLL_CAP) && transition.audioReady)) {
        return;
      }
      transition.from = blend.capture();
      transition.phase = "blend-in";
      transition.elapsed = 0;
      if (source === "recorded-audio-onnx") {
        control.startRecordedAudio(transition.audio);
      } else {
        stage.playback.play();
      }
      return;
    }
    case "blend-in": {
      if (stage.playback.snapshot().phase !== "playing") {
        return;
      }
      transition.elapsed = Math.min(BLEND_IN_SECONDS, transition.elapsed + seconds);
      blend.blendFrom(transition.from, smoothstep(transition.elapsed / BLEND_IN_SECONDS));
      if (reached(transition.elapsed, BLEND_IN_SECONDS)) {
        stage.motionTransition = null;
      }
      return;
    }
    case "blend-out": {
      blend.restore(blend.bindSnapshot);
      control.advanceIdle(seconds);
      transition.elapsed = Math.min(BLEND_OUT_SECONDS, transition.elapsed + seconds);
      const eased = smoothstep(transition.elapsed / BLEND_OUT_SECONDS);
      blend.blendFrom(transition.from, eased);
      if (transition.face !== null && stage.faceDriver !== null && !stage.faceDisabled) {
        try {
          stage.faceDriver.apply(transition.face, 1 - eased);
        } catch (failure) {
          control.disableFace(failure);
        }
      }
      if (reached(transition.elapsed, BLEND_OUT_SECONDS)) {
        deactivateFace(stage);
        stage.motionTransition = null;
      }
      return;
    }
  }
}

/** The face weight of the motion's own face frames: eased in during a blend-in. */
export function motionFaceWeight(stage: StageRecord): number {
  const transition = currentTransition(stage);
  return transition?.phase === "blend-in" ? smoothstep(transition.elapsed / BLEND_IN_SECONDS) : 1;
}
