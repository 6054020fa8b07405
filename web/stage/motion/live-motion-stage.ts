// The live motion handle: what the character stage offers a conversation so that the answer's pose
// batches become the character's motion, the answer's play position becomes that motion's clock,
// and the end of an answer settles the character into idle through a source tail.
import type { PoseBatch } from "../../clients/animation/formats";
import { STAGE_TEXTS } from "../character/stage-texts";
import { initialHistory } from "../idle/initial-history";
import { keepPoseAcross } from "../idle/motion-transition";
import { checkSourceBody } from "../skeleton/pose-frames";
import type { LiveMotionStage, StageCore, StageRecord } from "../stage-records";
import { resetLiveMotionClock, takeLiveAudioFrame, trimLivePrefix } from "./live-motion-clock";

/** The stage's side a live motion needs: a model on it that the replay driver can move. */
const canGoLive = (stage: StageRecord) => !stage.disposed && stage.loaded !== null && stage.replayDriver !== null;

/** A live motion is under way and may be fed. */
function isLive(stage: StageRecord): boolean {
  const token = stage.liveMotionToken;
  return canGoLive(stage) && !stage.driverDisabled && token !== null && stage.playback.isCurrent(token);
}

/** The live motion handle of the stage `core`. */
export function createLiveMotionStage(core: StageCore): LiveMotionStage {
  const { stage, motion } = core;

  const begin = async (): Promise<boolean> => {
    if (!canGoLive(stage)) {
      return false;
    }
    const token = stage.liveMotionToken;
    if (stage.sourceTail === null && token !== null && stage.playback.isCurrent(token)) {
      return true;
    }
    const { loaded, generation } = stage;
    core.tearDownAudio();
    try {
      await core.teardowns();
    } catch {
      return false;
    }
    if (stage.disposed || stage.loaded !== loaded || stage.generation !== generation || stage.replayDriver === null) {
      return false;
    }
    keepPoseAcross(motion, () => {
      motion.clearMotionState();
      motion.deactivateDrivers();
    });
    resetLiveMotionClock(stage);
    stage.playback.reset();
    stage.liveMotionToken = stage.playback.beginRequest();
    motion.publish();
    return true;
  };

  const pose = (batch: PoseBatch): boolean => {
    if (!isLive(stage)) {
      return false;
    }
    try {
      if (batch.frames === 0) {
        return true;
      }
      const body = checkSourceBody(batch.body);
      const token = stage.liveMotionToken!;
      const { playback } = stage;
      const held = playback.snapshot();
      if (held.source !== "live-meeting-onnx" || !held.loaded) {
        if (!playback.commit(token, body, "live-meeting-onnx", batch.face)) {
          return false;
        }
        core.beginMotionEntry();
        motion.publish();
        return true;
      }
      trimLivePrefix(stage, playback);
      return playback.append(token, body, batch.face);
    } catch {
      core.halt(STAGE_TEXTS.livePoseFailed);
      return false;
    }
  };

  const stop = (): void => {
    if (stage.liveMotionToken === null) {
      return;
    }
    stage.liveMotionToken = null;
    resetLiveMotionClock(stage);
    if (stage.playback.snapshot().source === "live-meeting-onnx") {
      core.beginMotionExit();
    } else {
      stage.playback.cancel();
    }
    motion.publish();
  };

  return {
    begin,
    pose,
    audioFrame: (sampleOffset, sampleRate) => isLive(stage) && takeLiveAudioFrame(stage, sampleOffset, sampleRate),
    prepareTail: () => core.prepareTail(),
    initialHistory: () => initialHistory(stage),
    observeMotion: () => null,
    stop,
  };
}
