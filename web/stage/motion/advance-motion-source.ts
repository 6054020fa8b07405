// How the motion's clock moves on each rendered frame, by source: live speech follows the answer
// audio, recorded audio follows its own playback (the caller's), a recorded replay plays once and
// stops at its end, and every other source loops.
import { liveMotionFrame, type LiveMotionFields } from "./live-motion-clock";
import { MOTION_FRAME_RATE, type MotionPlayback } from "./motion-playback";

/**
 * Advances `playback` by one rendered frame of `step` seconds; a live motion goes to the frame its
 * audio has reached (`live`, the stage's live-motion fields). Answers true when a recorded
 * replay has just reached its end: it then rests paused on its last frame, and the stage begins
 * the exit to idle.
 *
 * A recorded replay counts as reaching its end only while it plays, as `advance` only moves a
 * playing motion: a replay paused near its end stays where it is.
 */
export function advanceMotionSource(
  playback: MotionPlayback,
  step: number,
  live: Pick<LiveMotionFields, "liveMotionAudioSeconds">,
): boolean {
  const { source, phase, frameCount, elapsed } = playback.snapshot();
  switch (source) {
    case "live-meeting-onnx":
      if (phase === "playing") {
        playback.syncFrame(liveMotionFrame(live));
      }
      return false;
    case "recorded-audio-onnx":
      return false;
    case "recorded-replay":
      if (phase === "playing" && frameCount >= 1 && elapsed + step >= frameCount / MOTION_FRAME_RATE) {
        playback.seek(frameCount - 1);
        return true;
      }
      playback.advance(step);
      return false;
    default:
      playback.advance(step);
      return false;
  }
}
