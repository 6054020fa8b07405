// The answer audio decoder of one voice session: checks every audio frame and its place in the
// answer (chunk runs, the running sample offset, the item it belongs to), follows the output items
// a response may declare, and decides when a response may complete. A refused call throws
// `direct_audio_invalid_frame` or one of the ledger's codes and changes nothing.
import { codeError } from "../../clients/errors";
import { UUID_PATTERN, isShortText, matches } from "../../clients/validate";
import { DECLARATION_INVALID, INVALID_FRAME, readAudioFrame, readOutputItem } from "./frames";
import { OutputItemLedger } from "./output-item-ledger";

/** A chunk of answer audio in its place: `sampleOffset` counts the response's samples before it. */
export interface DecodedChunk {
  readonly sessionId: string;
  readonly responseId: string;
  readonly itemId: string;
  readonly sampleOffset: number;
  readonly samples: Float32Array;
}

/** The fields of a transcript or text delta the decoder reads. */
export interface TextDelta {
  readonly response_id?: unknown;
  readonly item_id?: unknown;
  readonly output_index?: unknown;
  readonly content_index?: unknown;
}

const MAX_RESPONSE_ID = 128;

function invalidFrame(): never {
  throw codeError(INVALID_FRAME);
}

export class AnswerAudioDecoder {
  private response: string | null = null;
  /** The item of the last chunk. */
  private item: string | null = null;
  private nextOffset = 0;
  private nextIndex = 0;
  /** Chunk count of the open run; 0 between runs. */
  private runCount = 0;
  private ledger = new OutputItemLedger();
  /** The response whose audio last ended. */
  private lastEnded: string | null = null;
  /** Whether the response carried audio or text before declaring any item. */
  private undeclaredOutput = false;

  constructor(readonly sessionId: string) {
    if (!matches(sessionId, UUID_PATTERN)) {
      invalidFrame();
    }
  }

  /** Whether the current response has declared output items. */
  declared(): boolean {
    return this.response !== null && this.ledger.declared();
  }

  begin(responseId: string): void {
    if (!isShortText(responseId, MAX_RESPONSE_ID) || this.response !== null) {
      invalidFrame();
    }
    const ledger = new OutputItemLedger();
    ledger.begin(responseId);
    this.reset();
    this.ledger = ledger;
    this.response = responseId;
  }

  /** A "vq.direct.output_item" frame: "started" declares the item, "completed" ends it. */
  itemEvent(frame: unknown): void {
    const declaration = readOutputItem(frame);
    if (declaration.sessionId !== this.sessionId || this.undeclaredOutput) {
      throw codeError(DECLARATION_INVALID);
    }
    const { responseId, itemId, outputIndex, phase } = declaration;
    if (responseId !== this.response) {
      throw codeError("event_mismatch");
    }
    if (declaration.status === "started") {
      this.ledger.declare(responseId, itemId, outputIndex, phase);
    } else {
      this.ledger.endItem(responseId, itemId, outputIndex, phase);
    }
  }

  /** A transcript or text delta: of the current response, or of the one whose audio last ended
   *  while none is current. */
  text(delta: TextDelta): void {
    const responseId = delta.response_id;
    const current = this.response ?? this.lastEnded;
    if (current === null || responseId !== current) {
      throw codeError("event_mismatch");
    }
    if (this.declared()) {
      this.ledger.text(current, delta.item_id, delta.output_index, delta.content_index);
    } else {
      this.undeclaredOutput = true;
    }
  }

  /** A "vq.direct.audio" frame as the next chunk of the current response. */
  decode(value: unknown): DecodedChunk {
    const frame = readAudioFrame(value);
    const response = this.response;
    const inRun = this.nextIndex > 0;
    const itemChanged = this.item !== null && frame.itemId !== this.item;
    if (
      response === null ||
      frame.sessionId !== this.sessionId ||
      frame.responseId !== response ||
      frame.sampleOffset !== this.nextOffset ||
      frame.chunkIndex !== this.nextIndex ||
      (inRun && frame.chunkCount !== this.runCount) ||
      (itemChanged && (inRun || !this.ledger.declared()))
    ) {
      invalidFrame();
    }
    if (this.ledger.declared()) {
      this.ledger.audio(response, frame.itemId);
    } else {
      this.undeclaredOutput = true;
    }
    if (!inRun) {
      this.runCount = frame.chunkCount;
    }
    this.item = frame.itemId;
    const chunk: DecodedChunk = Object.freeze({
      sessionId: this.sessionId,
      responseId: response,
      itemId: frame.itemId,
      sampleOffset: this.nextOffset,
      samples: frame.samples,
    });
    this.nextOffset += frame.samples.length;
    this.nextIndex += 1;
    if (this.nextIndex === this.runCount) {
      // The run is whole; the offset keeps counting into the next run.
      this.nextIndex = 0;
      this.runCount = 0;
    }
    return chunk;
  }

  /** The end of the current item's audio; no run may be open. */
  end(responseId: string, itemId: string): void {
    if (
      this.response === null ||
      responseId !== this.response ||
      itemId !== this.item ||
      this.nextIndex !== 0
    ) {
      invalidFrame();
    }
    if (this.ledger.declared()) {
      this.ledger.endAudio(responseId, itemId);
      this.lastEnded = responseId;
    } else {
      this.lastEnded = responseId;
      this.response = null;
      this.item = null;
      this.nextOffset = 0;
      this.runCount = 0;
    }
  }

  /** The end of a response. Declared: the ledger decides. Undeclared: a voice answer names the
   *  response whose audio last ended, a text answer the current one. */
  complete(responseId: string, voice: boolean): void {
    if (this.declared()) {
      this.ledger.complete(responseId, voice);
    } else if (responseId !== (voice ? this.lastEnded : this.response)) {
      invalidFrame();
    }
    this.reset();
  }

  /** Forgets everything of the current response, so that a new one may begin at once. */
  fence(): void {
    this.reset();
  }

  private reset(): void {
    this.response = null;
    this.item = null;
    this.nextOffset = 0;
    this.nextIndex = 0;
    this.runCount = 0;
    this.ledger = new OutputItemLedger();
    this.lastEnded = null;
    this.undeclaredOutput = false;
  }
}
