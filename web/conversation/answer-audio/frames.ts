// The two realtime frames that carry an answer's audio and its output items, checked whole before
// the decoder looks at their place in the answer. A frame that breaks any rule is refused with its
// one code; nothing of it is used.
import { decodeBase64 } from "../../clients/base64";
import { codeError } from "../../clients/errors";
import {
  UUID_PATTERN,
  hasExactKeys,
  isCount,
  isSafeIntegerIn,
  isShortText,
  matches,
} from "../../clients/validate";

export const INVALID_FRAME = "direct_audio_invalid_frame";
export const DECLARATION_INVALID = "output_declaration_invalid";

/** Response and output item ids as the output items name them. */
export const OUTPUT_ID_PATTERN = /^[A-Za-z0-9_.:-]{1,128}$/;

/** The most items one response declares. */
export const MAX_OUTPUT_ITEMS = 64;
const MAX_CHUNK_COUNT = 32;
/** 36864 bytes: 18432 samples. */
const MAX_PCM_BASE64 = 49152;

const MAX_TEXT_ID = 128;
const DELIVERY_ID_PATTERN = new RegExp(`^delivery-${UUID_PATTERN.source.slice(1)}`);

const AUDIO_KEYS = [
  "type",
  "schema_version",
  "session_id",
  "response_id",
  "item_id",
  "chunk_index",
  "chunk_count",
  "sample_offset",
  "pcm16_base64",
  "delivery_id",
];

/** A checked "vq.direct.audio" frame, its samples as floats in -1..1. */
export interface AudioFrame {
  readonly sessionId: string;
  readonly responseId: string;
  readonly itemId: string;
  readonly chunkIndex: number;
  readonly chunkCount: number;
  readonly sampleOffset: number;
  readonly samples: Float32Array;
  readonly deliveryId: string;
}

/** The samples of PCM16 Base64 text (little-endian signed 16-bit, each / 32768), or undefined
 *  unless it is 1..49152 characters of padded Base64 decoding to a non-empty even byte count. */
function pcm16Samples(text: unknown): Float32Array | undefined {
  if (typeof text !== "string" || text.length > MAX_PCM_BASE64) {
    return undefined;
  }
  const bytes = decodeBase64(text);
  if (bytes === undefined || bytes.length === 0 || bytes.length % 2 !== 0) {
    return undefined;
  }
  const view = new DataView(bytes.buffer);
  const samples = new Float32Array(bytes.length / 2);
  for (let i = 0; i < samples.length; i += 1) {
    samples[i] = view.getInt16(2 * i, true) / 32768;
  }
  return samples;
}

/** A checked audio frame, or the plain error `direct_audio_invalid_frame`. */
export function readAudioFrame(value: unknown): AudioFrame {
  if (!hasExactKeys(value, AUDIO_KEYS)) {
    throw codeError(INVALID_FRAME);
  }
  const {
    session_id: sessionId,
    response_id: responseId,
    item_id: itemId,
    chunk_index: chunkIndex,
    chunk_count: chunkCount,
    sample_offset: sampleOffset,
    delivery_id: deliveryId,
  } = value;
  if (
    value.type !== "vq.direct.audio" ||
    value.schema_version !== 1 ||
    !matches(sessionId, UUID_PATTERN) ||
    !isShortText(responseId, MAX_TEXT_ID) ||
    !isShortText(itemId, MAX_TEXT_ID) ||
    !isSafeIntegerIn(chunkCount, 1, MAX_CHUNK_COUNT) ||
    !isSafeIntegerIn(chunkIndex, 0, chunkCount - 1) ||
    !isCount(sampleOffset) ||
    !matches(deliveryId, DELIVERY_ID_PATTERN)
  ) {
    throw codeError(INVALID_FRAME);
  }
  const samples = pcm16Samples(value.pcm16_base64);
  if (samples === undefined) {
    throw codeError(INVALID_FRAME);
  }
  return Object.freeze({
    sessionId,
    responseId,
    itemId,
    chunkIndex,
    chunkCount,
    sampleOffset,
    samples,
    deliveryId,
  });
}

export const OUTPUT_PHASES = ["commentary", "final_answer", "unknown"] as const;
export type OutputPhase = (typeof OUTPUT_PHASES)[number];

const DECLARATION_KEYS = [
  "type",
  "schema_version",
  "session_id",
  "response_id",
  "item_id",
  "output_index",
  "phase",
  "status",
];

/** A checked "vq.direct.output_item" declaration. */
export interface OutputItemDeclaration {
  readonly sessionId: string;
  readonly responseId: string;
  readonly itemId: string;
  readonly outputIndex: number;
  readonly phase: OutputPhase;
  readonly status: "started" | "completed";
}

export function isOutputPhase(value: unknown): value is OutputPhase {
  return (OUTPUT_PHASES as readonly unknown[]).includes(value);
}

/** A checked declaration, or the plain error `output_declaration_invalid`. */
export function readOutputItem(value: unknown): OutputItemDeclaration {
  if (
    !hasExactKeys(value, DECLARATION_KEYS) ||
    value.type !== "vq.direct.output_item" ||
    value.schema_version !== 1 ||
    !matches(value.session_id, UUID_PATTERN) ||
    !matches(value.response_id, OUTPUT_ID_PATTERN) ||
    !matches(value.item_id, OUTPUT_ID_PATTERN) ||
    !isSafeIntegerIn(value.output_index, 0, MAX_OUTPUT_ITEMS - 1) ||
    !isOutputPhase(value.phase) ||
    (value.status !== "started" && value.status !== "completed")
  ) {
    throw codeError(DECLARATION_INVALID);
  }
  return Object.freeze({
    sessionId: value.session_id,
    responseId: value.response_id,
    itemId: value.item_id,
    outputIndex: value.output_index,
    phase: value.phase,
    status: value.status,
  });
}
