// The clock of a live speech motion: the answer's playback position, reported in audio samples,
// places the live body on its frames; and the played front of the body is trimmed as it grows, so
// that a long answer never reaches the store's frame cap.
//
// The functions work on the live-motion fields of the stage record, which they change in place;
// the live motion handle calls them after its own checks of the live stage.
import { isCount, isPositiveCount } from "../../clients/validate";
import { MOTION_FRAME_RATE, type MotionPlayback } from "./motion-playback";

/** Samples of one playback block: a reported offset is the start of the block being played, and
 *  the motion is placed at its end. */
export const PLAYBACK_BLOCK_SAMPLES = 1024;
/** Played frames the trimming always keeps (the source tail starts from them). */
export const KEPT_PLAYED_FRAMES = 24;
/** Fewer candidate frames than this are not worth a copy of the body. */
export const MIN_TRIMMED_FRAMES = 300;

export interface LiveMotionFields {
  /** The store token of the live motion, or null. */
  liveMotionToken: number | null;
  /** The first audio sample offset seen, or null before one. */
  liveMotionClockBase: number | null;
  /** Frames discarded from the front of the live body so far. */
  liveMotionFrameBase: number;
  /** Audio time relative to the held body's first frame, in seconds. */
  liveMotionAudioSeconds: number;
  liveMotionAudioStarted: boolean;
  /** The audio sample rate, fixed at the first audio frame; null before one. */
  liveMotionRate: number | null;
}

/** The clock fields as a live motion starts: no audio seen, nothing trimmed. */
export function resetLiveMotionClock(fields: LiveMotionFields): void {
  fields.liveMotionClockBase = null;
  fields.liveMotionAudioSeconds = 0;
  fields.liveMotionFrameBase = 0;
  fields.liveMotionAudioStarted = false;
  fields.liveMotionRate = null;
}

/** Fresh live-motion fields: no live motion. */
export function idleLiveMotionFields(): LiveMotionFields {
  return {
    liveMotionToken: null,
    liveMotionClockBase: null,
    liveMotionFrameBase: 0,
    liveMotionAudioSeconds: 0,
    liveMotionAudioStarted: false,
    liveMotionRate: null,
  };
}

/**
 * Takes the playback position of the answer: `sampleOffset` (a count of samples) at `sampleRate`
 * (a positive count, the same for the whole motion). Answers false, changing nothing, for an
 * offset or rate that breaks those rules.
 */
export function takeLiveAudioFrame(
  fields: LiveMotionFields,
  sampleOffset: number,
  sampleRate: number,
): boolean {
  if (
    !isCount(sampleOffset) ||
    !isPositiveCount(sampleRate) ||
    (fields.liveMotionRate !== null && sampleRate !== fields.liveMotionRate)
  ) {
    return false;
  }
  fields.liveMotionRate = sampleRate;
  if (sampleOffset > 0) {
    fields.liveMotionAudioStarted = true;
  }
  const base = fields.liveMotionClockBase ?? sampleOffset;
  fields.liveMotionClockBase = base;
  fields.liveMotionAudioSeconds = Math.max(
    0,
    (sampleOffset + PLAYBACK_BLOCK_SAMPLES - base) / sampleRate -
      fields.liveMotionFrameBase / MOTION_FRAME_RATE,
  );
  return true;
}

/** The frame of the live body the audio has reached. */
export function liveMotionFrame(fields: Pick<LiveMotionFields, "liveMotionAudioSeconds">): number {
  return Math.floor(fields.liveMotionAudioSeconds * MOTION_FRAME_RATE);
}

/**
 * Before a batch is appended to the live motion: moves the store to the audio's frame and, once
 * at least 300 frames lie more than 24 frames behind it, discards those from the front, moving the
 * frame base and the audio time with them. Does nothing unless the live token is current and the
 * store holds the live motion. Answers the frames discarded.
 */
export function trimLivePrefix(fields: LiveMotionFields, playback: MotionPlayback): number {
  const token = fields.liveMotionToken;
  if (token === null || !playback.isCurrent(token) || playback.snapshot().source !== "live-meeting-onnx") {
    return 0;
  }
  playback.syncFrame(liveMotionFrame(fields));
  const candidates = Math.max(0, playback.snapshot().frameIndex - KEPT_PLAYED_FRAMES);
  if (candidates < MIN_TRIMMED_FRAMES || !playback.discardPlayedPrefix(token, candidates)) {
    return 0;
  }
  fields.liveMotionFrameBase += candidates;
  fields.liveMotionAudioSeconds -= candidates / MOTION_FRAME_RATE;
  return candidates;
}
