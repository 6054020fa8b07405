// The three code families of the animation clients. Each failure is a plain error whose message is
// one code of its family; anything the native side answers outside a family's list becomes that
// family's fallback.
import { codeError, errorFamily, failureText, toCodeError, type ErrorFamily } from "../errors";

export const ANIMATION_PCM_CODES = [
  "animation_pcm_busy",
  "animation_pcm_not_started",
  "animation_pcm_requires_bytes",
  "animation_pcm_invalid_frame",
  "animation_pcm_rate_rejected",
  "animation_pcm_too_long",
  "animation_pcm_not_installed",
  "animation_pcm_cancelled",
  "animation_pcm_failed",
  "animation_pcm_invalid_config",
  "animation_pcm_invalid_pose",
  "animation_pcm_invalid_history",
  "animation_pcm_invalid_tail",
  "animation_pcm_owner_rejected",
  "animation_pcm_invalid_stream",
] as const;
export type AnimationPcmCode = (typeof ANIMATION_PCM_CODES)[number];

// A missing or unusable animation pack answers in the fixture family's words on some paths; to a
// stream that is the pack not being installed.
const PACK_MISSING = new Set(["animation_not_installed", "animation_unavailable"]);

export const ANIMATION_PCM_FAMILY: ErrorFamily<AnimationPcmCode> = errorFamily(
  ANIMATION_PCM_CODES,
  "animation_pcm_failed",
  (failure) => {
    const text = failureText(failure);
    return text !== undefined && PACK_MISSING.has(text) ? "animation_pcm_not_installed" : text;
  },
);

export const ANIMATION_CODES = [
  "animation_unavailable",
  "animation_not_installed",
  "animation_cancelled",
  "animation_failed",
  "animation_replay_missing",
  "animation_replay_invalid",
] as const;
export type AnimationCode = (typeof ANIMATION_CODES)[number];

export const ANIMATION_FAMILY = errorFamily(ANIMATION_CODES, "animation_failed");

export const RECORDED_HISTORY_CODES = [
  "recorded_history_missing",
  "recorded_history_invalid",
  "recorded_history_not_installed",
  "recorded_history_failed",
] as const;
export type RecordedHistoryCode = (typeof RECORDED_HISTORY_CODES)[number];

export const RECORDED_HISTORY_FAMILY = errorFamily(
  RECORDED_HISTORY_CODES,
  "recorded_history_failed",
);

/** A stream failure as the plain error of its code. */
export function pcmError(code: AnimationPcmCode): Error {
  return codeError(code);
}

/** Runs `call`; any failure becomes the plain error of its code in `family`. */
export async function withinFamily<T, Code extends string>(
  family: ErrorFamily<Code>,
  call: () => Promise<T>,
): Promise<T> {
  try {
    return await call();
  } catch (failure) {
    throw toCodeError(failure, family);
  }
}
