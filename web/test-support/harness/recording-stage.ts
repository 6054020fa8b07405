import type { LiveMotionStage } from "../../stage/stage-records";
// A character stage for the browser tests of the answer playback and the conversation: it takes
// every call and records it, and its tail request asks to move from 5 rest frames into 13.

/** What the recording stage saw. */
export interface StageRecord {
  /** "begin", "prepareTail" and "stop", in order. */
  readonly calls: string[];
  /** The windows of each pose batch. */
  readonly windows: number[];
  /** Each play position (-1 for one not at 24000 Hz). */
  readonly positions: number[];
  /** The length of each committed tail. */
  readonly commits: number[];
  /** When each pose batch with frames came (the page's clock, in milliseconds). */
  readonly poseTimes: number[];
  /** When each play position came. */
  readonly positionTimes: number[];
}

// Body frames at rest: every joint rotation the identity quaternion.
function restFrames(count: number): Float32Array {
  const body = new Float32Array(count * 427);
  for (let at = 183; at < body.length; at += 427) {
    for (let q = 0; q < 61; q += 1) {
      body[at + 4 * q] = 1;
    }
  }
  return body;
}

export function recordingStage(): { stage: LiveMotionStage; record: StageRecord } {
  const record: StageRecord = { calls: [], windows: [], positions: [], commits: [], poseTimes: [], positionTimes: [] };
  const stage: LiveMotionStage = {
    begin: async () => {
      record.calls.push("begin");
      return true;
    },
    pose: (batch) => {
      record.windows.push(batch.windows);
      if (batch.frames > 0) {
        record.poseTimes.push(performance.now());
      }
      return true;
    },
    audioFrame: (sampleOffset, sampleRate) => {
      record.positions.push(sampleRate === 24000 ? sampleOffset : -1);
      record.positionTimes.push(performance.now());
      return true;
    },
    prepareTail: () => {
      record.calls.push("prepareTail");
      return {
        source: restFrames(5),
        target: restFrames(13),
        commit: (tail) => {
          record.commits.push(tail.length);
          return true;
        },
      };
    },
    observeMotion: () => null,
    stop: () => {
      record.calls.push("stop");
    },
  };
  return { stage, record };
}
