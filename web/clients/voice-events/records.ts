// The shapes a voice session is made of on the page: the two session descriptors, one microphone
// frame, the timing beside an answer audio event, and the lifetime budget of a direct session.
import {
  AGENT_USER_ID_PATTERN,
  MEETING_NUMBER_PATTERN,
  SERVICE_UUID_PATTERN,
  isRealtimeModelId,
  type RealtimeModelId,
} from "../shared-data";
import { codeError } from "../errors";
import { hasExactKeys, isSafeIntegerIn, matches } from "../validate";

/** A direct conversation session: its key is the session id. */
export interface DirectSessionDescriptor {
  readonly sessionId: string;
  readonly agentUserId: string;
  readonly modelId: RealtimeModelId;
}

/** A meeting agent session: its key is the agent user id. */
export interface MeetingSessionDescriptor {
  readonly meetingNumber: string;
  readonly agentUserId: string;
}

export type VoiceSessionDescriptor = DirectSessionDescriptor | MeetingSessionDescriptor;

export function isDirectDescriptor(
  descriptor: VoiceSessionDescriptor,
): descriptor is DirectSessionDescriptor {
  return "sessionId" in descriptor;
}

const DIRECT_KEYS = ["sessionId", "agentUserId", "modelId"];
const MEETING_KEYS = ["meetingNumber", "agentUserId"];

/** A frozen copy of `value` when it is exactly one of the two descriptors, else undefined. */
export function validateDescriptor(value: unknown): VoiceSessionDescriptor | undefined {
  if (hasExactKeys(value, DIRECT_KEYS)) {
    const { sessionId, agentUserId, modelId } = value;
    return matches(sessionId, SERVICE_UUID_PATTERN) &&
      matches(agentUserId, AGENT_USER_ID_PATTERN) &&
      isRealtimeModelId(modelId)
      ? Object.freeze({ sessionId, agentUserId, modelId })
      : undefined;
  }
  if (hasExactKeys(value, MEETING_KEYS)) {
    const { meetingNumber, agentUserId } = value;
    return matches(meetingNumber, MEETING_NUMBER_PATTERN) &&
      matches(agentUserId, AGENT_USER_ID_PATTERN)
      ? Object.freeze({ meetingNumber, agentUserId })
      : undefined;
  }
  return undefined;
}

// ---- microphone frames ----

/** A session carries at most this many frames of 100 ms (65 minutes). */
export const MAX_MIC_FRAMES = 39_000;
/** One frame: 2400 PCM16 samples at 24000 Hz. */
export const MIC_FRAME_SAMPLES = 2400;
// 4800 bytes are 6400 Base64 characters exactly, so a frame never ends in padding.
const MIC_FRAME_BASE64 = /^[A-Za-z0-9+/]{6400}$/;

/** Whether `sequence` and `pcm16Base64` make one microphone frame. */
export function isMicFrame(sequence: unknown, pcm16Base64: unknown): boolean {
  return isSafeIntegerIn(sequence, 0, MAX_MIC_FRAMES - 1) && matches(pcm16Base64, MIC_FRAME_BASE64);
}

// ---- timing of an answer audio event ----

export interface AudioTiming {
  /** Milliseconds since the previous audio chunk of the same answer; null for the first. */
  readonly arrivalGapMs: number | null;
  /** Milliseconds the chunk waited in the native queue. */
  readonly queueMs: number;
}

const MAX_TIMING_MS = 1_000_000;

/** A frozen copy of `value` when it is exactly a timing record, else undefined. */
export function validateTiming(value: unknown): AudioTiming | undefined {
  if (!hasExactKeys(value, ["arrivalGapMs", "queueMs"])) {
    return undefined;
  }
  const { arrivalGapMs, queueMs } = value;
  return (arrivalGapMs === null || isSafeIntegerIn(arrivalGapMs, 0, MAX_TIMING_MS)) &&
    isSafeIntegerIn(queueMs, 0, MAX_TIMING_MS)
    ? Object.freeze({ arrivalGapMs, queueMs })
    : undefined;
}

// ---- lifetime budget of a direct session ----

const DIRECT_SESSION_BUDGET_MS: Readonly<Record<RealtimeModelId, number>> = {
  "doubao-realtime": 3_900_000,
  "gpt-realtime-2.1": 900_000,
  "gpt-realtime-2.1-mini": 900_000,
};

/** The longest a direct session of `modelId` may live; throws the plain error
 *  "direct_model_invalid" for any other model. */
export function directSessionBudgetMs(modelId: unknown): number {
  if (!isRealtimeModelId(modelId)) {
    throw codeError("direct_model_invalid");
  }
  return DIRECT_SESSION_BUDGET_MS[modelId];
}
