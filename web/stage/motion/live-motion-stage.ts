// The live motion handle: what the character stage offers a conversation so that the answer's pose
// batches become the character's motion, the answer's play position becomes that motion's clock,
// and the end of an answer settles the character into idle through a source tail.
import type { PoseBatch } from "../../clients/animation/formats";
import type { StageCore, StageRecord } from "../character/stage-core";
import { STAGE_TEXTS } from "../character/stage-texts";
import { initialHistory } from "../idle/initial-history";
import { keepPoseAcross } from "../idle/motion-transition";
import { checkSourceBody } from "../skeleton/pose-frames";
import { resetLiveMotionClock, takeLiveAudioFrame, trimLivePrefix } from "./live-motion-clock";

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
