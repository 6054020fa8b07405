import type { LiveMotionStage } from "../stage/stage-records";
// The shell's place for the character stage's live motion handle, and the one object the
// conversation holds in its stead: it forwards every call to the handle the stage gave last, so
// that a stage re-created behind a running conversation panel needs no new conversation, and it
// refuses what needs a stage while there is none.

export interface LiveMotionSlot {
  /** Always the same object: it calls the current handle, or refuses without one. */
  readonly stage: LiveMotionStage;
  /** What the stage hands over through `onLiveMotionStage`: its handle, or undefined when it
   *  withdraws it. */
  readonly set: (handle: LiveMotionStage | undefined) => void;
}

export function createLiveMotionSlot(): LiveMotionSlot {
  let current: LiveMotionStage | undefined;
  const stage: LiveMotionStage = {
    begin: () => (current === undefined ? Promise.resolve(false) : current.begin()),
    pose: (batch) => current?.pose(batch) ?? false,
    audioFrame: (sampleOffset, sampleRate) => current?.audioFrame(sampleOffset, sampleRate) ?? false,
    prepareTail: () => current?.prepareTail?.() ?? null,
    initialHistory: () => current?.initialHistory?.() ?? null,
    observeMotion: (kind) => current?.observeMotion(kind) ?? null,
    stop: () => {
      current?.stop();
    },
  };
  return {
    stage,
    set: (handle) => {
      current = handle;
    },
  };
}
