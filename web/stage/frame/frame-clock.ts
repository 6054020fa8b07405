// The page side of the native frame clock: one owner at a time, and every answer checked before
// the stage paces anything by it, so that a confused native side cannot make the stage skip or
// repeat frames unnoticed.
import type { Invoke } from "../../clients/bridge";
import { codeError } from "../../clients/errors";
import { CANONICAL_ID_PATTERN, matches } from "../../clients/validate";

export const FRAME_INVALID = "avatar_frame_invalid";
export const MAX_FRAME_SEQUENCE = 4294967295;

/** One tick of the clock as the native side answers it. */
export interface FrameTick {
  readonly ownerId: string;
  readonly sequence: number;
  /** Microseconds from the owner's open to this tick. */
  readonly elapsedUs: number;
  /** Microseconds the native side waited for the tick. */
  readonly waitUs: number;
}

export interface AvatarFrameClock {
  open(): Promise<string>;
  next(ownerId: string, afterSequence: number): Promise<FrameTick>;
  close(ownerId: string): Promise<void>;
}

const TICK_KEYS = "elapsedUs,ownerId,sequence,waitUs";

const invalid = (): never => {
  throw codeError(FRAME_INVALID);
};

const isCount = (value: unknown): value is number =>
  typeof value === "number" && Number.isSafeInteger(value) && value >= 0;

/** The owner id of an `avatar_frame_open` answer. */
export function checkFrameOwner(answer: unknown): string {
  return matches(answer, CANONICAL_ID_PATTERN) ? answer : invalid();
}

/** An `avatar_frame_next` answer for `ownerId` after `afterSequence`. */
export function checkFrameTick(answer: unknown, ownerId: string, afterSequence: number): FrameTick {
  if (typeof answer !== "object" || answer === null || Array.isArray(answer)) {
    return invalid();
  }
  const record = answer as Record<string, unknown>;
  if (Object.keys(record).sort().join(",") !== TICK_KEYS || record.ownerId !== ownerId) {
    return invalid();
  }
  const { sequence, elapsedUs, waitUs } = record;
  if (
    !isCount(sequence) ||
    sequence !== afterSequence + 1 ||
    sequence > MAX_FRAME_SEQUENCE ||
    !isCount(elapsedUs) ||
    !isCount(waitUs)
  ) {
    return invalid();
  }
  return Object.freeze({ ownerId, sequence, elapsedUs, waitUs });
}

/** The clock over the page bridge; the stage makes one only inside the desktop shell. */
export function createAvatarFrameClock(invoke: Invoke): AvatarFrameClock {
  return {
    open: async () => checkFrameOwner(await invoke("avatar_frame_open", {})),
    next: async (ownerId, afterSequence) =>
      checkFrameTick(await invoke("avatar_frame_next", { ownerId, afterSequence }), ownerId, afterSequence),
    close: async (ownerId) => {
      await invoke("avatar_frame_close", { ownerId });
    },
  };
}
